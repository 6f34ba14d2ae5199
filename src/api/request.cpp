// Parsing request bodies with one simdjson DOM parser per thread, and the
// typed member readers.
//
// The parser's buffers are sized for the largest body seen, grown by
// doubling so a run of slightly larger bodies does not reallocate each time,
// and given back (down to kept_parser_capacity) by the first ordinary body
// after an exceptionally large one. The body is copied into a padded buffer
// the thread keeps beside the parser (simdjson reads up to SIMDJSON_PADDING
// bytes past the end of its input). Copying into a warm buffer measured a
// little faster than into fresh arena memory (0.83 against 0.89 us for a
// 1 KB body); simdjson's own copy would be as warm, but it grows to each
// larger body's exact size, so a run of growing bodies reallocates each time.
//
// simdjson says only what kind of fault it met, not where; DynamoDB's
// messages name the byte. So a failed parse is read once more by a small
// validator that finds the first fault, on the error path only.
#include "api/request.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "model/utf8.h"

namespace {

constexpr size_t initial_parser_capacity = 64 << 10;  // bytes a thread's parser first takes
constexpr size_t kept_parser_capacity = 4 << 20;      // capacity kept after an outsized body
constexpr size_t max_json_depth = 1024;               // nesting of arrays and objects parsed

struct Thread_Parser {
  simdjson::dom::parser parser{max_request_body_bytes};
  std::unique_ptr<char[]> input;  // the body's copy, capacity + SIMDJSON_PADDING bytes
  size_t capacity = 0;            // of the parser, its document and `input`
};

// Gives the parser room for a body of `size` bytes. False when memory ran out.
bool parser_reserve(Thread_Parser* t, size_t size) {
  size_t want = t->capacity;
  if (size > want) {
    want = std::max({size, initial_parser_capacity, 2 * want});
    want = std::min(want, max_request_body_bytes);
  } else if (want > kept_parser_capacity && size <= kept_parser_capacity) {
    want = kept_parser_capacity;
  }
  if (want == t->capacity) return true;
  t->capacity = 0;
  t->input.reset(new (std::nothrow) char[want + simdjson::SIMDJSON_PADDING]);
  if (!t->input) return false;
  if (t->parser.allocate(want, max_json_depth) != simdjson::SUCCESS) return false;
  if (t->parser.doc.allocate(want) != simdjson::SUCCESS) return false;
  t->capacity = want;
  return true;
}

inline bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---- locating a fault ----

enum class Fault_Kind : uint8_t { None, End, Character, Encoding };

struct Fault {
  Fault_Kind kind = Fault_Kind::None;
  size_t at = 0;  // offset of the offending byte
};

struct Fault_Scanner {
  std::string_view s;
  size_t i = 0;

  bool at_end() const { return i >= s.size(); }
  char peek() const { return s[i]; }
  void skip_space() {
    while (i < s.size() && json_space(s[i])) ++i;
  }
  Fault fault(Fault_Kind kind) const { return Fault{kind, i}; }
  Fault end_or_character() const {
    return at_end() ? fault(Fault_Kind::End) : fault(Fault_Kind::Character);
  }

