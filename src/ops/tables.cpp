// The table operations: CreateTable, DescribeTable, ListTables, DeleteTable,
// UpdateTable, the tag operations, the TTL setting, and the account-level
// descriptions (limits, endpoints, continuous backups).
//
// Each operation reads its request in two passes, as DynamoDB does: first the
// shape of every member (types, lengths, patterns, enums, required members),
// all violations gathered into one "N validation errors detected" message;
// then the rules between members, where the first broken rule is the answer.
//
// Nothing here waits: a change is complete when its reply is sent. The reply
// of the changing request reports the transitional status (CREATING,
// UPDATING, DELETING) that clients expect from DynamoDB, and every later
// request sees the table ACTIVE or gone.
//
// Definitions are immutable once published, so a change reads the live one,
// builds its successor and replaces it. Changes of existing tables are
// serialised by one mutex so that two concurrent updates cannot both start
// from the same definition and lose one another's change; creation needs no
// such lock, the catalog lets exactly one creator of a name win.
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

#include "api/request.h"
#include "engine/indexes.h"
#include "ops/ops.h"
#include "ops/table_description.h"

namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

constexpr size_t max_local_indexes = 5;           // local secondary indexes of one table
constexpr size_t max_global_indexes = 20;         // global secondary indexes of one table
constexpr size_t max_projected_attributes = 100;  // NonKeyAttributes summed over the indexes
constexpr size_t max_non_key_per_index = 20;      // NonKeyAttributes of one index (the shape)
constexpr size_t max_tags = 50;                   // tags of one table
constexpr size_t attribute_name_max = 255;        // key attribute and TTL attribute names
constexpr size_t tag_key_max = 128;
constexpr size_t tag_value_max = 256;
constexpr size_t resource_arn_max = 1283;
constexpr int64_t list_tables_max = 100;         // Limit of ListTables, and its default
constexpr int64_t account_max_capacity = 80000;  // DescribeLimits, per account and kind
constexpr int64_t table_max_capacity = 40000;    // DescribeLimits, per table and kind
constexpr int64_t endpoint_cache_minutes = 1440;

constexpr std::string_view invalid = "One or more parameter values were invalid: ";
constexpr std::string_view key_types[] = {"HASH", "RANGE"};
constexpr std::string_view scalar_types[] = {"S", "N", "B"};
constexpr std::string_view projection_types[] = {"ALL", "KEYS_ONLY", "INCLUDE"};
constexpr std::string_view billing_modes[] = {"PROVISIONED", "PAY_PER_REQUEST"};
constexpr std::string_view stream_view_types[] = {"NEW_IMAGE", "OLD_IMAGE", "NEW_AND_OLD_IMAGES",
                                                  "KEYS_ONLY"};
constexpr std::string_view sse_types[] = {"AES256", "KMS"};
constexpr std::string_view table_classes[] = {"STANDARD", "STANDARD_INFREQUENT_ACCESS"};

