// The transaction engine of TransactWriteItems and TransactGetItems
// (src/ops/transact.cpp), for the operations that build their actions some
// other way (ExecuteTransaction's statements): the checks made before any
// read, and the runs that lock, read, check and write all or nothing.
//
// Conventions: actions and everything they point at live in the request
// arena. A refusal before the reads is a plain Api_Error; a failed action
// cancels the whole transaction with TransactionCanceledException and one
// reason per action, in order.
#pragma once

#include <simdjson.h>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/api_error.h"
#include "api/json_writer.h"
#include "engine/catalog.h"
#include "expr/expr.h"
#include "model/attribute_value.h"
#include "ops/item_support.h"
#include "ops/item_write.h"
#include "ops/ops.h"

enum class Transact_Action_Kind : uint8_t { Condition_Check, Put, Delete, Update };

struct Transact_Write_Action {
  Transact_Action_Kind kind = Transact_Action_Kind::Put;
  simdjson::dom::object json;  // the action's own object (TransactWriteItems only)
  std::string_view path;       // "transactItems.N.member.put" (TransactWriteItems only)
  std::string_view table_name;
  Table_Ref table;  // set by transact_write_check
  Item item;        // Put: the item
  Item key;         // the key attributes (a Put's taken from its item)
  const Expr_Node* condition = nullptr;
  Update_Expr update;
  // What the action asks of the old item beside its condition; a failure
  // is the reason "DuplicateItem" (Must_Not_Exist) or "ConditionalCheckFailed".
  Item_Existence existence = Item_Existence::Any;
  bool return_old = false;  // ReturnValuesOnConditionCheckFailure ALL_OLD
  std::string_view storage_key;
  std::string_view invalid;  // a ValidationError known before the reads
  size_t new_bytes = 0;
};

// Looks up each action's table and checks its key, as TransactWriteItems
// does before it reads: an empty key value, an update of a key attribute,
// two actions on one item and a request over 4 MB are refused outright; a
// key that does not fit the table makes the action's ValidationError.
Api_Error transact_write_check(Op_Context* ctx, std::pmr::vector<Transact_Write_Action>* actions);

struct Transact_Write_Options {
  std::optional<std::string_view> token;  // ClientRequestToken
  std::string_view
      digest_source;  // the request's actions as JSON, which a token's repeat must match
  Return_Capacity capacity = Return_Capacity::None;
  bool metrics = false;  // ReturnItemCollectionMetrics SIZE
  // ExecuteTransaction's reply: "Responses":[] beside ConsumedCapacity.
  bool statements = false;
};

// Runs checked actions all or nothing and writes the whole reply.
Api_Error transact_write_run(Op_Context* ctx, std::span<Transact_Write_Action> actions,
                             const Transact_Write_Options& options, Json_Writer* reply);

struct Transact_Get_Action {
  simdjson::dom::object json;  // TransactGetItems only
  std::string_view path;       // TransactGetItems only
  std::string_view table_name;
  Table_Ref table;
  Item key;
  Projection_Expr projection;
  bool projected = false;
  bool flat_projection = false;  // a statement's select list (read_project_flat)
  // A statement's WHERE beyond the key: an item it does not hold for is
  // answered as no item, as a batch's get answers it.
  const Expr_Node* filter = nullptr;
  std::string_view storage_key;
  std::string_view invalid;
};

// Reads every item under one snapshot, with TransactGetItems' checks and
// reply ({"Responses":[{"Item":...},...],"ConsumedCapacity":...}).
Api_Error transact_get_run(Op_Context* ctx, std::span<Transact_Get_Action> actions,
                           Return_Capacity capacity, Json_Writer* reply);
