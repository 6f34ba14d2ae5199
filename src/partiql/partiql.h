// PartiQL statements (ExecuteStatement, BatchExecuteStatement,
// ExecuteTransaction) parsed into the trees of the expression language, so
// that the operations run them with the conditions, updates and projections
// they already evaluate: a WHERE clause is a condition tree, SET and REMOVE
// are update actions, a select list is a projection.
//
// Conventions: parsing is a pure function of the text and the parameters.
// Everything it makes lives in the memory resource passed in (the request
// arena), and it throws nothing. Value nodes point at Attribute_Values made
// in the arena (literals) or at the caller's parameters (`?`), which must
// live as long as the statement; a Value node's `placeholder` holds the
// value's text as written ("'x'", "5", "?"), so expr_print_* show a
// statement's values. A failure is a non-empty `error`: DynamoDB's message,
// sent as a ValidationException ("Statement wasn't well formed, can't be
// processed: Unexpected token after expression", "Aliasing is not
// supported", "Number of parameters in request and statement don't
// match.", ...); the statement is then empty.
//
// The WHERE clause in the expression language's terms:
//   a IS MISSING / IS NOT MISSING     attribute_not_exists(a) / attribute_exists(a)
//   a IS NULL / IS NOT NULL           attribute_type(a, 'NULL') / NOT of it
//   a IS STRING, BOOL, NUMBER, ...    attribute_type(a, 'S'), ...
//   a NOT BETWEEN / NOT IN ...        NOT (a BETWEEN / IN ...)
//   IN [x, y] or IN (x, y)            IN (x, y)
//   f(...) = TRUE, f(...) = FALSE     f(...), NOT f(...)
// Functions (any case): attribute_exists, attribute_not_exists,
// attribute_type, begins_with, contains, size; SET values take
// list_append, and set_add(a, <<...>>) / set_delete(a, <<...>>) become ADD
// and DELETE actions on a. Checks left to the executor: the key schema, key
// attributes in SET/REMOVE, overlapping update paths. IN takes at most
// max_in_operands values, as in the expression language.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>

#include "expr/expr.h"
#include "model/attribute_value.h"

inline constexpr size_t max_statement_characters = 8192;  // text of one statement
inline constexpr int max_partiql_depth = 100;  // nested conditions, parentheses and calls

enum class Partiql_Kind : uint8_t {
  Select,  // SELECT ... FROM ... [WHERE ...]
  Insert,  // INSERT INTO ... VALUE {...}
  Update,  // UPDATE ... SET/REMOVE ... WHERE ..., or FROM ... WHERE ... SET/REMOVE ...
  Delete,  // DELETE FROM ... WHERE ...
  Exists,  // EXISTS(SELECT * FROM ... WHERE ...): a transaction's condition check
};

// UPDATE's and DELETE's RETURNING clause, as ReturnValues would say it.
enum class Partiql_Returning : uint8_t { None, All_Old, Modified_Old, All_New, Modified_New };

struct Partiql_Statement {
  Partiql_Kind kind = Partiql_Kind::Select;
  std::string_view table;  // the table's name, quotes removed
  std::string_view index;  // SELECT ... FROM "table"."index"; empty without
  // SELECT: the select list as paths; `star` for SELECT *.
  Projection_Expr projection;
  bool star = false;
  // SELECT, UPDATE, DELETE, EXISTS: the WHERE clause, null without one.
  const Expr_Node* where = nullptr;
  // SELECT ... ORDER BY <sort key> [ASC | DESC]; of several keys, the first.
  std::string_view order_by;
  bool descending = false;
  // INSERT: the item, an M value.
  const Attribute_Value* item = nullptr;
  // UPDATE: SET and REMOVE in the order written (set_add and set_delete
  // are ADD and DELETE actions).
  Update_Expr update;
  Partiql_Returning returning = Partiql_Returning::None;
};

struct Partiql_Parse {
  Partiql_Statement statement;
  std::string_view error;  // empty on success
};

// Parses one statement, binding each `?` in order to the next of
// `parameters`; their count must match. Syntax is checked first, then the
// count.
Partiql_Parse partiql_parse(std::string_view text, std::span<const Attribute_Value> parameters,
                            std::pmr::memory_resource* alloc);
