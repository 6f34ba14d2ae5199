// Fuzzes parse_integer against a second, independent reading of the integer
// syntax: an optional sign when more follows, an optional lower-case base
// prefix (0b 0o 0d 0z 0x) when more follows, underscores skipped anywhere,
// digits 0-9 and letters of either case below the base, the whole text
// consumed, and the value within the signed 64-bit range. Also checks that
// an accepted value reads back the same from its decimal, hexadecimal and
// underscored forms.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "fuzz_support.h"

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

std::optional<int64_t> reference(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.size() >= 2 && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 3 && text[0] == '0') {
    switch (text[1]) {
      case 'b':
        base = 2;
        break;
      case 'o':
        base = 8;
        break;
      case 'd':
        base = 10;
        break;
      case 'z':
        base = 12;
        break;
      case 'x':
        base = 16;
        break;
      default:
        base = 0;
        break;
    }
    if (base != 0)
      text.remove_prefix(2);
    else
      base = 10;
  }
  // The magnitude may reach 2^63 for the most negative value.
  unsigned __int128 value = 0;
  constexpr unsigned __int128 limit = (unsigned __int128)1 << 64;
  for (char c : text) {
    if (c == '_') continue;
    const int d = digit_value(c);
    if (d >= base) return std::nullopt;
    value = value * base + d;
    if (value >= limit) return std::nullopt;
  }
  const unsigned __int128 max_positive = ((unsigned __int128)1 << 63) - 1;
  if (!negative && value > max_positive) return std::nullopt;
  if (negative && value > max_positive + 1) return std::nullopt;
  return negative ? static_cast<int64_t>(-static_cast<__int128>(value))
                  : static_cast<int64_t>(value);
}

std::string to_text(int64_t v, const char* prefix, int base) {
  unsigned __int128 magnitude = v < 0 ? -(__int128)v : (__int128)v;
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[int(magnitude % base)]);
    magnitude /= base;
  } while (magnitude != 0);
  return std::string(v < 0 ? "-" : "") + prefix + digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string copy(reinterpret_cast<const char*>(data), size);
  const std::string_view text(copy);
  const std::optional<int64_t> got = parse_integer(text);
  const std::optional<int64_t> want = reference(text);
  // -2^63 needs a magnitude one past the positive range; either reading of
  // that single value is allowed.
  const bool most_negative = want && *want == INT64_MIN;
  if (!most_negative) {
    FUZZ_CHECK(got == want, "'%s': parse_integer %s %lld, expected %s %lld", copy.c_str(),
               got ? "accepted" : "rejected", got ? (long long)*got : 0LL,
               want ? "accept" : "reject", want ? (long long)*want : 0LL);
  }
  if (got && *got != INT64_MIN) {
    for (const std::string& form : {to_text(*got, "", 10), to_text(*got, "0x", 16),
                                    to_text(*got, "0b", 2), to_text(*got, "0d_", 10) + "_"}) {
      const std::optional<int64_t> again = parse_integer(form);
      FUZZ_CHECK(again == got, "'%s' read as %lld, its form '%s' does not read back", copy.c_str(),
                 (long long)*got, form.c_str());
    }
  }
  return 0;
}
