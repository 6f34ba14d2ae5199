// Conditions evaluated over one fixed item (and over no item), equality by
// value, and projections of the item.
#include <gtest/gtest.h>

#include <string>

#include "expr/expr.h"
#include "expr_test_support.h"

namespace {

using expr_test::Request;
using expr_test::show;

constexpr std::string_view item_text = R"({
  s: "abc", n: 5, b: b"xyz", flag: true, nul: null,
  l: [1, "two", [3]], m: {x: 1, y: {z: "deep"}},
  ss: <<"a", "b">>, ns: <<1, 2.5>>, bs: <<b"q">>
})";

constexpr std::string_view values = R"({
  ":s": "abc", ":ab": "ab", ":a": "a", ":sn": "5", ":two": "two",
  ":n5": 5.0, ":n4": 4, ":n6": 6, ":one": 1, ":n2": 2, ":three": 3,
  ":b": b"xy", ":l": [1, "two", [3]], ":l2": ["two", 1, [3]],
  ":m": {y: {z: "deep"}, x: 1}, ":ss": <<"b", "a">>, ":ns": <<2.50, 1>>,
  ":S": "S", ":L": "L", ":NS": "NS", ":NULL": "NULL"
})";

struct Case {
  const char* text;
  bool expected;
};

const Case cases[] = {
    // equality: by value, numbers numerically, never across types
    {"s = :s", true},
    {"n = :n5", true},
    {"n = :sn", false},
    {"n <> :sn", true},
    {"n <> :n5", false},
    {"l = :l", true},
    {"l = :l2", false},  // lists keep their order
    {"m = :m", true},    // maps do not
    {"ss = :ss", true},  // nor do sets
    {"ns = :ns", true},
    // a missing operand: every comparison and function is false (so its
    // negation holds), except <>, as a missing attribute equals no value
    {"absent = :s", false},
    {"absent <> :s", true},
    {":s <> absent", true},
    {"absent <> gone", true},
    {"absent = gone", false},
    {"NOT absent = :s", true},
    {"NOT absent <> :s", false},
    {"absent < :n6", false},
    {"absent <= :n6", false},
    {"absent > :n6", false},
    {"absent >= :n6", false},
    {"absent BETWEEN :n4 AND :n6", false},
    {"n BETWEEN absent AND :n6", false},
    {"begins_with(absent, :a)", false},
    {"contains(absent, :a)", false},
    {"size(absent) <> :n6", true},
    // order: N numerically, S and B by bytes, nothing else
    {"n < :n6", true},
    {"n > :n4", true},
    {"n >= :n5", true},
    {"n <= :n4", false},
    {"s < :ab", false},
    {"s > :ab", true},
    {"b > :b", true},
    {"l < :l", false},
    {"n < :sn", false},
    {"flag > :one", false},
    // BETWEEN and IN
    {"n BETWEEN :n4 AND :n6", true},
    {"n BETWEEN :n5 AND :n5", true},
    {"n BETWEEN :n6 AND :n6", false},
    {"s BETWEEN :a AND :s", true},
    {"n BETWEEN :a AND :n6", false},
    {"n IN (:n4, :n5)", true},
    {"n IN (:n4, :n6)", false},
    {"s IN (:sn, :s)", true},
    {"absent IN (:s)", false},
    {"s IN (absent, :s)", true},
    // existence and type
    {"attribute_exists(m.y.z)", true},
    {"attribute_exists(m.q)", false},
    {"attribute_exists(l[2][0])", true},
    {"attribute_not_exists(l[3])", true},
    {"attribute_exists(s.x)", false},
    {"attribute_exists(m[0])", false},
    {"attribute_exists(nul)", true},
    {"attribute_type(l, :L)", true},
    {"attribute_type(ns, :NS)", true},
    {"attribute_type(nul, :NULL)", true},
    {"attribute_type(n, :S)", false},
    {"attribute_type(absent, :S)", false},
    // begins_with, contains, size
    {"begins_with(s, :ab)", true},
    {"begins_with(b, :b)", true},
    {"begins_with(s, :b)", false},
    {"begins_with(n, :sn)", false},
    {"contains(s, :ab)", true},
    {"contains(b, :b)", true},
    {"contains(ss, :a)", true},
    {"contains(ns, :one)", true},
    {"contains(ns, :sn)", false},
    {"contains(l, :two)", true},
    {"contains(l, :three)", false},  // 3 is inside a nested list
    {"contains(m, :one)", false},
    {"NOT contains(absent, :a)", true},
    {"size(s) = :three", true},
    {"size(l) = :three", true},
    {"size(m) = :n2", true},
    {"size(ss) = :n2", true},
    {"size(b) > :n2", true},
    {"size(n) = :one", false},
    {"size(absent) < :n6", false},
    {"NOT size(absent) < :n6", true},
    // precedence as evaluated
    {"n = :n4 OR s = :s AND n = :n6", false},
    {"(n = :n4 OR s = :s) AND n = :n5", true},
    {"NOT n = :n4 AND s = :s", true},
    {"NOT (n = :n5 AND s = :s)", false},
};

