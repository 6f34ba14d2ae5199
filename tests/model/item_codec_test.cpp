// Tests of the item encoding: round trips of every type, nesting to the
// limit and empty S and B; the stored byte layout; decoded texts pointing
// into the encoded bytes and arrays taken from the given resource in one
// allocation; the refusal of malformed bytes and of every cut-off prefix; and
// the cursor, used as a JSON writer would use it.
#include "model/item_codec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <memory_resource>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Owns the arrays and texts of hand-built values.
class Tree {
 public:
  Attribute_Value s(std::string_view text) { return scalar(Attr_Type::S, text); }
  Attribute_Value b(std::string_view bytes) { return scalar(Attr_Type::B, bytes); }
  // With the normalised text, as the data model keeps it.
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
  std::string_view keep(std::string text) { return texts_.emplace_back(std::move(text)); }

 private:
  Attribute_Value scalar(Attr_Type type, std::string_view text) {
    Attribute_Value v;
    v.type = type;
    v.bytes = keep(std::string(text));
    return v;
  }
  std::deque<std::vector<Attribute_Value>> values_;
  std::deque<std::vector<Attribute_Member>> members_;
  std::deque<std::string> texts_;
};

// Equal as trees, order included (the encoding keeps it).
bool value_equal(const Attribute_Value& a, const Attribute_Value& b) {
  if (a.type != b.type || a.size != b.size) return false;
  switch (a.type) {
    case Attr_Type::S:
    case Attr_Type::B:
      return a.bytes == b.bytes;
    case Attr_Type::N:
      return a.bytes == b.bytes && a.number.negative == b.number.negative &&
             a.number.coefficient == b.number.coefficient && a.number.exponent == b.number.exponent;
    case Attr_Type::Bool:
      return a.boolean == b.boolean;
    case Attr_Type::Null:
      return true;
    case Attr_Type::M:
      for (uint32_t i = 0; i < a.size; ++i) {
        if (a.members[i].name != b.members[i].name) return false;
        if (!value_equal(a.members[i].value, b.members[i].value)) return false;
      }
      return true;
    default:
      for (uint32_t i = 0; i < a.size; ++i) {
        if (!value_equal(a.elements[i], b.elements[i])) return false;
      }
      return true;
  }
}

bool item_equal(const Item& a, const Item& b) {
  Attribute_Value x, y;
  x.type = y.type = Attr_Type::M;
  x.size = a.size, x.members = a.members;
  y.size = b.size, y.members = b.members;
  return value_equal(x, y);
}

// Every name and text of the tree lies inside `bytes`.
bool points_into(const Attribute_Value& v, std::string_view bytes) {
  auto inside = [&](std::string_view t) {
    return t.empty() ||
           (t.data() >= bytes.data() && t.data() + t.size() <= bytes.data() + bytes.size());
  };
  if (!inside(v.bytes)) return false;
  if (v.type == Attr_Type::M) {
    for (const Attribute_Member& m : value_members(v)) {
      if (!inside(m.name) || !points_into(m.value, bytes)) return false;
    }
  } else if (v.elements != nullptr) {
    for (const Attribute_Value& e : value_elements(v)) {
      if (!points_into(e, bytes)) return false;
    }
  }
  return true;
}

