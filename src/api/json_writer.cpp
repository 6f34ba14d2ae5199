// The reply writer. Every reply goes through json_append_escaped_text, so it
// is built for runs: eight bytes at a time are tested at once for anything
// that needs attention (a control character, '"', '\', a byte of 0x80 or
// above), and a run of plain bytes is appended in one copy. Multi-byte
// characters are checked by the server's UTF-8 rule (model/utf8.h); a
// byte that starts no valid sequence becomes U+FFFD.
#include "api/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "api/base64.h"
#include "model/utf8.h"

namespace {

constexpr std::string_view replacement_bytes = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

constexpr uint64_t ones = 0x0101010101010101ull;
constexpr uint64_t highs = 0x8080808080808080ull;

// Whether any of the eight bytes needs attention. The "has a byte below n"
// and "has a zero byte" tests are exact for existence, and any byte with its
// top bit set answers yes by itself.
inline bool word_needs_attention(uint64_t w) {
  const uint64_t control = (w - ones * 0x20) & ~w;
  const uint64_t q = w ^ (ones * '"');
  const uint64_t quote = (q - ones) & ~q;
  const uint64_t b = w ^ (ones * '\\');
  const uint64_t backslash = (b - ones) & ~b;
  return ((control | quote | backslash | w) & highs) != 0;
}

inline void comma(Json_Writer* w) {
  if (w->comma_due) w->out->push_back(',');
}

void append_number(Json_Writer* w, const char* begin, const char* end) {
  comma(w);
  w->out->append(begin, static_cast<size_t>(end - begin));
  w->comma_due = true;
}

}  // namespace

void json_append_escaped_text(std::pmr::string* out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t run = 0;  // start of the bytes not yet appended
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (!word_needs_attention(word)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    size_t length = 0;
    if (c >= 0x80 && (length = utf8_sequence_length(text, i)) != 0) {
      i += length;
      continue;
    }
    out->append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out->append("\\\"", 2);
        break;
      case '\\':
        out->append("\\\\", 2);
        break;
      case '\b':
        out->append("\\b", 2);
        break;
      case '\f':
        out->append("\\f", 2);
        break;
      case '\n':
        out->append("\\n", 2);
        break;
      case '\r':
        out->append("\\r", 2);
        break;
      case '\t':
        out->append("\\t", 2);
        break;
      default:
        if (c >= 0x80) {
          out->append(replacement_bytes);
        } else {
          const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
          out->append(escape, sizeof escape);
        }
    }
    run = ++i;
  }
  out->append(text.data() + run, n - run);
}

void json_object_begin(Json_Writer* w) {
  comma(w);
  w->out->push_back('{');
  w->comma_due = false;
}

void json_object_end(Json_Writer* w) {
  w->out->push_back('}');
  w->comma_due = true;
}

void json_array_begin(Json_Writer* w) {
  comma(w);
  w->out->push_back('[');
  w->comma_due = false;
}

void json_array_end(Json_Writer* w) {
  w->out->push_back(']');
  w->comma_due = true;
}

void json_key(Json_Writer* w, std::string_view name) {
  comma(w);
  w->out->push_back('"');
  json_append_escaped_text(w->out, name);
  w->out->append("\":", 2);
  w->comma_due = false;
}

void json_string(Json_Writer* w, std::string_view text) {
  comma(w);
  w->out->push_back('"');
  json_append_escaped_text(w->out, text);
  w->out->push_back('"');
  w->comma_due = true;
}

void json_base64(Json_Writer* w, std::string_view bytes) {
  comma(w);
  w->out->push_back('"');
  base64_append(w->out, bytes);
  w->out->push_back('"');
  w->comma_due = true;
}

void json_int(Json_Writer* w, int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  append_number(w, digits, result.ptr);
}

void json_double(Json_Writer* w, double value) {
  // JSON has no infinities or NaN; none of the server's values is one, but
  // the reply stays well formed if one slips through.
  if (!std::isfinite(value)) {
    json_null(w);
    return;
  }
  char digits[32];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  // The shortest form of a large whole number can be its plain digits
  // ("136742926958265417728"), which readers that take such text for a
  // 64-bit integer refuse; those get the exponent form instead.
  const size_t length = static_cast<size_t>(result.ptr - digits);
  if (length > 16 &&
      std::string_view(digits, length).find_first_of(".e") == std::string_view::npos) {
    result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific);
  }
  append_number(w, digits, result.ptr);
}

void json_bool(Json_Writer* w, bool value) {
  comma(w);
  if (value) {
    w->out->append("true", 4);
  } else {
    w->out->append("false", 5);
  }
  w->comma_due = true;
}

void json_null(Json_Writer* w) {
  comma(w);
  w->out->append("null", 4);
  w->comma_due = true;
}

void json_raw(Json_Writer* w, std::string_view json) {
  comma(w);
  w->out->append(json);
  w->comma_due = true;
}
