// The members of CreateTable and UpdateTable read in the shape pass, as
// DynamoDB does: the type, length, pattern and enum of every member, all
// violations gathered into one "N validation errors detected" message; and
// the small helpers of the table operations' messages and names.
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

// ---- small helpers ----

Api_Error internal_error() {
  return api_error(Api_Error_Type::Internal_Server_Error, "Internal server error");
}

std::string_view digits(std::pmr::memory_resource* alloc, int64_t v) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
  return api_message(alloc, {std::string_view(buffer, static_cast<size_t>(end - buffer))});
}

// "<list>.<i+1>.member<rest>": DynamoDB counts list elements from 1.
std::string_view element_path(std::pmr::memory_resource* alloc, std::string_view list, size_t i,
                              std::string_view rest) {
  return api_message(alloc,
                     {list, ".", digits(alloc, static_cast<int64_t>(i + 1)), ".member", rest});
}

std::string_view join_path(std::pmr::memory_resource* alloc, std::string_view a,
                           std::string_view b) {
  return api_message(alloc, {a, ".", b});
}

// "[a, b, c]", as DynamoDB lists names in its messages.
std::string_view name_list(std::pmr::memory_resource* alloc, std::vector<std::string> names) {
  std::pmr::string text(alloc);
  text.push_back('[');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(names[i]);
  }
  text.push_back(']');
  return api_message(alloc, {text});
}

// A random (version 4) UUID, the TableId of a new table.
std::string uuid_v4() {
  std::random_device device;
  std::uniform_int_distribution<uint32_t> word;
  uint8_t bytes[16];
  for (int i = 0; i < 16; i += 4) {
    const uint32_t w = word(device);
    for (int k = 0; k < 4; ++k) bytes[i + k] = static_cast<uint8_t>(w >> (8 * k));
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(hex[bytes[i] >> 4]);
    text.push_back(hex[bytes[i] & 0xF]);
  }
  return text;
}

// A stream label: a UTC time to the millisecond, "2026-12-23T13:01:02.345".
// The milliseconds are cut, not rounded, so a label never names the second
// before its own.
std::string stream_label_of(int64_t epoch_millis) {
  const auto seconds = static_cast<time_t>(epoch_millis / 1000);
  const auto millis = static_cast<int>(epoch_millis % 1000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
  return text;
}

// The epoch milliseconds a label names; nullopt for a text of another form.
std::optional<int64_t> stream_label_millis(std::string_view label) {
  tm parts{};
  int millis = 0;
  char end = 0;
  const std::string text(label);
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis,
                  &end) != 7) {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&parts)) * 1000 + millis;
}

// The label of a new stream of the table: the request's time, made later
// than the label of every stream the name has had. The label is the
// stream's ARN, so a stream disabled and enabled again, or a table deleted
// and made again, within one millisecond would otherwise take the ARN of
// the stream before it, whose records could then no longer be read.
std::string stream_label(const Op_Context* ctx, std::string_view table_name) {
  auto millis = static_cast<int64_t>(std::floor(ctx->now * 1000.0));
  for (const Stream_Ref& s : streams_list(ctx->engine, table_name)) {
    const std::optional<int64_t> taken = stream_label_millis(s->label);
    if (taken && *taken >= millis) millis = *taken + 1;
  }
  return stream_label_of(millis);
}

// ---- reading request members, shape pass ----

// Renders a KeySchema list for a length violation: DynamoDB prints the list
// it read.
std::string_view key_list_value(std::pmr::memory_resource* alloc, const Key_List_Input& list) {
  std::pmr::string text(alloc);
  text.append("'[");
  for (size_t i = 0; i < list.elements.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append("KeySchemaElement(attributeName=");
    text.append(list.elements[i].name.value_or("null"));
    text.append(", keyType=");
    text.append(list.elements[i].type.value_or("null"));
    text.push_back(')');
  }
  text.append("]'");
  return api_message(alloc, {text});
}

// Reads a list of {AttributeName, <type_member>} structures at `path`.
// `type_member` is "KeyType" (a key schema) or "AttributeType" (definitions).
void read_key_list(Request_Reader* r, object parent, std::string_view member, std::string_view path,
                   bool key_schema, Key_List_Input* out, size_t max_key_elements) {
  const std::optional<array> list = request_array(r, parent, member);
  if (!list) return;
  out->present = true;
  for (element e : *list) {
    Key_Element_Input input;
    const std::optional<object> o = request_as_object(r, e, Json_Slot::Element);
    if (o) {
      input.name = request_string(r, *o, "AttributeName");
      input.type = request_string(r, *o, key_schema ? "KeyType" : "AttributeType");
    }
    out->elements.push_back(input);
  }
  if (key_schema && (out->elements.empty() || out->elements.size() > max_key_elements)) {
    shape_error_add(&r->shape, key_list_value(r->alloc, *out), path,
                    out->elements.empty()
                        ? "Member must have length greater than or equal to 1"
                        : api_message(r->alloc, {"Member must have length less than or equal to ",
                                                 std::to_string(max_key_elements)}));
  }
  for (size_t i = 0; i < out->elements.size(); ++i) {
    const Key_Element_Input& input = out->elements[i];
    const std::string_view name_path = element_path(r->alloc, path, i, ".attributeName");
    if (!input.name) {
      shape_error_add_null(&r->shape, name_path);
    } else {
      shape_check_length(&r->shape, *input.name, name_path, 1, attribute_name_max);
    }
    const std::string_view type_path =
        element_path(r->alloc, path, i, key_schema ? ".keyType" : ".attributeType");
    if (!input.type) {
      shape_error_add_null(&r->shape, type_path);
    } else if (key_schema) {
      shape_check_enum(&r->shape, *input.type, type_path, key_types);
    } else {
      shape_check_enum(&r->shape, *input.type, type_path, scalar_types);
    }
  }
}

