// The legacy parameters: every comparison operator over small items with
// its operand-count and type rules, Expected's Exists/Value rules, joins,
// KeyConditions, AttributesToGet and AttributeUpdates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr/expr.h"
#include "expr_test_support.h"

namespace {

using expr_test::Request;
using expr_test::show;

constexpr const char* bad = "One or more parameter values were invalid: ";

struct Operator_Case {
  const char* op;
  const char* values;  // AttributeValueList as a list
  const char* item;
  const char* expected;  // "true", "false" or the error
};

const Operator_Case operator_cases[] = {
    {"EQ", "[5]", "{a: 5.0}", "true"},
    {"EQ", "[5]", "{}", "false"},
    {"EQ", "[<<1, 2>>]", "{a: <<2, 1>>}", "true"},
    {"NE", "[5]", "{a: 6}", "true"},
    {"LE", "[5]", "{a: 5}", "true"},
    {"LT", "[5]", "{a: 5}", "false"},
    {"GE", R"(["b"])", R"({a: "c"})", "true"},
    {"GT", R"([b"a"])", R"({a: b"b"})", "true"},
    {"GT", "[1]", R"({a: "2"})", "false"},
    {"NOT_NULL", "[]", "{a: null}", "true"},
    {"NULL", "[]", "{a: null}", "false"},
    {"NULL", "[]", "{}", "true"},
    {"CONTAINS", R"(["x"])", R"({a: <<"x">>})", "true"},
    {"CONTAINS", "[2]", "{a: [1, 2]}", "true"},
    {"NOT_CONTAINS", R"(["q"])", R"({a: "abc"})", "true"},
    {"NOT_CONTAINS", R"(["b"])", R"({a: "abc"})", "false"},
    {"BEGINS_WITH", R"(["ab"])", R"({a: "abc"})", "true"},
    {"IN", "[1, 2, 3]", "{a: 2}", "true"},
    {"IN", "[1]", "{a: 2}", "false"},
    {"BETWEEN", "[1, 5]", "{a: 5}", "true"},
    {"BETWEEN", "[1, 5]", "{a: 6}", "false"},
    // on an item without the attribute only NE, NULL and NOT_CONTAINS hold
    {"NE", "[5]", "{}", "true"},
    {"LE", "[5]", "{}", "false"},
    {"GT", "[5]", "{}", "false"},
    {"NOT_NULL", "[]", "{}", "false"},
    {"CONTAINS", R"(["q"])", "{}", "false"},
    {"NOT_CONTAINS", R"(["q"])", "{}", "true"},
    {"BEGINS_WITH", R"(["ab"])", "{}", "false"},
    {"IN", "[1, 2]", "{}", "false"},
    {"BETWEEN", "[1, 5]", "{}", "false"},
    {"EQ", "[]", "{}", "Invalid number of argument(s) for the EQ ComparisonOperator"},
    {"EQ", "[1, 2]", "{}", "Invalid number of argument(s) for the EQ ComparisonOperator"},
    {"NULL", "[1]", "{}", "Invalid number of argument(s) for the NULL ComparisonOperator"},
    {"BETWEEN", "[1]", "{}", "Invalid number of argument(s) for the BETWEEN ComparisonOperator"},
    {"IN", "[]", "{}", "Invalid number of argument(s) for the IN ComparisonOperator"},
    {"LT", R"([<<"a">>])", "{}", "ComparisonOperator LT is not valid for SS AttributeValue type"},
    {"CONTAINS", "[[1]]", "{}",
     "ComparisonOperator CONTAINS is not valid for L AttributeValue type"},
    {"BEGINS_WITH", "[1]", "{}",
     "ComparisonOperator BEGINS_WITH is not valid for N AttributeValue type"},
    {"IN", "[{a: 1}]", "{}", "ComparisonOperator IN is not valid for M AttributeValue type"},
    {"BETWEEN", R"([1, "a"])", "{}",
     "AttributeValues inside AttributeValueList must be of same type"},
    {"BETWEEN", "[5, 1]", "{}",
     "The BETWEEN condition was provided a range where the lower bound is greater than the upper "
     "bound"},
};

class Operators : public testing::TestWithParam<Operator_Case> {};

TEST_P(Operators, EvaluateOrRefuse) {
  const Operator_Case& c = GetParam();
  Request r;
  const Attribute_Value list = r.notation.value(c.values);
  const Item item = r.notation.item(c.item);
  Legacy_Condition cond;
  cond.attribute = "a";
  cond.op = legacy_op_parse(c.op);
  ASSERT_TRUE(cond.op.has_value()) << c.op;
  cond.has_value_list = true;
  cond.value_list = value_elements(list);
  for (Legacy_Source source : {Legacy_Source::Query_Filter, Legacy_Source::Expected}) {
    const Condition_Parse p = legacy_condition({&cond, 1}, Legacy_Join::And, source, &r.arena);
    const std::string got = !p.error.empty()                      ? std::string(p.error)
                            : expr_condition_holds(p.root, &item) ? "true"
                                                                  : "false";
    const std::string expected =
        std::string(c.expected) == "true" || std::string(c.expected) == "false"
            ? c.expected
            : std::string(bad) + c.expected;
    EXPECT_EQ(got, expected) << c.op << " " << c.values << " on " << c.item;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Operators, testing::ValuesIn(operator_cases));

TEST(Operators, NamesOutsideTheListAreNotOperators) {
  EXPECT_EQ(legacy_op_parse("BETWEEN"), Legacy_Op::BETWEEN);
  EXPECT_EQ(legacy_op_parse("NULL"), Legacy_Op::NULL_);
  EXPECT_FALSE(legacy_op_parse("eq").has_value());
  EXPECT_FALSE(legacy_op_parse("NOT").has_value());
}

// Expected without a ComparisonOperator: Value and Exists.
struct Expected_Case {
  const char* note;
  std::optional<bool> exists;
  bool with_value;         // Value 5
  bool with_op;            // ComparisonOperator EQ
  bool with_list;          // AttributeValueList [5]
  const char* on_5;        // result on {a: 5}, or the error
  const char* on_missing;  // result on {}
};

const Expected_Case expected_cases[] = {
    {"value alone", std::nullopt, true, false, false, "true", "false"},
    {"exists with a value", true, true, false, false, "true", "false"},
    {"not exists", false, false, false, false, "false", "true"},
    {"operator with Value in place of the list", std::nullopt, true, true, false, "true", "false"},
    {"exists without a value", true, false, false, false,
     "1 validation error detected: One or more parameter values were invalid: Value must be "
     "provided when Exists is true for Attribute: a",
     nullptr},
    {"not exists with a value", false, true, false, false,
     "1 validation error detected: One or more parameter values were invalid: Value cannot be "
     "used when Exists is false for Attribute: a",
     nullptr},
    {"nothing at all", std::nullopt, false, false, false,
     "1 validation error detected: One or more parameter values were invalid: Value must be "
     "provided when Exists is null for Attribute: a",
     nullptr},
    {"exists with an operator", true, false, true, true,
     "1 validation error detected: One or more parameter values were invalid: Exists and "
     "ComparisonOperator cannot be used together for Attribute: a",
     nullptr},
    {"a value and a list", std::nullopt, true, true, true,
     "One or more parameter values were invalid: Value and AttributeValueList cannot be used "
     "together for Attribute: a",
     nullptr},
    {"a value and a list without an operator", std::nullopt, true, false, true,
     "One or more parameter values were invalid: Value and AttributeValueList cannot be used "
     "together for Attribute: a",
     nullptr},
    {"a list without an operator", std::nullopt, false, false, true,
     "One or more parameter values were invalid: AttributeValueList can only be used with a "
     "ComparisonOperator for Attribute: a",
     nullptr},
};

class Expected : public testing::TestWithParam<Expected_Case> {};

TEST_P(Expected, Rules) {
  const Expected_Case& c = GetParam();
  Request r;
  const Attribute_Value five = r.notation.value("5");
  Legacy_Condition cond;
  cond.attribute = "a";
  cond.exists = c.exists;
  if (c.with_value) cond.value = &five;
  if (c.with_op) cond.op = Legacy_Op::EQ;
  if (c.with_list) {
    cond.has_value_list = true;
    cond.value_list = {&five, 1};
  }
  const Condition_Parse p =
      legacy_condition({&cond, 1}, Legacy_Join::And, Legacy_Source::Expected, &r.arena);
  if (!c.on_missing) {
    EXPECT_EQ(p.error, c.on_5) << c.note;
    return;
  }
  ASSERT_EQ(p.error, "") << c.note;
  const Item with = r.notation.item("{a: 5}");
  const Item without = r.notation.item("{}");
  EXPECT_EQ(expr_condition_holds(p.root, &with) ? "true" : "false", std::string(c.on_5)) << c.note;
  EXPECT_EQ(expr_condition_holds(p.root, &without) ? "true" : "false", std::string(c.on_missing))
      << c.note;
}

INSTANTIATE_TEST_SUITE_P(Table, Expected, testing::ValuesIn(expected_cases));

TEST(Joins, AndOrOverSeveralAttributes) {
  Request r;
  const Attribute_Value one = r.notation.value("1");
  Legacy_Condition conds[2];
  conds[0].attribute = "a";
  conds[0].value = &one;
  conds[1].attribute = "b";
  conds[1].exists = false;
  const Item only_a = r.notation.item("{a: 1, b: 2}");
  const Item neither = r.notation.item("{a: 2, b: 2}");
  const Condition_Parse both =
      legacy_condition(conds, Legacy_Join::And, Legacy_Source::Expected, &r.arena);
  const Condition_Parse either =
      legacy_condition(conds, Legacy_Join::Or, Legacy_Source::Expected, &r.arena);
  ASSERT_EQ(both.error, "");
  ASSERT_EQ(either.error, "");
  EXPECT_FALSE(expr_condition_holds(both.root, &only_a));
  EXPECT_TRUE(expr_condition_holds(either.root, &only_a));
  EXPECT_FALSE(expr_condition_holds(either.root, &neither));
  std::pmr::string printed(&r.arena);
  expr_print_condition(either.root, &printed);
  EXPECT_EQ(printed, "a=:? OR attribute_not_exists(b)");
  // No conditions: no tree, no error.
  const Condition_Parse none =
      legacy_condition({}, Legacy_Join::And, Legacy_Source::Expected, &r.arena);
  EXPECT_EQ(none.root, nullptr);
  EXPECT_EQ(none.error, "");
}

TEST(KeyConditions, ReadLikeTheExpression) {
  Request r;
  const Attribute_Value pk = r.notation.value(R"(["p"])");
  const Attribute_Value range = r.notation.value("[1, 9]");
  Legacy_Condition conds[2];
  conds[0].attribute = "pk";
  conds[0].op = Legacy_Op::EQ;
  conds[0].has_value_list = true;
  conds[0].value_list = value_elements(pk);
  conds[1].attribute = "sk";
  conds[1].op = Legacy_Op::BETWEEN;
  conds[1].has_value_list = true;
  conds[1].value_list = value_elements(range);
  const Condition_Parse p =
      legacy_condition(conds, Legacy_Join::And, Legacy_Source::Key_Conditions, &r.arena);
  ASSERT_EQ(p.error, "");
  const Key_Condition_Result k = expr_key_condition(p.root, "pk", "sk", &r.arena);
  ASSERT_EQ(k.error, "");
  EXPECT_EQ(show(*k.key.partition_value), R"("p")");
  EXPECT_EQ(k.key.sort_op, Sort_Key_Op::Between);
  EXPECT_EQ(show(*k.key.sort_values[1]), "9");

  conds[1].op = Legacy_Op::NE;
  conds[1].value_list = value_elements(pk);
  EXPECT_EQ(
      legacy_condition(conds, Legacy_Join::And, Legacy_Source::Key_Conditions, &r.arena).error,
      "Attempted conditional constraint is not an indexable operation");
}

TEST(AttributesToGet, TopLevelNamesOnly) {
  Request r;
  const Item item = r.notation.item(R"({a: 1, "b.c": 2, b: {c: 3}, d: 4})");
  const std::string_view names[] = {"a", "b.c", "zz"};
  const Projection_Parse p = legacy_attributes_to_get(names, &r.arena);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(show(expr_project(item, {p.projection.paths, p.projection.size}, &r.arena)),
            R"({a: 1, "b.c": 2})");
  const std::string_view twice[] = {"a", "d", "a"};
  EXPECT_EQ(legacy_attributes_to_get(twice, &r.arena).error,
            "One or more parameter values were invalid: Duplicate value in attribute name: a");
}

struct Attribute_Update_Case {
  const char* note;
  Legacy_Action action;
  const char* value;  // null: none
  const char* item;
  const char* expected;  // the new item or the error
};

const Attribute_Update_Case update_cases[] = {
    {"PUT", Legacy_Action::Put, R"("x")", "{a: 1}", R"({a: "x"})"},
    {"ADD a number", Legacy_Action::Add, "2", "{a: 1}", "{a: 3}"},
    {"ADD to nothing", Legacy_Action::Add, "2", "{}", "{a: 2}"},
    {"ADD a set", Legacy_Action::Add, "<<2>>", "{a: <<1>>}", "{a: <<1, 2>>}"},
    {"ADD appends to a list", Legacy_Action::Add, "[2]", "{a: [1]}", "{a: [1, 2]}"},
    {"DELETE without a value removes", Legacy_Action::Delete, nullptr, "{a: 1, b: 2}", "{b: 2}"},
    {"DELETE from a set", Legacy_Action::Delete, "<<1>>", "{a: <<1, 2>>}", "{a: <<2>>}"},
    {"PUT without a value", Legacy_Action::Put, nullptr, "{}",
     "One or more parameter values were invalid: Only DELETE action is allowed when no attribute "
     "value is specified"},
    {"ADD a string", Legacy_Action::Add, R"("x")", "{}",
     "One or more parameter values were invalid: ADD action is not supported for the type S"},
    {"DELETE a number", Legacy_Action::Delete, "1", "{}",
     "One or more parameter values were invalid: DELETE action is not supported for the type N"},
};

class Attribute_Updates : public testing::TestWithParam<Attribute_Update_Case> {};

TEST_P(Attribute_Updates, Apply) {
  const Attribute_Update_Case& c = GetParam();
  Request r;
  Attribute_Value value;
  Legacy_Update u;
  u.attribute = "a";
  u.action = c.action;
  if (c.value) {
    value = r.notation.value(c.value);
    u.value = &value;
  }
  const Update_Parse p = legacy_attribute_updates({&u, 1}, &r.arena);
  if (!p.error.empty()) {
    EXPECT_EQ(p.error, c.expected) << c.note;
    return;
  }
  const Item old = r.notation.item(c.item);
  const Update_Result result = expr_update_apply(p.update, &old, &r.arena);
  ASSERT_EQ(result.error, "") << c.note;
  EXPECT_EQ(show(result.item), c.expected) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Table, Attribute_Updates, testing::ValuesIn(update_cases));

}  // namespace