std::string encode(const Item& item) {
  std::pmr::string out;
  EXPECT_TRUE(item_encode(item, &out));
  return std::string(out);
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// One attribute of each type, empty S and B, nesting of M in L in M, and
// names that are empty or not ASCII.
Item every_type(Tree& t) {
  return t.item({
      {"s", t.s("text")},
      {"empty_s", t.s("")},
      {"n", t.n("-12.5")},
      {"zero", t.n("0")},
      {"b", t.b(std::string_view("\x00\xFF\x01", 3))},
      {"empty_b", t.b("")},
      {"ss", t.list(Attr_Type::SS, {t.s("a"), t.s(""), t.s("\xC3\xA9")})},
      {"ns", t.list(Attr_Type::NS,
                    {t.n("1"), t.n("1E-130"), t.n("-99999999999999999999999999999999999999E88")})},
      {"bs", t.list(Attr_Type::BS, {t.b(std::string_view("\0", 1)), t.b("\x80")})},
      {"m", t.m({{"inner", t.l({t.m({{"deep", t.boolean(true)}}), t.null(), t.l({})})},
                 {"", t.s("empty name")},
                 {"empty_m", t.m({})}})},
      {"l", t.l({t.s("x"), t.n("3"), t.boolean(false), t.null()})},
      {"null", t.null()},
      {"yes", t.boolean(true)},
      {"no", t.boolean(false)},
      {"\xE2\x82\xAC", t.s("a name in UTF-8")},
  });
}

// Random trees of every type, nesting up to `depth` more levels.
class Generator {
 public:
  explicit Generator(uint64_t seed) : random_(seed) {}

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }

  std::string_view text(Tree& t) {
    std::string s;
    for (int n = uniform(0, 4); n > 0; --n) s.push_back(static_cast<char>(uniform(0, 255)));
    return t.keep(s);
  }

  std::string_view number_text(Tree& t) {
    static constexpr const char* texts[] = {
        "0",    "1",      "-1",
        "3.25", "1E-130", "-7E+125",
        "100",  "0.001",  "12345678901234567890123456789012345678"};
    return t.keep(texts[uniform(0, 8)]);
  }

  Attribute_Value value(Tree& t, int depth) {
    const int type = uniform(0, depth > 0 ? 9 : 5);
    switch (type) {
      case 0:
        return t.s(text(t));
      case 1:
        return t.n(number_text(t));
      case 2:
        return t.b(text(t));
      case 3:
        return t.null();
      case 4:
        return t.boolean(uniform(0, 1) == 1);
      case 5: {
        const Attr_Type set = static_cast<Attr_Type>(uniform(3, 5));
        std::vector<Attribute_Value> members;
        for (int n = uniform(1, 3); n > 0; --n) {
          members.push_back(set == Attr_Type::NS   ? t.n(number_text(t))
                            : set == Attr_Type::SS ? t.s(text(t))
                                                   : t.b(text(t)));
        }
        return t.list(set, members);
      }
      case 6:
      case 7: {
        std::vector<Attribute_Value> elements;
        for (int n = uniform(0, 3); n > 0; --n) elements.push_back(value(t, depth - 1));
        return t.l(elements);
      }
      default: {
        std::vector<Attribute_Member> members;
        for (int n = uniform(0, 3); n > 0; --n) members.push_back({text(t), value(t, depth - 1)});
        return t.m(members);
      }
    }
  }

  Item item(Tree& t) {
    std::vector<Attribute_Member> members;
    for (int n = uniform(0, 5); n > 0; --n) members.push_back({text(t), value(t, 4)});
    return t.item(members);
  }

 private:
  std::mt19937_64 random_;
};

// A resource that counts what is held, to show the decoder's one allocation
// and that a failed decode gives it back.
class Counting_Resource final : public std::pmr::memory_resource {
 public:
  int allocations = 0;
  size_t held = 0;

 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    ++allocations;
    held += bytes;
    return upstream_.allocate(bytes, alignment);
  }
  void do_deallocate(void* p, size_t bytes, size_t alignment) override {
    held -= bytes;
    upstream_.deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
  std::pmr::unsynchronized_pool_resource upstream_;
};

TEST(ItemCodec, RoundTripOfEveryTypeIntoOneAllocationPointingIntoTheBytes) {
  Tree t;
  const Item item = every_type(t);
  const std::string encoded = encode(item);
  Counting_Resource memory;
  Item decoded;
  ASSERT_TRUE(item_decode(encoded, &memory, &decoded));
  EXPECT_TRUE(item_equal(decoded, item));
  EXPECT_EQ(memory.allocations, 1);
  for (const Attribute_Member& m : item_members(decoded)) {
    EXPECT_TRUE(points_into(m.value, encoded)) << m.name;
    EXPECT_GE(m.name.data(), encoded.data());
  }
  // The N values come with their Number parsed.
  const Attribute_Value* n = item_find(decoded, "n");
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->number.negative);
  EXPECT_TRUE(n->number.coefficient == 125);
  EXPECT_EQ(n->number.exponent, -1);
}