class Conditions : public testing::TestWithParam<Case> {};

TEST_P(Conditions, HoldOrNot) {
  const Case& c = GetParam();
  Request r(values);
  const Item item = r.notation.item(item_text);
  const Condition_Parse p =
      expr_parse_condition(c.text, Expr_Kind::Filter, &r.placeholders, &r.arena);
  ASSERT_EQ(p.error, "") << c.text;
  EXPECT_EQ(expr_condition_holds(p.root, &item), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Table, Conditions, testing::ValuesIn(cases));

TEST(Conditions, NoItemMeansEveryAttributeIsMissing) {
  Request r(values);
  for (const auto& [text, expected] :
       {std::pair{"attribute_not_exists(s)", true}, std::pair{"s = :s", false},
        std::pair{"NOT s = :s", true}, std::pair{"s <> :s", true},
        std::pair{"size(s) < :n6", false}}) {
    const Condition_Parse p =
        expr_parse_condition(text, Expr_Kind::Condition, &r.placeholders, &r.arena);
    ASSERT_EQ(p.error, "") << text;
    EXPECT_EQ(expr_condition_holds(p.root, nullptr), expected) << text;
  }
}

TEST(Equality, ByValue) {
  Request r;
  const auto eq = [&](std::string_view a, std::string_view b) {
    return expr_value_equal(r.notation.value(a), r.notation.value(b));
  };
  EXPECT_TRUE(eq("1.50", "1.5"));
  EXPECT_TRUE(eq("-0", "0"));
  EXPECT_TRUE(eq("1e2", "100"));
  EXPECT_FALSE(eq("1", "\"1\""));
  EXPECT_TRUE(eq("b\"ab\"", "b\"ab\""));
  EXPECT_FALSE(eq("b\"ab\"", "\"ab\""));
  EXPECT_TRUE(eq("<<1, 2>>", "<<2.0, 1>>"));
  EXPECT_FALSE(eq("<<1, 2>>", "<<1>>"));
  EXPECT_FALSE(eq("<<\"1\">>", "<<1>>"));
  EXPECT_TRUE(eq("{a: [1, {b: null}], c: true}", "{c: true, a: [1.0, {b: null}]}"));
  EXPECT_FALSE(eq("{a: 1}", "{a: 1, b: 2}"));
  EXPECT_FALSE(eq("{a: 1, b: 2}", "{a: 1, c: 2}"));
  EXPECT_FALSE(eq("[1, 2]", "[2, 1]"));
  EXPECT_FALSE(eq("true", "false"));
  EXPECT_TRUE(eq("null", "null"));
}

struct Projection_Case {
  const char* text;
  const char* expected;
};

const Projection_Case projections[] = {
    {"s, n", R"({n: 5, s: "abc"})"},
    {"m.y.z", R"({m: {y: {z: "deep"}}})"},
    {"l[2], l[0]", R"({l: [1, [3]]})"},
    {"l[2][0]", R"({l: [[3]]})"},
    {"m.x, m.y", R"({m: {x: 1, y: {z: "deep"}}})"},
    {"m.y.z, s, l[1]", R"({l: ["two"], m: {y: {z: "deep"}}, s: "abc"})"},
    {"absent, m.q, l[9], s.x, n[0]", "{}"},
};

class Projections : public testing::TestWithParam<Projection_Case> {};

TEST_P(Projections, PickNestedMembersAndElements) {
  const Projection_Case& c = GetParam();
  Request r(values);
  const Item item = r.notation.item(item_text);
  const Projection_Parse p = expr_parse_projection(c.text, &r.placeholders, &r.arena);
  ASSERT_EQ(p.error, "") << c.text;
  const Item picked = expr_project(item, {p.projection.paths, p.projection.size}, &r.arena);
  EXPECT_EQ(show(picked), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Table, Projections, testing::ValuesIn(projections));

}  // namespace
