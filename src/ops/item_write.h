// One item's write as PutItem, UpdateItem and DeleteItem make it, and as
// ExecuteStatement's INSERT, UPDATE and DELETE make it too: under the item's
// lock, read the old item, check the condition and the rule on the item's
// existence, work out the new item and write it with everything it implies
// (src/ops/write_path.h).
//
// Conventions: the request is read and checked by the caller (the key or
// the item against the table's key, the update against the key attributes);
// everything lives in the request arena. A refused write writes nothing and
// comes back as the Api_Error its operation answers.
#pragma once

#include <span>

#include "api/api_error.h"
#include "engine/catalog.h"
#include "expr/expr.h"
#include "model/attribute_value.h"
#include "ops/ops.h"
#include "ops/write_path.h"

enum class Item_Write_Kind : uint8_t { Put, Update, Delete };

// What the write asks of the old item beside its condition.
enum class Item_Existence : uint8_t {
  Any,             // the condition alone decides
  Must_Exist,      // a missing item fails the condition (PartiQL UPDATE)
  Must_Not_Exist,  // an existing one is DuplicateItemException (PartiQL INSERT)
  Skip_Missing,    // a missing item is left alone, its condition unread (PartiQL DELETE)
};

struct Item_Write {
  Item_Write_Kind kind = Item_Write_Kind::Put;
  const Table_Def* table = nullptr;
  Item item;  // Put: the whole item; Update and Delete: the key
  const Expr_Node* condition = nullptr;
  Update_Expr update;  // Update: may be empty
  Item_Existence existence = Item_Existence::Any;
  bool return_old_on_failure = false;  // ReturnValuesOnConditionCheckFailure ALL_OLD
  // False when the caller never reads the result's old_item (a PutItem
  // without ALL_OLD): a put without a condition then reads only the old
  // item's size, unless the table needs the item itself.
  bool old_item_wanted = true;
};

struct Item_Write_Result {
  bool found = false;  // whether there was an old item
  Item old_item;       // empty when the write did not want it
  size_t old_bytes = 0;
  std::string_view old_encoded;  // the old item as stored
  bool wrote = false;  // false for a removal of a missing item
  Item new_item;       // Put and Update
  size_t new_bytes = 0;
  // Update: the paths the actions changed (Update_Result's).
  std::span<const Expr_Path> updated;
  std::span<const Expr_Path> written;
  Write_Plan plan;  // what the indexes took, for ConsumedCapacity
};

// Carries out the write. On success *out says what was there and what was
// written; on failure nothing is written.
Api_Error item_write_run(Op_Context* ctx, const Item_Write& write, Item_Write_Result* out);