TEST(ItemCodec, RandomTreesRoundTrip) {
  Generator g(2024);
  std::pmr::monotonic_buffer_resource memory;
  for (int i = 0; i < 500; ++i) {
    Tree t;
    const Item item = g.item(t);
    const std::string encoded = encode(item);
    Item decoded;
    ASSERT_TRUE(item_decode(encoded, &memory, &decoded)) << hex(encoded);
    ASSERT_TRUE(item_equal(decoded, item)) << hex(encoded);
    // Encoding the decoded tree gives the same bytes.
    EXPECT_EQ(encode(decoded), encoded);
  }
}

TEST(ItemCodec, EmptyItemAndLoneValues) {
  Tree t;
  EXPECT_EQ(hex(encode(Item{})), "00");
  std::pmr::monotonic_buffer_resource memory;
  Item decoded{nullptr, 9};
  ASSERT_TRUE(item_decode(std::string_view("\0", 1), &memory, &decoded));
  EXPECT_EQ(decoded.size, 0u);

  for (const Attribute_Value& v :
       {t.s(""), t.n("-0.5"), t.l({t.m({{"a", t.null()}})}), t.list(Attr_Type::BS, {t.b("")})}) {
    std::pmr::string out;
    ASSERT_TRUE(attribute_value_encode(v, &out));
    Attribute_Value back;
    ASSERT_TRUE(attribute_value_decode(out, &memory, &back)) << hex(out);
    EXPECT_TRUE(value_equal(back, v)) << hex(out);
    out.push_back('\0');  // one value exactly, nothing after it
    EXPECT_FALSE(attribute_value_decode(out, &memory, &back));
  }
}

// An N known only by its Number is written with its normalised text.
TEST(ItemCodec, NumberWithoutTextIsWrittenFromItsNumber) {
  Attribute_Value n;
  n.type = Attr_Type::N;
  n.number = Number{true, 15, -3};
  const Attribute_Member member{"n", n};
  EXPECT_EQ(encode(Item{&member, 1}), std::string("\x01\x01n\x01\x06-0.015", 11));
}

// The layout is stored and read by writers that skip the tree, so it may not
// drift: a small item byte for byte.
TEST(ItemCodec, StoredBytes) {
  Tree t;
  const Item item = t.item({
      {"a", t.s("xy")},
      {"n", t.n("12.5")},
      {"ns", t.list(Attr_Type::NS, {t.n("1"), t.n("2")})},
      {"m", t.m({{"l", t.l({t.null(), t.boolean(true)})}})},
  });
  EXPECT_EQ(hex(encode(item)),
            "04"                                   // four members
            " 01 61 00 02 78 79"                   // "a": S "xy"
            " 01 6e 01 04 31 32 2e 35"             // "n": N "12.5"
            " 02 6e 73 04 02 01 31 01 32"          // "ns": NS of "1", "2"
            " 01 6d 06 01 01 6c 07 02 08 09 01");  // "m": M {"l": L [NULL, BOOL true]}
  // A long text's length takes two varint bytes.
  const Item long_text = t.item({{"s", t.s(std::string(200, 'z'))}});
  EXPECT_EQ(hex(encode(long_text).substr(0, 6)), "01 01 73 00 c8 01");
}

// A chain of `levels` nested M (or L), the innermost holding a NULL.
Attribute_Value nested(Tree& t, int levels, Attr_Type type) {
  Attribute_Value v = t.null();
  for (int i = 0; i < levels; ++i) v = type == Attr_Type::M ? t.m({{"k", v}}) : t.l({v});
  return v;
}

