// Declaring vector indexes: CreateTable's VectorIndexes and UpdateTable's
// VectorIndexUpdates, read in the shape pass and checked against the table
// by DynamoDB's rules, and the VectorIndexes of a TableDescription.
//
// Conventions: views in the *_Input records point into the request's JSON
// or its arena and die with the request; functions that can fail return an
// Api_Error, empty on success, leaving their output unspecified on failure.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string_view>
#include <vector>

#include "api/json_writer.h"
#include "api/request.h"
#include "engine/catalog.h"
#include "ops/ops.h"

struct Vector_Schema_Input {
  std::optional<std::string_view> name;
  std::optional<std::string_view> type;  // HASH or INLINE_FILTER
};

struct Vector_Index_Input {
  std::optional<std::string_view> name;
  std::optional<std::string_view> vector_attribute;
  bool schema_present = false;
  std::vector<Vector_Schema_Input> schema;
  bool projection_present = false;
  std::optional<std::string_view> projection_type;
  bool non_key_present = false;
  std::vector<std::string_view> non_key;
  std::optional<int64_t> dimensions;
  std::optional<std::string_view> distance;
};

// One element of VectorIndexUpdates.
struct Vector_Update_Input {
  enum class Kind : uint8_t { None, Create, Delete } kind = Kind::None;
  size_t actions = 0;        // of Create and Delete given
  Vector_Index_Input index;  // Delete: the name only
};

// CreateTable's VectorIndexes (path "vectorIndexes"); *present when given.
void vector_indexes_read(Request_Reader* r, simdjson::dom::object request,
                         std::vector<Vector_Index_Input>* out, bool* present);

// UpdateTable's VectorIndexUpdates; *present when given.
void vector_index_updates_read(Request_Reader* r, simdjson::dom::object request,
                               std::vector<Vector_Update_Input>* out, bool* present);

// Builds CreateTable's vector indexes into `def` (its billing mode, keys,
// attribute definitions and other indexes already built), giving them ids
// above every index id of `def`. `taken` holds the names of the other indexes.
Api_Error vector_indexes_build(Op_Context* ctx, const std::vector<Vector_Index_Input>& inputs,
                               const std::vector<std::string_view>& taken, Table_Def* def);

// What an UpdateTable's vector index updates do beside changing the
// definition: the index created (published, then backfilled) or deleted
// (its entries removed once no writer uses it).
struct Vector_Changes {
  std::optional<Vector_Index_Def> created;
  std::optional<Vector_Index_Def> deleted;
};

// Applies VectorIndexUpdates to `def`, the successor of the live `table`,
// whose billing mode and attribute definitions (`definitions`: the
// request's, beside the table's) are already the new ones. `other_online`
// counts the global index creations and deletions of the same request.
Api_Error vector_index_updates_apply(Op_Context* ctx, const Table_Def& table,
                                     const std::vector<Key_Element>& definitions,
                                     const std::vector<Vector_Update_Input>& updates,
                                     size_t other_online, Table_Def* def, Vector_Changes* changes);

// The names of the attributes the vector indexes' search schemas use (they
// need attribute definitions as keys do).
std::vector<std::string> vector_schema_names(const Table_Def& def);

// Whether one of the table's vector indexes is still being backfilled.
bool vector_indexes_creating(Engine* engine, const Table_Def& def);

// Writes the "VectorIndexes" member of a TableDescription (nothing without
// any): each index with its status (CREATING while backfilled, with
// Backfilling true), counters and ARN. `creating` names the index an
// UpdateTable reply has just created; `deleting` the one it deletes.
Api_Error vector_indexes_describe(Op_Context* ctx, const Table_Def& def, bool table_creating,
                                  std::string_view creating, const Vector_Index_Def* deleting,
                                  Json_Writer* w);
