// Evaluation of parsed conditions against an item, document-path lookup,
// value equality and order, and projection of an item onto a list of paths.
//
// Conditions never fail at evaluation: an operand that is missing, or of a
// type the operator does not apply to, makes its comparison false (and its
// negation, through NOT, true), as DynamoDB does; the one exception is <>,
// which holds, since a missing attribute is not equal to any value. Every tree here has passed
// the parser's checks, so arities and argument kinds are as the parser
// guarantees.
#include <algorithm>
#include <string>
#include <vector>

#include "expr/expr_internal.h"

// ---- values ----

bool expr_value_equal(const Attribute_Value& a, const Attribute_Value& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case Attr_Type::S:
    case Attr_Type::B:
      return a.bytes == b.bytes;
    case Attr_Type::N:
      return number_compare(a.number, b.number) == 0;
    case Attr_Type::Bool:
      return a.boolean == b.boolean;
    case Attr_Type::Null:
      return true;
    case Attr_Type::L:
      if (a.size != b.size) return false;
      for (uint32_t i = 0; i < a.size; ++i)
        if (!expr_value_equal(a.elements[i], b.elements[i])) return false;
      return true;
    case Attr_Type::SS:
    case Attr_Type::NS:
    case Attr_Type::BS:
      // Members of a set are distinct, so equal sizes and a ⊆ b mean a = b.
      if (a.size != b.size) return false;
      for (const Attribute_Value& x : value_elements(a)) {
        const auto in_b = [&](const Attribute_Value& y) { return expr_value_equal(x, y); };
        if (std::none_of(b.elements, b.elements + b.size, in_b)) return false;
      }
      return true;
    case Attr_Type::M:
      if (a.size != b.size) return false;
      for (const Attribute_Member& x : value_members(a)) {
        const auto same = [&](const Attribute_Member& y) {
          return y.name == x.name && expr_value_equal(x.value, y.value);
        };
        if (std::none_of(b.members, b.members + b.size, same)) return false;
      }
      return true;
  }
  return false;
}

int expr_value_order(const Attribute_Value& a, const Attribute_Value& b) {
  if (a.type == Attr_Type::N) return number_compare(a.number, b.number);
  // S by UTF-8 bytes and B by bytes, both unsigned: string_view compares
  // through char_traits<char>, which orders as unsigned char.
  const int c = a.bytes.compare(b.bytes);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void expr_print_value_brief(const Attribute_Value& v, std::pmr::string* out) {
  *out += '{';
  *out += attr_type_name(v.type);
  *out += ':';
  if (v.type == Attr_Type::B) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string_view b = v.bytes;
    for (size_t i = 0; i < b.size(); i += 3) {
      uint32_t w = uint32_t(uint8_t(b[i])) << 16;
      if (i + 1 < b.size()) w |= uint32_t(uint8_t(b[i + 1])) << 8;
      if (i + 2 < b.size()) w |= uint32_t(uint8_t(b[i + 2]));
      *out += digits[(w >> 18) & 63];
      *out += digits[(w >> 12) & 63];
      *out += i + 1 < b.size() ? digits[(w >> 6) & 63] : '=';
      *out += i + 2 < b.size() ? digits[w & 63] : '=';
    }
  } else {
    *out += v.bytes;
  }
  *out += '}';
}

// ---- paths ----

const Attribute_Value* expr_path_find(const Item* item, const Expr_Path& path) {
  if (!item || path.size == 0) return nullptr;
  const Attribute_Value* v = item_find(*item, path.steps[0].name);
  for (uint32_t i = 1; v && i < path.size; ++i) {
    const Expr_Path_Step& s = path.steps[i];
    if (s.is_index) {
      v = v->type == Attr_Type::L && s.index < v->size ? &v->elements[s.index] : nullptr;
    } else if (v->type == Attr_Type::M) {
      const Attribute_Value* next = nullptr;
      for (const Attribute_Member& m : value_members(*v))
        if (m.name == s.name) next = &m.value;
      v = next;
    } else {
      v = nullptr;
    }
  }
  return v;
}

// ---- conditions ----