TEST(ItemCodec, NestingUpToTheLimit) {
  Tree t;
  std::pmr::monotonic_buffer_resource memory;
  for (Attr_Type type : {Attr_Type::M, Attr_Type::L}) {
    const Attribute_Member at_limit{"a", nested(t, max_nesting_depth, type)};
    const std::string encoded = encode(Item{&at_limit, 1});
    Item decoded;
    ASSERT_TRUE(item_decode(encoded, &memory, &decoded));
    EXPECT_TRUE(value_equal(decoded.members[0].value, at_limit.value));

    // A set in the innermost container takes the reader's last frame.
    Attribute_Value with_set = t.list(Attr_Type::SS, {t.s("x")});
    for (int i = 0; i < max_nesting_depth; ++i) with_set = t.l({with_set});
    const Attribute_Member set_member{"a", with_set};
    ASSERT_TRUE(item_decode(encode(Item{&set_member, 1}), &memory, &decoded));

    const Attribute_Member too_deep{"a", nested(t, max_nesting_depth + 1, type)};
    std::pmr::string out = "kept";
    EXPECT_FALSE(item_encode(Item{&too_deep, 1}, &out));
    EXPECT_EQ(out, "kept");
    // Made by hand, one level more is still read back (items stored while
    // the limit was counted one higher), and a level beyond that is refused.
    const auto by_hand = [&](int levels) {
      std::string bytes =
          "\x01\x01"
          "a";
      for (int i = 0; i < levels; ++i) {
        bytes +=
            type == Attr_Type::M ? std::string("\x06\x01\x01k", 4) : std::string("\x07\x01", 2);
      }
      bytes.push_back('\x08');
      return bytes;
    };
    EXPECT_TRUE(item_decode(by_hand(max_stored_nesting_depth), &memory, &decoded));
    EXPECT_FALSE(item_decode(by_hand(max_stored_nesting_depth + 1), &memory, &decoded));
  }
}

TEST(ItemCodec, EncodeRefusesAnEmptySetLeavingTheOutputAsItWas) {
  Tree t;
  const Attribute_Member members[] = {{"a", t.s("x")}, {"ss", t.list(Attr_Type::SS, {})}};
  std::pmr::string out = "kept";
  EXPECT_FALSE(item_encode(Item{members, 2}, &out));
  EXPECT_EQ(out, "kept");
}

// Every proper prefix of a valid encoding is refused, by the decoder and by
// the reader, and so is the encoding with a byte after it.
TEST(ItemCodecMalformed, EveryCutOffPrefixAndATrailingByte) {
  Tree t;
  std::vector<std::string> encodings = {encode(every_type(t))};
  Generator g(77);
  for (int i = 0; i < 30; ++i) encodings.push_back(encode(g.item(t)));
  Counting_Resource memory;
  for (const std::string& encoded : encodings) {
    for (size_t cut = 0; cut < encoded.size(); ++cut) {
      const std::string_view prefix(encoded.data(), cut);
      Item decoded{nullptr, 77};
      EXPECT_FALSE(item_decode(prefix, &memory, &decoded)) << hex(encoded) << " cut at " << cut;
      EXPECT_EQ(decoded.size, 77u);
      Encoded_Reader r = encoded_reader_item(prefix);
      Encoded_Value v;
      Encoded_Step step;
      while ((step = encoded_reader_next(&r, &v)) == Encoded_Step::Value ||
             step == Encoded_Step::End) {
      }
      EXPECT_EQ(step, Encoded_Step::Malformed);
    }
    Item decoded;
    EXPECT_FALSE(item_decode(encoded + "x", &memory, &decoded));
  }
  EXPECT_EQ(memory.held, 0u);
}

