// Tests of DynamoDB's item-size rule: a table of small items against sizes
// worked out by hand from the Developer Guide's rule (the working is beside
// each case), the same figures read from the encoded bytes, and the bound on
// nesting.
#include "model/item_size.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <deque>
#include <memory_resource>
#include <string>
#include <vector>

#include "model/item_codec.h"

namespace {

// Owns the arrays and texts of hand-built values.
class Tree {
 public:
  Attribute_Value s(std::string_view text) { return scalar(Attr_Type::S, text); }
  Attribute_Value b(std::string_view bytes) { return scalar(Attr_Type::B, bytes); }
  Attribute_Value n(std::string_view text) {
    const Number_Result parsed = number_parse(text);
    Attribute_Value v = scalar(Attr_Type::N, number_to_string(parsed.value));
    v.number = parsed.value;
    return v;
  }
  Attribute_Value null() { return Attribute_Value{}; }
  Attribute_Value boolean(bool b) {
    Attribute_Value v;
    v.type = Attr_Type::Bool;
    v.boolean = b;
    return v;
  }
  Attribute_Value list(Attr_Type type, std::vector<Attribute_Value> elements) {
    Attribute_Value v;
    v.type = type;
    v.size = static_cast<uint32_t>(elements.size());
    v.elements = values_.emplace_back(std::move(elements)).data();
    return v;
  }
  Attribute_Value l(std::vector<Attribute_Value> elements) {
    return list(Attr_Type::L, std::move(elements));
  }
  Attribute_Value m(std::vector<Attribute_Member> members) {
    Attribute_Value v;
    v.type = Attr_Type::M;
    v.size = static_cast<uint32_t>(members.size());
    v.members = members_.emplace_back(std::move(members)).data();
    return v;
  }
  Item item(std::vector<Attribute_Member> members) {
    const auto& stored = members_.emplace_back(std::move(members));
    return Item{stored.data(), static_cast<uint32_t>(stored.size())};
  }

