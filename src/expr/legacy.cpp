// The legacy parameters made into the trees the expressions parse into:
// Expected, KeyConditions, QueryFilter and ScanFilter into conditions,
// AttributesToGet into a projection, AttributeUpdates into an update. Each
// entry names one top-level attribute (a name, never a document path), and
// each is checked as DynamoDB checks it: operand counts per comparison
// operator, operand types, and the Exists/Value rules of Expected.
#include <algorithm>
#include <iterator>
#include <vector>

#include "expr/expr_internal.h"

namespace {

constexpr std::string_view invalid = "One or more parameter values were invalid: ";

constexpr struct {
  std::string_view name;
  Legacy_Op op;
} op_names[] = {
    {"EQ", Legacy_Op::EQ},
    {"NE", Legacy_Op::NE},
    {"LE", Legacy_Op::LE},
    {"LT", Legacy_Op::LT},
    {"GE", Legacy_Op::GE},
    {"GT", Legacy_Op::GT},
    {"NOT_NULL", Legacy_Op::NOT_NULL},
    {"NULL", Legacy_Op::NULL_},
    {"CONTAINS", Legacy_Op::CONTAINS},
    {"NOT_CONTAINS", Legacy_Op::NOT_CONTAINS},
    {"BEGINS_WITH", Legacy_Op::BEGINS_WITH},
    {"IN", Legacy_Op::IN},
    {"BETWEEN", Legacy_Op::BETWEEN},
};

std::string_view op_name(Legacy_Op op) {
  for (const auto& n : op_names)
    if (n.op == op) return n.name;
  return "?";
}

Expr_Path top_level_path(std::string_view name, std::pmr::memory_resource* alloc) {
  Expr_Path_Step* s = arena_array<Expr_Path_Step>(alloc, 1);
  s->name = name;
  return Expr_Path{s, 1};
}

Expr_Node path_node(std::string_view name, std::pmr::memory_resource* alloc) {
  Expr_Node n;
  n.op = Expr_Op::Path;
  n.path = top_level_path(name, alloc);
  return n;
}

Expr_Node value_node(const Attribute_Value* v) {
  Expr_Node n;
  n.op = Expr_Op::Value;
  n.value = v;
  return n;
}

Expr_Node node_of(Expr_Op op, std::initializer_list<Expr_Node> args,
                  std::pmr::memory_resource* alloc) {
  Expr_Node n;
  n.op = op;
  n.count = uint32_t(args.size());
  Expr_Node* a = arena_array<Expr_Node>(alloc, args.size());
  std::copy(args.begin(), args.end(), a);
  n.args = a;
  return n;
}

struct Arity {
  size_t least, most;
};

Arity op_arity(Legacy_Op op) {
  switch (op) {
    case Legacy_Op::NOT_NULL:
    case Legacy_Op::NULL_:
      return {0, 0};
    case Legacy_Op::IN:
      return {1, SIZE_MAX};
    case Legacy_Op::BETWEEN:
      return {2, 2};
    default:
      return {1, 1};
  }
}

bool op_allows(Legacy_Op op, Attr_Type t) {
  switch (op) {
    case Legacy_Op::EQ:
    case Legacy_Op::NE:
      return true;
    case Legacy_Op::BEGINS_WITH:
      return t == Attr_Type::S || t == Attr_Type::B;
    default:
      return expr_type_ordered(t);
  }
}

// One comparison as a tree, or the reason it is refused.
std::string_view comparison(std::string_view attribute, Legacy_Op op,
                            std::span<const Attribute_Value> values,
                            std::pmr::memory_resource* alloc, Expr_Node* out) {
  const Arity arity = op_arity(op);
  if (values.size() < arity.least || values.size() > arity.most)
    return arena_join(alloc, {invalid, "Invalid number of argument(s) for the ", op_name(op),
                              " ComparisonOperator"});
  for (const Attribute_Value& v : values) {
    if (!op_allows(op, v.type))
      return arena_join(alloc, {invalid, "ComparisonOperator ", op_name(op), " is not valid for ",
                                attr_type_name(v.type), " AttributeValue type"});
  }
  if (op == Legacy_Op::BETWEEN) {
    if (values[0].type != values[1].type)
      return arena_join(
          alloc, {invalid, "AttributeValues inside AttributeValueList must be of same type"});
    if (expr_value_order(values[0], values[1]) > 0)
      return arena_join(alloc, {invalid,
                                "The BETWEEN condition was provided a range where the lower bound "
                                "is greater than the upper bound"});
  }
  const Expr_Node a = path_node(attribute, alloc);
  const auto v = [&](size_t i) { return value_node(&values[i]); };
  switch (op) {
    case Legacy_Op::EQ:
      *out = node_of(Expr_Op::Eq, {a, v(0)}, alloc);
      break;
    case Legacy_Op::NE:
      *out = node_of(Expr_Op::Ne, {a, v(0)}, alloc);
      break;
    case Legacy_Op::LE:
      *out = node_of(Expr_Op::Le, {a, v(0)}, alloc);
      break;
    case Legacy_Op::LT:
      *out = node_of(Expr_Op::Lt, {a, v(0)}, alloc);
      break;
    case Legacy_Op::GE:
      *out = node_of(Expr_Op::Ge, {a, v(0)}, alloc);
      break;
    case Legacy_Op::GT:
      *out = node_of(Expr_Op::Gt, {a, v(0)}, alloc);
      break;
    case Legacy_Op::NOT_NULL:
      *out = node_of(Expr_Op::Attribute_Exists, {a}, alloc);
      break;
    case Legacy_Op::NULL_:
      *out = node_of(Expr_Op::Attribute_Not_Exists, {a}, alloc);
      break;
    case Legacy_Op::CONTAINS:
      *out = node_of(Expr_Op::Contains, {a, v(0)}, alloc);
      break;
    case Legacy_Op::NOT_CONTAINS:
      *out = node_of(Expr_Op::Not, {node_of(Expr_Op::Contains, {a, v(0)}, alloc)}, alloc);
      break;
    case Legacy_Op::BEGINS_WITH:
      *out = node_of(Expr_Op::Begins_With, {a, v(0)}, alloc);
      break;
    case Legacy_Op::BETWEEN:
      *out = node_of(Expr_Op::Between, {a, v(0), v(1)}, alloc);
      break;
    case Legacy_Op::IN: {
      Expr_Node* args = arena_array<Expr_Node>(alloc, values.size() + 1);
      args[0] = a;
      for (size_t i = 0; i < values.size(); ++i) args[i + 1] = v(i);
      out->op = Expr_Op::In;
      out->count = uint32_t(values.size() + 1);
      out->args = args;
      break;
    }
  }
  return {};
}

// Expected's rules for one entry, without a ComparisonOperator.
std::string_view expected_entry(const Legacy_Condition& c, std::pmr::memory_resource* alloc,
                                Expr_Node* out) {
  const auto refuse = [&](std::string_view rule) {
    return arena_join(
        alloc, {"1 validation error detected: ", invalid, rule, " for Attribute: ", c.attribute});
  };
  if (!c.exists.has_value() && !c.value)
    return refuse("Value must be provided when Exists is null");
  if (c.exists.value_or(true)) {
    if (!c.value) return refuse("Value must be provided when Exists is true");
    *out = node_of(Expr_Op::Eq, {path_node(c.attribute, alloc), value_node(c.value)}, alloc);
    return {};
  }
  if (c.value) return refuse("Value cannot be used when Exists is false");
  *out = node_of(Expr_Op::Attribute_Not_Exists, {path_node(c.attribute, alloc)}, alloc);
  return {};
}

}  // namespace

