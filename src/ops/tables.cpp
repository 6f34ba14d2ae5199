// The table operations: CreateTable, DescribeTable, ListTables, DeleteTable
// and UpdateTable. Their members are read in table_input.cpp and checked in
// table_rules.cpp; the tag operations are in table_tags.cpp, the settings
// and account-level descriptions in table_settings.cpp.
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

#include "engine/vector_memory.h"
#include "ops/backups.h"
#include "ops/global_tables.h"
#include "ops/table_support.h"

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

std::mutex table_change_mutex;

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
  if (vector_indexes_creating(ctx->engine, *table)) {
    return api_error(Api_Error_Type::Resource_In_Use,
                     api_message(ctx->alloc, {"Attempt to change a resource which is still in use: "
                                              "A vector index is being created on table: ",
                                              table->name}));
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
  for (const Vector_Index_Def& i : table->vector_indexes) {
    index_backfill_abandon(ctx->engine, table->id, i.id);
    vector_memory_drop(ctx->engine, table->id, i.id);
  }
  Table_Ref removed;
  switch (backups_table_remove(ctx, *table, &removed)) {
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
  std::vector<Vector_Update_Input> vector_updates;
  bool vector_updates_present = false;
  vector_index_updates_read(&r, request, &vector_updates, &vector_updates_present);
  Stream_Input stream;
  read_stream(&r, request, &stream);
  const bool sse = read_sse(&r, request);
  const std::optional<array> replica_updates = request_array(&r, request, "ReplicaUpdates");
  std::vector<Replica_Update_Input> replica_inputs;
  if (replica_updates) replica_updates_read(&r, *replica_updates, &replica_inputs);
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
  const bool vector_updates_given = !vector_updates.empty();
  if (!billing_mode && !throughput.present && !index_updates_given && !vector_updates_given &&
      !stream.present && !sse && !replica_updates && !table_class && !deletion_protection) {
    return validation_error(
        "At least one of ProvisionedThroughput, BillingMode, UpdateStreamEnabled, "
        "GlobalSecondaryIndexUpdates or SSESpecification or ReplicaUpdates is required");
  }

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
  bool replica_stream_opens = false;
  std::vector<Replica_Transition> replica_transitions;
  if (replica_updates) {
    if (Api_Error e = replica_updates_apply(ctx, *table, replica_inputs, &def,
                                            &replica_stream_opens, &replica_transitions);
        !api_ok(e)) {
      return e;
    }
  }
  Vector_Changes vector_changes;
  if (vector_updates_given) {
    std::vector<Key_Element> known = def.attribute_definitions;
    for (const Key_Element_Input& d : definitions.elements) {
      if (definition_find(known, *d.name) == nullptr) {
        known.push_back(Key_Element{std::string(*d.name), *attr_key_type_from_name(*d.type)});
      }
    }
    size_t online = 0;
    for (const Index_Update_Input& u : index_update_inputs) {
      if (u.kind != Index_Update_Input::Kind::Update) ++online;
    }
    if (Api_Error e = vector_index_updates_apply(ctx, *table, known, vector_updates, online, &def,
                                                 &vector_changes);
        !api_ok(e)) {
      return e;
    }
    if (!index_updates_given) {
      if (Api_Error e = definitions_rebuild(ctx, definitions, &def); !api_ok(e)) return e;
    }
  }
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
  if (vector_changes.created &&
      index_backfill_begin(ctx->engine, def.id, vector_changes.created->id) != Error::None) {
    return internal_error();
  }
  const bool stream_opens = (stream.present && *stream.enabled) || replica_stream_opens;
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
    if (vector_changes.created) {
      index_backfill_abandon(ctx->engine, table->id, vector_changes.created->id);
      index_remove(ctx->engine, table->id, vector_changes.created->id);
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
  if (vector_changes.deleted) {
    index_backfill_abandon(ctx->engine, replaced->id, vector_changes.deleted->id);
    index_writers_drain(ctx->engine);
    if (index_remove(ctx->engine, replaced->id, vector_changes.deleted->id) != Error::None) {
      return internal_error();
    }
    vector_memory_drop(ctx->engine, replaced->id, vector_changes.deleted->id);
  }
  if (changes.created) {
    index_writers_drain(ctx->engine);
    index_backfill_start(ctx->engine, replaced->name, replaced->id, changes.created->id);
  }
  if (vector_changes.created) {
    index_writers_drain(ctx->engine);
    index_backfill_start(ctx->engine, replaced->name, replaced->id, vector_changes.created->id);
  }
  json_object_begin(reply);
  json_key(reply, "TableDescription");
  Index_Transition transition;
  transition.replicas = &replica_transitions;
  if (changes.created) transition.creating = changes.created->name;
  if (changes.deleted) transition.deleting = &*changes.deleted;
  if (vector_changes.created) transition.vector_creating = vector_changes.created->name;
  if (vector_changes.deleted) transition.vector_deleting = &*vector_changes.deleted;
  if (Api_Error e =
          table_description_write(ctx, *replaced, Table_Status::Updating, reply, transition);
      !api_ok(e)) {
    return e;
  }
  json_object_end(reply);
  return {};
}
