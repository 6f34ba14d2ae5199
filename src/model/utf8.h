// The one UTF-8 reading rule of the server, shared by the case-insensitive
// match of the front door, the JSON escaping of reply bodies and the
// request JSON's check of its strings, so that all agree on which bytes are
// characters. Header-only, so every layer can use it without linking
// another.
//
// A byte below 0x80 is one character. From a byte of 0x80 or above one
// well-formed, complete sequence is decoded (no overlong forms, no
// surrogates, nothing above U+10FFFF). Any other byte (a lone continuation
// byte, the lead of a bad or cut-short sequence, 0xC0, 0xC1, 0xF5 to 0xFF)
// reads as U+FFFD and consumes exactly that one byte.
//
// utf8_sequence_length holds the rule; utf8_decode builds the code point on
// it. Loops that only step over valid text call the first, which measured
// about twice as fast as a decode for text of mostly multi-byte characters.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr char32_t utf8_replacement = 0xFFFD;

struct UTF8_Char {
  char32_t code_point;  // utf8_replacement for a byte that starts no valid sequence
  size_t length;        // bytes consumed: 1 to 4; 1 for an invalid byte
  bool valid;           // false when the byte was read as utf8_replacement
};

// A continuation byte whose value lies in [lo, hi]; the bounds narrow the
// second byte of a sequence to exclude overlong forms, surrogates and code
// points above U+10FFFF.
inline bool utf8_continuation_in(unsigned char byte, unsigned char lo, unsigned char hi) {
  return byte >= lo && byte <= hi;
}

// The length of the well-formed sequence at text[pos] (1 for a byte below
// 0x80), or 0 when that byte starts none; pos must be below text.size().
// For the checks that only step over characters and need no code point.
inline size_t utf8_sequence_length(std::string_view text, size_t pos) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;

  // Lead byte: how many continuation bytes follow and the allowed range of
  // the first one (the well-formed sequences of the Unicode standard).
  size_t extra = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    if (b0 == 0xE0) lo = 0xA0;  // below: overlong
    if (b0 == 0xED) hi = 0x9F;  // above: surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    if (b0 == 0xF0) lo = 0x90;  // below: overlong
    if (b0 == 0xF4) hi = 0x8F;  // above: beyond U+10FFFF
  } else {
    return 0;  // continuation byte, 0xC0, 0xC1, 0xF5 and up
  }
  if (text.size() - pos <= extra || !utf8_continuation_in(at(1), lo, hi)) return 0;
  for (size_t k = 2; k <= extra; ++k) {
    if (!utf8_continuation_in(at(k), 0x80, 0xBF)) return 0;
  }
  return extra + 1;
}

// Reads the character at text[pos]; pos must be below text.size().
inline UTF8_Char utf8_decode(std::string_view text, size_t pos) {
  const auto at = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[pos + k]));
  };
  // The lead byte keeps the bits below its length marker; each continuation
  // byte gives six.
  switch (utf8_sequence_length(text, pos)) {
    case 1:
      return {at(0), 1, true};
    case 2:
      return {(at(0) & 0x1F) << 6 | (at(1) & 0x3F), 2, true};
    case 3:
      return {(at(0) & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F), 3, true};
    case 4:
      return {(at(0) & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F), 4,
              true};
  }
  return {utf8_replacement, 1, false};
}
