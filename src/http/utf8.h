// The one UTF-8 reading rule of the server, shared by the case-insensitive
// match and by the JSON escaping of reply bodies, so that both agree on which
// bytes are characters.
//
// A byte below 0x80 is one character. From a byte of 0x80 or above one
// well-formed, complete sequence is decoded (no overlong forms, no
// surrogates, nothing above U+10FFFF). Any other byte (a lone continuation
// byte, the lead of a bad or cut-short sequence, 0xC0, 0xC1, 0xF5 to 0xFF)
// reads as U+FFFD and consumes exactly that one byte.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr char32_t utf8_replacement = 0xFFFD;

struct UTF8_Char {
  char32_t code_point;  // utf8_replacement for a byte that starts no valid sequence
  size_t length;        // bytes consumed: 1 to 4; 1 for an invalid byte
  bool valid;           // false when the byte was read as utf8_replacement
};

// Reads the character at text[pos]; pos must be below text.size().
UTF8_Char utf8_decode(std::string_view text, size_t pos);