// Corrupted bytes never crash the decoder (run under the sanitizers), and
// whatever it accepts is in the one form: it encodes back to the same bytes.
TEST(ItemCodecMalformed, CorruptedBytesAreRefusedOrCanonical) {
  Generator g(31337);
  std::pmr::monotonic_buffer_resource memory;
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    Tree t;
    std::string bytes = encode(g.item(t));
    for (int flips = g.uniform(1, 3); flips > 0; --flips) {
      bytes[g.uniform(0, static_cast<int>(bytes.size()) - 1)] =
          static_cast<char>(g.uniform(0, 255));
    }
    Item decoded;
    if (!item_decode(bytes, &memory, &decoded)) continue;
    ++accepted;
    ASSERT_EQ(hex(encode(decoded)), hex(bytes));
  }
  EXPECT_GT(accepted, 0);  // some flips land in texts and keep the bytes valid
}

struct Malformed_Case {
  const char* note;
  std::string bytes;
};

class ItemCodecMalformedCase : public testing::TestWithParam<Malformed_Case> {};

TEST_P(ItemCodecMalformedCase, Refused) {
  const Malformed_Case& c = GetParam();
  Counting_Resource memory;
  Item decoded{nullptr, 77};
  EXPECT_FALSE(item_decode(c.bytes, &memory, &decoded)) << hex(c.bytes);
  EXPECT_EQ(decoded.size, 77u);
  EXPECT_EQ(memory.held, 0u);  // nothing left allocated, the N cases included
}

// Each is one attribute "a" (01 01 61) with a faulty value, unless noted.
const Malformed_Case malformed_cases[] = {
    {"unknown tag", std::string("\x01\x01"
                                "a"
                                "\x0a",
                                4)},
    {"bool above 1", std::string("\x01\x01"
                                 "a"
                                 "\x09\x02",
                                 5)},
    {"empty N text", std::string("\x01\x01"
                                 "a"
                                 "\x01\x00",
                                 5)},
    {"N text not a number", std::string("\x01\x01"
                                        "a"
                                        "\x01\x02"
                                        "1x",
                                        7)},
    {"NS member not a number", std::string("\x01\x01"
                                           "a"
                                           "\x04\x01\x01"
                                           "-",
                                           7)},
    {"NS member empty", std::string("\x01\x01"
                                    "a"
                                    "\x04\x01\x00",
                                    6)},
    {"empty set", std::string("\x01\x01"
                              "a"
                              "\x03\x00",
                              5)},
    {"length beyond the bytes", std::string("\x01\x01"
                                            "a"
                                            "\x00\x05"
                                            "ab",
                                            7)},
    {"count beyond the bytes", std::string("\x01\x01"
                                           "a"
                                           "\x07\x7f\x08\x08",
                                           7)},
    {"item count beyond the bytes", std::string("\xff\xff\x03", 3)},
    {"varint not shortest", std::string("\x01\x01"
                                        "a"
                                        "\x00\x81\x00"
                                        "x",
                                        7)},
    {"varint above 32 bits", std::string("\x01\x01"
                                         "a"
                                         "\x00\xff\xff\xff\xff\x1f",
                                         9)},
    {"varint of six bytes", std::string("\x01\x01"
                                        "a"
                                        "\x00\x80\x80\x80\x80\x80\x00",
                                        10)},
    {"missing member", std::string("\x02\x01"
                                   "a"
                                   "\x08",
                                   4)},
    {"name beyond the bytes", std::string("\x01\x05"
                                          "a"
                                          "\x08",
                                          4)},
    {"empty input", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ItemCodecMalformedCase, testing::ValuesIn(malformed_cases),
                         [](const testing::TestParamInfo<Malformed_Case>& info) {
                           std::string name;
                           for (const char* p = info.param.note; *p != '\0'; ++p) {
                             name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p
                                                                                         : '_');
                           }
                           return name;
                         });