 private:
  Attribute_Value scalar(Attr_Type type, std::string_view text) {
    Attribute_Value v;
    v.type = type;
    v.bytes = texts_.emplace_back(text);
    return v;
  }
  std::deque<std::vector<Attribute_Value>> values_;
  std::deque<std::vector<Attribute_Member>> members_;
  std::deque<std::string> texts_;
};

struct Case {
  const char* note;
  Item (*make)(Tree&);
  size_t size;
};

const Case cases[] = {
    // Strings and binary: name bytes plus value bytes.
    {"S",
     [](Tree& t) {
       return t.item({{"a", t.s("abc")}});
     },
     1 + 3},
    {"empty S",
     [](Tree& t) {
       return t.item({{"name", t.s("")}});
     },
     4 + 0},
    {"UTF-8 name and text",
     [](Tree& t) {
       return t.item({{"\xC3\xA9", t.s("\xE2\x82\xAC")}});
     },  // é, €
     2 + 3},
    {"B",
     [](Tree& t) {
       return t.item({{"b", t.b(std::string_view("\0\1\2", 3))}});
     },
     1 + 3},
    {"empty B",
     [](Tree& t) {
       return t.item({{"b", t.b("")}});
     },
     1 + 0},

    // Numbers: ceil(significant digits / 2) + 1, leading and trailing zeros
    // not counted.
    {"N 27",
     [](Tree& t) {
       return t.item({{"n", t.n("27")}});
     },
     1 + (1 + 1)},
    {"N 123",
     [](Tree& t) {
       return t.item({{"n", t.n("123")}});
     },
     1 + (2 + 1)},
    {"N 0: no significant digit",
     [](Tree& t) {
       return t.item({{"n", t.n("0")}});
     },
     1 + (0 + 1)},
    {"N 1000: trailing zeros",
     [](Tree& t) {
       return t.item({{"n", t.n("1000")}});
     },
     1 + (1 + 1)},
    {"N 0.00123: leading zeros",
     [](Tree& t) {
       return t.item({{"n", t.n("0.00123")}});
     },
     1 + (2 + 1)},
    {"N 1.5",
     [](Tree& t) {
       return t.item({{"n", t.n("1.5")}});
     },
     1 + (1 + 1)},  // measured on the service: 3 (digits each side of the point rounded apart)
    {"N -27",
     [](Tree& t) {
       return t.item({{"n", t.n("-27")}});
     },
     1 + (1 + 1)},  // measured on the service: 3 (one more byte for the sign)
    {"N 1E125",
     [](Tree& t) {
       return t.item({{"n", t.n("1E125")}});
     },
     1 + (1 + 1)},
    {"N 38 digits",
     [](Tree& t) {
       return t.item({{"n", t.n("12345678901234567890123456789012345678")}});
     },
     1 + (19 + 1)},
    {"N 37 digits",
     [](Tree& t) {
       return t.item({{"n", t.n("-1.234567890123456789012345678901234567")}});
     },
     1 + (19 + 1)},

    // NULL and BOOL: 1 byte.
    {"NULL",
     [](Tree& t) {
       return t.item({{"x", t.null()}});
     },
     1 + 1},
    {"BOOL",
     [](Tree& t) {
       return t.item({{"x", t.boolean(false)}});
     },
     1 + 1},

    // Sets: the members' sizes, no overhead.
    {"SS",
     [](Tree& t) {
       return t.item({{"ss", t.list(Attr_Type::SS, {t.s("a"), t.s("bc")})}});
     },
     2 + (1 + 2)},
    {"NS",
     [](Tree& t) {
       return t.item({{"ns", t.list(Attr_Type::NS, {t.n("1"), t.n("22"), t.n("333")})}});
     },
     2 + (2 + 2 + 3)},
    {"BS",
     [](Tree& t) {
       return t.item({{"bs", t.list(Attr_Type::BS, {t.b("xy"), t.b("z")})}});
     },
     2 + (2 + 1)},

    // L and M: 3 bytes, plus 1 byte per element (and a member's name).
    {"empty L",
     [](Tree& t) {
       return t.item({{"l", t.l({})}});
     },
     1 + 3},
    {"empty M",
     [](Tree& t) {
       return t.item({{"m", t.m({})}});
     },
     1 + 3},
    {"L",
     [](Tree& t) {
       return t.item({{"l", t.l({t.s("ab"), t.n("1")})}});
     },
     1 + (3 + (2 + 1) + (2 + 1))},
    {"M",
     [](Tree& t) {
       return t.item({{"m", t.m({{"k", t.s("v")}})}});
     },
     1 + (3 + (1 + 1 + 1))},
    {"M in L in M",
     [](Tree& t) {
       return t.item({{"m", t.m({{"l", t.l({t.m({{"x", t.null()}})})}})}});
     },
     // inner M: 3 + (1 + 1 + 1) = 6; L: 3 + (6 + 1) = 10; outer M: 3 + (1 + 10 + 1) = 15
     1 + 15},
    {"sets and scalars in L",
     [](Tree& t) {
       return t.item({{"l", t.l({t.list(Attr_Type::SS, {t.s("ab")}), t.boolean(true)})}});
     },
     1 + (3 + (2 + 1) + (1 + 1))},

    // A whole item: the attributes' sizes added, no overhead per attribute.
    {"item",
     [](Tree& t) {
       return t.item({{"id", t.s("user1")}, {"age", t.n("30")}, {"ok", t.boolean(true)}});
     },
     (2 + 5) + (3 + 2) + (2 + 1)},
    {"empty item", [](Tree& t) { return t.item({}); }, 0},
};

class ItemSize : public testing::TestWithParam<Case> {};

TEST_P(ItemSize, ByTheDocumentedRule) {
  Tree t;
  const Item item = GetParam().make(t);
  EXPECT_EQ(item_size(item), GetParam().size);
  // From the stored bytes the same figure, N counted from its text.
  std::pmr::string encoded;
  ASSERT_TRUE(item_encode(item, &encoded));
  size_t from_bytes = 0;
  ASSERT_TRUE(encoded_item_size(encoded, &from_bytes));
  EXPECT_EQ(from_bytes, GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemSize, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.note; *p != '\0'; ++p) {
                             name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p
                                                                                         : '_');
                           }
                           return name;
                         });

TEST(ItemSize, AttributeValueSizeHasNoName) {
  Tree t;
  EXPECT_EQ(attribute_value_size(t.s("abc")), 3u);
  EXPECT_EQ(attribute_value_size(t.m({{"k", t.n("-0.5")}})), 3u + 1 + 2 + 1);
  EXPECT_EQ(number_size(Number{}), 1u);
  EXPECT_EQ(number_size(Number{false, 9999999999, 3}), 6u);
}

TEST(ItemSize, NestingBeyondTheLimitCountsAsTooLarge) {
  Tree t;
  Attribute_Value v = t.null();
  for (int i = 0; i < max_stored_nesting_depth; ++i) v = t.l({v});
  // 32 levels, as a stored item may have: 3 + 1 per level around the
  // innermost NULL's 1 byte.
  EXPECT_EQ(attribute_value_size(v), static_cast<size_t>(max_stored_nesting_depth) * 4 + 1);
  const Attribute_Member deeper{"a", t.m({{"k", v}})};
  EXPECT_EQ(item_size(Item{&deeper, 1}), SIZE_MAX);
  EXPECT_GT(item_size(Item{&deeper, 1}), max_item_bytes);
}

TEST(ItemSize, MalformedBytesHaveNoSize) {
  size_t size = 7;
  EXPECT_FALSE(encoded_item_size(std::string_view("\x01\x01"
                                                  "a"
                                                  "\x0a",
                                                  4),
                                 &size));
  EXPECT_EQ(size, 7u);
}

}  // namespace
