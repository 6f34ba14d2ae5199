// One page of a Query or a Scan over a range already worked out, for the
// operations that read pages without a Query or Scan request of their own
// (ExecuteStatement's SELECT): the page reader of src/ops/query_scan.cpp and
// the pieces that plan a page, with DynamoDB's refusals.
//
// Conventions: a Read_Page points at the table's definition, the index's,
// the filter and the projection, which must outlive the run; everything
// else lives in the request arena. Failures come back as an Api_Error.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "api/api_error.h"
#include "api/json_writer.h"
#include "engine/catalog.h"
#include "engine/scan.h"
#include "expr/expr.h"
#include "ops/item_support.h"
#include "ops/ops.h"

// What a page's reply holds: Query's and Scan's (Items, Count,
// ScannedCount, LastEvaluatedKey, ConsumedCapacity, the object closed), or
// ExecuteStatement's (Items and ConsumedCapacity, the object left open for
// the caller's NextToken).
enum class Page_Reply : uint8_t { Query_Scan, Statement };

struct Read_Page {
  const Table_Def* table = nullptr;
  const Index_Def* index = nullptr;  // the index read; null for the table
  // A local index's entries stand for their items, read from the table for
  // attributes the index does not project: for the filter, and (answer_full)
  // for the reply too, which otherwise has the projected attributes.
  bool fetch = false;
  bool answer_full = false;
  Key_Range range;
  // Ranges read after `range`, in order, within the same page and Limit (a
  // statement's set of partition keys); each has a snapshot of its own.
  std::span<const Key_Range> next_ranges;
  Scan_Direction direction = Scan_Direction::Forward;
  const Expr_Node* filter = nullptr;
  const Projection_Expr* projection = nullptr;  // null: whole items
  bool count_only = false;
  int64_t limit = 0;  // items read, 0: none
  bool consistent = false;
  Return_Capacity capacity = Return_Capacity::None;
  Page_Reply reply = Page_Reply::Query_Scan;
  // A statement's select list: each path's value at the top level
  // (read_project_flat) rather than in its maps and lists.
  bool flat_projection = false;
};

// Reads the page into `reply`. For Page_Reply::Statement *last_key receives
// the store key of the last item read when the page was cut (by its Limit
// or by 1 MB) with more to read, and *last_range which range held it (0 for
// `range`, i for next_ranges[i - 1]); *last_key stays empty when every range
// was read to its end, even when its last item was also the last the page
// could take.
Api_Error read_page_run(Op_Context* ctx, const Read_Page& page, Json_Writer* reply,
                        std::pmr::string* last_key = nullptr, size_t* last_range = nullptr);

// The index a read names, with DynamoDB's refusals: "The table does not have
// the specified index: by_g", a strongly consistent read of a global index,
// a global index whose backfill is not over.
Api_Error read_index_lookup(Op_Context* ctx, const Table_Def& table, std::string_view name,
                            bool consistent, const Index_Def** out);

// Fills in how a page of the index reads (whether a local index fetches the
// items) for a read of its projected attributes (`projection` null: all of
// them) with the filter (null: none).
Api_Error read_index_plan(Op_Context* ctx, const Table_Def& table, const Index_Def& index,
                          const Expr_Node* filter, const Projection_Expr* projection,
                          Read_Page* page);

// Whether the index's entries hold the attribute: a key attribute of the
// table or the index, or one the index projects.
bool read_index_projects(const Table_Def& table, const Index_Def& index, std::string_view name);

// The sort-key condition of a key condition, encoded for the range bounds.
Sort_Condition read_sort_condition(const Key_Condition& key, std::pmr::memory_resource* alloc);

// A statement's select list applied to an item: each path's value as a
// top-level attribute named by the path's last name ("a.b" gives "b",
// "a.l[1]" gives "l[1]"), the first of equal names kept, missing paths left
// out. The item is made in `alloc`.
Item read_project_flat(const Item& item, const Projection_Expr& projection,
                       std::pmr::memory_resource* alloc);
