// Range reads over a real store: each sort-key condition's range holds
// exactly the items whose values meet it by value (for N, S and B keys with
// edge values), read forwards and backwards; the range stops at its bounds
// and at other partitions and tables; a resumed range starts right after
// its start key; the segments of one TotalSegments cover every item exactly
// once; and a scan does not see writes made after it opened.
#include "engine/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/keys.h"
#include "model/key_codec.h"
#include "model/number.h"
#include "support/process.h"

namespace {

constexpr uint64_t table_id = 7;

class Scan_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    DB_Open_Result opened = db_open(dir_.path() + "/store", true);
    ASSERT_EQ(opened.error, Error::None) << opened.reason;
    db_ = opened.db;
    engine_ = std::make_unique<Engine>();
    std::string reason;
    ASSERT_EQ(engine_open(engine_.get(), &db_, &reason), Error::None) << reason;
  }
  void TearDown() override {
    engine_.reset();
    db_close(db_);
  }

  void put(std::string_view key, std::string_view value) {
    const Engine_Change change{key, value, false};
    ASSERT_EQ(engine_write(engine_.get(), {&change, 1}, {}), Error::None);
  }

  // The values of the keys the range holds, in the order read.
  std::vector<std::string> read(const Key_Range& range, Scan_Direction direction) {
    std::vector<std::string> values;
    Range_Scan scan(engine_.get(), range, direction);
    for (; scan.valid(); scan.next()) values.emplace_back(scan.value());
    EXPECT_EQ(scan.error(), Error::None);
    return values;
  }

  std::pmr::string item_key(uint64_t table, std::string_view pk, std::string_view sk) {
    std::pmr::string encoded_pk(&pool_), key(&pool_);
    key_append_bytes(&encoded_pk, pk);
    item_key_append(&key, table, encoded_pk, sk);
    return key;
  }

  support::Temp_Dir dir_;
  DB db_;
  std::unique_ptr<Engine> engine_;
  std::pmr::unsynchronized_pool_resource pool_;
};

// A sort-key value as the test names it: its type and text (N as a number,
// S and B as the bytes).
struct Key_Value {
  Attr_Type type;
  std::string text;
};

Attribute_Value attribute_of(const Key_Value& v) {
  Attribute_Value a;
  a.type = v.type;
  a.bytes = v.text;
  if (v.type == Attr_Type::N) a.number = number_parse(v.text).value;
  return a;
}

