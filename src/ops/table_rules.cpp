// The rules between the members of CreateTable and UpdateTable, checked
// after the shape pass; the first broken rule is the answer. They build the
// new definition (create_definition_build) or its successor
// (definitions_rebuild, index_updates_apply), and publish it.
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

#include "ops/resource_policy.h"
#include "ops/table_support.h"

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// ---- rules between members ----

// The structure of a key schema whose shape passed: HASH first, RANGE second,
// two different names; for a global index up to four of each, in that order.
Api_Error key_schema_check(const Key_List_Input& key, bool multi) {
  if (key.elements[0].type != "HASH") {
    return validation_error("Invalid KeySchema: The first KeySchemaElement is not a HASH key type");
  }
  if (multi) {
    size_t hashes = 0, ranges = 0;
    for (const Key_Element_Input& e : key.elements) {
      const bool hash = e.type == "HASH";
      if (hash && ranges > 0) {
        return validation_error(
            "One or more parameter values were invalid: All HASH key attributes must precede "
            "RANGE key attributes in the KeySchema");
      }
      ++(hash ? hashes : ranges);
    }
    if (hashes > max_key_attributes) {
      return validation_error(
          "One or more parameter values were invalid: The KeySchema exceeds the maximum allowed "
          "number of HASH key attributes");
    }
    if (ranges > max_key_attributes) {
      return validation_error(
          "One or more parameter values were invalid: The KeySchema exceeds the maximum allowed "
          "number of RANGE key attributes");
    }
    for (size_t i = 0; i < key.elements.size(); ++i) {
      for (size_t k = 0; k < i; ++k) {
        if (key.elements[k].name != key.elements[i].name) continue;
        return validation_error(
            key.elements[k].type != key.elements[i].type
                ? "Both the Hash Key and the Range Key element in the KeySchema have the same name"
                : "The KeySchema contains multiple key attributes with the same name");
      }
    }
    return {};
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
  *out = Key_Schema{};
  for (size_t i = 0; i < key.elements.size(); ++i) {
    const Key_Element* d = definition_find(definitions, *key.elements[i].name);
    if (d == nullptr) return false;
    if (i == 0) {
      out->partition = *d;
    } else if (key.elements[i].type == "HASH") {
      out->more_partition.push_back(*d);
    } else if (!out->sort) {
      out->sort = *d;
    } else {
      out->more_sort.push_back(*d);
    }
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
  vector_indexes_read(&r, request, &in->vector, &in->vector_present);
  in->billing_mode = request_string(&r, request, "BillingMode");
  if (in->billing_mode) shape_check_enum(&r.shape, *in->billing_mode, "billingMode", billing_modes);
  read_throughput(&r, request, "provisionedThroughput", &in->throughput);
  read_stream(&r, request, &in->stream);
  read_sse(&r, request);
  read_tags(&r, request, &in->tags);
  in->table_class = request_string(&r, request, "TableClass");
  if (in->table_class) shape_check_enum(&r.shape, *in->table_class, "tableClass", table_classes);
  in->deletion_protection = request_bool(&r, request, "DeletionProtectionEnabled");
  in->resource_policy = request_string(&r, request, "ResourcePolicy");
  // CreateTable words a missing name on its own, ahead of the other
  // constraints; only a member of the wrong JSON type comes first.
  if (!in->name && api_ok(r.error)) {
    return validation_error("The parameter 'TableName' is required but was not present in the request");
  }
  return request_result(&r);
}

// Checks an index's key schema and builds it; `what` names the index kind in
// the failure of a shared check.
Api_Error index_key_build(Op_Context* ctx, const Index_Input& index,
                          const std::vector<Key_Element>& definitions, Index_Def* out) {
  if (Api_Error e = key_schema_check(index.key, out->global); !api_ok(e)) return e;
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

  if (Api_Error e = vector_indexes_build(ctx, in.vector, index_names, def); !api_ok(e)) return e;

  // Every definition must be a key of the table or of an index, or in a
  // vector index's search schema.
  std::vector<std::string> used = vector_schema_names(*def);
  auto use = [&](const Key_Schema& k) {
    for (size_t i = 0; i < key_partition_count(k); ++i) used.push_back(key_partition_at(k, i).name);
    for (size_t i = 0; i < key_sort_count(k); ++i) used.push_back(key_sort_at(k, i).name);
  };
  use(def->key);
  for (const Index_Def& i : def->local_indexes) use(i.key);
  for (const Index_Def& i : def->global_indexes) use(i.key);
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  if (used.size() != def->attribute_definitions.size()) {
    if (def->local_indexes.empty() && def->global_indexes.empty() && def->vector_indexes.empty()) {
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
  if (in.resource_policy) {
    if (Api_Error e = resource_policy_check(ctx, def->name, {}, *in.resource_policy); !api_ok(e)) {
      return e;
    }
    def->features.policies.push_back(Policy_Def{
        {}, resource_policy_stored(*in.resource_policy), resource_policy_revision(ctx->now, {})});
  }
  return {};
}
// Publishes a changed definition; the replaced one must still be live.
Api_Error definition_replace(Op_Context* ctx, Table_Def def, std::string_view requested_name,
                             Table_Ref* replaced, const Catalog_Extra_Keys& extra) {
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
    for (size_t i = 0; i < key_partition_count(k); ++i) use(key_partition_at(k, i));
    for (size_t i = 0; i < key_sort_count(k); ++i) use(key_sort_at(k, i));
  };
  use_schema(def->key);
  for (const Index_Def& i : def->local_indexes) use_schema(i.key);
  for (const Index_Def& i : def->global_indexes) use_schema(i.key);
  for (const Vector_Index_Def& i : def->vector_indexes) {
    for (const Key_Element& e : i.search_schema) use(e);
  }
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
    if (Api_Error e = key_schema_check(update.index.key, true); !api_ok(e)) return e;
    // The new index's keys are declared by this request's own
    // AttributeDefinitions: the table's stored definitions do not stand in
    // for them.
    std::vector<Key_Element> own;
    for (const Key_Element_Input& d : definitions.elements) {
      own.push_back(Key_Element{std::string(*d.name), *attr_key_type_from_name(*d.type)});
    }
    if (!key_schema_build(update.index.key, own, &out.key)) {
      std::vector<Key_Element> known = def->attribute_definitions;
      for (const Key_Element& d : own) {
        if (definition_find(known, d.name) == nullptr) known.push_back(d);
      }
      Key_Schema stored;
      if (key_schema_build(update.index.key, known, &stored)) {
        return validation_error("Invalid KeySchema: Some index key attribute have no definition");
      }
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
    for (const Vector_Index_Def& i : def->vector_indexes) next_id = std::max(next_id, i.id + 1);
    if (changes->deleted) next_id = std::max(next_id, changes->deleted->id + 1);
    if (next_id > 255) return internal_error();
    out.id = static_cast<uint8_t>(next_id);
    def->global_indexes.push_back(out);
    changes->created = std::move(out);
  }
  return definitions_rebuild(ctx, definitions, def);
}
