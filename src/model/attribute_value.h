// DynamoDB's data model: attribute values of the ten types and items.
//
// Conventions:
// - Values are trees of plain records whose arrays and texts live in the
//   request arena (or point into stored bytes that outlive the request's use
//   of them); nothing here owns memory, and a value dies with its arena.
// - B and BS hold the decoded bytes, never base64. N holds the parsed
//   Number and its normalised text.
// - The elements of L, and the members of SS, NS and BS (each a value of type
//   S, N or B), are in `elements`; the members of M are in `members`. Order is
//   the order given; sets and maps compare without regard to order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "model/number.h"

enum class Attr_Type : uint8_t {
  S = 0,
  N = 1,
  B = 2,
  SS = 3,
  NS = 4,
  BS = 5,
  M = 6,
  L = 7,
  Null = 8,
  Bool = 9,
};

struct Attribute_Member;

struct Attribute_Value {
  Attr_Type type = Attr_Type::Null;
  bool boolean = false;                         // BOOL
  uint32_t size = 0;                            // count of elements or members
  std::string_view bytes;                       // S text, B bytes, N normalised text
  Number number;                                // N
  const Attribute_Value* elements = nullptr;    // L, SS, NS, BS
  const Attribute_Member* members = nullptr;    // M
};

struct Attribute_Member {
  std::string_view name;
  Attribute_Value value;
};

// An item is a map of top-level attributes, the order as given.
struct Item {
  const Attribute_Member* members = nullptr;
  uint32_t size = 0;
};

inline std::span<const Attribute_Value> value_elements(const Attribute_Value& v) {
  return {v.elements, v.size};
}
inline std::span<const Attribute_Member> value_members(const Attribute_Value& v) {
  return {v.members, v.size};
}
inline std::span<const Attribute_Member> item_members(const Item& item) {
  return {item.members, item.size};
}

// "S", "N", "B", "SS", "NS", "BS", "M", "L", "NULL", "BOOL".
std::string_view attr_type_name(Attr_Type type);

// The type a key attribute may have, by its name ("S", "N" or "B"); none for
// any other text.
inline std::optional<Attr_Type> attr_key_type_from_name(std::string_view name) {
  if (name == "S") return Attr_Type::S;
  if (name == "N") return Attr_Type::N;
  if (name == "B") return Attr_Type::B;
  return std::nullopt;
}

// The top-level attribute of that name, or null.
const Attribute_Value* item_find(const Item& item, std::string_view name);

// The largest item, by item_size.
inline constexpr size_t max_item_bytes = 400 * 1024;  // names plus values, DynamoDB's rule
// M and L wrappers inside one attribute that a write accepts: the attribute
// itself is the 32nd level of DynamoDB's document limit.
inline constexpr int max_nesting_depth = 31;
// What the store reads back and sizes: items written while the limit was
// counted one level higher stay readable.
inline constexpr int max_stored_nesting_depth = 32;
inline constexpr size_t max_partition_key_bytes = 2048;
inline constexpr size_t max_sort_key_bytes = 1024;
