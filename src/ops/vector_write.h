// The write path's part for vector indexes (src/ops/write_path.h): the
// refusal of an item whose vector attribute or search-schema attributes a
// vector index cannot take, and the entry changes an item change makes in
// each vector index, added to the plan that writes the item.
//
// Conventions: everything lives in the request arena; failures come back
// as an Api_Error (a ValidationException with DynamoDB's text).
#pragma once

#include "api/api_error.h"
#include "engine/catalog.h"
#include "model/attribute_value.h"
#include "ops/ops.h"
#include "ops/write_path.h"

// Checks `item` against every vector index of the table: its vector
// attribute, when present, must be a list of `Dimensions` numbers that are
// finite 32-bit floats, and its search-schema attributes, when present, of
// their declared type and not empty.
Api_Error vector_item_check(Op_Context* ctx, const Table_Def& table, const Item& item);

// Adds the entry changes of `change` in `index`: put, moved or removed as
// the item gains, changes or loses its embedding (and its HASH attribute),
// with the index's counters.
Api_Error vector_change_add(Op_Context* ctx, const Table_Def& def, const Vector_Index_Def& index,
                            const Item_Change& change, Write_Plan* plan);