  static bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // i at the opening quote; on success i is past the closing one.
  Fault string() {
    ++i;
    for (;;) {
      if (at_end()) return fault(Fault_Kind::End);
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return {};
      }
      if (c < 0x20) return fault(Fault_Kind::Character);
      if (c == '\\') {
        ++i;
        if (at_end()) return fault(Fault_Kind::End);
        const char e = s[i];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            ++i;
            if (at_end()) return fault(Fault_Kind::End);
            if (!hex(s[i])) return fault(Fault_Kind::Character);
          }
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          return fault(Fault_Kind::Character);
        }
        ++i;
        continue;
      }
      if (c >= 0x80) {
        const size_t n = utf8_sequence_length(s, i);
        if (n == 0) return fault(Fault_Kind::Encoding);
        i += n;
        continue;
      }
      ++i;
    }
  }

  bool digit() const { return !at_end() && s[i] >= '0' && s[i] <= '9'; }

  Fault number() {
    if (peek() == '-') ++i;
    if (!digit()) return end_or_character();
    if (peek() == '0') {
      ++i;
    } else {
      while (digit()) ++i;
    }
    if (!at_end() && peek() == '.') {
      ++i;
      if (!digit()) return end_or_character();
      while (digit()) ++i;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i;
      if (!digit()) return end_or_character();
      while (digit()) ++i;
    }
    return {};
  }

  Fault literal(std::string_view word) {
    for (const char c : word) {
      if (at_end()) return fault(Fault_Kind::End);
      if (peek() != c) return fault(Fault_Kind::Character);
      ++i;
    }
    return {};
  }

  // The first fault of the whole text, or None when it is well formed (or
  // nested past max_json_depth, which simdjson refuses by itself).
  Fault scan() {
    char stack[max_json_depth];
    size_t depth = 0;
    enum { Value, Key, After } state = Value;
    for (;;) {
      skip_space();
      if (state == Value) {
        if (at_end()) return fault(Fault_Kind::End);
        const char c = peek();
        if (c == '{' || c == '[') {
          if (depth == max_json_depth) return {};
          stack[depth++] = c;
          ++i;
          skip_space();
          if (!at_end() && peek() == (c == '{' ? '}' : ']')) {
            --depth;
            ++i;
            state = After;
          } else {
            state = c == '{' ? Key : Value;
          }
          continue;
        }
        Fault f;
        if (c == '"') {
          f = string();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          f = number();
        } else if (c == 't') {
          f = literal("true");
        } else if (c == 'f') {
          f = literal("false");
        } else if (c == 'n') {
          f = literal("null");
        } else {
          return fault(Fault_Kind::Character);
        }
        if (f.kind != Fault_Kind::None) return f;
        state = After;
      } else if (state == Key) {
        if (at_end()) return fault(Fault_Kind::End);
        if (peek() != '"') return fault(Fault_Kind::Character);
        if (Fault f = string(); f.kind != Fault_Kind::None) return f;
        skip_space();
        if (at_end()) return fault(Fault_Kind::End);
        if (peek() != ':') return fault(Fault_Kind::Character);
        ++i;
        state = Value;
      } else {
        if (depth == 0) return at_end() ? Fault{} : fault(Fault_Kind::Character);
        if (at_end()) return fault(Fault_Kind::End);
        const char top = stack[depth - 1];
        if (peek() == ',') {
          ++i;
          state = top == '{' ? Key : Value;
        } else if (peek() == (top == '{' ? '}' : ']')) {
          ++i;
          --depth;
        } else {
          return fault(Fault_Kind::Character);
        }
      }
    }
  }
};

Api_Error parse_failure(std::string_view body, std::pmr::memory_resource* alloc) {
  Fault_Scanner scanner{body};
  const Fault f = scanner.scan();
  switch (f.kind) {
    case Fault_Kind::End:
      return serialization_error("Unexpected end of payload");
    case Fault_Kind::Character: {
      char digits[24];
      const auto result = std::to_chars(digits, digits + sizeof digits, f.at);
      return serialization_error(
          api_message(alloc, {"Unexpected Character in input string at byte ",
                              std::string_view(digits, static_cast<size_t>(result.ptr - digits))}));
    }
    case Fault_Kind::Encoding:
    case Fault_Kind::None:
      break;
  }
  return serialization_error({});
}

// Whether two members of the object share a name. Small objects are compared
// pairwise; large ones by sorting their names in the arena.
bool has_duplicate_keys(simdjson::dom::object object, std::pmr::memory_resource* alloc) {
  const size_t n = object.size();
  if (n < 2) return false;
  constexpr size_t pairwise_limit = 16;
  if (n <= pairwise_limit) {
    std::string_view keys[pairwise_limit];
    size_t k = 0;
    for (const simdjson::dom::key_value_pair field : object) {
      for (size_t j = 0; j < k; ++j) {
        if (keys[j] == field.key) return true;
      }
      keys[k++] = field.key;
    }
    return false;
  }
  auto* keys = static_cast<std::string_view*>(
      alloc->allocate(n * sizeof(std::string_view), alignof(std::string_view)));
  size_t k = 0;
  for (const simdjson::dom::key_value_pair field : object) keys[k++] = field.key;
  std::sort(keys, keys + k);
  const bool duplicate = std::adjacent_find(keys, keys + k) != keys + k;
  alloc->deallocate(keys, n * sizeof(std::string_view), alignof(std::string_view));
  return duplicate;
}

void record(Request_Reader* r, const Api_Error& error) {
  if (api_ok(r->error)) r->error = error;
}