void read_throughput(Request_Reader* r, object parent, std::string_view path,
                     Throughput_Input* out) {
  const std::optional<object> o = request_object(r, parent, "ProvisionedThroughput");
  if (!o) return;
  out->present = true;
  out->read = request_integer(r, *o, "ReadCapacityUnits", Json_Integer::Long);
  out->write = request_integer(r, *o, "WriteCapacityUnits", Json_Integer::Long);
  const std::string_view read_path = join_path(r->alloc, path, "readCapacityUnits");
  const std::string_view write_path = join_path(r->alloc, path, "writeCapacityUnits");
  if (!out->read) {
    shape_error_add_null(&r->shape, read_path);
  } else {
    shape_check_range(&r->shape, *out->read, read_path, 1, std::numeric_limits<int64_t>::max());
  }
  if (!out->write) {
    shape_error_add_null(&r->shape, write_path);
  } else {
    shape_check_range(&r->shape, *out->write, write_path, 1, std::numeric_limits<int64_t>::max());
  }
}

// Reads one index's definition (an element of CreateTable's index lists, or
// the Create of an UpdateTable index update) at `base`.
void read_index(Request_Reader* r, object o, std::string_view base, bool global, Index_Input* out) {
  Index_Input& index = *out;
  index.name = request_string(r, o, "IndexName");
  const std::string_view name_path = join_path(r->alloc, base, "indexName");
  if (!index.name) {
    shape_error_add_null(&r->shape, name_path);
  } else {
    shape_check_name_pattern(&r->shape, *index.name, name_path);
    shape_check_length(&r->shape, *index.name, name_path, table_name_min, table_name_max);
  }
  const std::string_view key_path = join_path(r->alloc, base, "keySchema");
  // A global index's key may have several attributes a side.
  read_key_list(r, o, "KeySchema", key_path, true, &index.key, global ? 2 * max_key_attributes : 2);
  if (!index.key.present) shape_error_add_null(&r->shape, key_path);
  const std::string_view projection_path = join_path(r->alloc, base, "projection");
  if (const std::optional<object> p = request_object(r, o, "Projection")) {
    index.projection.present = true;
    index.projection.type = request_string(r, *p, "ProjectionType");
    if (index.projection.type) {
      shape_check_enum(&r->shape, *index.projection.type,
                       join_path(r->alloc, projection_path, "projectionType"), projection_types);
    }
    if (const std::optional<array> names = request_array(r, *p, "NonKeyAttributes")) {
      index.projection.non_key_present = true;
      const std::string_view names_path = join_path(r->alloc, projection_path, "nonKeyAttributes");
      for (element n : *names) {
        const std::optional<std::string_view> name = request_as_string(r, n);
        const std::string_view element_name_path =
            element_path(r->alloc, names_path, index.projection.non_key.size());
        if (!name) {
          shape_error_add_null(&r->shape, element_name_path);
          index.projection.non_key.emplace_back();
        } else {
          shape_check_length(&r->shape, *name, element_name_path, 1, attribute_name_max);
          index.projection.non_key.push_back(*name);
        }
      }
      const size_t n = index.projection.non_key.size();
      if (n == 0 || n > max_non_key_per_index) {
        std::pmr::string value(r->alloc);
        value.append("'[");
        for (size_t k = 0; k < n; ++k) {
          if (k > 0) value.append(", ");
          value.append(index.projection.non_key[k]);
        }
        value.append("]'");
        shape_error_add(&r->shape, api_message(r->alloc, {value}), names_path,
                        n == 0 ? "Member must have length greater than or equal to 1"
                               : "Member must have length less than or equal to 20");
      }
    }
  } else {
    shape_error_add_null(&r->shape, projection_path);
  }
  if (global) {
    read_throughput(r, o, join_path(r->alloc, base, "provisionedThroughput"), &index.throughput);
  }
}