// Serialises the read-modify-replace of existing definitions (see above).
std::mutex table_change_mutex;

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
                              std::string_view rest = {}) {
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

struct Key_Element_Input {
  std::optional<std::string_view> name;
  std::optional<std::string_view> type;  // KeyType or AttributeType
};

struct Key_List_Input {
  bool present = false;
  std::vector<Key_Element_Input> elements;
};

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
                   bool key_schema, Key_List_Input* out) {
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
  if (key_schema && (out->elements.empty() || out->elements.size() > 2)) {
    shape_error_add(&r->shape, key_list_value(r->alloc, *out), path,
                    out->elements.empty() ? "Member must have length greater than or equal to 1"
                                          : "Member must have length less than or equal to 2");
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

struct Throughput_Input {
  bool present = false;
  std::optional<int64_t> read;
  std::optional<int64_t> write;
};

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

struct Projection_Input {
  bool present = false;
  std::optional<std::string_view> type;
  bool non_key_present = false;
  std::vector<std::string_view> non_key;
};

struct Index_Input {
  std::optional<std::string_view> name;
  Key_List_Input key;
  Projection_Input projection;
  Throughput_Input throughput;
};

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
  read_key_list(r, o, "KeySchema", key_path, true, &index.key);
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

// One element of UpdateTable's GlobalSecondaryIndexUpdates.
struct Index_Update_Input {
  enum class Kind : uint8_t { None, Create, Update, Delete } kind = Kind::None;
  size_t actions = 0;  // of Create, Update, Delete given
  Index_Input index;   // Create: everything; Update: the name and throughput; Delete: the name
};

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

struct Stream_Input {
  bool present = false;
  std::optional<bool> enabled;
  std::optional<std::string_view> view_type;
};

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

struct Tag_Input {
  std::optional<std::string_view> key;
  std::optional<std::string_view> value;
};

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
std::optional<std::string_view> read_table_name(Request_Reader* r, object request,
                                                bool allow_arn = true) {
  const std::optional<std::string_view> name = request_string(r, request, "TableName");
  if (!name) {
    shape_error_add_null(&r->shape, "tableName");
  } else {
    table_name_check(&r->shape, *name, "tableName", allow_arn);
  }
  return name;
}

// ---- rules between members ----

// The structure of a key schema whose shape passed: HASH first, RANGE second,
// two different names.
Api_Error key_schema_check(const Key_List_Input& key) {
  if (key.elements[0].type != "HASH") {
    return validation_error("Invalid KeySchema: The first KeySchemaElement is not a HASH key type");
  }
  if (key.elements.size() == 2) {
    if (key.elements[1].type != "RANGE") {
      return validation_error(
          "Invalid KeySchema: The second KeySchemaElement is not a RANGE key type");
    }
    if (key.elements[0].name == key.elements[1].name) {
      return validation_error(
          "Both the Hash Key and the Range Key element in the KeySchema have the same name");
    }
  }
  return {};
}

const Key_Element* definition_find(const std::vector<Key_Element>& definitions,
                                   std::string_view name) {
  for (const Key_Element& d : definitions) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// The key schema over the definitions, or false when a key attribute has none.
bool key_schema_build(const Key_List_Input& key, const std::vector<Key_Element>& definitions,
                      Key_Schema* out) {
  const Key_Element* partition = definition_find(definitions, *key.elements[0].name);
  if (partition == nullptr) return false;
  out->partition = *partition;
  if (key.elements.size() == 2) {
    const Key_Element* sort = definition_find(definitions, *key.elements[1].name);
    if (sort == nullptr) return false;
    out->sort = *sort;
  }
  return true;
}

std::vector<std::string> definition_names(const std::vector<Key_Element>& definitions) {
  std::vector<std::string> names;
  for (const Key_Element& d : definitions) names.push_back(d.name);
  std::sort(names.begin(), names.end());
  return names;
}

Api_Error index_key_undefined(Op_Context* ctx, const Key_List_Input& key,
                              const std::vector<Key_Element>& definitions) {
  std::vector<std::string> keys;
  for (const Key_Element_Input& e : key.elements) keys.emplace_back(*e.name);
  return validation_error(
      api_message(ctx->alloc, {invalid,
                               "Some index key attributes are not defined in AttributeDefinitions. "
                               "Keys: ",
                               name_list(ctx->alloc, keys), ", AttributeDefinitions: ",
                               name_list(ctx->alloc, definition_names(definitions))}));
}

Api_Error projection_build(Op_Context* ctx, const Projection_Input& input, Projection* out) {
  if (!input.type)
    return validation_error(api_message(ctx->alloc, {invalid, "Unknown ProjectionType: null"}));
  if (*input.type == "KEYS_ONLY") {
    out->type = Projection_Type::Keys_Only;
  } else if (*input.type == "INCLUDE") {
    out->type = Projection_Type::Include;
  } else {
    out->type = Projection_Type::All;
  }
  if (out->type != Projection_Type::Include) {
    if (input.non_key_present) {
      return validation_error(api_message(ctx->alloc, {invalid, "ProjectionType is ", *input.type,
                                                       ", but NonKeyAttributes is specified"}));
    }
    return {};
  }
  for (std::string_view name : input.non_key) out->non_key_attributes.emplace_back(name);
  return {};
}

struct Create_Input {
  Key_List_Input definitions;
  std::optional<std::string_view> name;
  Key_List_Input key;
  bool local_present = false;
  std::vector<Index_Input> local;
  bool global_present = false;
  std::vector<Index_Input> global;
  std::optional<std::string_view> billing_mode;
  Throughput_Input throughput;
  Stream_Input stream;
  std::vector<Tag_Input> tags;
  std::optional<std::string_view> table_class;
  std::optional<bool> deletion_protection;
};

Api_Error create_input_read(Op_Context* ctx, object request, Create_Input* in) {
  Request_Reader r = request_reader_init(ctx->alloc);
  read_key_list(&r, request, "AttributeDefinitions", "attributeDefinitions", false,
                &in->definitions);
  in->name = read_table_name(&r, request, false);
  read_key_list(&r, request, "KeySchema", "keySchema", true, &in->key);
  read_indexes(&r, request, "LocalSecondaryIndexes", "localSecondaryIndexes", false, &in->local,
               &in->local_present);
  read_indexes(&r, request, "GlobalSecondaryIndexes", "globalSecondaryIndexes", true, &in->global,
               &in->global_present);
  in->billing_mode = request_string(&r, request, "BillingMode");
  if (in->billing_mode) shape_check_enum(&r.shape, *in->billing_mode, "billingMode", billing_modes);
  read_throughput(&r, request, "provisionedThroughput", &in->throughput);
  read_stream(&r, request, &in->stream);
  read_sse(&r, request);
  read_tags(&r, request, &in->tags);
  in->table_class = request_string(&r, request, "TableClass");
  if (in->table_class) shape_check_enum(&r.shape, *in->table_class, "tableClass", table_classes);
  in->deletion_protection = request_bool(&r, request, "DeletionProtectionEnabled");
  return request_result(&r);
}

// Checks an index's key schema and builds it; `what` names the index kind in
// the failure of a shared check.
Api_Error index_key_build(Op_Context* ctx, const Index_Input& index,
                          const std::vector<Key_Element>& definitions, Index_Def* out) {
  if (Api_Error e = key_schema_check(index.key); !api_ok(e)) return e;
  if (!key_schema_build(index.key, definitions, &out->key)) {
    return index_key_undefined(ctx, index.key, definitions);
  }
  return {};
}

// The rules of CreateTable between members, building the definition.
Api_Error create_definition_build(Op_Context* ctx, const Create_Input& in, Table_Def* def) {
  if (!in.key.present) {
    return validation_error(
        "No defined key schema. A key schema containing at least a hash key must be defined for "
        "all tables");
  }
  if (Api_Error e = key_schema_check(in.key); !api_ok(e)) return e;
  for (const Key_Element_Input& d : in.definitions.elements) {
    if (definition_find(def->attribute_definitions, *d.name) != nullptr) {
      return validation_error("Cannot have two attributes with the same name");
    }
    def->attribute_definitions.push_back(
        Key_Element{std::string(*d.name), *attr_key_type_from_name(*d.type)});
  }
  if (!key_schema_build(in.key, def->attribute_definitions, &def->key)) {
    return validation_error("Invalid KeySchema: Some index key attribute have no definition");
  }

  const bool on_demand = in.billing_mode == "PAY_PER_REQUEST";
  if (on_demand && in.throughput.present) {
    return validation_error(api_message(
        ctx->alloc, {invalid,
                     "Neither ReadCapacityUnits nor WriteCapacityUnits can be specified when "
                     "BillingMode is PAY_PER_REQUEST"}));
  }
  if (!on_demand && !in.throughput.present) {
    return validation_error(api_message(
        ctx->alloc, {invalid,
                     "ReadCapacityUnits and WriteCapacityUnits must both be specified when "
                     "BillingMode is PROVISIONED"}));
  }
  def->on_demand = on_demand;
  if (on_demand) {
    def->billing_mode_time = ctx->now;
  } else {
    def->throughput.read = *in.throughput.read;
    def->throughput.write = *in.throughput.write;
  }

  uint8_t next_index_id = 1;
  size_t projected = 0;
  std::vector<std::string_view> index_names;
  auto name_taken = [&](std::string_view name) {
    return std::find(index_names.begin(), index_names.end(), name) != index_names.end();
  };

  if (in.local_present && !in.local.empty()) {
    if (!def->key.sort) {
      return validation_error(api_message(
          ctx->alloc, {invalid,
                       "Table KeySchema does not have a range key, which is required when "
                       "specifying a LocalSecondaryIndex"}));
    }
    if (in.local.size() > max_local_indexes) {
      return validation_error(api_message(
          ctx->alloc, {invalid, "Number of LocalSecondaryIndexes exceeds per-table limit of 5"}));
    }
  }
  for (const Index_Input& index : in.local) {
    Index_Def out;
    out.name = std::string(*index.name);
    if (name_taken(*index.name)) {
      return validation_error(
          api_message(ctx->alloc, {invalid, "Duplicate index name: ", out.name}));
    }
    index_names.push_back(*index.name);
    if (Api_Error e = index_key_build(ctx, index, def->attribute_definitions, &out); !api_ok(e)) {
      return e;
    }
    if (out.key.partition.name != def->key.partition.name) {
      return validation_error(api_message(
          ctx->alloc, {invalid,
                       "Index KeySchema does not have the same leading hash key as table "
                       "KeySchema for index: ",
                       out.name, ". index hash key: ", out.key.partition.name,
                       ", table hash key: ", def->key.partition.name}));
    }
    if (!out.key.sort) {
      return validation_error(api_message(
          ctx->alloc,
          {invalid, "Index KeySchema does not have a range key for index: ", out.name}));
    }
    if (Api_Error e = projection_build(ctx, index.projection, &out.projection); !api_ok(e)) {
      return e;
    }
    projected += out.projection.non_key_attributes.size();
    out.id = next_index_id++;
    def->local_indexes.push_back(std::move(out));
  }

  if (in.global.size() > max_global_indexes) {
    return validation_error(api_message(
        ctx->alloc, {invalid, "GlobalSecondaryIndex count exceeds the per-table limit of 20"}));
  }
  for (const Index_Input& index : in.global) {
    Index_Def out;
    out.global = true;
    out.name = std::string(*index.name);
    if (name_taken(*index.name)) {
      return validation_error(
          api_message(ctx->alloc, {invalid, "Duplicate index name: ", out.name}));
    }
    index_names.push_back(*index.name);
    if (Api_Error e = index_key_build(ctx, index, def->attribute_definitions, &out); !api_ok(e)) {
      return e;
    }
    if (Api_Error e = projection_build(ctx, index.projection, &out.projection); !api_ok(e)) {
      return e;
    }
    if (on_demand && index.throughput.present) {
      return validation_error(api_message(
          ctx->alloc, {invalid, "ProvisionedThroughput should not be specified for index: ",
                       out.name, " when BillingMode is PAY_PER_REQUEST"}));
    }
    if (!on_demand && !index.throughput.present) {
      return validation_error(api_message(
          ctx->alloc, {invalid, "ProvisionedThroughput is not specified for index: ", out.name}));
    }
    if (!on_demand) {
      out.throughput.read = *index.throughput.read;
      out.throughput.write = *index.throughput.write;
    }
    projected += out.projection.non_key_attributes.size();
    out.id = next_index_id++;
    def->global_indexes.push_back(std::move(out));
  }
  if (projected > max_projected_attributes) {
    return validation_error(api_message(
        ctx->alloc, {invalid,
                     "The number of attributes in NonKeyAttributes across all secondary indexes "
                     "exceeds the limit of 100"}));
  }

  // Every definition must be a key of the table or of an index.
  std::vector<std::string> used;
  auto use = [&](const Key_Schema& k) {
    used.push_back(k.partition.name);
    if (k.sort) used.push_back(k.sort->name);
  };
  use(def->key);
  for (const Index_Def& i : def->local_indexes) use(i.key);
  for (const Index_Def& i : def->global_indexes) use(i.key);
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  if (used.size() != def->attribute_definitions.size()) {
    if (def->local_indexes.empty() && def->global_indexes.empty()) {
      return validation_error(api_message(
          ctx->alloc, {invalid,
                       "Number of attributes in KeySchema does not exactly match number of "
                       "attributes defined in AttributeDefinitions"}));
    }
    return validation_error(api_message(
        ctx->alloc, {invalid, "Some AttributeDefinitions are not used. AttributeDefinitions: ",
                     name_list(ctx->alloc, definition_names(def->attribute_definitions)),
                     ", keys used: ", name_list(ctx->alloc, used)}));
  }

  if (in.stream.present) {
    if (*in.stream.enabled && !in.stream.view_type) {
      return validation_error(api_message(
          ctx->alloc, {invalid, "You must specify a StreamViewType when enabling a stream"}));
    }
    if (*in.stream.enabled) {
      def->stream_enabled = true;
      def->stream_view_type = std::string(*in.stream.view_type);
      def->stream_label = stream_label(ctx, def->name);
    }
  }

  for (const Tag_Input& tag : in.tags) {
    auto same_key = [&](const auto& t) { return t.first == *tag.key; };
    auto it = std::find_if(def->tags.begin(), def->tags.end(), same_key);
    if (it != def->tags.end()) {
      it->second = std::string(*tag.value);
    } else {
      def->tags.emplace_back(std::string(*tag.key), std::string(*tag.value));
    }
  }
  if (def->tags.size() > max_tags) {
    return api_error(Api_Error_Type::Limit_Exceeded,
                     "The number of tags on the resource would exceed the limit of 50");
  }
  if (in.table_class) def->table_class = std::string(*in.table_class);
  def->deletion_protection = in.deletion_protection.value_or(false);
  return {};
}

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

// Publishes a changed definition; the replaced one must still be live.
Api_Error definition_replace(Op_Context* ctx, Table_Def def, std::string_view requested_name,
                             Table_Ref* replaced, const Catalog_Extra_Keys& extra = {}) {
  switch (catalog_replace(&ctx->engine->catalog, std::move(def), replaced, extra)) {
    case Catalog_Result::Ok:
      return {};
    case Catalog_Result::Missing:
    case Catalog_Result::Exists:
      return table_find_or_error_naming(ctx, requested_name, replaced);
    case Catalog_Result::Store_Failed:
      break;
  }
  return internal_error();
}

// Closes the stream `old` had enabled once its table no longer writes to it
// (a new definition without it, or none, is published): every write that
// read the old definition under its item lock is over after the drain.
Api_Error stream_close_drained(Op_Context* ctx, const Table_Def& old) {
  if (!old.stream_enabled || old.stream_id == 0) return {};
  index_writers_drain(ctx->engine);
  if (stream_close(ctx->engine, old.id, old.stream_id, ctx->now) != Error::None) {
    return internal_error();
  }
  return {};
}

Api_Error reply_description(Op_Context* ctx, std::string_view member, const Table_Def& def,
                            Table_Status status, Json_Writer* reply) {
  json_object_begin(reply);
  json_key(reply, member);
  if (Api_Error e = table_description_write(ctx, def, status, reply); !api_ok(e)) return e;
  json_object_end(reply);
  return {};
}

// The day of an epoch time, for NumberOfDecreasesToday.
int64_t utc_day(double seconds) { return static_cast<int64_t>(seconds / 86400.0); }

// Sets new capacity units, keeping the increase and decrease bookkeeping.
void throughput_set(Throughput* t, int64_t read, int64_t write, double now) {
  if (read > t->read || write > t->write) t->last_increase = now;
  if (read < t->read || write < t->write) {
    if (t->last_decrease == 0 || utc_day(t->last_decrease) != utc_day(now)) t->decreases_today = 0;
    t->last_decrease = now;
    ++t->decreases_today;
  }
  t->read = read;
  t->write = write;
}

// What an UpdateTable's index updates do besides changing the definition.
struct Index_Changes {
  std::optional<Index_Def> created;  // published CREATING, then backfilled
  std::optional<Index_Def> deleted;  // its entries removed once no writer uses it
};

// The attribute definitions a definition needs: those of its keys and its
// indexes' keys, from `given` (the request's) or else the old definitions.
Api_Error definitions_rebuild(Op_Context* ctx, const Key_List_Input& given, Table_Def* def) {
  std::vector<Key_Element> known = def->attribute_definitions;
  for (const Key_Element_Input& d : given.elements) {
    const Key_Element* old = definition_find(known, *d.name);
    const Attr_Type type = *attr_key_type_from_name(*d.type);
    if (old != nullptr && old->type != type) {
      return validation_error(
          api_message(ctx->alloc, {invalid, "Cannot change the type of attribute ", *d.name,
                                   " of an existing key schema or index"}));
    }
    if (old == nullptr) known.push_back(Key_Element{std::string(*d.name), type});
  }
  std::vector<Key_Element> used;
  auto use = [&](const Key_Element& e) {
    if (definition_find(used, e.name) != nullptr) return;
    const Key_Element* d = definition_find(known, e.name);
    used.push_back(d != nullptr ? *d : e);
  };
  auto use_schema = [&](const Key_Schema& k) {
    use(k.partition);
    if (k.sort) use(*k.sort);
  };
  use_schema(def->key);
  for (const Index_Def& i : def->local_indexes) use_schema(i.key);
  for (const Index_Def& i : def->global_indexes) use_schema(i.key);
  def->attribute_definitions = std::move(used);
  return {};
}

// GlobalSecondaryIndexUpdates against the live definition `table`: checks
// every rule and applies the updates to `def` (the successor, whose billing
// mode is already the new one).
Api_Error index_updates_apply(Op_Context* ctx, const Table_Def& table,
                              const Key_List_Input& definitions,
                              const std::vector<Index_Update_Input>& updates, Table_Def* def,
                              Index_Changes* changes) {
  using Kind = Index_Update_Input::Kind;
  size_t online = 0;
  for (size_t i = 0; i < updates.size(); ++i) {
    if (updates[i].actions != 1) {
      return validation_error(
          api_message(ctx->alloc, {invalid,
                                   "One of Create, Update or Delete must be given in each "
                                   "GlobalSecondaryIndexUpdate, and only one"}));
    }
    if (updates[i].kind != Kind::Update) ++online;
    for (size_t k = 0; k < i; ++k) {
      if (*updates[k].index.name == *updates[i].index.name) {
        return validation_error(
            api_message(ctx->alloc, {invalid,
                                     "Only one global secondary index update per index is allowed "
                                     "simultaneously. Index: ",
                                     *updates[i].index.name}));
      }
    }
  }
  const auto busy = [&] {
    return api_error(Api_Error_Type::Limit_Exceeded,
                     "Subscriber limit exceeded: Only 1 online index can be created or deleted "
                     "simultaneously per table");
  };
  if (online > 1) return busy();

  for (const Index_Update_Input& update : updates) {
    const std::string_view name = *update.index.name;
    auto global = std::find_if(def->global_indexes.begin(), def->global_indexes.end(),
                               [&](const Index_Def& i) { return i.name == name; });
    if (update.kind != Kind::Create && global == def->global_indexes.end()) {
      return api_error(
          Api_Error_Type::Resource_Not_Found,
          api_message(ctx->alloc, {"Requested resource not found: Index: ", name, " not found"}));
    }
    if (update.kind == Kind::Update) {
      const Throughput_Input& t = update.index.throughput;
      if (def->on_demand) {
        return validation_error(api_message(
            ctx->alloc, {invalid, "ProvisionedThroughput should not be specified for index: ", name,
                         " when BillingMode is PAY_PER_REQUEST"}));
      }
      if (*t.read == global->throughput.read && *t.write == global->throughput.write) {
        return validation_error(api_message(
            ctx->alloc,
            {"The provisioned throughput for the index ", name,
             " will not change. The requested value equals the current value. Current "
             "ReadCapacityUnits provisioned for the index: ",
             digits(ctx->alloc, global->throughput.read),
             ". Requested ReadCapacityUnits: ", digits(ctx->alloc, *t.read),
             ". Current WriteCapacityUnits provisioned for the index: ",
             digits(ctx->alloc, global->throughput.write),
             ". Requested WriteCapacityUnits: ", digits(ctx->alloc, *t.write),
             ". Refer to the Amazon DynamoDB Developer Guide for current limits and how to "
             "request higher limits."}));
      }
      throughput_set(&global->throughput, *t.read, *t.write, ctx->now);
      continue;
    }
    for (const Index_Def& i : table.global_indexes) {
      if (index_backfilling(ctx->engine, table.id, i.id)) return busy();
    }
    if (update.kind == Kind::Delete) {
      changes->deleted = *global;
      def->global_indexes.erase(global);
      continue;
    }

    // Create.
    if (global != def->global_indexes.end() || table_index_find(*def, name) != nullptr) {
      return validation_error(api_message(
          ctx->alloc, {invalid, "Attempting to create an index which already exists: ", name}));
    }
    if (def->global_indexes.size() >= max_global_indexes) {
      return validation_error(api_message(
          ctx->alloc, {invalid, "GlobalSecondaryIndex count exceeds the per-table limit of 20"}));
    }
    Index_Def out;
    out.global = true;
    out.name = std::string(name);
    if (Api_Error e = key_schema_check(update.index.key); !api_ok(e)) return e;
    std::vector<Key_Element> known = def->attribute_definitions;
    for (const Key_Element_Input& d : definitions.elements) {
      if (definition_find(known, *d.name) == nullptr) {
        known.push_back(Key_Element{std::string(*d.name), *attr_key_type_from_name(*d.type)});
      }
    }
    if (!key_schema_build(update.index.key, known, &out.key)) {
      return index_key_undefined(ctx, update.index.key, known);
    }
    if (Api_Error e = projection_build(ctx, update.index.projection, &out.projection); !api_ok(e)) {
      return e;
    }
    size_t projected = out.projection.non_key_attributes.size();
    for (const std::vector<Index_Def>* list : {&def->local_indexes, &def->global_indexes}) {
      for (const Index_Def& i : *list) projected += i.projection.non_key_attributes.size();
    }
    if (projected > max_projected_attributes) {
      return validation_error(api_message(
          ctx->alloc, {invalid,
                       "The number of attributes in NonKeyAttributes across all secondary "
                       "indexes exceeds the limit of 100"}));
    }
    const Throughput_Input& t = update.index.throughput;
    if (def->on_demand && t.present) {
      return validation_error(api_message(
          ctx->alloc, {invalid, "ProvisionedThroughput should not be specified for index: ",
                       out.name, " when BillingMode is PAY_PER_REQUEST"}));
    }
    if (!def->on_demand && !t.present) {
      return validation_error(api_message(
          ctx->alloc, {invalid, "ProvisionedThroughput is not specified for index: ", out.name}));
    }
    if (!def->on_demand) {
      out.throughput.read = *t.read;
      out.throughput.write = *t.write;
    }
    // Ids go from 1 up; one freed by a deletion may be given again, as its
    // entries are gone before the deletion's reply.
    int next_id = 1;
    for (const std::vector<Index_Def>* list : {&def->local_indexes, &def->global_indexes}) {
      for (const Index_Def& i : *list) next_id = std::max(next_id, i.id + 1);
    }
    if (changes->deleted) next_id = std::max(next_id, changes->deleted->id + 1);
    if (next_id > 255) return internal_error();
    out.id = static_cast<uint8_t>(next_id);
    def->global_indexes.push_back(out);
    changes->created = std::move(out);
  }
  return definitions_rebuild(ctx, definitions, def);
}

}  // namespace

// ---- the operations ----

Api_Error op_create_table(Op_Context* ctx, object request, Json_Writer* reply) {
  Create_Input in;
  if (Api_Error e = create_input_read(ctx, request, &in); !api_ok(e)) return e;
  Table_Def def;
  def.name = std::string(*in.name);
  def.uuid = uuid_v4();
  def.creation_time = ctx->now;
  if (Api_Error e = create_definition_build(ctx, in, &def); !api_ok(e)) return e;
  const bool stream_opens = def.stream_enabled;
  if (stream_opens) def.stream_id = 1;
  // The stream's descriptor is stored with the definition, so a table with
  // an enabled stream always has its stream.
  std::optional<Stream_Def> stream;
  Table_Ref created;
  switch (catalog_create(
      &ctx->engine->catalog, std::move(def), &created,
      stream_opens ? stream_open_keys(ctx->engine, ctx->now, &stream) : Catalog_Extra_Keys())) {
    case Catalog_Result::Ok:
      if (stream) stream_publish(ctx->engine, std::move(*stream));
      break;
    case Catalog_Result::Exists:
      return api_error(Api_Error_Type::Resource_In_Use,
                       api_message(ctx->alloc, {"Table already exists: ", *in.name}));
    case Catalog_Result::Missing:
    case Catalog_Result::Store_Failed:
      return internal_error();
  }
  return reply_description(ctx, "TableDescription", *created, Table_Status::Creating, reply);
}

Api_Error op_describe_table(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> name = read_table_name(&r, request);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  Table_Ref table;
  if (Api_Error e = table_find_or_error_naming(ctx, *name, &table); !api_ok(e)) return e;
  return reply_description(ctx, "Table", *table, Table_Status::Active, reply);
}

Api_Error op_list_tables(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> start =
      request_string(&r, request, "ExclusiveStartTableName");
  if (start) table_name_check(&r.shape, *start, "exclusiveStartTableName", false);
  const std::optional<int64_t> limit = request_integer(&r, request, "Limit");
  if (limit) shape_check_range(&r.shape, *limit, "limit", 1, list_tables_max);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  bool more = false;
  const std::vector<std::string> names =
      catalog_list(&ctx->engine->catalog, start.value_or(""),
                   static_cast<size_t>(limit.value_or(list_tables_max)), &more);
  json_object_begin(reply);
  json_key(reply, "TableNames");
  json_array_begin(reply);
  for (const std::string& n : names) json_string(reply, n);
  json_array_end(reply);
  if (more && !names.empty()) {
    json_key(reply, "LastEvaluatedTableName");
    json_string(reply, names.back());
  }
  json_object_end(reply);
  return {};
}

Api_Error op_delete_table(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> name = read_table_name(&r, request);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  std::lock_guard lock(table_change_mutex);
  Table_Ref table;
  if (Api_Error e = table_find_or_error_naming(ctx, *name, &table); !api_ok(e)) return e;
  if (table->deletion_protection) {
    return validation_error(
        "Resource cannot be deleted as it is currently protected against deletion. Disable "
        "deletion protection first.");
  }
  // The description is written before the removal, while the counters still
  // hold the table's last item count and size.
  json_object_begin(reply);
  json_key(reply, "TableDescription");
  if (Api_Error e = table_description_write(ctx, *table, Table_Status::Deleting, reply);
      !api_ok(e)) {
    return e;
  }
  json_object_end(reply);
  // A backfill of one of its indexes stops first, so that it writes nothing
  // after the table's keys are gone.
  for (const Index_Def& i : table->global_indexes) {
    index_backfill_abandon(ctx->engine, table->id, i.id);
  }
  Table_Ref removed;
  switch (catalog_remove(&ctx->engine->catalog, table->name, &removed)) {
    case Catalog_Result::Ok:
      return stream_close_drained(ctx, *removed);
    case Catalog_Result::Missing:
    case Catalog_Result::Exists:
      return table_find_or_error_naming(ctx, *name, &table);
    case Catalog_Result::Store_Failed:
      break;
  }
  return internal_error();
}

Api_Error op_update_table(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  Key_List_Input definitions;
  read_key_list(&r, request, "AttributeDefinitions", "attributeDefinitions", false, &definitions);
  const std::optional<std::string_view> name = read_table_name(&r, request);
  const std::optional<std::string_view> billing_mode = request_string(&r, request, "BillingMode");
  if (billing_mode) shape_check_enum(&r.shape, *billing_mode, "billingMode", billing_modes);
  Throughput_Input throughput;
  read_throughput(&r, request, "provisionedThroughput", &throughput);
  const std::optional<array> index_updates =
      request_array(&r, request, "GlobalSecondaryIndexUpdates");
  std::vector<Index_Update_Input> index_update_inputs;
  if (index_updates) read_index_updates(&r, *index_updates, &index_update_inputs);
  Stream_Input stream;
  read_stream(&r, request, &stream);
  const bool sse = read_sse(&r, request);
  const std::optional<array> replica_updates = request_array(&r, request, "ReplicaUpdates");
  const std::optional<std::string_view> table_class = request_string(&r, request, "TableClass");
  if (table_class) shape_check_enum(&r.shape, *table_class, "tableClass", table_classes);
  const std::optional<bool> deletion_protection =
      request_bool(&r, request, "DeletionProtectionEnabled");
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;

  std::lock_guard lock(table_change_mutex);
  Table_Ref table;
  if (Api_Error e = table_find_or_error_naming(ctx, *name, &table); !api_ok(e)) return e;
  // An empty list of index updates asks for nothing, like an absent one.
  const bool index_updates_given = index_updates && !index_update_inputs.empty();
  if (!billing_mode && !throughput.present && !index_updates_given && !stream.present && !sse &&
      !replica_updates && !table_class && !deletion_protection) {
    return validation_error(
        "At least one of ProvisionedThroughput, BillingMode, UpdateStreamEnabled, "
        "GlobalSecondaryIndexUpdates or SSESpecification or ReplicaUpdates is required");
  }
  if (replica_updates) return validation_error("ReplicaUpdates are not supported");

  Table_Def def = *table;
  const bool on_demand = billing_mode ? *billing_mode == "PAY_PER_REQUEST" : table->on_demand;
  if (on_demand && throughput.present) {
    return validation_error(api_message(
        ctx->alloc, {invalid,
                     "Neither ReadCapacityUnits nor WriteCapacityUnits can be specified when "
                     "BillingMode is PAY_PER_REQUEST"}));
  }
  if (!on_demand && table->on_demand && !throughput.present) {
    return validation_error(api_message(
        ctx->alloc, {invalid,
                     "ReadCapacityUnits and WriteCapacityUnits must both be specified when "
                     "BillingMode is PROVISIONED"}));
  }
  if (!on_demand && !table->on_demand && throughput.present &&
      *throughput.read == table->throughput.read && *throughput.write == table->throughput.write) {
    return validation_error(api_message(
        ctx->alloc,
        {"The provisioned throughput for the table will not change. The requested value equals "
         "the current value. Current ReadCapacityUnits provisioned for the table: ",
         digits(ctx->alloc, table->throughput.read),
         ". Requested ReadCapacityUnits: ", digits(ctx->alloc, *throughput.read),
         ". Current WriteCapacityUnits provisioned for the table: ",
         digits(ctx->alloc, table->throughput.write),
         ". Requested WriteCapacityUnits: ", digits(ctx->alloc, *throughput.write),
         ". Refer to the Amazon DynamoDB Developer Guide for current limits and how to request "
         "higher limits."}));
  }
  if (stream.present) {
    if (*stream.enabled && table->stream_enabled) {
      return validation_error(
          api_message(ctx->alloc, {"Table already has an enabled stream: TableName: ", def.name}));
    }
    if (*stream.enabled && !stream.view_type) {
      return validation_error(api_message(
          ctx->alloc, {invalid, "You must specify a StreamViewType when enabling a stream"}));
    }
    if (!*stream.enabled && !table->stream_enabled) {
      return validation_error(api_message(
          ctx->alloc, {"Table does not have an enabled stream: TableName: ", def.name}));
    }
  }

  if (on_demand && !table->on_demand) {
    def.on_demand = true;
    def.billing_mode_time = ctx->now;
    def.throughput.read = def.throughput.write = 0;
    for (Index_Def& i : def.global_indexes) i.throughput.read = i.throughput.write = 0;
  } else if (!on_demand && table->on_demand) {
    // Back to provisioned capacity: the global indexes take the table's
    // units, as no index update can name their own yet.
    def.on_demand = false;
    throughput_set(&def.throughput, *throughput.read, *throughput.write, ctx->now);
    for (Index_Def& i : def.global_indexes) {
      throughput_set(&i.throughput, *throughput.read, *throughput.write, ctx->now);
    }
  } else if (throughput.present) {
    throughput_set(&def.throughput, *throughput.read, *throughput.write, ctx->now);
  }
  if (stream.present) {
    def.stream_enabled = *stream.enabled;
    if (*stream.enabled) {
      def.stream_view_type = std::string(*stream.view_type);
      def.stream_label = stream_label(ctx, def.name);
      def.stream_id = table->stream_id + 1;
    } else {
      // The last stream stays readable (its label and ARN stay described);
      // only new records stop.
      def.stream_view_type.clear();
    }
  }
  if (table_class) def.table_class = std::string(*table_class);
  if (deletion_protection) def.deletion_protection = *deletion_protection;
  Index_Changes changes;
  if (index_updates_given) {
    if (Api_Error e =
            index_updates_apply(ctx, *table, definitions, index_update_inputs, &def, &changes);
        !api_ok(e)) {
      return e;
    }
  }

  // A created index is marked backfilling before it is published, so that
  // no write takes an old item's entry for granted; a deleted one's entries
  // go once no write still works from the definition that had it.
  if (changes.created &&
      index_backfill_begin(ctx->engine, def.id, changes.created->id) != Error::None) {
    return internal_error();
  }
  const bool stream_opens = stream.present && *stream.enabled;
  std::optional<Stream_Def> opened;
  Table_Ref replaced;
  if (Api_Error e = definition_replace(
          ctx, std::move(def), *name, &replaced,
          stream_opens ? stream_open_keys(ctx->engine, ctx->now, &opened) : Catalog_Extra_Keys());
      !api_ok(e)) {
    if (changes.created) {
      index_backfill_abandon(ctx->engine, table->id, changes.created->id);
      index_remove(ctx->engine, table->id, changes.created->id);
    }
    return e;
  }
  if (opened) stream_publish(ctx->engine, std::move(*opened));
  if (stream.present && !*stream.enabled) {
    if (Api_Error e = stream_close_drained(ctx, *table); !api_ok(e)) return e;
  }
  if (changes.deleted) {
    index_backfill_abandon(ctx->engine, replaced->id, changes.deleted->id);
    index_writers_drain(ctx->engine);
    if (index_remove(ctx->engine, replaced->id, changes.deleted->id) != Error::None) {
      return internal_error();
    }
  }
  if (changes.created) {
    index_writers_drain(ctx->engine);
    index_backfill_start(ctx->engine, replaced->name, replaced->id, changes.created->id);
  }
  json_object_begin(reply);
  json_key(reply, "TableDescription");
  Index_Transition transition;
  if (changes.created) transition.creating = changes.created->name;
  if (changes.deleted) transition.deleting = &*changes.deleted;
  if (Api_Error e =
          table_description_write(ctx, *replaced, Table_Status::Updating, reply, transition);
      !api_ok(e)) {
    return e;
  }
  json_object_end(reply);
  return {};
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

// The regional address DynamoDB gives. A client only asks when it has endpoint
// discovery on, and the SDKs skip discovery for a client given an explicit
// endpoint, which every client of this server is; the reply keeps DynamoDB's
// form so that code reading it sees what it expects.
Api_Error op_describe_endpoints(Op_Context* ctx, object /*request*/, Json_Writer* reply) {
  json_object_begin(reply);
  json_key(reply, "Endpoints");
  json_array_begin(reply);
  json_object_begin(reply);
  json_key(reply, "Address");
  json_string(reply, api_message(ctx->alloc, {"dynamodb.", ctx->region, ".amazonaws.com"}));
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

Api_Error op_describe_continuous_backups(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> name = read_table_name(&r, request);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  const std::string_view resolved = table_name_resolve(ctx, *name);
  if (resolved.empty() || catalog_find(&ctx->engine->catalog, resolved) == nullptr) {
    // DynamoDB answers this operation with its TableNotFoundException.
    return api_error(Api_Error_Type::Table_Not_Found,
                     api_message(ctx->alloc, {"Table not found: ", *name}));
  }
  json_object_begin(reply);
  json_key(reply, "ContinuousBackupsDescription");
  json_object_begin(reply);
  json_key(reply, "ContinuousBackupsStatus");
  json_string(reply, "ENABLED");
  json_key(reply, "PointInTimeRecoveryDescription");
  json_object_begin(reply);
  json_key(reply, "PointInTimeRecoveryStatus");
  json_string(reply, "DISABLED");
  json_object_end(reply);
  json_object_end(reply);
  json_object_end(reply);
  return {};
}
