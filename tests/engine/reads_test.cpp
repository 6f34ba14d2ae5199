// Snapshot reads of several keys: found and missing keys in order, and a
// snapshot that sees neither a batch written after it nor part of one.
#include "engine/reads.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "model/item_codec.h"
#include "model/item_size.h"
#include "support/engine_store.h"

namespace {

class Reads_Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.open()); }

  Engine* engine() { return store_.engine(); }

  void write(std::vector<Engine_Change> changes) {
    ASSERT_EQ(engine_write(engine(), changes, {}), Error::None);
  }

  support::Engine_Store store_;
  std::pmr::monotonic_buffer_resource arena_;
};

TEST_F(Reads_Test, ReadsEveryKeyInOrder) {
  write({{"\x02"
          "a",
          "1"},
         {"\x02"
          "c",
          ""},
         {"\x02"
          "d",
          std::string(10000, 'd')}});
  const std::string_view keys[] = {
      "\x02"
      "d",
      "\x02"
      "b",
      "\x02"
      "a",
      "\x02"
      "c"};
  Engine_Read results[4];
  ASSERT_EQ(engine_read_keys(engine(), nullptr, keys, &arena_, results), Error::None);
  EXPECT_TRUE(results[0].found);
  EXPECT_EQ(results[0].value, std::string(10000, 'd'));
  EXPECT_FALSE(results[1].found);
  EXPECT_TRUE(results[2].found);
  EXPECT_EQ(results[2].value, "1");
  EXPECT_TRUE(results[3].found);  // an empty value is still there
  EXPECT_EQ(results[3].value, "");
}

TEST_F(Reads_Test, ASnapshotKeepsItsMoment) {
  write({{"\x02"
          "a",
          "old-a"},
         {"\x02"
          "b",
          "old-b"}});
  const DB_Snapshot snapshot(engine()->db);
  write({{"\x02"
          "a",
          "new-a"},
         {"\x02"
          "b",
          "", true},
         {"\x02"
          "c",
          "new-c"}});
  const std::string_view keys[] = {
      "\x02"
      "a",
      "\x02"
      "b",
      "\x02"
      "c"};
  Engine_Read then[3], now[3];
  ASSERT_EQ(engine_read_keys(engine(), &snapshot, keys, &arena_, then), Error::None);
  ASSERT_EQ(engine_read_keys(engine(), nullptr, keys, &arena_, now), Error::None);
  EXPECT_EQ(then[0].value, "old-a");
  EXPECT_EQ(then[1].value, "old-b");
  EXPECT_FALSE(then[2].found);
  EXPECT_EQ(now[0].value, "new-a");
  EXPECT_FALSE(now[1].found);
  EXPECT_EQ(now[2].value, "new-c");
}

// The old-item sizes of a multi-item write, read in batches of the store's
// order: each answer is its own key's, across batches and in request order.
TEST_F(Reads_Test, ItemSizesAnswerEachKeyInRequestOrder) {
  constexpr int written = 40, asked = 45;  // more than one batch of keys
  const auto key_of = [](int i) { return "\x02" + std::string(1, static_cast<char>(90 - i)); };
  std::vector<std::pmr::string> encodings;
  std::vector<size_t> sizes;
  for (int i = 0; i < written; ++i) {
    Attribute_Value payload;
    payload.type = Attr_Type::S;
    const std::string text(static_cast<size_t>(i) * 10, 'p');
    payload.bytes = text;
    const Attribute_Member member{"p", payload};
    encodings.emplace_back(&arena_);
    ASSERT_TRUE(item_encode(Item{&member, 1}, &encodings.back()));
    sizes.push_back(item_size(Item{&member, 1}));
  }
  std::vector<Engine_Change> changes;
  std::vector<std::string> keys;
  for (int i = 0; i < asked; ++i) keys.push_back(key_of(i));
  for (int i = 0; i < written; i += 2) changes.push_back({keys[i], encodings[i], false});
  write(changes);
  std::vector<std::string_view> views(keys.begin(), keys.end());
  Engine_Item_Size results[asked];
  ASSERT_EQ(engine_read_item_sizes(engine(), views, results), Error::None);
  for (int i = 0; i < asked; ++i) {
    const bool present = i < written && i % 2 == 0;
    EXPECT_EQ(results[i].found, present) << i;
    EXPECT_EQ(results[i].bytes, present ? sizes[i] : 0) << i;
  }

  // A value that is no item's encoding, among good ones, fails the read.
  write({{keys[1], "not an item"}});
  EXPECT_EQ(engine_read_item_sizes(engine(), views, results), Error::Corruption);
}

}  // namespace
