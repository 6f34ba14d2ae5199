// Reads a parsed key condition (from KeyConditionExpression or from the
// legacy KeyConditions) against a key schema: the partition key's value,
// and at most one condition on the sort key.
//
// A key condition is a conjunction: its AND nodes are flattened, and each
// part must be "key op value" (a comparison may also be "value op key")
// with op one of = < <= > >= BETWEEN or begins_with. OR, NOT, <>, IN and the
// functions other than size are refused by name first; then each part's
// shape is checked (no nested operation such as size, one key attribute, at
// the top level, named first by BETWEEN and begins_with, values of a key's
// types) in DynamoDB's words, and the parts are matched with the key
// attributes.
#include <vector>

#include "expr/expr_internal.h"

namespace {

std::string_view refused_operator(const Expr_Node& n) {
  switch (n.op) {
    case Expr_Op::Or:
      return "OR";
    case Expr_Op::Not:
      return "NOT";
    case Expr_Op::Ne:
      return "<>";
    case Expr_Op::In:
      return "IN";
    case Expr_Op::Attribute_Exists:
      return "attribute_exists";
    case Expr_Op::Attribute_Not_Exists:
      return "attribute_not_exists";
    case Expr_Op::Attribute_Type:
      return "attribute_type";
    case Expr_Op::Contains:
      return "contains";
    default:
      return {};
  }
}

// The first refused operator anywhere in the tree, or empty.
std::string_view find_refused(const Expr_Node& n) {
  const std::string_view here = refused_operator(n);
  if (!here.empty()) return here;
  for (uint32_t i = 0; i < n.count; ++i) {
    const std::string_view below = find_refused(n.args[i]);
    if (!below.empty()) return below;
  }
  return {};
}

// The operator as the message names it, as written.
std::string_view operator_text(Expr_Op op) {
  switch (op) {
    case Expr_Op::Eq:
      return "=";
    case Expr_Op::Lt:
      return "<";
    case Expr_Op::Le:
      return "<=";
    case Expr_Op::Gt:
      return ">";
    case Expr_Op::Ge:
      return ">=";
    case Expr_Op::Between:
      return "BETWEEN";
    default:
      return "begins_with";
  }
}

// Why one part of the conjunction cannot be a key condition, without the
// "Invalid KeyConditionExpression: " prefix; empty when its shape is fine.
std::string_view part_problem(const Expr_Node& n, std::pmr::memory_resource* alloc) {
  uint32_t paths = 0;
  for (uint32_t i = 0; i < n.count; ++i) {
    const Expr_Node& a = n.args[i];
    if (a.op != Expr_Op::Path && a.op != Expr_Op::Value) {
      return "KeyConditionExpressions cannot contain nested operations";
    }
    paths += a.op == Expr_Op::Path;
  }
  if ((n.op == Expr_Op::Between || n.op == Expr_Op::Begins_With) &&
      n.args[0].op != Expr_Op::Path) {
    return arena_join(alloc, {"Invalid condition in KeyConditionExpression: ",
                              operator_text(n.op),
                              " operator must have the key attribute as its first operand"});
  }
  if (paths == 0) return "Invalid condition in KeyConditionExpression: No key attribute specified";
  if (paths > 1) {
    return "Invalid condition in KeyConditionExpression: Multiple attribute names used in one "
           "condition";
  }
  for (uint32_t i = 0; i < n.count; ++i) {
    const Expr_Node& a = n.args[i];
    if (a.op == Expr_Op::Path && a.path.size != 1) {
      return "KeyConditionExpressions cannot have conditions on nested attributes";
    }
  }
  // A key is S, N or B: a value of any other type cannot be compared with
  // one at all (a value of another of the three is the schema check's).
  for (uint32_t i = 0; i < n.count; ++i) {
    const Expr_Node& a = n.args[i];
    if (a.op != Expr_Op::Value || a.value == nullptr) continue;
    const Attr_Type t = a.value->type;
    if (t == Attr_Type::S || t == Attr_Type::N || t == Attr_Type::B) continue;
    return arena_join(alloc, {"Incorrect operand type for operator or function; operator or "
                              "function: ",
                              operator_text(n.op), ", operand type: ", attr_type_name(t)});
  }
  return {};
}

// The comparison with its operands the other way round (":v < sk" as
// "sk > :v"); = and anything else unchanged.
Expr_Op mirrored(Expr_Op op) {
  switch (op) {
    case Expr_Op::Lt:
      return Expr_Op::Gt;
    case Expr_Op::Le:
      return Expr_Op::Ge;
    case Expr_Op::Gt:
      return Expr_Op::Lt;
    case Expr_Op::Ge:
      return Expr_Op::Le;
    default:
      return op;
  }
}

// A comparison may name its value first; each part comes out key first, so
// that ":p = pk AND :a <= sk" reads as "pk = :p AND sk >= :a".
const Expr_Node* key_first(const Expr_Node& n, std::pmr::memory_resource* alloc) {
  const bool comparison = n.op == Expr_Op::Eq || n.op == Expr_Op::Lt || n.op == Expr_Op::Le ||
                          n.op == Expr_Op::Gt || n.op == Expr_Op::Ge;
  if (!comparison || n.args[0].op != Expr_Op::Value || n.args[1].op != Expr_Op::Path) return &n;
  Expr_Node* args = arena_array<Expr_Node>(alloc, 2);
  args[0] = n.args[1];
  args[1] = n.args[0];
  Expr_Node* swapped = arena_new(alloc, n);
  swapped->op = mirrored(n.op);
  swapped->args = args;
  return swapped;
}

// Flattens the conjunction into `parts`, key first; the first part whose
// shape is refused stops it and says why.
std::string_view flatten(const Expr_Node& n, std::pmr::vector<const Expr_Node*>* parts) {
  std::pmr::memory_resource* alloc = parts->get_allocator().resource();
  if (n.op == Expr_Op::And) {
    const std::string_view left = flatten(n.args[0], parts);
    if (!left.empty()) return left;
    return flatten(n.args[1], parts);
  }
  const std::string_view problem = part_problem(n, alloc);
  if (!problem.empty()) return problem;
  parts->push_back(key_first(n, alloc));
  return {};
}

Sort_Key_Op sort_op(Expr_Op op) {
  switch (op) {
    case Expr_Op::Eq:
      return Sort_Key_Op::Eq;
    case Expr_Op::Lt:
      return Sort_Key_Op::Lt;
    case Expr_Op::Le:
      return Sort_Key_Op::Le;
    case Expr_Op::Gt:
      return Sort_Key_Op::Gt;
    case Expr_Op::Ge:
      return Sort_Key_Op::Ge;
    case Expr_Op::Between:
      return Sort_Key_Op::Between;
    case Expr_Op::Begins_With:
      return Sort_Key_Op::Begins_With;
    default:
      return Sort_Key_Op::None;
  }
}

}  // namespace

