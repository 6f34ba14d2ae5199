// Fuzzes text_equal_ignore_case against a second, independent reading of the
// match: both texts decoded as UTF-8 by the well-formed sequences of the
// Unicode standard (any other byte is U+FFFD and one byte long), then
// compared character by character, two ASCII characters by their letter
// case, any other pair by ICU's simple case folding. Also checks that the
// match is reflexive and symmetric and that flipping the case of ASCII
// letters never changes its answer.
//
// Input: the two texts separated by the first NUL byte; without one, the
// second text is the first with some ASCII letters flipped.
#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "http/http.h"

namespace {

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char b = byte(i);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t c = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
      c = b & 0x1F;
    } else if (b == 0xE0) {
      n = 2;
      lo = 0xA0;
      c = 0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      n = 2;
      c = b & 0x0F;
    } else if (b == 0xED) {
      n = 2;
      hi = 0x9F;
      c = 0xD;
    } else if (b == 0xF0) {
      n = 3;
      lo = 0x90;
      c = 0;
    } else if (b >= 0xF1 && b <= 0xF3) {
      n = 3;
      c = b & 0x07;
    } else if (b == 0xF4) {
      n = 3;
      hi = 0x8F;
      c = 4;
    }
    // A sequence counts only when all its bytes are there and in range.
    bool ok = n > 0 && i + n < s.size() && byte(i + 1) >= lo && byte(i + 1) <= hi;
    for (size_t k = 2; ok && k <= n; ++k) ok = byte(i + k) >= 0x80 && byte(i + k) <= 0xBF;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    for (size_t k = 1; k <= n; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
    out.push_back(c);
    i += n + 1;
  }
  return out;
}

bool reference(std::string_view a, std::string_view b) {
  const std::vector<char32_t> x = decode(a), y = decode(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] < 0x80 && y[i] < 0x80) {
      const auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
      if (lower(x[i]) != lower(y[i])) return false;
    } else if (u_foldCase(UChar32(x[i]), U_FOLD_CASE_DEFAULT) !=
               u_foldCase(UChar32(y[i]), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return true;
}

std::string flip_ascii(std::string_view s, Split_Random* random) {
  std::string out(s);
  for (char& c : out)
    if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && random->below(2)) c ^= 0x20;
  return out;
}

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\')
      out += char(c);
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Split_Random random{size};
  const size_t nul = input.find('\0');
  const std::string a = input.substr(0, nul);
  const std::string b = nul == std::string::npos ? flip_ascii(a, &random) : input.substr(nul + 1);

  const bool got = text_equal_ignore_case(a, b);
  FUZZ_CHECK(got == reference(a, b), "'%s' vs '%s': matched %d", printable(a).c_str(),
             printable(b).c_str(), int(got));
  FUZZ_CHECK(text_equal_ignore_case(b, a) == got, "not symmetric: '%s' vs '%s'",
             printable(a).c_str(), printable(b).c_str());
  FUZZ_CHECK(text_equal_ignore_case(a, a), "'%s' does not match itself", printable(a).c_str());
  FUZZ_CHECK(text_equal_ignore_case(flip_ascii(a, &random), b) == got,
             "flipping ASCII case in '%s' changed its match with '%s'", printable(a).c_str(),
             printable(b).c_str());
  return 0;
}
