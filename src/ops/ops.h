// The operations: one plain function per DynamoDB operation, each reading
// like its page in the API Reference (validate, lock, read, check, write,
// reply). The dispatch looks a target up in its table of operations and
// calls the row's function.
//
// Conventions: an operation reads its request (a parsed JSON object whose
// texts live until the worker's next parse, which is after the reply is
// sent), allocates everything from ctx->alloc (the request arena), and
// either writes its whole result object into `reply` and returns None, or
// returns the error; after an error the dispatch discards what `reply`
// holds. Operations never throw.
#pragma once

#include <simdjson.h>

#include <memory_resource>
#include <string_view>

#include "api/api_error.h"
#include "api/json_writer.h"
#include "engine/engine.h"

struct Op_Context {
  Engine* engine = nullptr;
  std::pmr::memory_resource* alloc = nullptr;
  std::string_view region = "us-east-1";  // from the request's credential scope
  double now = 0;                         // epoch seconds when the request arrived
  std::string_view operation;             // the target's operation name ("GetItem")
  std::string_view host;                  // host[:port] the client addressed (its Host header)
};

using Op_Handler = Api_Error (*)(Op_Context* ctx, simdjson::dom::object request,
                                 Json_Writer* reply);

// Tables (src/ops/tables.cpp, table_tags.cpp, table_settings.cpp)
Api_Error op_create_table(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_describe_table(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_list_tables(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_delete_table(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_update_table(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_tag_resource(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_untag_resource(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_list_tags_of_resource(Op_Context* ctx, simdjson::dom::object request,
                                   Json_Writer* reply);
Api_Error op_describe_limits(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_describe_endpoints(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_describe_time_to_live(Op_Context* ctx, simdjson::dom::object request,
                                   Json_Writer* reply);
Api_Error op_update_time_to_live(Op_Context* ctx, simdjson::dom::object request,
                                 Json_Writer* reply);

// Backups and continuous backups (src/ops/backups.cpp)
Api_Error op_create_backup(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_describe_backup(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_list_backups(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_delete_backup(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_restore_table_from_backup(Op_Context* ctx, simdjson::dom::object request,
                                       Json_Writer* reply);
Api_Error op_restore_table_to_point_in_time(Op_Context* ctx, simdjson::dom::object request,
                                            Json_Writer* reply);
Api_Error op_update_continuous_backups(Op_Context* ctx, simdjson::dom::object request,
                                       Json_Writer* reply);
Api_Error op_describe_continuous_backups(Op_Context* ctx, simdjson::dom::object request,
                                         Json_Writer* reply);

// Items (src/ops/items.cpp)
Api_Error op_put_item(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_get_item(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_update_item(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_delete_item(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);

// Query and Scan (src/ops/query_scan.cpp)
Api_Error op_query(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_scan(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);

// SearchVectors: similarity search on a vector index (src/ops/vector_search.cpp)
Api_Error op_search_vectors(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);

// BatchGetItem and BatchWriteItem (src/ops/batch.cpp)
Api_Error op_batch_get_item(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_batch_write_item(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);

// TransactWriteItems and TransactGetItems (src/ops/transact.cpp)
Api_Error op_transact_write_items(Op_Context* ctx, simdjson::dom::object request,
                                  Json_Writer* reply);
Api_Error op_transact_get_items(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);

// ExecuteStatement, BatchExecuteStatement and ExecuteTransaction: PartiQL
// over the same operations (src/ops/partiql.cpp)
Api_Error op_execute_statement(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_batch_execute_statement(Op_Context* ctx, simdjson::dom::object request,
                                     Json_Writer* reply);
Api_Error op_execute_transaction(Op_Context* ctx, simdjson::dom::object request,
                                 Json_Writer* reply);

// Bulk puts from S3 into an existing table (src/ops/bulks.cpp)
Api_Error op_start_bulk_put_items(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_describe_bulk_operation(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_list_bulk_operations(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_cancel_bulk_operation(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
// Exports to S3 (src/ops/exports.cpp)
Api_Error op_export_table_to_point_in_time(Op_Context* ctx, simdjson::dom::object request,
                                           Json_Writer* reply);
Api_Error op_describe_export(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_list_exports(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);

// Imports from S3 (src/ops/imports.cpp)
Api_Error op_import_table(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_describe_import(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_list_imports(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);

// The DynamoDB Streams API, target prefix DynamoDBStreams_20120810.
// (src/ops/streams.cpp)
Api_Error op_list_streams(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_describe_stream(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_get_shard_iterator(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_get_records(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);

// Contributor insights (src/ops/contributor_insights.cpp)
Api_Error op_update_contributor_insights(Op_Context* ctx, simdjson::dom::object request,
                                         Json_Writer* reply);
Api_Error op_describe_contributor_insights(Op_Context* ctx, simdjson::dom::object request,
                                           Json_Writer* reply);
Api_Error op_list_contributor_insights(Op_Context* ctx, simdjson::dom::object request,
                                       Json_Writer* reply);

// Resource-based policies (src/ops/resource_policy.cpp)
Api_Error op_put_resource_policy(Op_Context* ctx, simdjson::dom::object request,
                                 Json_Writer* reply);
Api_Error op_get_resource_policy(Op_Context* ctx, simdjson::dom::object request,
                                 Json_Writer* reply);
Api_Error op_delete_resource_policy(Op_Context* ctx, simdjson::dom::object request,
                                    Json_Writer* reply);

// Global tables and replica auto scaling (src/ops/global_tables.cpp)
Api_Error op_create_global_table(Op_Context* ctx, simdjson::dom::object request,
                                 Json_Writer* reply);
Api_Error op_describe_global_table(Op_Context* ctx, simdjson::dom::object request,
                                   Json_Writer* reply);
Api_Error op_list_global_tables(Op_Context* ctx, simdjson::dom::object request, Json_Writer* reply);
Api_Error op_update_global_table(Op_Context* ctx, simdjson::dom::object request,
                                 Json_Writer* reply);
Api_Error op_describe_global_table_settings(Op_Context* ctx, simdjson::dom::object request,
                                            Json_Writer* reply);
Api_Error op_update_global_table_settings(Op_Context* ctx, simdjson::dom::object request,
                                          Json_Writer* reply);
Api_Error op_describe_table_replica_auto_scaling(Op_Context* ctx, simdjson::dom::object request,
                                                 Json_Writer* reply);
Api_Error op_update_table_replica_auto_scaling(Op_Context* ctx, simdjson::dom::object request,
                                               Json_Writer* reply);

// Kinesis streaming destinations (src/ops/kinesis.cpp)
Api_Error op_enable_kinesis_streaming_destination(Op_Context* ctx, simdjson::dom::object request,
                                                  Json_Writer* reply);
Api_Error op_disable_kinesis_streaming_destination(Op_Context* ctx, simdjson::dom::object request,
                                                   Json_Writer* reply);
Api_Error op_describe_kinesis_streaming_destination(Op_Context* ctx, simdjson::dom::object request,
                                                    Json_Writer* reply);
Api_Error op_update_kinesis_streaming_destination(Op_Context* ctx, simdjson::dom::object request,
                                                  Json_Writer* reply);