Key_Condition_Result expr_key_condition(const Expr_Node* root, std::string_view partition_key,
                                        std::string_view sort_key,
                                        std::pmr::memory_resource* alloc) {
  Key_Condition_Result result;
  const auto missed = [&](std::string_view key) {
    result.error = arena_join(alloc, {"Query condition missed key schema element: ", key});
    return result;
  };
  const auto unsupported = [&]() {
    result.error = "Query key condition not supported";
    return result;
  };
  if (!root) return missed(partition_key);
  const std::string_view refused = find_refused(*root);
  if (!refused.empty()) {
    result.error = expr_invalid(
        alloc, Expr_Kind::Key_Condition,
        arena_join(alloc, {"Invalid operator used in KeyConditionExpression: ", refused}));
    return result;
  }
  std::pmr::vector<const Expr_Node*> parts(alloc);
  if (const std::string_view problem = flatten(*root, &parts); !problem.empty()) {
    result.error = expr_invalid(alloc, Expr_Kind::Key_Condition, problem);
    return result;
  }

  const Expr_Node* on_partition = nullptr;
  const Expr_Node* on_sort = nullptr;
  bool other = false;
  for (const Expr_Node* part : parts) {
    const Expr_Node& first = part->args[0];
    if (first.op != Expr_Op::Path || first.path.size != 1) return unsupported();
    for (uint32_t i = 1; i < part->count; ++i)
      if (part->args[i].op != Expr_Op::Value) return unsupported();
    const std::string_view name = first.path.steps[0].name;
    const Expr_Node** slot = name == partition_key                   ? &on_partition
                             : !sort_key.empty() && name == sort_key ? &on_sort
                                                                     : nullptr;
    if (!slot) {
      other = true;
      continue;
    }
    if (*slot) {
      result.error = "KeyConditionExpressions must only contain one condition per key";
      return result;
    }
    *slot = part;
  }
  if (!on_partition) return missed(partition_key);
  if (other || on_partition->op != Expr_Op::Eq) return unsupported();
  result.key.partition_value = on_partition->args[1].value;
  if (on_sort) {
    result.key.sort_op = sort_op(on_sort->op);
    if (result.key.sort_op == Sort_Key_Op::None) return unsupported();
    result.key.sort_values[0] = on_sort->args[1].value;
    if (on_sort->op == Expr_Op::Between) result.key.sort_values[1] = on_sort->args[2].value;
  }
  return result;
}