std::string_view digits_of(simdjson::dom::element value, std::pmr::memory_resource* alloc) {
  char digits[24];
  std::to_chars_result result{};
  if (value.type() == simdjson::dom::element_type::UINT64) {
    result = std::to_chars(digits, digits + sizeof digits, value.get_uint64().value_unsafe());
  } else {
    result = std::to_chars(digits, digits + sizeof digits, value.get_int64().value_unsafe());
  }
  return api_message(alloc, {std::string_view(digits, static_cast<size_t>(result.ptr - digits))});
}

}  // namespace

Api_Error request_parse(std::string_view body, std::pmr::memory_resource* alloc,
                        simdjson::dom::object* root) {
  if (std::all_of(body.begin(), body.end(), json_space)) return serialization_error({});
  if (body.size() > max_request_body_bytes) return serialization_error({});
  thread_local Thread_Parser t;
  if (!parser_reserve(&t, body.size())) {
    return api_error(Api_Error_Type::Internal_Server_Error, "Internal server error");
  }
  std::memcpy(t.input.get(), body.data(), body.size());
  std::memset(t.input.get() + body.size(), 0, simdjson::SIMDJSON_PADDING);
  simdjson::dom::element element;
  if (t.parser.parse(t.input.get(), body.size(), false).get(element) != simdjson::SUCCESS) {
    return parse_failure(body, alloc);
  }
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT:
      break;
    case simdjson::dom::element_type::ARRAY:
      return serialization_error({});
    case simdjson::dom::element_type::NULL_VALUE:
      return serialization_error("Request payload does not contain the input model");
    default:
      return serialization_error("Unexpected value type in payload");
  }
  const simdjson::dom::object object = element.get_object().value_unsafe();
  if (has_duplicate_keys(object, alloc)) {
    return serialization_error("Duplicate key found in payload");
  }
  *root = object;
  return {};
}

Api_Error request_result(Request_Reader* reader) {
  if (!api_ok(reader->error)) return reader->error;
  return shape_errors_result(&reader->shape);
}

Api_Error json_type_error(simdjson::dom::element value, Json_Expected expected, Json_Slot slot) {
  using simdjson::dom::element_type;
  const element_type type = value.type();
  if (type == element_type::ARRAY && expected != Json_Expected::List) {
    return serialization_error("Start of list found where not expected");
  }
  if (type == element_type::OBJECT && expected != Json_Expected::Structure) {
    return serialization_error("Start of structure or map found where not expected");
  }
  if (expected == Json_Expected::Structure || expected == Json_Expected::List) {
    return serialization_error(slot == Json_Slot::Member ? "Unexpected field type"
                                                         : "Unexpected value type in payload");
  }
  // A scalar where another scalar belongs: "<token> cannot be converted to <type>".
  if (expected == Json_Expected::Boolean && type == element_type::STRING) {
    return serialization_error("Unexpected token received from parser");
  }
  // Rows by expected type (String, Boolean, Integer, Long), columns by the
  // token found; a pair the switch below cannot reach is left empty.
  static constexpr std::string_view messages[4][5] = {
      {"NUMBER_VALUE cannot be converted to String", "DECIMAL_VALUE cannot be converted to String",
       "TRUE_VALUE cannot be converted to String", "FALSE_VALUE cannot be converted to String", ""},
      {"NUMBER_VALUE cannot be converted to Boolean",
       "DECIMAL_VALUE cannot be converted to Boolean", "", "", ""},
      {"", "DECIMAL_VALUE cannot be converted to Integer",
       "TRUE_VALUE cannot be converted to Integer", "FALSE_VALUE cannot be converted to Integer",
       "STRING_VALUE cannot be converted to Integer"},
      {"", "DECIMAL_VALUE cannot be converted to Long", "TRUE_VALUE cannot be converted to Long",
       "FALSE_VALUE cannot be converted to Long", "STRING_VALUE cannot be converted to Long"},
  };
  const auto row = static_cast<size_t>(expected);
  switch (type) {
    case element_type::INT64:
    case element_type::UINT64:
      return serialization_error(messages[row][0]);
    case element_type::DOUBLE:
      return serialization_error(messages[row][1]);
    case element_type::BOOL:
      return serialization_error(messages[row][value.get_bool().value_unsafe() ? 2 : 3]);
    case element_type::STRING:
      return serialization_error(messages[row][4]);
    default:
      return serialization_error({});
  }
}