std::optional<Legacy_Op> legacy_op_parse(std::string_view text) {
  for (const auto& n : op_names)
    if (n.name == text) return n.op;
  return std::nullopt;
}

Condition_Parse legacy_condition(std::span<const Legacy_Condition> conditions, Legacy_Join join,
                                 Legacy_Source source, std::pmr::memory_resource* alloc) {
  Condition_Parse result;
  Expr_Node root;
  bool any = false;
  for (const Legacy_Condition& c : conditions) {
    Expr_Node node;
    std::string_view error;
    if (source == Legacy_Source::Expected) {
      // Value and Exists belong to one form of an entry, AttributeValueList
      // and ComparisonOperator to the other.
      if (c.value && c.has_value_list) {
        error = arena_join(
            alloc,
            {invalid, "Value and AttributeValueList cannot be used together for Attribute: ",
             c.attribute});
      } else if (c.has_value_list && !c.op) {
        error = arena_join(alloc, {invalid,
                                   "AttributeValueList can only be used with a ComparisonOperator "
                                   "for Attribute: ",
                                   c.attribute});
      } else if (c.op && c.exists.has_value()) {
        error = arena_join(alloc, {"1 validation error detected: ", invalid,
                                   "Exists and ComparisonOperator cannot be used together for "
                                   "Attribute: ",
                                   c.attribute});
      } else if (c.op) {
        // Value stands in for a missing AttributeValueList.
        const std::span<const Attribute_Value> values =
            c.has_value_list || !c.value ? c.value_list : std::span(c.value, 1);
        error = comparison(c.attribute, *c.op, values, alloc, &node);
      } else {
        error = expected_entry(c, alloc, &node);
      }
    } else if (!c.op) {
      error = arena_join(alloc,
                         {invalid, "ComparisonOperator is required for Attribute: ", c.attribute});
    } else if (source == Legacy_Source::Key_Conditions &&
               (*c.op == Legacy_Op::NE || *c.op == Legacy_Op::NOT_NULL ||
                *c.op == Legacy_Op::NULL_ || *c.op == Legacy_Op::CONTAINS ||
                *c.op == Legacy_Op::NOT_CONTAINS || *c.op == Legacy_Op::IN)) {
      error = "Attempted conditional constraint is not an indexable operation";
    } else {
      error = comparison(c.attribute, *c.op, c.value_list, alloc, &node);
    }
    if (!error.empty()) {
      result.error = error;
      return result;
    }
    root = any ? node_of(join == Legacy_Join::And ? Expr_Op::And : Expr_Op::Or, {root, node}, alloc)
               : node;
    any = true;
  }
  if (any) result.root = arena_new(alloc, root);
  return result;
}