void read_indexes(Request_Reader* r, object parent, std::string_view member, std::string_view path,
                  bool global, std::vector<Index_Input>* out, bool* present) {
  const std::optional<array> list = request_array(r, parent, member);
  if (!list) return;
  *present = true;
  size_t i = 0;
  for (element e : *list) {
    Index_Input index;
    const std::string_view base = element_path(r->alloc, path, i++);
    const std::optional<object> o = request_as_object(r, e, Json_Slot::Element);
    if (!o) {
      shape_error_add_null(&r->shape, base);
    } else {
      read_index(r, *o, base, global, &index);
    }
    out->push_back(std::move(index));
  }
}

void read_index_updates(Request_Reader* r, array list, std::vector<Index_Update_Input>* out) {
  size_t i = 0;
  for (element e : list) {
    Index_Update_Input update;
    const std::string_view base = element_path(r->alloc, "globalSecondaryIndexUpdates", i++);
    if (const std::optional<object> o = request_as_object(r, e, Json_Slot::Element)) {
      if (const std::optional<object> create = request_object(r, *o, "Create")) {
        update.kind = Index_Update_Input::Kind::Create;
        ++update.actions;
        read_index(r, *create, join_path(r->alloc, base, "create"), true, &update.index);
      }
      for (const auto& [member, kind, path] :
           {std::tuple{"Update", Index_Update_Input::Kind::Update, "update"},
            std::tuple{"Delete", Index_Update_Input::Kind::Delete, "delete"}}) {
        const std::optional<object> action = request_object(r, *o, member);
        if (!action) continue;
        update.kind = kind;
        ++update.actions;
        const std::string_view action_path = join_path(r->alloc, base, path);
        update.index.name = request_string(r, *action, "IndexName");
        const std::string_view name_path = join_path(r->alloc, action_path, "indexName");
        if (!update.index.name) {
          shape_error_add_null(&r->shape, name_path);
        } else {
          shape_check_name_pattern(&r->shape, *update.index.name, name_path);
          shape_check_length(&r->shape, *update.index.name, name_path, table_name_min,
                             table_name_max);
        }
        if (kind == Index_Update_Input::Kind::Update) {
          const std::string_view throughput_path =
              join_path(r->alloc, action_path, "provisionedThroughput");
          read_throughput(r, *action, throughput_path, &update.index.throughput);
          if (!update.index.throughput.present) shape_error_add_null(&r->shape, throughput_path);
        }
      }
    }
    out->push_back(std::move(update));
  }
}

void read_stream(Request_Reader* r, object parent, Stream_Input* out) {
  const std::optional<object> o = request_object(r, parent, "StreamSpecification");
  if (!o) return;
  out->present = true;
  out->enabled = request_bool(r, *o, "StreamEnabled");
  out->view_type = request_string(r, *o, "StreamViewType");
  if (!out->enabled) shape_error_add_null(&r->shape, "streamSpecification.streamEnabled");
  if (out->view_type) {
    shape_check_enum(&r->shape, *out->view_type, "streamSpecification.streamViewType",
                     stream_view_types);
  }
}

bool read_sse(Request_Reader* r, object parent) {
  const std::optional<object> o = request_object(r, parent, "SSESpecification");
  if (!o) return false;
  request_bool(r, *o, "Enabled");
  if (const std::optional<std::string_view> type = request_string(r, *o, "SSEType")) {
    shape_check_enum(&r->shape, *type, "sseSpecification.sseType", sse_types);
  }
  request_string(r, *o, "KMSMasterKeyId");
  return true;
}

// Reads Tags (a list of {Key, Value}); false when absent.
bool read_tags(Request_Reader* r, object parent, std::vector<Tag_Input>* out) {
  const std::optional<array> list = request_array(r, parent, "Tags");
  if (!list) return false;
  for (element e : *list) {
    const size_t i = out->size();
    Tag_Input tag;
    if (const std::optional<object> o = request_as_object(r, e, Json_Slot::Element)) {
      tag.key = request_string(r, *o, "Key");
      tag.value = request_string(r, *o, "Value");
    }
    const std::string_view key_path = element_path(r->alloc, "tags", i, ".key");
    const std::string_view value_path = element_path(r->alloc, "tags", i, ".value");
    if (!tag.key) {
      shape_error_add_null(&r->shape, key_path);
    } else {
      shape_check_length(&r->shape, *tag.key, key_path, 1, tag_key_max);
    }
    if (!tag.value) {
      shape_error_add_null(&r->shape, value_path);
    } else {
      shape_check_length(&r->shape, *tag.value, value_path, 0, tag_value_max);
    }
    out->push_back(tag);
  }
  return true;
}

// Reads the TableName every table operation names, checking its shape.
std::optional<std::string_view> read_table_name(Request_Reader* r, object request, bool allow_arn) {
  const std::optional<std::string_view> name = request_string(r, request, "TableName");
  if (!name) {
    shape_error_add_null(&r->shape, "tableName");
  } else {
    table_name_check(&r->shape, *name, "tableName", allow_arn);
  }
  return name;
}
