// Key conditions read against a key schema: which partition value and sort
// condition they name, and DynamoDB's refusals.
#include <gtest/gtest.h>

#include <ostream>
#include <span>
#include <string>

#include "expr/expr.h"
#include "expr_test_support.h"

namespace {

using expr_test::Request;
using expr_test::show;

struct Case {
  const char* text;
  const char* sort_key;  // "" for a table without one
  const char* expected;  // "pk=V" plus " OP V [V]", or the error
};

const char* op_name(Sort_Key_Op op) {
  static const char* names[] = {"", "=", "<", "<=", ">", ">=", "BETWEEN", "begins_with"};
  return names[size_t(op)];
}

const Case cases[] = {
    {"pk = :a", "", R"(pk="a")"},
    {"pk = :a", "sk", R"(pk="a")"},
    {"pk = :a AND sk > :b", "sk", R"(pk="a" > "b")"},
    {"sk BETWEEN :a AND :b AND pk = :a", "sk", R"(pk="a" BETWEEN "a" "b")"},
    {"begins_with(sk, :b) AND pk = :a", "sk", R"(pk="a" begins_with "b")"},
    {"(pk = :a) AND (sk <= :b)", "sk", R"(pk="a" <= "b")"},
    // a comparison may name its value first
    {":a = pk", "", R"(pk="a")"},
    {"pk = :a AND :b <= sk", "sk", R"(pk="a" >= "b")"},
    {":b < sk AND :a = pk", "sk", R"(pk="a" > "b")"},
    {":a > sk AND pk = :a", "sk", R"(pk="a" < "a")"},
    {"pk = :a AND :b >= sk", "sk", R"(pk="a" <= "b")"},
    {"sk = :a", "sk", "Query condition missed key schema element: pk"},
    {"pk < :a", "sk", "Query key condition not supported"},
    {"pk = :a AND colour = :b", "sk", "Query key condition not supported"},
    {"pk = :a AND sk = :b", "", "Query key condition not supported"},
    {"pk.x = :a", "",
     "Invalid KeyConditionExpression: KeyConditionExpressions cannot have conditions on nested "
     "attributes"},
    {"pk = :a AND sk[0] = :b", "sk",
     "Invalid KeyConditionExpression: KeyConditionExpressions cannot have conditions on nested "
     "attributes"},
    {"pk = colour", "",
     "Invalid KeyConditionExpression: Invalid condition in KeyConditionExpression: Multiple "
     "attribute names used in one condition"},
    {"pk = :a AND :a = :b", "sk",
     "Invalid KeyConditionExpression: Invalid condition in KeyConditionExpression: No key "
     "attribute specified"},
    {"pk = :a AND :a BETWEEN sk AND :b", "sk",
     "Invalid KeyConditionExpression: Invalid condition in KeyConditionExpression: BETWEEN "
     "operator must have the key attribute as its first operand"},
    {"pk = :a AND begins_with(:a, :b)", "sk",
     "Invalid KeyConditionExpression: Invalid condition in KeyConditionExpression: begins_with "
     "operator must have the key attribute as its first operand"},
    // A value no key can hold, named with the operator as written.
    {"pk = :t", "",
     "Invalid KeyConditionExpression: Incorrect operand type for operator or function; operator "
     "or function: =, operand type: BOOL"},
    {"pk = :a AND :z < sk", "sk",
     "Invalid KeyConditionExpression: Incorrect operand type for operator or function; operator "
     "or function: <, operand type: NULL"},
    {"pk = :a AND sk BETWEEN :t AND :b", "sk",
     "Invalid KeyConditionExpression: Incorrect operand type for operator or function; operator "
     "or function: BETWEEN, operand type: BOOL"},
    {"pk = :a AND pk = :b", "sk",
     "KeyConditionExpressions must only contain one condition per key"},
    {"pk = :a OR sk = :a", "sk",
     "Invalid KeyConditionExpression: Invalid operator used in KeyConditionExpression: OR"},
    {"pk = :a AND NOT sk = :a", "sk",
     "Invalid KeyConditionExpression: Invalid operator used in KeyConditionExpression: NOT"},
    {"pk = :a AND sk <> :a", "sk",
     "Invalid KeyConditionExpression: Invalid operator used in KeyConditionExpression: <>"},
    {"pk = :a AND sk IN (:a, :b)", "sk",
     "Invalid KeyConditionExpression: Invalid operator used in KeyConditionExpression: IN"},
    {"pk = :a AND contains(sk, :a)", "sk",
     "Invalid KeyConditionExpression: Invalid operator used in KeyConditionExpression: contains"},
    {"pk = :a AND attribute_exists(sk)", "sk",
     "Invalid KeyConditionExpression: Invalid operator used in KeyConditionExpression: "
     "attribute_exists"},
    {"pk = :a AND size(sk) > :n", "sk",
     "Invalid KeyConditionExpression: KeyConditionExpressions cannot contain nested operations"},
    {"pk = :a AND :n < size(sk)", "sk",
     "Invalid KeyConditionExpression: KeyConditionExpressions cannot contain nested operations"},
};

class Key_Conditions : public testing::TestWithParam<Case> {};

TEST_P(Key_Conditions, Read) {
  const Case& c = GetParam();
  Request r(R"({":a": "a", ":b": "b", ":n": 1, ":t": true, ":z": null})");
  const Condition_Parse p =
      expr_parse_condition(c.text, Expr_Kind::Key_Condition, &r.placeholders, &r.arena);
  ASSERT_EQ(p.error, "") << c.text;
  const Key_Condition_Result k = expr_key_condition(p.root, "pk", c.sort_key, &r.arena);
  std::string got;
  if (!k.error.empty()) {
    got = std::string(k.error);
  } else {
    got = "pk=" + show(*k.key.partition_value);
    if (k.key.sort_op != Sort_Key_Op::None) {
      got += std::string(" ") + op_name(k.key.sort_op) + " " + show(*k.key.sort_values[0]);
      if (k.key.sort_values[1]) got += " " + show(*k.key.sort_values[1]);
    }
  }
  EXPECT_EQ(got, c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Table, Key_Conditions, testing::ValuesIn(cases));

// A multi-attribute key: HASH h1, h2 and RANGE r1, r2, r3.
struct Multi_Case {
  const char* text;
  const char* expected;  // "h=V,V" plus " r=V,V" (the equal prefix) and " OP V [V]", or the error
};

const Multi_Case multi_cases[] = {
    {"h1 = :a AND h2 = :b", R"(h="a","b")"},
    {"h2 = :b AND r1 = :a AND h1 = :a", R"(h="a","b" = "a")"},
    {"h1 = :a AND h2 = :b AND r1 = :a AND r2 = :b AND r3 > :a", R"(h="a","b" r="a","b" > "a")"},
    {"h1 = :a AND h2 = :b AND r1 = :a AND begins_with(r2, :b)",
     R"(h="a","b" r="a" begins_with "b")"},
    {"h1 = :a AND h2 = :b AND r1 = :a AND r2 BETWEEN :a AND :b",
     R"(h="a","b" r="a" BETWEEN "a" "b")"},
    {":b = h2 AND :a = h1 AND :a < r1", R"(h="a","b" > "a")"},
    {"h1 = :a", "HASH key attributes h2 must have equality conditions specified in the query"},
    {"h1 > :a AND r1 = :a",
     "HASH key attributes h1, h2 must have equality conditions specified in the query"},
    {"colour = :a",
     "HASH key attributes h1, h2 must have equality conditions specified in the query"},
    {"h1 = :a AND h2 = :b AND r2 = :a",
     "RANGE key attributes r1 must have equality conditions specified in the query because a "
     "condition is present on key attribute r2"},
    {"h1 = :a AND h2 = :b AND r1 > :a AND r3 = :a",
     "RANGE key attributes r1, r2 must have equality conditions specified in the query because a "
     "condition is present on key attribute r3"},
    {"h1 = :a AND h2 = :b AND r1 > :a AND r2 > :a",
     "RANGE key attributes r1 must have equality conditions specified in the query because a "
     "condition is present on key attribute r2"},
    {"h1 = :a AND h2 = :b AND colour = :a", "Query key condition not supported"},
    {"h1 = :a AND h1 = :b", "KeyConditionExpressions must only contain one condition per key"},
    {"h1 = :a AND h2 = :b OR r1 = :a",
     "Invalid KeyConditionExpression: Invalid operator used in KeyConditionExpression: OR"},
};

void PrintTo(const Multi_Case& c, std::ostream* os) { *os << c.text; }

class Multi_Key_Conditions : public testing::TestWithParam<Multi_Case> {};

TEST_P(Multi_Key_Conditions, Read) {
  const Multi_Case& c = GetParam();
  Request r(R"({":a": "a", ":b": "b"})");
  const Condition_Parse p =
      expr_parse_condition(c.text, Expr_Kind::Key_Condition, &r.placeholders, &r.arena);
  ASSERT_EQ(p.error, "") << c.text;
  const std::string_view hashes[] = {"h1", "h2"};
  const std::string_view ranges[] = {"r1", "r2", "r3"};
  const Key_Condition_Result k = expr_key_condition(p.root, hashes, ranges, &r.arena);
  std::string got;
  const auto list = [](std::span<const Attribute_Value* const> values) {
    std::string text;
    for (const Attribute_Value* v : values) text += (text.empty() ? "" : ",") + show(*v);
    return text;
  };
  if (!k.error.empty()) {
    got = std::string(k.error);
  } else {
    got = "h=" + list(k.key.partition_values);
    if (!k.key.sort_prefix.empty()) got += " r=" + list(k.key.sort_prefix);
    if (k.key.sort_op != Sort_Key_Op::None) {
      got += std::string(" ") + op_name(k.key.sort_op) + " " + show(*k.key.sort_values[0]);
      if (k.key.sort_values[1]) got += " " + show(*k.key.sort_values[1]);
    }
  }
  EXPECT_EQ(got, c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Table, Multi_Key_Conditions, testing::ValuesIn(multi_cases));

}  // namespace