Projection_Parse legacy_attributes_to_get(std::span<const std::string_view> names,
                                          std::pmr::memory_resource* alloc) {
  Projection_Parse result;
  for (size_t i = 0; i < names.size(); ++i) {
    if (std::find(names.begin(), names.begin() + i, names[i]) != names.begin() + i) {
      result.error = arena_join(alloc, {invalid, "Duplicate value in attribute name: ", names[i]});
      return result;
    }
  }
  Expr_Path* paths = arena_array<Expr_Path>(alloc, names.size());
  for (size_t i = 0; i < names.size(); ++i) paths[i] = top_level_path(names[i], alloc);
  result.projection = Projection_Expr{paths, uint32_t(names.size())};
  return result;
}

Update_Parse legacy_attribute_updates(std::span<const Legacy_Update> updates,
                                      std::pmr::memory_resource* alloc) {
  Update_Parse result;
  Update_Action* actions = arena_array<Update_Action>(alloc, updates.size());
  for (size_t i = 0; i < updates.size(); ++i) {
    const Legacy_Update& u = updates[i];
    Update_Action& a = actions[i];
    a.path = top_level_path(u.attribute, alloc);
    const auto refuse = [&](std::initializer_list<std::string_view> pieces) {
      std::pmr::string text(invalid, alloc);
      for (std::string_view p : pieces) text += p;
      result.error = arena_text(alloc, text);
      return result;
    };
    if (!u.value && u.action != Legacy_Action::Delete)
      return refuse({"Only DELETE action is allowed when no attribute value is specified"});
    if (u.value) a.value = arena_new(alloc, value_node(u.value));
    switch (u.action) {
      case Legacy_Action::Put:
        a.kind = Update_Action_Kind::Set;
        break;
      case Legacy_Action::Add:
        if (u.value->type != Attr_Type::N && !expr_type_set(u.value->type) &&
            u.value->type != Attr_Type::L)
          return refuse(
              {"ADD action is not supported for the type ", attr_type_name(u.value->type)});
        a.kind = Update_Action_Kind::Add;
        a.legacy_add = true;
        break;
      case Legacy_Action::Delete:
        if (!u.value) {
          a.kind = Update_Action_Kind::Remove;
          break;
        }
        if (!expr_type_set(u.value->type))
          return refuse(
              {"DELETE action is not supported for the type ", attr_type_name(u.value->type)});
        a.kind = Update_Action_Kind::Delete;
        break;
    }
  }
  result.update = Update_Expr{actions, uint32_t(updates.size())};
  return result;
}