// The cursor as a reply writer uses it: DynamoDB's JSON for the item,
// written from the bytes alone (B would be base64; none here).
std::string json_from_bytes(std::string_view encoded) {
  Encoded_Reader r = encoded_reader_item(encoded);
  std::string out = "{";
  std::vector<Attr_Type> open;  // the open containers
  bool first = true;
  Encoded_Value v;
  for (;;) {
    switch (encoded_reader_next(&r, &v)) {
      case Encoded_Step::Value: {
        if (!first) out += ",";
        first = false;
        if (open.empty() || open.back() == Attr_Type::M) out += "\"" + std::string(v.name) + "\":";
        if (!open.empty() && open.back() != Attr_Type::M && open.back() != Attr_Type::L) {
          out += "\"" + std::string(v.text) + "\"";  // a member of a set
          break;
        }
        out += "{\"" + std::string(attr_type_name(v.type)) + "\":";
        switch (v.type) {
          case Attr_Type::M:
            out += "{";
            open.push_back(v.type);
            first = true;
            break;
          case Attr_Type::L:
          case Attr_Type::SS:
          case Attr_Type::NS:
          case Attr_Type::BS:
            out += "[";
            open.push_back(v.type);
            first = true;
            break;
          case Attr_Type::Null:
            out += "true}";
            break;
          case Attr_Type::Bool:
            out += v.boolean ? "true}" : "false}";
            break;
          default:
            out += "\"" + std::string(v.text) + "\"}";
        }
        break;
      }
      case Encoded_Step::End:
        out += open.back() == Attr_Type::M ? "}}" : "]}";
        open.pop_back();
        first = false;
        break;
      case Encoded_Step::Done:
        return out + "}";
      case Encoded_Step::Malformed:
        return "malformed";
    }
  }
}

TEST(EncodedReader, WritesJsonFromTheBytes) {
  Tree t;
  const Item item = t.item({
      {"id", t.s("k1")},
      {"n", t.n("-1.5")},
      {"tags", t.list(Attr_Type::SS, {t.s("a"), t.s("b")})},
      {"doc", t.m({{"l", t.l({t.null(), t.boolean(false), t.l({})})}, {"m", t.m({})}})},
  });
  EXPECT_EQ(json_from_bytes(encode(item)),
            "{\"id\":{\"S\":\"k1\"},\"n\":{\"N\":\"-1.5\"},\"tags\":{\"SS\":[\"a\",\"b\"]},"
            "\"doc\":{\"M\":{\"l\":{\"L\":[{\"NULL\":true},{\"BOOL\":false},{\"L\":[]}]},"
            "\"m\":{\"M\":{}}}}}");
}

// Finding one top-level attribute without reading the others' contents.
TEST(EncodedReader, SkipPassesOverContainers) {
  Tree t;
  const Item item = t.item({
      {"big", t.m({{"x", t.l({t.s("1"), t.m({{"y", t.n("2")}})})}})},
      {"set", t.list(Attr_Type::NS, {t.n("1"), t.n("2")})},
      {"key", t.s("found")},
      {"empty", t.l({})},
      {"after", t.l({t.null()})},
  });
  const std::string encoded = encode(item);
  Encoded_Reader r = encoded_reader_item(encoded);
  Encoded_Value v;
  std::vector<std::string> seen;
  std::string_view key;
  for (Encoded_Step step; (step = encoded_reader_next(&r, &v)) != Encoded_Step::Done;) {
    ASSERT_EQ(step, Encoded_Step::Value);
    seen.emplace_back(v.name);
    if (v.name == "key") key = v.text;
    // Every container, an empty one too, ends with an End for skip to read.
    if (v.type != Attr_Type::S && v.type != Attr_Type::N && v.type != Attr_Type::B &&
        v.type != Attr_Type::Null && v.type != Attr_Type::Bool) {
      ASSERT_EQ(encoded_reader_skip(&r), Encoded_Step::End);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"big", "set", "key", "empty", "after"}));
  EXPECT_EQ(key, "found");

  // With only the item open, skip reads to its end.
  Encoded_Reader whole = encoded_reader_item(encoded);
  EXPECT_EQ(encoded_reader_skip(&whole), Encoded_Step::Done);
  EXPECT_EQ(encoded_reader_next(&whole, &v), Encoded_Step::Done);
  Encoded_Reader cut = encoded_reader_item(std::string_view(encoded).substr(0, 20));
  EXPECT_EQ(encoded_reader_skip(&cut), Encoded_Step::Malformed);
}

}  // namespace