namespace {

// A number made from a count, normalised as Number requires.
Number count_number(uint64_t n) {
  Number x;
  x.coefficient = n;
  while (x.coefficient != 0 && x.coefficient % 10 == 0) {
    x.coefficient /= 10;
    ++x.exponent;
  }
  return x;
}

// The operand's value, or null when missing. size() writes its number into
// *scratch.
const Attribute_Value* operand_value(const Expr_Node& n, const Item* item,
                                     Attribute_Value* scratch) {
  switch (n.op) {
    case Expr_Op::Path:
      return expr_path_find(item, n.path);
    case Expr_Op::Value:
      return n.value;
    case Expr_Op::Size: {
      Attribute_Value inner_scratch;
      const Attribute_Value* v = operand_value(n.args[0], item, &inner_scratch);
      if (!v) return nullptr;
      uint64_t size = 0;
      switch (v->type) {
        case Attr_Type::S:
        case Attr_Type::B:
          size = v->bytes.size();
          break;
        case Attr_Type::SS:
        case Attr_Type::NS:
        case Attr_Type::BS:
        case Attr_Type::L:
        case Attr_Type::M:
          size = v->size;
          break;
        default:
          return nullptr;
      }
      *scratch = Attribute_Value{};
      scratch->type = Attr_Type::N;
      scratch->number = count_number(size);
      return scratch;
    }
    default:
      return nullptr;
  }
}

bool ordered_pair(const Attribute_Value* a, const Attribute_Value* b) {
  return a && b && a->type == b->type && expr_type_ordered(a->type);
}

bool contains_value(const Attribute_Value& haystack, const Attribute_Value& needle) {
  switch (haystack.type) {
    case Attr_Type::S:
    case Attr_Type::B:
      return needle.type == haystack.type &&
             haystack.bytes.find(needle.bytes) != std::string_view::npos;
    case Attr_Type::SS:
    case Attr_Type::NS:
    case Attr_Type::BS: {
      const Attr_Type member = haystack.type == Attr_Type::SS   ? Attr_Type::S
                               : haystack.type == Attr_Type::NS ? Attr_Type::N
                                                                : Attr_Type::B;
      if (needle.type != member) return false;
      [[fallthrough]];
    }
    case Attr_Type::L:
      for (const Attribute_Value& e : value_elements(haystack))
        if (expr_value_equal(e, needle)) return true;
      return false;
    default:
      return false;
  }
}

bool holds(const Expr_Node& n, const Item* item) {
  Attribute_Value s0, s1, s2;
  switch (n.op) {
    case Expr_Op::And:
      return holds(n.args[0], item) && holds(n.args[1], item);
    case Expr_Op::Or:
      return holds(n.args[0], item) || holds(n.args[1], item);
    case Expr_Op::Not:
      return !holds(n.args[0], item);
    case Expr_Op::Eq:
    case Expr_Op::Ne: {
      const Attribute_Value* a = operand_value(n.args[0], item, &s0);
      const Attribute_Value* b = operand_value(n.args[1], item, &s1);
      if (!a || !b) return n.op == Expr_Op::Ne;
      return expr_value_equal(*a, *b) == (n.op == Expr_Op::Eq);
    }
    case Expr_Op::Lt:
    case Expr_Op::Le:
    case Expr_Op::Gt:
    case Expr_Op::Ge: {
      const Attribute_Value* a = operand_value(n.args[0], item, &s0);
      const Attribute_Value* b = operand_value(n.args[1], item, &s1);
      if (!ordered_pair(a, b)) return false;
      const int c = expr_value_order(*a, *b);
      return n.op == Expr_Op::Lt   ? c < 0
             : n.op == Expr_Op::Le ? c <= 0
             : n.op == Expr_Op::Gt ? c > 0
                                   : c >= 0;
    }
    case Expr_Op::Between: {
      const Attribute_Value* a = operand_value(n.args[0], item, &s0);
      const Attribute_Value* lo = operand_value(n.args[1], item, &s1);
      const Attribute_Value* hi = operand_value(n.args[2], item, &s2);
      if (!ordered_pair(a, lo) || !ordered_pair(a, hi)) return false;
      return expr_value_order(*lo, *a) <= 0 && expr_value_order(*a, *hi) <= 0;
    }
    case Expr_Op::In: {
      const Attribute_Value* a = operand_value(n.args[0], item, &s0);
      if (!a) return false;
      for (uint32_t i = 1; i < n.count; ++i) {
        const Attribute_Value* b = operand_value(n.args[i], item, &s1);
        if (b && expr_value_equal(*a, *b)) return true;
      }
      return false;
    }
    case Expr_Op::Attribute_Exists:
      return expr_path_find(item, n.args[0].path) != nullptr;
    case Expr_Op::Attribute_Not_Exists:
      return expr_path_find(item, n.args[0].path) == nullptr;
    case Expr_Op::Attribute_Type: {
      const Attribute_Value* a = expr_path_find(item, n.args[0].path);
      const Attribute_Value* t = operand_value(n.args[1], item, &s1);
      return a && t && t->type == Attr_Type::S && attr_type_name(a->type) == t->bytes;
    }
    case Expr_Op::Begins_With: {
      const Attribute_Value* a = operand_value(n.args[0], item, &s0);
      const Attribute_Value* b = operand_value(n.args[1], item, &s1);
      if (!a || !b || a->type != b->type) return false;
      if (a->type != Attr_Type::S && a->type != Attr_Type::B) return false;
      return a->bytes.substr(0, b->bytes.size()) == b->bytes;
    }
    case Expr_Op::Contains: {
      const Attribute_Value* a = operand_value(n.args[0], item, &s0);
      const Attribute_Value* b = operand_value(n.args[1], item, &s1);
      return a && b && contains_value(*a, *b);
    }
    default:
      return false;  // an operand where a condition belongs; the parser refuses these
  }
}

}  // namespace