std::optional<simdjson::dom::element> request_member(simdjson::dom::object object,
                                                     std::string_view name) {
  simdjson::dom::element value;
  if (object.at_key(name).get(value) != simdjson::SUCCESS || value.is_null()) return std::nullopt;
  return value;
}

std::optional<std::string_view> request_as_string(Request_Reader* r, simdjson::dom::element value) {
  if (value.is_null()) return std::nullopt;
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) return text;
  record(r, json_type_error(value, Json_Expected::String, Json_Slot::Element));
  return std::nullopt;
}

std::optional<bool> request_as_bool(Request_Reader* r, simdjson::dom::element value) {
  if (value.is_null()) return std::nullopt;
  bool b = false;
  if (value.get_bool().get(b) == simdjson::SUCCESS) return b;
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) {
    if (text == "true") return true;
    if (text == "false") return false;
  }
  record(r, json_type_error(value, Json_Expected::Boolean, Json_Slot::Element));
  return std::nullopt;
}

std::optional<int64_t> request_as_integer(Request_Reader* r, simdjson::dom::element value,
                                          Json_Integer width) {
  if (value.is_null()) return std::nullopt;
  const Json_Expected expected =
      width == Json_Integer::Integer ? Json_Expected::Integer : Json_Expected::Long;
  const auto type = value.type();
  if (type != simdjson::dom::element_type::INT64 && type != simdjson::dom::element_type::UINT64) {
    record(r, json_type_error(value, expected, Json_Slot::Element));
    return std::nullopt;
  }
  int64_t v = 0;
  const bool fits = type == simdjson::dom::element_type::INT64 &&
                    value.get_int64().get(v) == simdjson::SUCCESS &&
                    (width == Json_Integer::Long || (v >= INT32_MIN && v <= INT32_MAX));
  if (fits) return v;
  record(r, serialization_error(api_message(
                r->alloc, {"Numeric value (", digits_of(value, r->alloc),
                           width == Json_Integer::Integer ? ") out of range of Integer"
                                                          : ") out of range of Long"})));
  return std::nullopt;
}

std::optional<simdjson::dom::object> request_as_object(Request_Reader* r,
                                                       simdjson::dom::element value,
                                                       Json_Slot slot) {
  if (value.is_null()) return std::nullopt;
  simdjson::dom::object object;
  if (value.get_object().get(object) == simdjson::SUCCESS) return object;
  record(r, json_type_error(value, Json_Expected::Structure, slot));
  return std::nullopt;
}

std::optional<simdjson::dom::array> request_as_array(Request_Reader* r,
                                                     simdjson::dom::element value, Json_Slot slot) {
  if (value.is_null()) return std::nullopt;
  simdjson::dom::array array;
  if (value.get_array().get(array) == simdjson::SUCCESS) return array;
  record(r, json_type_error(value, Json_Expected::List, slot));
  return std::nullopt;
}

std::optional<std::string_view> request_string(Request_Reader* r, simdjson::dom::object object,
                                               std::string_view name) {
  const auto value = request_member(object, name);
  if (!value) return std::nullopt;
  std::string_view text;
  if (value->get_string().get(text) == simdjson::SUCCESS) return text;
  record(r, json_type_error(*value, Json_Expected::String, Json_Slot::Member));
  return std::nullopt;
}

std::optional<bool> request_bool(Request_Reader* r, simdjson::dom::object object,
                                 std::string_view name) {
  const auto value = request_member(object, name);
  return value ? request_as_bool(r, *value) : std::nullopt;
}

std::optional<int64_t> request_integer(Request_Reader* r, simdjson::dom::object object,
                                       std::string_view name, Json_Integer width) {
  const auto value = request_member(object, name);
  return value ? request_as_integer(r, *value, width) : std::nullopt;
}

std::optional<simdjson::dom::object> request_object(Request_Reader* r, simdjson::dom::object object,
                                                    std::string_view name) {
  const auto value = request_member(object, name);
  return value ? request_as_object(r, *value, Json_Slot::Member) : std::nullopt;
}

std::optional<simdjson::dom::array> request_array(Request_Reader* r, simdjson::dom::object object,
                                                  std::string_view name) {
  const auto value = request_member(object, name);
  return value ? request_as_array(r, *value, Json_Slot::Member) : std::nullopt;
}
