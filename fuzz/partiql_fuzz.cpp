// Fuzzes the PartiQL parser over arbitrary text. The first byte picks how
// many of a fixed list of parameters come with the statement (so `?` binds
// and the count check both get exercised); the rest is the statement.
// Checked:
// - a refusal says why and leaves the statement empty; a success names a
//   table and holds what its kind needs (an M item for INSERT, actions for
//   UPDATE, a select list or * for SELECT);
// - parsing is a pure function of the text: the same text, and the text
//   with a comment and white space after it, give the same trees;
// - what parses evaluates on a small fixed item and on no item without
//   trouble: the WHERE clause, the projection, the update (then projected
//   on the paths it reports).
// Every allocation is its own heap block (Heap_Resource), so a read past an
// arena array or a use after the request is caught.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "expr/expr.h"
#include "fuzz_support.h"
#include "model/number.h"
#include "partiql/partiql.h"

namespace {

Attribute_Value text_value(Attr_Type type, std::string_view text) {
  Attribute_Value v;
  v.type = type;
  v.bytes = text;
  return v;
}

Attribute_Value number_value(std::string_view text) {
  Attribute_Value v;
  v.type = Attr_Type::N;
  const Number_Result r = number_parse(text);
  FUZZ_CHECK(r.error == Number_Error::None, "fixture number %.*s", int(text.size()), text.data());
  v.number = r.value;
  v.bytes = text;
  return v;
}

// The trees of a parse as one text, to compare two parses.
std::string describe(const Partiql_Parse& p, std::pmr::memory_resource* alloc) {
  if (!p.error.empty()) return "error: " + std::string(p.error);
  const Partiql_Statement& s = p.statement;
  std::pmr::string out(alloc);
  out += char('0' + int(s.kind));
  out += '|';
  out += s.table;
  out += '|';
  out += s.index;
  out += '|';
  expr_print_projection(s.projection, &out);
  out += s.star ? "|*|" : "||";
  expr_print_condition(s.where, &out);
  out += '|';
  out += s.order_by;
  out += s.descending ? "|desc|" : "||";
  expr_print_update(s.update, &out);
  out += '|';
  out += char('0' + int(s.returning));
  out += s.item ? "|item" : "|";
  return std::string(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 2 * max_statement_characters) return 0;
  // A copy of exactly the statement's bytes, so a read past the text is caught.
  std::vector<char> copy(data + 1, data + size);
  const std::string_view text(copy.data(), copy.size());

  Heap_Resource arena;
  static const Attribute_Value bytes_x = text_value(Attr_Type::B, "x");
  const Attribute_Value set_members[] = {text_value(Attr_Type::S, "a"),
                                         text_value(Attr_Type::S, "b")};
  Attribute_Value set;
  set.type = Attr_Type::SS;
  set.elements = set_members;
  set.size = 2;
  Attribute_Value boolean;
  boolean.type = Attr_Type::Bool;
  boolean.boolean = true;
  const Attribute_Value all_parameters[] = {text_value(Attr_Type::S, "p"), number_value("1"), set,
                                            bytes_x, boolean};
  const size_t count = size_t(data[0]) % (std::size(all_parameters) + 1);
  const std::span<const Attribute_Value> parameters(all_parameters, count);

  const Partiql_Parse p = partiql_parse(text, parameters, &arena);
  const std::string first = describe(p, &arena);
  const Partiql_Statement& s = p.statement;
  if (!p.error.empty()) {
    FUZZ_CHECK(s.table.empty() && !s.where && !s.item && s.update.size == 0,
               "a refusal left a statement behind: %s", first.c_str());
    return 0;
  }
  FUZZ_CHECK(!s.table.empty(), "a statement without a table: %s", first.c_str());
  switch (s.kind) {
    case Partiql_Kind::Insert:
      FUZZ_CHECK(s.item && s.item->type == Attr_Type::M, "INSERT without an item");
      break;
    case Partiql_Kind::Update:
      FUZZ_CHECK(s.update.size > 0, "UPDATE without actions");
      break;
    case Partiql_Kind::Select:
    case Partiql_Kind::Exists:
      FUZZ_CHECK(s.star != (s.projection.size > 0), "SELECT with both or neither of * and paths");
      break;
    case Partiql_Kind::Delete:
      break;
  }

  const Partiql_Parse again = partiql_parse(text, parameters, &arena);
  FUZZ_CHECK(describe(again, &arena) == first, "two parses of one text differ");
  std::string padded(text);
  padded += " -- note\n\t";
  if (padded.size() <= max_statement_characters) {
    const Partiql_Parse q = partiql_parse(padded, parameters, &arena);
    FUZZ_CHECK(describe(q, &arena) == first, "a trailing comment changed %s into %s", first.c_str(),
               describe(q, &arena).c_str());
  }

  const Attribute_Value one = number_value("1");
  const Attribute_Value inner_list[] = {one, text_value(Attr_Type::S, "x")};
  Attribute_Value list;
  list.type = Attr_Type::L;
  list.elements = inner_list;
  list.size = 2;
  const Attribute_Member members[] = {
      {"pk", text_value(Attr_Type::S, "p")},
      {"a", one},
      {"l", list},
      {"ss", set},
      {"nul", Attribute_Value{}},
  };
  const Item item{members, uint32_t(std::size(members))};
  expr_condition_holds(s.where, &item);
  expr_condition_holds(s.where, nullptr);
  expr_project(item, {s.projection.paths, s.projection.size}, &arena);
  for (const Item* old : {&item, static_cast<const Item*>(nullptr)}) {
    if (s.update.size == 0) break;
    const Update_Result u = expr_update_apply(s.update, old, &arena);
    if (!u.error.empty()) continue;
    if (old) expr_project(*old, u.updated, &arena);
    expr_project(u.item, u.written, &arena);
  }
  return 0;
}
