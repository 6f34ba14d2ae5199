// The fixed-width key numbers: what key_append_u64/u32 write is big-endian
// (so byte order is number order) and key_read_u64/u32 give back every edge
// value, also from an offset inside a longer key.
#include "engine/keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct Case {
  uint64_t value;
  const char* note;
};

constexpr Case cases[] = {
    {0, "zero"},
    {1, "one"},
    {0x7f, "below the sign bit of a byte"},
    {0x80, "a byte's top bit"},
    {0xff, "a full low byte"},
    {0x100, "a carry into the second byte"},
    {0xffffffff, "the largest u32"},
    {0x100000000, "just past a u32"},
    {0x0102030405060708, "every byte different"},
    {0x8000000000000000, "the top bit"},
    {UINT64_MAX, "the largest u64"},
};

class Key_Number_Test : public ::testing::TestWithParam<Case> {};

TEST_P(Key_Number_Test, ReadGivesBackWhatAppendWrote) {
  const uint64_t v = GetParam().value;
  std::string key = "\x04z";  // a prefix, so the read starts off the buffer's start
  key_append_u64(&key, v);
  key_append_u32(&key, static_cast<uint32_t>(v));
  ASSERT_EQ(key.size(), 2u + 8 + 4);
  EXPECT_EQ(key_read_u64(key.data() + 2), v);
  EXPECT_EQ(key_read_u32(key.data() + 10), static_cast<uint32_t>(v));
}

TEST_P(Key_Number_Test, ByteOrderIsNumberOrder) {
  const uint64_t v = GetParam().value;
  if (v == UINT64_MAX) return;
  std::string a, b;
  key_append_u64(&a, v);
  key_append_u64(&b, v + 1);
  EXPECT_LT(a, b);  // std::string compares bytes as unsigned char
}

INSTANTIATE_TEST_SUITE_P(Values, Key_Number_Test, ::testing::ValuesIn(cases));

TEST(Key_Number, MostSignificantByteFirst) {
  std::string key;
  key_append_u64(&key, 0x0102030405060708);
  key_append_u32(&key, 0x0a0b0c0d);
  EXPECT_EQ(key, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x0a\x0b\x0c\x0d", 12));
}

}  // namespace
