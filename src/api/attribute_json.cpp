// AttributeValue JSON in and out. Reading is one walk over the DOM that
// builds the tree as it checks it: a SerializationException (a member of the
// wrong JSON type, bad base64, a name given twice) stops the walk at once,
// while the first broken rule is kept and the walk goes on, so that a
// serialization fault later in the body still wins, as it does at DynamoDB,
// which decodes the whole body before validating it.
//
// Writing from a tree and writing from the stored encoding share the value
// openers and closers below, so the two cannot disagree about a byte.
#include "api/attribute_json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>

#include "api/base64.h"
#include "api/request.h"
#include "model/item_codec.h"
#include "model/item_size.h"
#include "model/number.h"

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr std::string_view invalid_prefix = "One or more parameter values were invalid: ";
constexpr std::string_view empty_value_message =
    "Supplied AttributeValue is empty, must contain exactly one of the supported datatypes";
constexpr std::string_view several_types_message =
    "Supplied AttributeValue has more than one datatypes set, must contain exactly one of the "
    "supported datatypes";
constexpr std::string_view null_false_message =
    "One or more parameter values were invalid: Null attribute value types must have the value "
    "of true";
constexpr std::string_view nesting_message =
    "Nesting Levels have exceeded supported limits: Attributes in the item have nested levels "
    "beyond supported limit";
constexpr std::string_view duplicate_key_message = "Duplicate key found in payload";
constexpr std::string_view empty_name_message =
    "One or more parameter values were invalid: An attribute name cannot be empty";
constexpr std::string_view item_size_message = "Item size has exceeded the maximum allowed size";

std::optional<Attr_Type> type_of_member(std::string_view name) {
  // Names are one to four capitals; compare by length first.
  switch (name.size()) {
    case 1:
      if (name[0] == 'S') return Attr_Type::S;
      if (name[0] == 'N') return Attr_Type::N;
      if (name[0] == 'B') return Attr_Type::B;
      if (name[0] == 'M') return Attr_Type::M;
      if (name[0] == 'L') return Attr_Type::L;
      return std::nullopt;
    case 2:
      if (name == "SS") return Attr_Type::SS;
      if (name == "NS") return Attr_Type::NS;
      if (name == "BS") return Attr_Type::BS;
      return std::nullopt;
    case 4:
      if (name == "NULL") return Attr_Type::Null;
      if (name == "BOOL") return Attr_Type::Bool;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// A text built in the arena and never freed before it.
std::pmr::string* arena_string(std::pmr::memory_resource* alloc) {
  return new (alloc->allocate(sizeof(std::pmr::string), alignof(std::pmr::string)))
      std::pmr::string(alloc);
}

// Whether two of the texts are equal: pairwise when few, else by sorting a
// copy in the arena.
bool has_duplicate(std::span<const std::string_view> texts, std::pmr::memory_resource* alloc) {
  const size_t n = texts.size();
  if (n < 2) return false;
  if (n <= 16) {
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (texts[i] == texts[j]) return true;
      }
    }
    return false;
  }
  auto* sorted = static_cast<std::string_view*>(
      alloc->allocate(n * sizeof(std::string_view), alignof(std::string_view)));
  std::copy(texts.begin(), texts.end(), sorted);
  std::sort(sorted, sorted + n);
  const bool duplicate = std::adjacent_find(sorted, sorted + n) != sorted + n;
  alloc->deallocate(sorted, n * sizeof(std::string_view), alignof(std::string_view));
  return duplicate;
}

// The same for the names of map members.
bool has_duplicate_name(std::span<const Attribute_Member> members,
                        std::pmr::memory_resource* alloc) {
  const size_t n = members.size();
  if (n < 2) return false;
  if (n <= 16) {
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (members[i].name == members[j].name) return true;
      }
    }
    return false;
  }
  auto* names = static_cast<std::string_view*>(
      alloc->allocate(n * sizeof(std::string_view), alignof(std::string_view)));
  for (size_t i = 0; i < n; ++i) names[i] = members[i].name;
  const bool duplicate = has_duplicate({names, n}, alloc);
  alloc->deallocate(names, n * sizeof(std::string_view), alignof(std::string_view));
  return duplicate;
}

