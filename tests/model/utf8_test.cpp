// The server's UTF-8 rule at each edge of the well-formed ranges: the first
// and last code point of every sequence length, the overlong forms, the
// surrogates and the code points above U+10FFFF just past them, bad and
// missing continuation bytes, and the bytes that never start a sequence.
// Every invalid case consumes exactly one byte, so a reader resumes at the
// next one.
#include "model/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct Case {
  std::string_view bytes;
  char32_t code_point;  // utf8_replacement when invalid
  size_t length;
  const char* note;
};

constexpr char32_t bad = utf8_replacement;

constexpr Case cases[] = {
    {"A", 'A', 1, "ASCII"},
    {std::string_view("\0", 1), 0, 1, "NUL is a character"},
    {"\x7F", 0x7F, 1, "last one-byte"},
    {"\xC2\x80", 0x80, 2, "first two-byte"},
    {"\xDF\xBF", 0x7FF, 2, "last two-byte"},
    {"\xC0\x80", bad, 1, "C0: always overlong"},
    {"\xC1\xBF", bad, 1, "C1: always overlong"},
    {"\xE0\xA0\x80", 0x800, 3, "first three-byte"},
    {"\xE0\x9F\xBF", bad, 1, "overlong three-byte"},
    {"\xED\x9F\xBF", 0xD7FF, 3, "last below the surrogates"},
    {"\xED\xA0\x80", bad, 1, "first surrogate"},
    {"\xED\xBF\xBF", bad, 1, "last surrogate"},
    {"\xEE\x80\x80", 0xE000, 3, "first above the surrogates"},
    {"\xEF\xBF\xBF", 0xFFFF, 3, "last three-byte"},
    {"\xF0\x90\x80\x80", 0x10000, 4, "first four-byte"},
    {"\xF0\x8F\xBF\xBF", bad, 1, "overlong four-byte"},
    {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, "last code point"},
    {"\xF4\x90\x80\x80", bad, 1, "above U+10FFFF"},
    {"\xF5\x80\x80\x80", bad, 1, "F5 starts nothing"},
    {"\xFF", bad, 1, "FF starts nothing"},
    {"\x80", bad, 1, "lone continuation byte"},
    {"\xE2\x82", bad, 1, "cut short"},
    {"\xF0\x90\x80", bad, 1, "four-byte cut short"},
    {"\xE2\x82\x41", bad, 1, "third byte not a continuation"},
    {"\xF0\x90\x80\xC0", bad, 1, "fourth byte not a continuation"},
    {"\xC3\xA9x", 0xE9, 2, "followed by more text"},
};

class UTF8_Decode_Test : public ::testing::TestWithParam<Case> {};

TEST_P(UTF8_Decode_Test, ReadsOneCharacter) {
  const Case& c = GetParam();
  const UTF8_Char ch = utf8_decode(c.bytes, 0);
  EXPECT_EQ(static_cast<uint32_t>(ch.code_point), static_cast<uint32_t>(c.code_point));
  EXPECT_EQ(ch.length, c.length);
  EXPECT_EQ(ch.valid, c.code_point != bad);
  EXPECT_EQ(utf8_sequence_length(c.bytes, 0), ch.valid ? c.length : 0);
}

// The same bytes after a prefix: what is left counts from pos, so a
// sequence cut short at the view's end is still seen as cut short.
TEST_P(UTF8_Decode_Test, ReadsAtAnOffset) {
  const Case& c = GetParam();
  std::string text = "ab";
  text.append(c.bytes);
  const UTF8_Char ch = utf8_decode(text, 2);
  EXPECT_EQ(static_cast<uint32_t>(ch.code_point), static_cast<uint32_t>(c.code_point));
  EXPECT_EQ(ch.length, c.length);
  EXPECT_EQ(utf8_sequence_length(text, 2), ch.valid ? c.length : 0);
}

INSTANTIATE_TEST_SUITE_P(Edges, UTF8_Decode_Test, ::testing::ValuesIn(cases));

}  // namespace
