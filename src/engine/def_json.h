// Getters over the JSON objects the engine stores its definitions in: a
// table's definition (catalog.cpp) and a stream's descriptor (streams.cpp).
//
// Conventions: a member that is missing or of another type reads as the
// type's zero (empty text, 0, false), so a decoder checks only the members
// whose absence makes the definition unusable. Texts are copied out; the
// object may die after the call.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

inline std::string def_json_string(simdjson::dom::object o, const char* name) {
  std::string_view v;
  if (o[name].get(v) != simdjson::SUCCESS) return {};
  return std::string(v);
}

inline int64_t def_json_int(simdjson::dom::object o, const char* name) {
  int64_t v = 0;
  if (o[name].get(v) != simdjson::SUCCESS) return 0;
  return v;
}

inline uint64_t def_json_u64(simdjson::dom::object o, const char* name) {
  uint64_t v = 0;
  if (o[name].get(v) != simdjson::SUCCESS) return 0;
  return v;
}

inline double def_json_double(simdjson::dom::object o, const char* name) {
  double v = 0;
  if (o[name].get(v) != simdjson::SUCCESS) return 0;
  return v;
}

inline bool def_json_bool(simdjson::dom::object o, const char* name) {
  bool v = false;
  if (o[name].get(v) != simdjson::SUCCESS) return false;
  return v;
}