struct Reader {
  std::pmr::memory_resource* alloc;
  Api_Error broken;                // the first ValidationException met, or None
  std::string_view broken_member;  // the top-level member it was met in
  std::string_view member;         // the top-level member being read
  bool skip_null_members = false;  // a key map: a top-level null member reads as absent
};

void note(Reader* r, std::string_view message) {
  if (!api_ok(r->broken)) return;
  r->broken = validation_error(message);
  r->broken_member = r->member;
}

// The normalised text of a parsed number: the given text itself when it is
// already normal (the usual case), else a copy made in the arena.
// Whether a text that parsed as a number is already in number_append's
// form: no exponent or '+', no leading zero but a lone one before the point,
// no trailing zero after it, no "-0".
bool normal_form(std::string_view t) {
  size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) ++i;
  const size_t integer = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  const size_t digits = i - integer;
  if (digits == 0 || (digits > 1 && t[integer] == '0')) return false;
  if (i == t.size()) return !(negative && digits == 1 && t[integer] == '0');
  if (t[i] != '.') return false;
  const size_t fraction = ++i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  // "-0.5" is normal; "0.0" and "1.50" are not.
  return i == t.size() && i > fraction && t[i - 1] != '0';
}

std::string_view normal_text(Reader* r, std::string_view given, const Number& n) {
  if (normal_form(given)) return given;
  // 38 digits, up to 130 zeros after the point or 125 before it, a sign and
  // a point fit easily; the arena takes anything longer.
  char stack[256];
  std::pmr::monotonic_buffer_resource scratch(stack, sizeof stack, r->alloc);
  std::pmr::string text(&scratch);
  text.reserve(sizeof stack / 2);
  number_append(n, &text);
  if (text == given) return given;
  auto* copy = static_cast<char*>(r->alloc->allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

// Reads an N text; a broken number is noted and reads as zero.
Attribute_Value read_number(Reader* r, std::string_view text, bool* ok) {
  Attribute_Value v;
  v.type = Attr_Type::N;
  const Number_Result parsed = number_parse(text);
  if (parsed.error != Number_Error::None) {
    std::pmr::string* message = arena_string(r->alloc);
    number_error_append(parsed.error, text, message);
    note(r, *message);
    *ok = false;
    return v;
  }
  v.number = parsed.value;
  v.bytes = normal_text(r, text, parsed.value);
  return v;
}

// Decodes a B text into the arena.
Api_Error read_binary(Reader* r, std::string_view text, std::string_view* out) {
  const size_t size = base64_decoded_size(text);
  char* bytes = size == 0 ? nullptr : static_cast<char*>(r->alloc->allocate(size, 1));
  const Base64_Result decoded = base64_decode(text, bytes);
  if (decoded.error != Base64_Error::None) {
    return serialization_error(base64_error_message(decoded.error, text, r->alloc));
  }
  *out = std::string_view(bytes == nullptr ? "" : bytes, decoded.size);
  return {};
}

Api_Error read_value(Reader* r, element json, int depth, Attribute_Value* out);

// A container nested past the limit: noted, and not read further, so that
// the walk's recursion stays within max_nesting_depth levels whatever the
// body's nesting (a fault of JSON type below the limit goes unreported).
Api_Error too_deep(Reader* r) {
  note(r, nesting_message);
  return {};
}

// The members of an M (or of the item, at depth 0) into *members.
Api_Error read_members(Reader* r, simdjson::dom::object json, int depth,
                       const Attribute_Member** members, uint32_t* size) {
  const size_t n = json.size();
  auto* array = n == 0 ? nullptr
                       : static_cast<Attribute_Member*>(r->alloc->allocate(
                             n * sizeof(Attribute_Member), alignof(Attribute_Member)));
  size_t k = 0;
  for (const simdjson::dom::key_value_pair field : json) {
    // In an item, an M or the expression values a null is a value that holds
    // no type, refused as one: dropping it would write less than was sent.
    if (field.value.is_null() && depth == 0 && r->skip_null_members) continue;
    new (&array[k]) Attribute_Member{field.key, {}};
    if (depth == 0) r->member = field.key;
    if (Api_Error e = read_value(r, field.value, depth, &array[k].value); !api_ok(e)) return e;
    ++k;
  }
  if (has_duplicate_name({array, k}, r->alloc)) return serialization_error(duplicate_key_message);
  *members = array;
  *size = static_cast<uint32_t>(k);
  return {};
}

// A value of SS, NS or BS.
Api_Error read_set(Reader* r, element json, Attr_Type type, Attribute_Value* out) {
  simdjson::dom::array array;
  if (json.get_array().get(array) != simdjson::SUCCESS) {
    return json_type_error(json, Json_Expected::List, Json_Slot::Member);
  }
  const size_t n = array.size();
  auto* elements = n == 0 ? nullptr
                          : static_cast<Attribute_Value*>(r->alloc->allocate(
                                n * sizeof(Attribute_Value), alignof(Attribute_Value)));
  auto* texts = n == 0 ? nullptr
                       : static_cast<std::string_view*>(r->alloc->allocate(
                             n * sizeof(std::string_view), alignof(std::string_view)));
  size_t k = 0;
  bool numbers_ok = true;
  for (const element e : array) {
    if (e.is_null()) continue;
    std::string_view text;
    if (e.get_string().get(text) != simdjson::SUCCESS) {
      return json_type_error(e, Json_Expected::String, Json_Slot::Element);
    }
    Attribute_Value& v = *new (&elements[k]) Attribute_Value{};
    if (type == Attr_Type::SS) {
      v.type = Attr_Type::S;
      v.bytes = text;
    } else if (type == Attr_Type::NS) {
      v = read_number(r, text, &numbers_ok);
    } else {
      v.type = Attr_Type::B;
      if (Api_Error err = read_binary(r, text, &v.bytes); !api_ok(err)) return err;
    }
    texts[k] = v.bytes;
    ++k;
  }
  out->type = type;
  out->elements = elements;
  out->size = static_cast<uint32_t>(k);
  if (k == 0) {
    note(r, type == Attr_Type::SS   ? "One or more parameter values were invalid: An string set  "
                                      "may not be empty"
            : type == Attr_Type::NS ? "One or more parameter values were invalid: An number set  "
                                      "may not be empty"
                                    : "One or more parameter values were invalid: Binary sets "
                                      "should not be empty");
    return {};
  }
  if (!numbers_ok) return {};
  if (!has_duplicate({texts, k}, r->alloc)) {
    // DynamoDB keeps SS and BS members in byte order whatever the order
    // written (std::string_view compares as unsigned char); NS keeps the
    // order given, as no public reply shows a rule for it.
    if (type != Attr_Type::NS) {
      std::sort(elements, elements + k, [](const Attribute_Value& a, const Attribute_Value& b) {
        return a.bytes < b.bytes;
      });
    }
    return {};
  }
  // The message lists the members in byte order up to the first repeat (so
  // ["b", "a", "b"] shows as [a, b, b]), bare for SS and quoted for BS
  // (re-encoded); NS lists none.
  std::sort(texts, texts + k);
  const size_t listed = static_cast<size_t>(std::adjacent_find(texts, texts + k) - texts) + 2;
  std::pmr::string* message = arena_string(r->alloc);
  message->append(invalid_prefix);
  message->append("Input collection ");
  if (type != Attr_Type::NS) {
    message->push_back('[');
    for (size_t i = 0; i < listed; ++i) {
      if (i > 0) message->append(type == Attr_Type::SS ? ", " : ",");
      if (type == Attr_Type::SS) {
        message->append(texts[i]);
      } else {
        message->push_back('"');
        base64_append(message, texts[i]);
        message->push_back('"');
      }
    }
    message->append(type == Attr_Type::SS ? "] " : "]of type BS ");
  }
  message->append("contains duplicates.");
  note(r, *message);
  return {};
}

Api_Error read_typed(Reader* r, element json, Attr_Type type, int depth, Attribute_Value* out) {
  out->type = type;
  switch (type) {
    case Attr_Type::S:
      if (json.get_string().get(out->bytes) != simdjson::SUCCESS) {
        return json_type_error(json, Json_Expected::String, Json_Slot::Member);
      }
      return {};
    case Attr_Type::N: {
      std::string_view text;
      if (json.get_string().get(text) != simdjson::SUCCESS) {
        return json_type_error(json, Json_Expected::String, Json_Slot::Member);
      }
      bool ok = true;
      *out = read_number(r, text, &ok);
      return {};
    }
    case Attr_Type::B: {
      std::string_view text;
      if (json.get_string().get(text) != simdjson::SUCCESS) {
        return json_type_error(json, Json_Expected::String, Json_Slot::Member);
      }
      return read_binary(r, text, &out->bytes);
    }
    case Attr_Type::SS:
    case Attr_Type::NS:
    case Attr_Type::BS:
      return read_set(r, json, type, out);
    case Attr_Type::M: {
      simdjson::dom::object object;
      if (json.get_object().get(object) != simdjson::SUCCESS) {
        return json_type_error(json, Json_Expected::Structure, Json_Slot::Member);
      }
      if (depth + 1 > max_nesting_depth) return too_deep(r);
      return read_members(r, object, depth + 1, &out->members, &out->size);
    }
    case Attr_Type::L: {
      simdjson::dom::array array;
      if (json.get_array().get(array) != simdjson::SUCCESS) {
        return json_type_error(json, Json_Expected::List, Json_Slot::Member);
      }
      if (depth + 1 > max_nesting_depth) return too_deep(r);
      const size_t n = array.size();
      auto* elements = n == 0 ? nullptr
                              : static_cast<Attribute_Value*>(r->alloc->allocate(
                                    n * sizeof(Attribute_Value), alignof(Attribute_Value)));
      size_t k = 0;
      for (const element e : array) {
        new (&elements[k]) Attribute_Value{};
        if (Api_Error err = read_value(r, e, depth + 1, &elements[k]); !api_ok(err)) return err;
        ++k;
      }
      out->elements = elements;
      out->size = static_cast<uint32_t>(k);
      return {};
    }
    case Attr_Type::Null:
    case Attr_Type::Bool: {
      bool b = false;
      std::string_view text;
      if (json.get_bool().get(b) != simdjson::SUCCESS) {
        // The service's parser reads the strings "true" and "false" as booleans.
        if (json.get_string().get(text) == simdjson::SUCCESS &&
            (text == "true" || text == "false")) {
          b = text == "true";
        } else {
          return json_type_error(json, Json_Expected::Boolean, Json_Slot::Member);
        }
      }
      out->boolean = b;
      if (type == Attr_Type::Null && !b) note(r, null_false_message);
      return {};
    }
  }
  return {};
}

// One AttributeValue object, `depth` levels of M and L inside its attribute.
Api_Error read_value(Reader* r, element json, int depth, Attribute_Value* out) {
  simdjson::dom::object object;
  if (json.is_null()) {
    note(r, empty_value_message);  // a null element of a list or value of a map
    return {};
  }
  if (json.get_object().get(object) != simdjson::SUCCESS) {
    return json_type_error(json, Json_Expected::Structure, Json_Slot::Element);
  }
  // The usual value has one member: read it at once.
  if (object.size() == 1) {
    const simdjson::dom::key_value_pair field = *object.begin();
    const std::optional<Attr_Type> type = type_of_member(field.key);
    if (type && !field.value.is_null()) return read_typed(r, field.value, *type, depth, out);
  }
  // The type members present (not null), and whether one is given twice.
  uint32_t seen = 0;
  int count = 0;
  for (const simdjson::dom::key_value_pair field : object) {
    const std::optional<Attr_Type> type = type_of_member(field.key);
    if (!type || field.value.is_null()) continue;
    const uint32_t bit = 1u << static_cast<unsigned>(*type);
    if (seen & bit) return serialization_error(duplicate_key_message);
    seen |= bit;
    ++count;
  }
  if (count == 0) note(r, empty_value_message);
  if (count > 1) note(r, several_types_message);
  // Every type member is read, so that a wrong JSON type in any of them is
  // reported; the value is the last one read (the only one when valid).
  for (const simdjson::dom::key_value_pair field : object) {
    const std::optional<Attr_Type> type = type_of_member(field.key);
    if (!type || field.value.is_null()) continue;
    *out = Attribute_Value{};
    if (Api_Error e = read_typed(r, field.value, *type, depth, out); !api_ok(e)) return e;
  }
  return {};
}

Api_Error finish(Reader* r, Api_Error serialization, std::string_view* failed_name) {
  const Api_Error& e = api_ok(serialization) ? r->broken : serialization;
  if (!api_ok(e) && failed_name != nullptr) {
    *failed_name = api_ok(serialization) ? r->broken_member : r->member;
  }
  return e;
}

// ---- writing ----
//
// A value is written in a few appends rather than a call per token: the
// opener of its object with its type member ({"S": ... {"M":{ ...), then its
// payload, then its closer. The Json_Writer's comma rule is kept by hand.

// Indexed by Attr_Type: the value's opener, and for containers what closes it.
constexpr std::string_view value_openers[] = {
    "{\"S\":",   "{\"N\":",  "{\"B\":",  "{\"SS\":[",  "{\"NS\":[",
    "{\"BS\":[", "{\"M\":{", "{\"L\":[", "{\"NULL\":", "{\"BOOL\":",
};

// Writes `"name":` (after a comma if one is due) and the value's opener.
void open_member(Json_Writer* w, std::string_view name, Attr_Type type) {
  std::pmr::string* out = w->out;
  out->append(w->comma_due ? ",\"" : "\"", w->comma_due ? 2 : 1);
  json_append_escaped_text(out, name);
  out->append("\":", 2);
  out->append(value_openers[static_cast<size_t>(type)]);
  w->comma_due = false;
}

// The value's opener alone, for a list element.
void open_element(Json_Writer* w, Attr_Type type) {
  if (w->comma_due) w->out->push_back(',');
  w->out->append(value_openers[static_cast<size_t>(type)]);
  w->comma_due = false;
}

void close_container(Json_Writer* w, Attr_Type type) {
  w->out->append(type == Attr_Type::M ? "}}" : "]}", 2);
  w->comma_due = true;
}

// A scalar's payload (S and N as strings, B as base64, NULL and BOOL as
// booleans), and with `close` the '}' of its value's object.
void write_scalar(Json_Writer* w, Attr_Type type, std::string_view bytes, bool boolean,
                  bool close) {
  std::pmr::string* out = w->out;
  if (w->comma_due) out->push_back(',');
  switch (type) {
    case Attr_Type::S:
    case Attr_Type::N:
      out->push_back('"');
      json_append_escaped_text(out, bytes);
      out->append(close ? "\"}" : "\"", close ? 2 : 1);
      break;
    case Attr_Type::B:
      out->push_back('"');
      base64_append(out, bytes);
      out->append(close ? "\"}" : "\"", close ? 2 : 1);
      break;
    case Attr_Type::Null:
      out->append(close ? "true}" : "true");
      break;
    case Attr_Type::Bool:
      if (boolean) {
        out->append(close ? "true}" : "true");
      } else {
        out->append(close ? "false}" : "false");
      }
      break;
    default:
      break;
  }
  w->comma_due = true;
}

// A tree's scalar; an N built without its text (by arithmetic, say) is
// written from its Number.
void write_tree_scalar(Json_Writer* w, const Attribute_Value& v, bool close) {
  if (v.type == Attr_Type::N && v.bytes.empty()) {
    char stack[256];
    std::pmr::monotonic_buffer_resource scratch(stack, sizeof stack);
    std::pmr::string text(&scratch);
    number_append(v.number, &text);
    write_scalar(w, v.type, text, false, close);
    return;
  }
  write_scalar(w, v.type, v.bytes, v.boolean, close);
}

// The rest of a value whose opener is written: payload and closer.
void write_value_rest(Json_Writer* w, const Attribute_Value& value) {
  switch (value.type) {
    case Attr_Type::SS:
    case Attr_Type::NS:
    case Attr_Type::BS:
      for (const Attribute_Value& e : value_elements(value)) write_tree_scalar(w, e, false);
      break;
    case Attr_Type::M:
      for (const Attribute_Member& m : value_members(value)) {
        open_member(w, m.name, m.value.type);
        write_value_rest(w, m.value);
      }
      break;
    case Attr_Type::L:
      for (const Attribute_Value& e : value_elements(value)) {
        open_element(w, e.type);
        write_value_rest(w, e);
      }
      break;
    default:
      write_tree_scalar(w, value, true);
      return;
  }
  close_container(w, value.type);
}

// ---- an encoded item's JSON ----
//
// The stored bytes (item_codec.h) are read and written as JSON in one pass,
// which adds up the item's size (item_size.h) on the way. It refuses what
// Encoded_Reader refuses, by the same rules: a cut-off or over-long length,
// a bad tag or BOOL byte, an empty N or set, a count the bytes left cannot
// hold, nesting beyond max_stored_nesting_depth, bytes after the item.

struct Encoded_Json {
  Json_Buffer b;
  const char* end;  // of the encoding, which every text lies in
  bool sizing;
  size_t size;
};

bool encoded_json_value(Encoded_Json* e, std::string_view* in, int level);

// The members of the item or an M: "name":value, each adding its name and
// `overhead` (1 in an M) to the size. A container among them is at `level`.
bool encoded_json_members(Encoded_Json* e, std::string_view* in, uint32_t count, int level,
                          size_t overhead) {
  for (uint32_t k = 0; k < count; ++k) {
    std::string_view name;
    if (!encoded_text_read(in, &name)) return false;
    json_buffer_append(&e->b, k == 0 ? "\"" : ",\"");
    json_buffer_escaped_text(&e->b, name, e->end);
    json_buffer_append(&e->b, "\":");
    e->size += name.size() + overhead;
    if (!encoded_json_value(e, in, level)) return false;
  }
  return true;
}

// A set member or a B: the text escaped or the bytes in base64, quoted.
void encoded_json_text(Encoded_Json* e, Attr_Type type, std::string_view text) {
  json_buffer_append(&e->b, "\"");
  if (type == Attr_Type::B) {
    json_buffer_flush(&e->b);
    base64_append(e->b.out, text);
  } else {
    json_buffer_escaped_text(&e->b, text, e->end);
  }
  json_buffer_append(&e->b, "\"");
  if (e->sizing) e->size += type == Attr_Type::N ? number_text_size(text) : text.size();
}

// One value, tag and payload; a container it opens is at `level`.
bool encoded_json_value(Encoded_Json* e, std::string_view* in, int level) {
  if (in->empty()) return false;
  const auto type = static_cast<Attr_Type>(static_cast<uint8_t>(in->front()));
  in->remove_prefix(1);
  Json_Buffer* b = &e->b;
  std::string_view text;
  uint32_t count = 0;
  switch (type) {
    case Attr_Type::S:
    case Attr_Type::N:
      if (!encoded_text_read(in, &text) || (type == Attr_Type::N && text.empty())) return false;
      json_buffer_append(b, type == Attr_Type::S ? "{\"S\":\"" : "{\"N\":\"");
      json_buffer_escaped_text(b, text, e->end);
      json_buffer_append(b, "\"}");
      if (e->sizing) e->size += type == Attr_Type::N ? number_text_size(text) : text.size();
      return true;
    case Attr_Type::B:
      if (!encoded_text_read(in, &text)) return false;
      json_buffer_append(b, "{\"B\":");
      encoded_json_text(e, type, text);
      json_buffer_append(b, "}");
      return true;
    case Attr_Type::SS:
    case Attr_Type::NS:
    case Attr_Type::BS: {
      // A member takes at least its length byte.
      if (!encoded_varint_read(in, &count) || count == 0 || count > in->size()) return false;
      json_buffer_append(b, value_openers[static_cast<size_t>(type)]);
      const Attr_Type member = static_cast<Attr_Type>(static_cast<uint8_t>(type) - 3);
      for (uint32_t k = 0; k < count; ++k) {
        if (!encoded_text_read(in, &text) || (member == Attr_Type::N && text.empty())) return false;
        if (k > 0) json_buffer_append(b, ",");
        encoded_json_text(e, member, text);
      }
      json_buffer_append(b, "]}");
      return true;
    }
    case Attr_Type::M:
      if (level > max_stored_nesting_depth || !encoded_varint_read(in, &count) ||
          count > in->size() / 2) {
        return false;
      }
      json_buffer_append(b, "{\"M\":{");
      e->size += item_list_bytes;
      if (!encoded_json_members(e, in, count, level + 1, item_element_bytes)) return false;
      json_buffer_append(b, "}}");
      return true;
    case Attr_Type::L:
      if (level > max_stored_nesting_depth || !encoded_varint_read(in, &count) ||
          count > in->size()) {
        return false;
      }
      json_buffer_append(b, "{\"L\":[");
      e->size += item_list_bytes + count * item_element_bytes;
      for (uint32_t k = 0; k < count; ++k) {
        if (k > 0) json_buffer_append(b, ",");
        if (!encoded_json_value(e, in, level + 1)) return false;
      }
      json_buffer_append(b, "]}");
      return true;
    case Attr_Type::Null:
      json_buffer_append(b, "{\"NULL\":true}");
      e->size += item_scalar_bytes;
      return true;
    case Attr_Type::Bool: {
      if (in->empty() || static_cast<uint8_t>(in->front()) > 1) return false;
      const bool value = in->front() == 1;
      in->remove_prefix(1);
      json_buffer_append(b, value ? "{\"BOOL\":true}" : "{\"BOOL\":false}");
      e->size += item_scalar_bytes;
      return true;
    }
  }
  return false;
}

// ---- keys ----

size_t key_bytes(const Attribute_Value& v) { return v.bytes.size(); }

Api_Error key_value_check(const Attribute_Value& v, const Key_Attribute& attribute, bool partition,
                          std::pmr::memory_resource* alloc) {
  if (v.bytes.empty() && v.type != Attr_Type::N) {
    return validation_error(api_message(
        alloc, {"One or more parameter values are not valid. The AttributeValue for a key "
                "attribute cannot contain an empty ",
                v.type == Attr_Type::S ? "string" : "binary", " value. Key: ", attribute.name}));
  }
  if (partition && key_bytes(v) > max_partition_key_bytes) {
    return validation_error(
        "One or more parameter values were invalid: Size of hashkey has exceeded the maximum "
        "size limit of2048 bytes");
  }
  if (!partition && key_bytes(v) > max_sort_key_bytes) {
    return validation_error(
        "One or more parameter values were invalid: Aggregated size of all range keys has "
        "exceeded the size limit of 1024 bytes");
  }
  return {};
}

}  // namespace

bool attribute_error_too_deep(const Api_Error& error) {
  return error.type == Api_Error_Type::Validation && error.message == nesting_message;
}

bool attribute_error_empty_name(const Api_Error& error) {
  return error.type == Api_Error_Type::Validation && error.message == empty_name_message;
}

Api_Error attribute_from_json(element json, std::pmr::memory_resource* alloc,
                              Attribute_Value* out) {
  Reader r{alloc, {}, {}, {}};
  *out = Attribute_Value{};
  const Api_Error e = read_value(&r, json, 0, out);
  return finish(&r, e, nullptr);
}

Api_Error attribute_map_from_json(simdjson::dom::object json, std::pmr::memory_resource* alloc,
                                  Item* out, std::string_view* failed_name, Map_Nulls nulls) {
  Reader r{alloc, {}, {}, {}};
  r.skip_null_members = nulls == Map_Nulls::Absent;
  *out = Item{};
  const Api_Error e = read_members(&r, json, 0, &out->members, &out->size);
  return finish(&r, e, failed_name);
}

Api_Error item_from_json(simdjson::dom::object json, std::pmr::memory_resource* alloc, Item* out,
                         std::string_view* failed_name) {
  Reader r{alloc, {}, {}, {}};
  *out = Item{};
  const Api_Error e = read_members(&r, json, 0, &out->members, &out->size);
  if (api_ok(e) && api_ok(r.broken)) {
    for (const Attribute_Member& m : item_members(*out)) {
      if (m.name.empty()) {
        r.member = m.name;
        note(&r, empty_name_message);
        break;
      }
    }
  }
  if (api_ok(e) && api_ok(r.broken) && item_size(*out) > max_item_bytes) {
    return validation_error(item_size_message);
  }
  return finish(&r, e, failed_name);
}

void json_attribute_value(Json_Writer* w, const Attribute_Value& value) {
  open_element(w, value.type);
  write_value_rest(w, value);
}

void json_item(Json_Writer* w, const Item& item) {
  json_object_begin(w);
  for (const Attribute_Member& m : item_members(item)) {
    open_member(w, m.name, m.value.type);
    write_value_rest(w, m.value);
  }
  json_object_end(w);
}

bool json_item_encoded(Json_Writer* w, std::string_view encoded, size_t* size) {
  // The pieces of an item of a few hundred bytes reach the reply in one append.
  char staging[4096];
  Encoded_Json e{json_buffer_init(w->out, staging, sizeof staging), encoded.data() + encoded.size(),
                 size != nullptr, 0};
  uint32_t count = 0;
  // A member takes at least two bytes: its name's length and its tag.
  if (!encoded_varint_read(&encoded, &count) || count > encoded.size() / 2) return false;
  json_buffer_append(&e.b, w->comma_due ? ",{" : "{");
  if (!encoded_json_members(&e, &encoded, count, 1, 0) || !encoded.empty()) return false;
  json_buffer_append(&e.b, "}");
  // With room for the few bytes that close the reply around the item, so
  // the reply grows once here and not again for its last brace.
  w->out->reserve(w->out->size() + static_cast<size_t>(e.b.at - e.b.begin) + 64);
  json_buffer_flush(&e.b);
  w->comma_due = true;
  if (size != nullptr) *size = e.size;
  return true;
}

Api_Error item_check_key(const Item& item, const Table_Key& key, std::pmr::memory_resource* alloc) {
  const Key_Attribute* attributes[2] = {&key.partition, key.sort ? &*key.sort : nullptr};
  for (int i = 0; i < 2; ++i) {
    const Key_Attribute* attribute = attributes[i];
    if (attribute == nullptr) continue;
    const Attribute_Value* v = item_find(item, attribute->name);
    if (v == nullptr) {
      return validation_error(api_message(
          alloc, {invalid_prefix, "Missing the key ", attribute->name, " in the item"}));
    }
    if (v->type != attribute->type) {
      return validation_error(api_message(
          alloc, {invalid_prefix, "Type mismatch for key ", attribute->name, " expected: ",
                  attr_type_name(attribute->type), " actual: ", attr_type_name(v->type)}));
    }
    if (Api_Error e = key_value_check(*v, *attribute, i == 0, alloc); !api_ok(e)) return e;
  }
  return {};
}

Api_Error key_check(const Item& key_map, const Table_Key& key, std::pmr::memory_resource* alloc) {
  constexpr std::string_view mismatch = "The provided key element does not match the schema";
  const uint32_t expected = key.sort ? 2 : 1;
  const Key_Attribute* attributes[2] = {&key.partition, key.sort ? &*key.sort : nullptr};
  if (key_map.size != expected) return validation_error(mismatch);
  for (uint32_t i = 0; i < expected; ++i) {
    const Attribute_Value* v = item_find(key_map, attributes[i]->name);
    if (v == nullptr || v->type != attributes[i]->type) return validation_error(mismatch);
  }
  for (uint32_t i = 0; i < expected; ++i) {
    const Attribute_Value* v = item_find(key_map, attributes[i]->name);
    if (Api_Error e = key_value_check(*v, *attributes[i], i == 0, alloc); !api_ok(e)) return e;
  }
  return {};
}