bool expr_condition_holds(const Expr_Node* root, const Item* item) {
  return root ? holds(*root, item) : true;
}

// ---- projection ----

namespace {

struct Pick;
struct Pick_Member {
  std::string_view name;
  Pick* node;
};
struct Pick_Element {
  uint32_t index;
  Pick* node;
};

// A part of the projected result: a whole value, or a map or list of which
// only some members or elements were picked.
struct Pick {
  const Attribute_Value* whole = nullptr;
  bool list = false;
  std::pmr::vector<Pick_Member> members;
  std::pmr::vector<Pick_Element> elements;
  explicit Pick(std::pmr::memory_resource* alloc) : members(alloc), elements(alloc) {}
};

Pick* pick_new(std::pmr::memory_resource* alloc, bool list) {
  // Placement in the arena; the vectors' buffers are in the arena too, and
  // nothing is destroyed, which the arena allows.
  void* p = alloc->allocate(sizeof(Pick), alignof(Pick));
  Pick* node = new (p) Pick(alloc);
  node->list = list;
  return node;
}

Pick* pick_child(Pick* parent, const Expr_Path_Step& step, bool child_list,
                 std::pmr::memory_resource* alloc) {
  if (step.is_index) {
    for (Pick_Element& e : parent->elements)
      if (e.index == step.index) return e.node;
    Pick* child = pick_new(alloc, child_list);
    parent->elements.push_back({step.index, child});
    return child;
  }
  for (Pick_Member& m : parent->members)
    if (m.name == step.name) return m.node;
  Pick* child = pick_new(alloc, child_list);
  parent->members.push_back({step.name, child});
  return child;
}

Attribute_Value pick_freeze(const Pick* node, std::pmr::memory_resource* alloc) {
  if (node->whole) return *node->whole;
  Attribute_Value v;
  if (node->list) {
    std::pmr::vector<Pick_Element> sorted(node->elements, alloc);
    std::sort(sorted.begin(), sorted.end(),
              [](const Pick_Element& a, const Pick_Element& b) { return a.index < b.index; });
    Attribute_Value* e = arena_array<Attribute_Value>(alloc, sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) e[i] = pick_freeze(sorted[i].node, alloc);
    v.type = Attr_Type::L;
    v.elements = e;
    v.size = uint32_t(sorted.size());
  } else {
    Attribute_Member* m = arena_array<Attribute_Member>(alloc, node->members.size());
    for (size_t i = 0; i < node->members.size(); ++i)
      m[i] = {node->members[i].name, pick_freeze(node->members[i].node, alloc)};
    v.type = Attr_Type::M;
    v.members = m;
    v.size = uint32_t(node->members.size());
  }
  return v;
}

}  // namespace

Item expr_project(const Item& item, std::span<const Expr_Path> paths,
                  std::pmr::memory_resource* alloc) {
  Pick* root = pick_new(alloc, false);
  for (const Expr_Path& path : paths) {
    const Attribute_Value* found = expr_path_find(&item, path);
    if (!found) continue;
    Pick* node = root;
    for (uint32_t i = 0; i < path.size && node && !node->whole; ++i) {
      const bool child_list = i + 1 < path.size && path.steps[i + 1].is_index;
      node = pick_child(node, path.steps[i], child_list, alloc);
    }
    // A path inside one already picked whole adds nothing; a path that ends
    // at a partly picked container takes it whole.
    if (node && !node->whole) node->whole = found;
  }
  const Attribute_Value v = pick_freeze(root, alloc);
  return Item{v.members, v.size};
}
