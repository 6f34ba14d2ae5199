// The table settings and account-level descriptions: Time to Live,
// limits and endpoints (the continuous backups are backups.cpp's).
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

Api_Error op_describe_limits(Op_Context* /*ctx*/, object /*request*/, Json_Writer* reply) {
  json_object_begin(reply);
  json_key(reply, "AccountMaxReadCapacityUnits");
  json_int(reply, account_max_capacity);
  json_key(reply, "AccountMaxWriteCapacityUnits");
  json_int(reply, account_max_capacity);
  json_key(reply, "TableMaxReadCapacityUnits");
  json_int(reply, table_max_capacity);
  json_key(reply, "TableMaxWriteCapacityUnits");
  json_int(reply, table_max_capacity);
  json_object_end(reply);
  return {};
}

// The address the client reached this server by, not DynamoDB's regional
// one: an SDK with endpoint discovery on sends its later requests to the
// address named here, and they must keep coming to this server.
Api_Error op_describe_endpoints(Op_Context* ctx, object /*request*/, Json_Writer* reply) {
  json_object_begin(reply);
  json_key(reply, "Endpoints");
  json_array_begin(reply);
  json_object_begin(reply);
  json_key(reply, "Address");
  json_string(reply, ctx->host);
  json_key(reply, "CachePeriodInMinutes");
  json_int(reply, endpoint_cache_minutes);
  json_object_end(reply);
  json_array_end(reply);
  json_object_end(reply);
  return {};
}

Api_Error op_describe_time_to_live(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> name = read_table_name(&r, request);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  Table_Ref table;
  if (Api_Error e = table_find_or_error_naming(ctx, *name, &table); !api_ok(e)) return e;
  json_object_begin(reply);
  json_key(reply, "TimeToLiveDescription");
  json_object_begin(reply);
  json_key(reply, "TimeToLiveStatus");
  json_string(reply, table->ttl_enabled ? "ENABLED" : "DISABLED");
  if (table->ttl_enabled) {
    json_key(reply, "AttributeName");
    json_string(reply, table->ttl_attribute);
  }
  json_object_end(reply);
  json_object_end(reply);
  return {};
}

Api_Error op_update_time_to_live(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> name = read_table_name(&r, request);
  std::optional<bool> enabled;
  std::optional<std::string_view> attribute;
  if (const std::optional<object> ttl = request_object(&r, request, "TimeToLiveSpecification")) {
    enabled = request_bool(&r, *ttl, "Enabled");
    attribute = request_string(&r, *ttl, "AttributeName");
    if (!enabled) shape_error_add_null(&r.shape, "timeToLiveSpecification.enabled");
    if (!attribute) {
      shape_error_add_null(&r.shape, "timeToLiveSpecification.attributeName");
    } else {
      shape_check_length(&r.shape, *attribute, "timeToLiveSpecification.attributeName", 1,
                         attribute_name_max);
    }
  } else {
    shape_error_add_null(&r.shape, "timeToLiveSpecification");
  }
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;

  std::lock_guard lock(table_change_mutex);
  Table_Ref table;
  if (Api_Error e = table_find_or_error_naming(ctx, *name, &table); !api_ok(e)) return e;
  if (table->ttl_enabled && table->ttl_attribute != *attribute) {
    return validation_error(
        api_message(ctx->alloc, {"TimeToLive is active on a different AttributeName: current "
                                 "AttributeName is ",
                                 table->ttl_attribute}));
  }
  if (*enabled && table->ttl_enabled) return validation_error("TimeToLive is already enabled");
  if (!*enabled && !table->ttl_enabled) return validation_error("TimeToLive is already disabled");
  Table_Def def = *table;
  def.ttl_enabled = *enabled;
  def.ttl_attribute = *enabled ? std::string(*attribute) : std::string();
  Table_Ref replaced;
  if (Api_Error e = definition_replace(ctx, std::move(def), *name, &replaced); !api_ok(e)) {
    return e;
  }
  json_object_begin(reply);
  json_key(reply, "TimeToLiveSpecification");
  json_object_begin(reply);
  json_key(reply, "Enabled");
  json_bool(reply, *enabled);
  json_key(reply, "AttributeName");
  json_string(reply, *attribute);
  json_object_end(reply);
  json_object_end(reply);
  return {};
}
