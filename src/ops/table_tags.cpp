// The tag operations, TagResource, UntagResource and ListTagsOfResource, and
// how a ResourceArn names a table.
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ops/table_support.h"

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// ---- tag operations: finding the table of a ResourceArn ----

Api_Error invalid_resource_arn(Op_Context* ctx, std::string_view arn) {
  return validation_error(
      api_message(ctx->alloc, {"Invalid TableArn: Invalid ResourceArn provided as input ", arn}));
}

// The table of a tag operation's ResourceArn, with DynamoDB's answers for an
// ARN that is malformed (ValidationException), of another service or account
// (AccessDeniedException) or of no table (ResourceNotFoundException).
Api_Error resource_table_find(Op_Context* ctx, std::string_view arn, std::string_view operation,
                              Table_Ref* out) {
  *out = nullptr;
  std::string_view parts[6];
  std::string_view rest = arn;
  for (size_t i = 0; i < 5; ++i) {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return invalid_resource_arn(ctx, arn);
    parts[i] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  parts[5] = rest;
  if (parts[0] != "arn") return invalid_resource_arn(ctx, arn);
  if (parts[2] != "dynamodb" || parts[4] != ctx->engine->account_id) {
    return api_error(
        Api_Error_Type::Access_Denied,
        api_message(
            ctx->alloc,
            {"User: arn:aws:iam::", ctx->engine->account_id,
             ":root is not authorized to perform: dynamodb:", operation, " on resource: ", arn,
             " because no resource-based policy allows the dynamodb:", operation, " action"}));
  }
  constexpr std::string_view table_prefix = "table/";
  std::string_view name = parts[5];
  if (parts[3] != ctx->region || name.substr(0, table_prefix.size()) != table_prefix) {
    return invalid_resource_arn(ctx, arn);
  }
  name.remove_prefix(table_prefix.size());
  Shape_Errors name_errors = shape_errors_init(ctx->alloc);
  table_name_check(&name_errors, name, "tableName", false);
  if (name_errors.count > 0) return invalid_resource_arn(ctx, arn);
  *out = catalog_find(&ctx->engine->catalog, name);
  if (*out == nullptr) {
    return api_error(
        Api_Error_Type::Resource_Not_Found,
        api_message(ctx->alloc, {"Requested resource not found: ResourcArn: ", arn, " not found"}));
  }
  return {};
}

std::optional<std::string_view> read_resource_arn(Request_Reader* r, object request) {
  const std::optional<std::string_view> arn = request_string(r, request, "ResourceArn");
  if (!arn) {
    shape_error_add_null(&r->shape, "resourceArn");
  } else {
    shape_check_length(&r->shape, *arn, "resourceArn", 1, resource_arn_max);
  }
  return arn;
}

Api_Error op_tag_resource(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> arn = read_resource_arn(&r, request);
  std::vector<Tag_Input> tags;
  if (!read_tags(&r, request, &tags)) shape_error_add_null(&r.shape, "tags");
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  std::lock_guard lock(table_change_mutex);
  Table_Ref table;
  if (Api_Error e = resource_table_find(ctx, *arn, "TagResource", &table); !api_ok(e)) return e;
  Table_Def def = *table;
  for (const Tag_Input& tag : tags) {
    auto same_key = [&](const auto& t) { return t.first == *tag.key; };
    auto it = std::find_if(def.tags.begin(), def.tags.end(), same_key);
    if (it != def.tags.end()) {
      it->second = std::string(*tag.value);
    } else {
      def.tags.emplace_back(std::string(*tag.key), std::string(*tag.value));
    }
  }
  if (def.tags.size() > max_tags) {
    return api_error(Api_Error_Type::Limit_Exceeded,
                     "The number of tags on the resource would exceed the limit of 50");
  }
  Table_Ref replaced;
  if (Api_Error e = definition_replace(ctx, std::move(def), table->name, &replaced); !api_ok(e)) {
    return e;
  }
  json_object_begin(reply);
  json_object_end(reply);
  return {};
}

Api_Error op_untag_resource(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> arn = read_resource_arn(&r, request);
  std::vector<std::string_view> keys;
  if (const std::optional<array> list = request_array(&r, request, "TagKeys")) {
    for (element e : *list) {
      const std::string_view path = element_path(ctx->alloc, "tagKeys", keys.size());
      const std::optional<std::string_view> key = request_as_string(&r, e);
      if (!key) {
        shape_error_add_null(&r.shape, path);
        keys.emplace_back();
      } else {
        shape_check_length(&r.shape, *key, path, 1, tag_key_max);
        keys.push_back(*key);
      }
    }
  } else {
    shape_error_add_null(&r.shape, "tagKeys");
  }
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  std::lock_guard lock(table_change_mutex);
  Table_Ref table;
  if (Api_Error e = resource_table_find(ctx, *arn, "UntagResource", &table); !api_ok(e)) {
    return e;
  }
  Table_Def def = *table;
  std::erase_if(def.tags, [&](const auto& t) {
    return std::find(keys.begin(), keys.end(), t.first) != keys.end();
  });
  Table_Ref replaced;
  if (Api_Error e = definition_replace(ctx, std::move(def), table->name, &replaced); !api_ok(e)) {
    return e;
  }
  json_object_begin(reply);
  json_object_end(reply);
  return {};
}

Api_Error op_list_tags_of_resource(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> arn = read_resource_arn(&r, request);
  request_string(&r, request, "NextToken");  // every tag fits one page
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  Table_Ref table;
  if (Api_Error e = resource_table_find(ctx, *arn, "ListTagsOfResource", &table); !api_ok(e)) {
    return e;
  }
  json_object_begin(reply);
  json_key(reply, "Tags");
  json_array_begin(reply);
  for (const auto& [key, value] : table->tags) {
    json_object_begin(reply);
    json_key(reply, "Key");
    json_string(reply, key);
    json_key(reply, "Value");
    json_string(reply, value);
    json_object_end(reply);
  }
  json_array_end(reply);
  json_object_end(reply);
  return {};
}
