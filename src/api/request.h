// Request bodies: the parse of a body into simdjson's DOM, and the typed
// member readers every operation reads its request with.
//
// Conventions:
// - Each thread keeps one parser (its capacity grows to the largest body
//   seen, up to max_request_body_bytes), so a warm thread parses without
//   allocating. The DOM it returns, and every text read from it, lives until
//   the thread's next request_parse: one request's worth.
// - DynamoDB decodes the whole body before it validates anything, so a
//   Request_Reader keeps the first SerializationException it meets (a member
//   of the wrong JSON type) beside the shape violations the caller gathers,
//   and request_result answers the serialization error first.
// - A member that is absent or JSON null reads as absent (nullopt); unknown
//   members are ignored, as DynamoDB ignores them.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "api/api_error.h"

inline constexpr size_t max_request_body_bytes = size_t{100} << 20;  // largest body parsed

// Parses `body` as one JSON object into *root, copying it into the thread's
// padded buffer; `alloc` takes the error texts. On failure *root is untouched and the error is a
// SerializationException as DynamoDB words it: no message for an empty body
// or one whose top level is an array, "Unexpected value type in payload" for a
// string, number or boolean, "Request payload does not contain the input
// model" for null, "Unexpected end of payload", "Unexpected Character in
// input string at byte N" (N counted from 0) and "Duplicate key found in
// payload" for the rest of what is not one JSON object (bytes that are not
// UTF-8 and trailing content included).
Api_Error request_parse(std::string_view body, std::pmr::memory_resource* alloc,
                        simdjson::dom::object* root);

// Where a value sits: a structure's member, or an element of a list or a
// value of a map. DynamoDB words a scalar found where a structure or list
// belongs differently for the two.
enum class Json_Slot : uint8_t { Member = 0, Element = 1 };

// The width of an integer member: the service's Integer (32 bits) or Long.
enum class Json_Integer : uint8_t { Integer = 0, Long = 1 };

struct Request_Reader {
  std::pmr::memory_resource* alloc = nullptr;
  Api_Error error;     // the first SerializationException met, or None
  Shape_Errors shape;  // constraint violations, added by the caller
};

inline Request_Reader request_reader_init(std::pmr::memory_resource* alloc) {
  return Request_Reader{alloc, {}, shape_errors_init(alloc)};
}

// The error to answer: the serialization error if one was met, else the
// gathered shape errors as one ValidationException, else None.
Api_Error request_result(Request_Reader* reader);

// The member `name` of `object` when present and not null.
std::optional<simdjson::dom::element> request_member(simdjson::dom::object object,
                                                     std::string_view name);

// Typed reads of a member. A value of another JSON type records the
// serialization error DynamoDB gives for it ("NUMBER_VALUE cannot be
// converted to String", "Start of structure or map found where not
// expected", "Start of list found where not expected", "Unexpected field
// type", ...) and reads as absent.
std::optional<std::string_view> request_string(Request_Reader* r, simdjson::dom::object object,
                                               std::string_view name);
// A boolean; the strings "true" and "false" are read as booleans too, as the
// service's parser reads them.
std::optional<bool> request_bool(Request_Reader* r, simdjson::dom::object object,
                                 std::string_view name);
// A whole number within the width; "Numeric value (N) out of range of
// Integer" beyond it.
std::optional<int64_t> request_integer(Request_Reader* r, simdjson::dom::object object,
                                       std::string_view name,
                                       Json_Integer width = Json_Integer::Integer);
std::optional<simdjson::dom::object> request_object(Request_Reader* r, simdjson::dom::object object,
                                                    std::string_view name);
std::optional<simdjson::dom::array> request_array(Request_Reader* r, simdjson::dom::object object,
                                                  std::string_view name);

// The same reads of one value (an array's element, a map's value), for the
// slot it sits in. A null value reads as absent here too.
std::optional<std::string_view> request_as_string(Request_Reader* r, simdjson::dom::element value);
std::optional<bool> request_as_bool(Request_Reader* r, simdjson::dom::element value);
std::optional<int64_t> request_as_integer(Request_Reader* r, simdjson::dom::element value,
                                          Json_Integer width = Json_Integer::Integer);
std::optional<simdjson::dom::object> request_as_object(Request_Reader* r,
                                                       simdjson::dom::element value,
                                                       Json_Slot slot);
std::optional<simdjson::dom::array> request_as_array(Request_Reader* r,
                                                     simdjson::dom::element value, Json_Slot slot);

// The SerializationException DynamoDB gives for `value` found where the
// expected kind belongs, as the readers above record it. Exposed for the
// attribute-value reader, which walks values itself.
enum class Json_Expected : uint8_t { String, Boolean, Integer, Long, Structure, List };
Api_Error json_type_error(simdjson::dom::element value, Json_Expected expected, Json_Slot slot);
