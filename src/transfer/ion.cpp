// The Ion text reader and writer of exported and imported items (ion.h): the
// part of Ion's text grammar DynamoDB's files use (structs, lists, strings
// with their escapes, symbols, decimals, ints and floats, blobs, bools,
// nulls, annotations, comments), converted to and from DynamoDB JSON.
#include "transfer/ion.h"

#include <cstdint>
#include <cstring>

#include "api/json_writer.h"

namespace {

constexpr int max_depth = 64;  // nesting the reader follows (items nest 32 at most)

struct Ion_Reader {
  std::string_view text;
  size_t pos = 0;
  int depth = 0;
};

void skip_space(Ion_Reader* r) {
  while (r->pos < r->text.size()) {
    const char c = r->text[r->pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
      if (c == ',') return;  // commas separate; the caller takes them
      ++r->pos;
    } else if (c == '/' && r->pos + 1 < r->text.size() && r->text[r->pos + 1] == '/') {
      r->pos = r->text.size();
    } else if (c == '/' && r->pos + 1 < r->text.size() && r->text[r->pos + 1] == '*') {
      const size_t end = r->text.find("*/", r->pos + 2);
      r->pos = end == std::string_view::npos ? r->text.size() : end + 2;
    } else {
      return;
    }
  }
}

bool ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

void append_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A quoted text ("..." or '...') at r->pos, its escapes decoded.
bool read_quoted(Ion_Reader* r, char quote, std::string* out) {
  ++r->pos;
  while (r->pos < r->text.size()) {
    const char c = r->text[r->pos++];
    if (c == quote) return true;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (r->pos >= r->text.size()) return false;
    const char e = r->text[r->pos++];
    int hex_digits = 0;
    switch (e) {
      case 'n':
        out->push_back('\n');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case '0':
        out->push_back('\0');
        break;
      case 'a':
        out->push_back('\a');
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'v':
        out->push_back('\v');
        break;
      case '"':
      case '\'':
      case '\\':
      case '/':
      case '?':
        out->push_back(e);
        break;
      case 'x':
        hex_digits = 2;
        break;
      case 'u':
        hex_digits = 4;
        break;
      case 'U':
        hex_digits = 8;
        break;
      case '\n':
        break;  // a line continued
      default:
        return false;
    }
    if (hex_digits > 0) {
      if (r->pos + static_cast<size_t>(hex_digits) > r->text.size()) return false;
      uint32_t cp = 0;
      for (int i = 0; i < hex_digits; ++i) {
        const char h = r->text[r->pos++];
        cp <<= 4;
        if (h >= '0' && h <= '9')
          cp |= static_cast<uint32_t>(h - '0');
        else if (h >= 'a' && h <= 'f')
          cp |= static_cast<uint32_t>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F')
          cp |= static_cast<uint32_t>(h - 'A' + 10);
        else
          return false;
      }
      // A surrogate pair written as two \u escapes.
      if (cp >= 0xD800 && cp <= 0xDBFF && r->text.substr(r->pos, 2) == "\\u" &&
          r->pos + 6 <= r->text.size()) {
        uint32_t low = 0;
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
          const char h = r->text[r->pos + 2 + static_cast<size_t>(i)];
          low <<= 4;
          if (h >= '0' && h <= '9')
            low |= static_cast<uint32_t>(h - '0');
          else if (h >= 'a' && h <= 'f')
            low |= static_cast<uint32_t>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F')
            low |= static_cast<uint32_t>(h - 'A' + 10);
          else
            ok = false;
        }
        if (ok && low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          r->pos += 6;
        }
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      append_utf8(out, cp);
    }
  }
  return false;
}

// A string value: "..." or one or more '''...''' pieces, joined.
bool read_string(Ion_Reader* r, std::string* out) {
  if (r->text[r->pos] == '"') return read_quoted(r, '"', out);
  bool any = false;
  while (r->text.substr(r->pos, 3) == "'''") {
    r->pos += 3;
    const size_t end = r->text.find("'''", r->pos);
    if (end == std::string_view::npos) return false;
    Ion_Reader piece{r->text.substr(0, end), r->pos, r->depth};
    while (piece.pos < piece.text.size()) {
      const char c = piece.text[piece.pos];
      if (c == '\\') {
        if (piece.pos + 1 >= piece.text.size()) return false;
        const char e = piece.text[piece.pos + 1];
        if (e == 'n')
          out->push_back('\n');
        else if (e == 't')
          out->push_back('\t');
        else if (e == '\\' || e == '\'' || e == '"')
          out->push_back(e);
        else
          return false;
        piece.pos += 2;
      } else {
        out->push_back(c);
        ++piece.pos;
      }
    }
    r->pos = end + 3;
    any = true;
    skip_space(r);
  }
  return any;
}

bool read_value(Ion_Reader* r, std::pmr::string* out);

// The text of a number as DynamoDB's N wants it: Ion's 'd' exponents as
// 'e', underscores dropped, a decimal's trailing '.' before its end or
// exponent dropped.
bool read_number(Ion_Reader* r, std::pmr::string* out) {
  const size_t start = r->pos;
  while (r->pos < r->text.size()) {
    const char c = r->text[r->pos];
    if ((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E' ||
        c == 'd' || c == 'D' || c == '_') {
      ++r->pos;
    } else {
      break;
    }
  }
  std::string number;
  for (char c : r->text.substr(start, r->pos - start)) {
    if (c == '_') continue;
    number.push_back(c == 'd' || c == 'D' ? 'e' : c);
  }
  if (number.empty()) return false;
  const size_t exponent = number.find_first_of("eE");
  const size_t mantissa_end = exponent == std::string::npos ? number.size() : exponent;
  if (mantissa_end > 0 && number[mantissa_end - 1] == '.') number.erase(mantissa_end - 1, 1);
  out->append("{\"N\":\"");
  out->append(number);
  out->append("\"}");
  return true;
}

bool read_blob(Ion_Reader* r, std::string* base64) {
  r->pos += 2;
  const size_t end = r->text.find("}}", r->pos);
  if (end == std::string_view::npos) return false;
  for (char c : r->text.substr(r->pos, end - r->pos)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') base64->push_back(c);
  }
  r->pos = end + 2;
  return true;
}

// A field name: an identifier, a quoted symbol or a string.
bool read_field_name(Ion_Reader* r, std::string* name) {
  if (r->pos >= r->text.size()) return false;
  const char c = r->text[r->pos];
  if (c == '\'' && r->text.substr(r->pos, 3) != "'''") return read_quoted(r, '\'', name);
  if (c == '"' || c == '\'') return read_string(r, name);
  if (!ident_start(c)) return false;
  while (r->pos < r->text.size() && ident_char(r->text[r->pos])) name->push_back(r->text[r->pos++]);
  return true;
}

void append_json_text(std::pmr::string* out, std::string_view text) {
  out->push_back('"');
  json_append_escaped_text(out, text);
  out->push_back('"');
}

// Members of a struct as a JSON object's members: "name":<value>.
bool read_struct_members(Ion_Reader* r, std::pmr::string* out) {
  ++r->pos;  // '{'
  out->push_back('{');
  bool first = true;
  while (true) {
    skip_space(r);
    if (r->pos >= r->text.size()) return false;
    if (r->text[r->pos] == '}') {
      ++r->pos;
      out->push_back('}');
      return true;
    }
    if (!first) {
      if (r->text[r->pos] != ',') return false;
      ++r->pos;
      skip_space(r);
      if (r->pos < r->text.size() && r->text[r->pos] == '}') continue;  // a trailing comma
    }
    std::string name;
    if (!read_field_name(r, &name)) return false;
    skip_space(r);
    if (r->pos >= r->text.size() || r->text[r->pos] != ':') return false;
    ++r->pos;
    skip_space(r);
    if (!first) out->push_back(',');
    first = false;
    append_json_text(out, name);
    out->push_back(':');
    if (!read_value(r, out)) return false;
  }
}

// A list's elements, each written by `element` (a value, or a set member).
template <class Element>
bool read_list(Ion_Reader* r, std::pmr::string* out, Element element) {
  ++r->pos;  // '['
  out->push_back('[');
  bool first = true;
  while (true) {
    skip_space(r);
    if (r->pos >= r->text.size()) return false;
    if (r->text[r->pos] == ']') {
      ++r->pos;
      out->push_back(']');
      return true;
    }
    if (!first) {
      if (r->text[r->pos] != ',') return false;
      ++r->pos;
      skip_space(r);
      if (r->pos < r->text.size() && r->text[r->pos] == ']') continue;
      out->push_back(',');
    }
    first = false;
    if (!element(r, out)) return false;
  }
}

// One AttributeValue in DynamoDB JSON.
bool read_value(Ion_Reader* r, std::pmr::string* out) {
  if (++r->depth > max_depth) return false;
  skip_space(r);
  if (r->pos >= r->text.size()) return false;
  // An annotation names a set.
  std::string annotation;
  {
    const size_t save = r->pos;
    std::string word;
    if (ident_start(r->text[r->pos])) {
      while (r->pos < r->text.size() && ident_char(r->text[r->pos]))
        word.push_back(r->text[r->pos++]);
      skip_space(r);
      if (r->text.substr(r->pos, 2) == "::") {
        annotation = word;
        r->pos += 2;
        skip_space(r);
      } else {
        r->pos = save;
      }
    }
  }
  if (r->pos >= r->text.size()) return false;
  const char c = r->text[r->pos];
  bool ok = false;
  if (!annotation.empty()) {
    if (c != '[') return false;
    if (annotation == "$dynamodb_SS") {
      out->append("{\"SS\":");
      ok = read_list(r, out, [](Ion_Reader* rr, std::pmr::string* o) {
        std::string s;
        if (rr->pos >= rr->text.size() || (rr->text[rr->pos] != '"' && rr->text[rr->pos] != '\'')) {
          return false;
        }
        if (!read_string(rr, &s)) return false;
        append_json_text(o, s);
        return true;
      });
    } else if (annotation == "$dynamodb_NS") {
      out->append("{\"NS\":");
      ok = read_list(r, out, [](Ion_Reader* rr, std::pmr::string* o) {
        std::pmr::string n(o->get_allocator());
        if (!read_number(rr, &n)) return false;
        // {"N":"x"} -> "x"
        o->append(n.substr(5, n.size() - 6));
        return true;
      });
    } else if (annotation == "$dynamodb_BS") {
      out->append("{\"BS\":");
      ok = read_list(r, out, [](Ion_Reader* rr, std::pmr::string* o) {
        if (rr->text.substr(rr->pos, 2) != "{{") return false;
        std::string b;
        if (!read_blob(rr, &b)) return false;
        append_json_text(o, b);
        return true;
      });
    } else {
      return false;
    }
    if (ok) out->push_back('}');
  } else if (c == '{' && r->text.substr(r->pos, 2) == "{{") {
    std::string b;
    ok = read_blob(r, &b);
    if (ok) {
      out->append("{\"B\":");
      append_json_text(out, b);
      out->push_back('}');
    }
  } else if (c == '{') {
    out->append("{\"M\":");
    ok = read_struct_members(r, out);
    if (ok) out->push_back('}');
  } else if (c == '[') {
    out->append("{\"L\":");
    ok = read_list(r, out, [](Ion_Reader* rr, std::pmr::string* o) { return read_value(rr, o); });
    if (ok) out->push_back('}');
  } else if (c == '"' || c == '\'') {
    std::string s;
    ok = read_string(r, &s);
    if (ok) {
      out->append("{\"S\":");
      append_json_text(out, s);
      out->push_back('}');
    }
  } else if ((c >= '0' && c <= '9') || c == '-' || c == '+') {
    ok = read_number(r, out);
  } else if (ident_start(c)) {
    std::string word;
    while (r->pos < r->text.size() && (ident_char(r->text[r->pos]) || r->text[r->pos] == '.')) {
      word.push_back(r->text[r->pos++]);
    }
    if (word == "true" || word == "false") {
      out->append(word == "true" ? "{\"BOOL\":true}" : "{\"BOOL\":false}");
      ok = true;
    } else if (word == "null" || word.rfind("null.", 0) == 0) {
      out->append("{\"NULL\":true}");
      ok = true;
    }
  }
  --r->depth;
  return ok;
}

// ---- writing ----

bool ion_identifier(std::string_view name) {
  if (name.empty() || !ident_start(name[0]) || name[0] == '$') return false;
  for (char c : name) {
    if (!ident_char(c)) return false;
  }
  // Words Ion reads as values are quoted.
  for (std::string_view word : {"true", "false", "null", "nan"}) {
    if (name == word) return false;
  }
  return true;
}

void append_ion_text(std::string* out, std::string_view text, char quote) {
  out->push_back(quote);
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\t') {
      out->append("\\t");
    } else if (c == '\r') {
      out->append("\\r");
    } else if (c < 0x20 || c == 0x7F) {
      out->append("\\x");
      out->push_back(hex[c >> 4]);
      out->push_back(hex[c & 15]);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back(quote);
}

void append_field_name(std::string* out, std::string_view name) {
  if (ion_identifier(name)) {
    out->append(name);
  } else {
    append_ion_text(out, name, '\'');
  }
}

// A DynamoDB number as an Ion decimal: an exponent becomes 'd', and a
// number without a point or exponent gets its '.' (else Ion reads an int).
void append_ion_number(std::string* out, std::string_view n) {
  const size_t e = n.find_first_of("eE");
  if (e != std::string_view::npos) {
    out->append(n.substr(0, e));
    out->push_back('d');
    out->append(n.substr(e + 1));
  } else {
    out->append(n);
    if (n.find('.') == std::string_view::npos) out->push_back('.');
  }
}

void append_attribute(std::string* out, simdjson::dom::object value);

void append_members(std::string* out, simdjson::dom::object attributes) {
  out->push_back('{');
  bool first = true;
  for (auto [name, v] : attributes) {
    if (!first) out->push_back(',');
    first = false;
    append_field_name(out, name);
    out->push_back(':');
    simdjson::dom::object o;
    if (v.get(o) == simdjson::SUCCESS) append_attribute(out, o);
  }
  out->push_back('}');
}

void append_attribute(std::string* out, simdjson::dom::object value) {
  for (auto [type, v] : value) {
    std::string_view text;
    simdjson::dom::array list;
    simdjson::dom::object map;
    bool flag = false;
    if (type == "S" && v.get(text) == simdjson::SUCCESS) {
      append_ion_text(out, text, '"');
    } else if (type == "N" && v.get(text) == simdjson::SUCCESS) {
      append_ion_number(out, text);
    } else if (type == "B" && v.get(text) == simdjson::SUCCESS) {
      out->append("{{");
      out->append(text);
      out->append("}}");
    } else if (type == "BOOL" && v.get(flag) == simdjson::SUCCESS) {
      out->append(flag ? "true" : "false");
    } else if (type == "NULL") {
      out->append("null");
    } else if ((type == "SS" || type == "NS" || type == "BS") && v.get(list) == simdjson::SUCCESS) {
      out->append("$dynamodb_");
      out->append(type);
      out->append("::[");
      bool first = true;
      for (simdjson::dom::element m : list) {
        if (!first) out->push_back(',');
        first = false;
        if (m.get(text) != simdjson::SUCCESS) continue;
        if (type == "SS") {
          append_ion_text(out, text, '"');
        } else if (type == "NS") {
          append_ion_number(out, text);
        } else {
          out->append("{{");
          out->append(text);
          out->append("}}");
        }
      }
      out->push_back(']');
    } else if (type == "L" && v.get(list) == simdjson::SUCCESS) {
      out->push_back('[');
      bool first = true;
      for (simdjson::dom::element m : list) {
        if (!first) out->push_back(',');
        first = false;
        simdjson::dom::object o;
        if (m.get(o) == simdjson::SUCCESS) append_attribute(out, o);
      }
      out->push_back(']');
    } else if (type == "M" && v.get(map) == simdjson::SUCCESS) {
      append_members(out, map);
    }
    return;  // an AttributeValue has one member
  }
}

}  // namespace

bool ion_line_to_json(std::string_view line, std::pmr::string* out) {
  Ion_Reader r{line};
  skip_space(&r);
  if (line.substr(r.pos, 8) == "$ion_1_0") {
    r.pos += 8;
    skip_space(&r);
  }
  if (r.pos >= line.size() || line[r.pos] != '{') return false;
  // The top level is a struct of structs of AttributeValues: {Item:{a:...}}.
  ++r.pos;
  out->push_back('{');
  bool first = true;
  while (true) {
    skip_space(&r);
    if (r.pos >= line.size()) return false;
    if (line[r.pos] == '}') {
      ++r.pos;
      break;
    }
    if (!first) {
      if (line[r.pos] != ',') return false;
      ++r.pos;
      skip_space(&r);
    }
    std::string name;
    if (!read_field_name(&r, &name)) return false;
    skip_space(&r);
    if (r.pos >= line.size() || line[r.pos] != ':') return false;
    ++r.pos;
    skip_space(&r);
    if (r.pos >= line.size() || line[r.pos] != '{') return false;
    if (!first) out->push_back(',');
    first = false;
    append_json_text(out, name);
    out->push_back(':');
    if (!read_struct_members(&r, out)) return false;
  }
  out->push_back('}');
  skip_space(&r);
  return r.pos == line.size();
}

void ion_append_item(simdjson::dom::object attributes, std::string* out) {
  append_members(out, attributes);
}