// The order of values of one type, by DynamoDB's rules.
int value_order(const Key_Value& a, const Key_Value& b) {
  if (a.type == Attr_Type::N)
    return number_compare(number_parse(a.text).value, number_parse(b.text).value);
  const int c = std::string_view(a.text).compare(b.text);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool meets(const Key_Value& v, Sort_Bound bound, const Key_Value& x, const Key_Value& y) {
  const int c = value_order(v, x);
  switch (bound) {
    case Sort_Bound::All:
      return true;
    case Sort_Bound::Eq:
      return c == 0;
    case Sort_Bound::Lt:
      return c < 0;
    case Sort_Bound::Le:
      return c <= 0;
    case Sort_Bound::Gt:
      return c > 0;
    case Sort_Bound::Ge:
      return c >= 0;
    case Sort_Bound::Between:
      return c >= 0 && value_order(v, y) <= 0;
    case Sort_Bound::Begins_With:
      return v.text.starts_with(x.text);
  }
  return false;
}

// Stored values per type, and pivots (stored and not) for the conditions.
const std::vector<Key_Value> numbers = {
    {Attr_Type::N, "-9.9999999999999999999999999999999999999E+125"},
    {Attr_Type::N, "-1e10"},
    {Attr_Type::N, "-100"},
    {Attr_Type::N, "-99.5"},
    {Attr_Type::N, "-1"},
    {Attr_Type::N, "-0.001"},
    {Attr_Type::N, "-1E-130"},
    {Attr_Type::N, "0"},
    {Attr_Type::N, "1E-130"},
    {Attr_Type::N, "0.001"},
    {Attr_Type::N, "0.5"},
    {Attr_Type::N, "1"},
    {Attr_Type::N, "1.5"},
    {Attr_Type::N, "10"},
    {Attr_Type::N, "12345678901234567890123456789012345678"},
    {Attr_Type::N, "9.9999999999999999999999999999999999999E+125"},
};
const std::vector<Key_Value> number_pivots = {
    {Attr_Type::N, "-100"}, {Attr_Type::N, "-2"},  {Attr_Type::N, "0"},     {Attr_Type::N, "1e0"},
    {Attr_Type::N, "1.25"}, {Attr_Type::N, "1E1"}, {Attr_Type::N, "-1e-3"}, {Attr_Type::N, "2e200"},
};
const std::vector<Key_Value> strings = {
    {Attr_Type::S, "A"},
    {Attr_Type::S, "a"},
    {Attr_Type::S, std::string("a\0", 2)},
    {Attr_Type::S, std::string("a\0b", 3)},
    {Attr_Type::S, "aa"},
    {Attr_Type::S, "ab"},
    {Attr_Type::S, "z"},
    {Attr_Type::S, "\xC3\xA9"},
    {Attr_Type::S, "\xC3\xA9t\xC3\xA9"},
    {Attr_Type::S, "\xE2\x82\xAC"},
    {Attr_Type::S, "\xF0\x9F\x98\x80"},
};
const std::vector<Key_Value> string_pivots = {
    {Attr_Type::S, "a"},        {Attr_Type::S, std::string("a\0", 2)},
    {Attr_Type::S, "ab"},       {Attr_Type::S, "b"},
    {Attr_Type::S, "\xC3\xA9"}, {Attr_Type::S, "\xF0"},
};
const std::vector<Key_Value> binaries = {
    {Attr_Type::B, std::string("\x00", 1)},
    {Attr_Type::B, std::string("\x00\x00", 2)},
    {Attr_Type::B, std::string("\x00\x01", 2)},
    {Attr_Type::B, std::string("\x00\xFF", 2)},
    {Attr_Type::B, "\x01"},
    {Attr_Type::B, "\x7F"},
    {Attr_Type::B, "\x80"},
    {Attr_Type::B, "\xFF"},
    {Attr_Type::B, std::string("\xFF\x00", 2)},
    {Attr_Type::B, "\xFF\xFF"},
};
const std::vector<Key_Value> binary_pivots = {
    {Attr_Type::B, std::string("\x00", 1)}, {Attr_Type::B, "\x01"},     {Attr_Type::B, "\xFF"},
    {Attr_Type::B, "\xFF\xFF\xFF"},         {Attr_Type::B, "\x7F\xFF"},
};

struct Sort_Case {
  const char* note;
  const std::vector<Key_Value>* stored;
  const std::vector<Key_Value>* pivots;
};

void PrintTo(const Sort_Case& c, std::ostream* os) { *os << c.note; }

class Sort_Ranges : public Scan_Test, public ::testing::WithParamInterface<Sort_Case> {};

// Every condition with every pivot (and every pair for BETWEEN) reads
// exactly the stored items that meet it, ascending forwards and descending
// backwards; neighbouring partitions and tables stay out.
TEST_P(Sort_Ranges, HoldExactlyTheMatchingValues) {
  const Sort_Case& c = GetParam();
  std::vector<Key_Value> stored = *c.stored;
  // Stored in reverse so the store's order owes nothing to the write order.
  std::reverse(stored.begin(), stored.end());
  std::pmr::string pk(&pool_);
  key_append_bytes(&pk, "p");
  for (size_t i = 0; i < stored.size(); ++i) {
    std::pmr::string sk(&pool_), key(&pool_);
    key_append(&sk, attribute_of(stored[i]));
    item_key_append(&key, table_id, pk, sk);
    put(key, stored[i].text);
    // The same sort key under another partition and another table.
    put(item_key(table_id, "q", sk), "other partition");
    put(item_key(table_id + 1, "p", sk), "other table");
    put(item_key(table_id - 1, "p", sk), "other table");
  }
  std::sort(stored.begin(), stored.end(),
            [](const Key_Value& a, const Key_Value& b) { return value_order(a, b) < 0; });

  const auto check = [&](Sort_Bound bound, const Key_Value& x, const Key_Value& y) {
    std::pmr::string first(&pool_), second(&pool_);
    if (bound == Sort_Bound::Begins_With) {
      key_append_bytes_prefix(&first, x.text);
    } else {
      key_append(&first, attribute_of(x));
      key_append(&second, attribute_of(y));
    }
    const Key_Range range = query_range(table_id, pk, {bound, first, second, {}}, &pool_);
    std::vector<std::string> want;
    for (const Key_Value& v : stored)
      if (meets(v, bound, x, y)) want.push_back(v.text);
    SCOPED_TRACE(testing::Message()
                 << "bound " << int(bound) << " x " << testing::PrintToString(x.text) << " y "
                 << testing::PrintToString(y.text));
    EXPECT_EQ(read(range, Scan_Direction::Forward), want);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(read(range, Scan_Direction::Backward), want);
  };
  const Key_Value none = c.pivots->front();
  check(Sort_Bound::All, none, none);
  for (const Key_Value& x : *c.pivots) {
    for (Sort_Bound b :
         {Sort_Bound::Eq, Sort_Bound::Lt, Sort_Bound::Le, Sort_Bound::Gt, Sort_Bound::Ge}) {
      check(b, x, none);
    }
    if (x.type != Attr_Type::N) check(Sort_Bound::Begins_With, x, none);
    for (const Key_Value& y : *c.pivots) check(Sort_Bound::Between, x, y);
  }
}

const Sort_Case sort_cases[] = {
    {"numbers", &numbers, &number_pivots},
    {"strings", &strings, &string_pivots},
    {"binary", &binaries, &binary_pivots},
};

INSTANTIATE_TEST_SUITE_P(Types, Sort_Ranges, testing::ValuesIn(sort_cases),
                         [](const testing::TestParamInfo<Sort_Case>& info) {
                           return info.param.note;
                         });

TEST_F(Scan_Test, ResumeStartsRightAfterTheStartKey) {
  std::vector<std::pmr::string> keys;
  for (const char* sk : {"a", "b", "c", "d"}) {
    std::pmr::string encoded(&pool_);
    key_append_bytes(&encoded, sk);
    keys.push_back(item_key(table_id, "p", encoded));
    put(keys.back(), sk);
  }
  std::pmr::string pk(&pool_);
  key_append_bytes(&pk, "p");
  const Key_Range all = query_range(table_id, pk, {}, &pool_);

  Key_Range forward = all;
  key_range_resume(&forward, keys[1], Scan_Direction::Forward);
  EXPECT_EQ(read(forward, Scan_Direction::Forward), (std::vector<std::string>{"c", "d"}));
  Key_Range backward = all;
  key_range_resume(&backward, keys[1], Scan_Direction::Backward);
  EXPECT_EQ(read(backward, Scan_Direction::Backward), (std::vector<std::string>{"a"}));

  // A start that is no stored key resumes by position; the last key leaves nothing.
  std::pmr::string between(&pool_);
  key_append_bytes(&between, "bb");
  Key_Range after_bb = all;
  key_range_resume(&after_bb, item_key(table_id, "p", between), Scan_Direction::Forward);
  EXPECT_EQ(read(after_bb, Scan_Direction::Forward), (std::vector<std::string>{"c", "d"}));
  Key_Range after_last = all;
  key_range_resume(&after_last, keys[3], Scan_Direction::Forward);
  EXPECT_TRUE(read(after_last, Scan_Direction::Forward).empty());
  Key_Range before_first = all;
  key_range_resume(&before_first, keys[0], Scan_Direction::Backward);
  EXPECT_TRUE(read(before_first, Scan_Direction::Backward).empty());
}

// The partition hash of an item key, bytes 9 to 12.
uint32_t hash_of(std::string_view key) {
  uint32_t hash = 0;
  for (int i = 9; i < 13; ++i) hash = (hash << 8) | uint8_t(key[i]);
  return hash;
}

// Keys written at the very edges of the hash space and at segment borders,
// plus many real partitions: for each n every key is read by exactly one
// segment, the one segment_contains names, and the segments read in order
// make the whole table.
TEST_F(Scan_Test, SegmentsPartitionTheTable) {
  std::vector<std::string> all;
  const auto put_hash = [&](uint32_t hash, const std::string& tag) {
    std::pmr::string key(&pool_);
    key.push_back(static_cast<char>(Key_Space::Items));
    key_append_u64(&key, table_id);
    key_append_u32(&key, hash);
    key.append(tag);
    put(key, key);
    all.emplace_back(key);
  };
  for (uint32_t hash :
       {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0x55555555u, 0x55555556u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    put_hash(hash, "edge");
  }
  for (int i = 0; i < 300; ++i) {
    std::pmr::string pk(&pool_);
    key_append_bytes(&pk, "user" + std::to_string(i));
    std::pmr::string key(&pool_);
    item_key_append(&key, table_id, pk, {});
    put(key, key);
    all.emplace_back(key);
  }
  put(item_key(table_id + 1, "x", {}), "next table");
  std::sort(all.begin(), all.end());

  for (uint32_t n : {1u, 2u, 3u, 4u, 7u, 64u, 1000u, 1000000u}) {
    SCOPED_TRACE(n);
    std::vector<std::string> seen;
    // A million segments are checked at their borders and where keys lie.
    std::vector<uint32_t> segments;
    if (n <= 1000) {
      for (uint32_t s = 0; s < n; ++s) segments.push_back(s);
    } else {
      for (const std::string& k : all) {
        // About hash·n/2^32; its neighbours too, as the floors may differ by one.
        const uint32_t s = uint32_t((uint64_t{hash_of(k)} * n) >> 32);
        segments.push_back(s);
        if (s > 0) segments.push_back(s - 1);
        if (s + 1 < n) segments.push_back(s + 1);
      }
      segments.push_back(0);
      segments.push_back(n - 1);
      std::sort(segments.begin(), segments.end());
      segments.erase(std::unique(segments.begin(), segments.end()), segments.end());
    }
    for (uint32_t s : segments) {
      for (const std::string& k :
           read(segment_range(table_id, s, n, &pool_), Scan_Direction::Forward)) {
        EXPECT_TRUE(segment_contains(s, n, hash_of(k))) << s;
        seen.push_back(k);
      }
    }
    EXPECT_EQ(seen, all);
  }
}

TEST_F(Scan_Test, SnapshotHidesLaterWrites) {
  put(item_key(table_id, "p", {}), "before");
  const Key_Range range = table_items_range(table_id, &pool_);
  Range_Scan scan(engine_.get(), range, Scan_Direction::Forward);
  put(item_key(table_id, "q", {}), "after");
  put(item_key(table_id, "p", {}), "overwritten");
  std::vector<std::string> values;
  for (; scan.valid(); scan.next()) values.emplace_back(scan.value());
  EXPECT_EQ(values, std::vector<std::string>{"before"});
  EXPECT_EQ(read(range, Scan_Direction::Forward).size(), 2u);
}

TEST_F(Scan_Test, PointReadsShareTheScansSnapshotUntilItCloses) {
  const std::pmr::string p = item_key(table_id, "p", {}), q = item_key(table_id, "q", {});
  put(p, "before");
  uint64_t held = 0;
  {
    Range_Scan scan(engine_.get(), table_items_range(table_id, &pool_), Scan_Direction::Forward,
                    true);
    put(p, "overwritten");
    put(q, "after");
    std::string_view value;
    bool found = false;
    ASSERT_EQ(scan.get(p, &pool_, &value, &found), Error::None);
    EXPECT_TRUE(found);
    EXPECT_EQ(value, "before");
    ASSERT_EQ(scan.get(q, &pool_, &value, &found), Error::None);
    EXPECT_FALSE(found) << "a key written after the scan opened";
    ASSERT_EQ(rocksdb_property_int(db_.handle, "rocksdb.num-snapshots", &held), 0);
    EXPECT_EQ(held, 1u);
  }
  ASSERT_EQ(rocksdb_property_int(db_.handle, "rocksdb.num-snapshots", &held), 0);
  EXPECT_EQ(held, 0u) << "the scan left its snapshot held";
}

TEST_F(Scan_Test, EmptyAndInvertedRangesReadNothing) {
  put(item_key(table_id, "p", {}), "x");
  Key_Range range = table_items_range(table_id, &pool_);
  std::swap(range.begin, range.end);
  EXPECT_TRUE(read(range, Scan_Direction::Forward).empty());
  EXPECT_TRUE(read(range, Scan_Direction::Backward).empty());
  range.end = range.begin;
  EXPECT_TRUE(read(range, Scan_Direction::Backward).empty());
}

TEST(Key_Bounds, PrefixEndSkipsTrailingFF) {
  std::pmr::unsynchronized_pool_resource pool;
  EXPECT_EQ(key_prefix_end("ab", &pool), "ac");
  EXPECT_EQ(key_prefix_end("a\xFF\xFF", &pool), "b");
  EXPECT_EQ(key_prefix_end(std::string_view("\x00\xFF", 2), &pool), std::string_view("\x01", 1));
  EXPECT_EQ(key_prefix_end("\xFF\xFF", &pool), "");
}

TEST(Key_Bounds, ItemKeyPartsSplitsWhatTheBuilderJoined) {
  std::pmr::unsynchronized_pool_resource pool;
  std::pmr::string pk(&pool), sk(&pool), key(&pool);
  Attribute_Value n;
  n.type = Attr_Type::N;
  n.number = number_parse("-12.5").value;
  key_append(&pk, n);
  key_append_bytes(&sk, std::string_view("\x00\x01", 2));
  item_key_append(&key, 3, pk, sk);
  std::string_view got_pk, got_sk;
  ASSERT_TRUE(item_key_parts(key, Attr_Type::N, Attr_Type::B, &got_pk, &got_sk));
  EXPECT_EQ(got_pk, pk);
  EXPECT_EQ(got_sk, sk);
  EXPECT_FALSE(item_key_parts(key, Attr_Type::N, std::nullopt, &got_pk, &got_sk));  // trailing sk
  EXPECT_FALSE(
      item_key_parts(key.substr(0, key.size() - 1), Attr_Type::N, Attr_Type::B, &got_pk, &got_sk));
}

}  // namespace
