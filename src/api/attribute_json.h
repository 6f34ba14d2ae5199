// AttributeValues as the protocol writes them ({"S":"x"}, {"N":"1.5"},
// {"B":"<base64>"}, {"SS":[...]}, {"NS":[...]}, {"BS":[...]}, {"M":{...}},
// {"L":[...]}, {"NULL":true}, {"BOOL":false}), read into the data model with
// DynamoDB's checks and messages, and written back; and the checks of a
// table's key attributes that every item operation makes.
//
// Conventions:
// - A tree read from JSON takes its arrays, decoded B bytes and normalised N
//   texts from `alloc` (the request arena); its names and S texts are views
//   into the parsed body, which lives until the thread's next request_parse.
// - As DynamoDB decodes the whole body before it validates it, a value of the
//   wrong JSON type anywhere (a SerializationException) is reported before
//   any broken rule (a ValidationException), and of the broken rules the
//   first met in document order is reported. On an error *out is unspecified.
// - JSON null reads as absent: a member whose value is null is left out.
// - Writers append compact JSON through a Json_Writer; N is written as its
//   normalised text, B as base64.
#pragma once

#include <simdjson.h>

#include <memory_resource>
#include <optional>
#include <string_view>

#include "api/api_error.h"
#include "api/json_writer.h"
#include "model/attribute_value.h"

// ---- reading ----

// One AttributeValue. The errors, with DynamoDB's texts:
//   Validation "Supplied AttributeValue is empty, must contain exactly one of
//              the supported datatypes" (no known type member, or only nulls),
//              "Supplied AttributeValue has more than one datatypes set, must
//              contain exactly one of the supported datatypes",
//              "One or more parameter values were invalid: Null attribute value
//              types must have the value of true",
//              "One or more parameter values were invalid: An string set  may
//              not be empty" (sic; "An number set  may not be empty", "Binary
//              sets should not be empty"),
//              "One or more parameter values were invalid: Input collection
//              [a, a] contains duplicates." (SS, the members as given),
//              "...: Input collection contains duplicates." (NS, by value),
//              "...: Input collection [\"AQ==\",\"AQ==\"]of type BS contains
//              duplicates.",
//              "Nesting Levels have exceeded supported limits: Attributes in
//              the item have nested levels beyond supported limit" (more than
//              max_nesting_depth levels of M and L),
//              number_parse's messages (number_error_append: "The parameter
//              cannot be converted to a numeric value: abc", ...).
//   Serialization  a member of the wrong JSON type (json_type_error's texts),
//              base64 that does not decode (base64_error_message), and
//              "Duplicate key found in payload" for a type or map name given twice.
Api_Error attribute_from_json(simdjson::dom::element json, std::pmr::memory_resource* alloc,
                              Attribute_Value* out);

// Whether the error is the one for a value nested past max_nesting_depth,
// which some operations report after the request's expressions have parsed.
bool attribute_error_too_deep(const Api_Error& error);
// Whether the error is item_from_json's for an attribute with an empty name,
// which TransactWriteItems words as "Empty attribute name".
bool attribute_error_empty_name(const Api_Error& error);

// How a map's top-level null member reads: as absent (a key, whose missing
// attribute is then the key's own error), or as a value without a type
// ("Supplied AttributeValue is empty, ...", as inside an item or an M).
enum class Map_Nulls : uint8_t { Absent, Empty };

// A map of name -> AttributeValue (Key, ExpressionAttributeValues,
// ExclusiveStartKey) into an Item, the order as given. When the error is
// about one member's value, *failed_name (if given) is set to that member's
// name, for the operations that frame it ("... for key :v").
Api_Error attribute_map_from_json(simdjson::dom::object json, std::pmr::memory_resource* alloc,
                                  Item* out, std::string_view* failed_name = nullptr,
                                  Map_Nulls nulls = Map_Nulls::Absent);

// An item (PutItem's Item, a put request's Item): a map as above whose
// attribute names are not empty ("One or more parameter values were invalid:
// An attribute name cannot be empty") and whose size (item_size) is at most
// max_item_bytes ("Item size has exceeded the maximum allowed size").
Api_Error item_from_json(simdjson::dom::object json, std::pmr::memory_resource* alloc, Item* out,
                         std::string_view* failed_name = nullptr);

// ---- writing ----

// {"S":"x"}, {"M":{...}}, ... for one value.
void json_attribute_value(Json_Writer* w, const Attribute_Value& value);
// {"name":<value>,...}: an item or any map of attribute values.
void json_item(Json_Writer* w, const Item& item);
// The same object written straight from an item's encoding (item_codec.h)
// without building a tree; the bytes are the same as json_item's for the
// decoded item. False when the encoding is malformed; what was written then
// is incomplete and must be discarded. With `size`, *size is also the item's
// item_size, found in the same pass.
bool json_item_encoded(Json_Writer* w, std::string_view encoded, size_t* size = nullptr);

// ---- keys ----

// One key attribute of a table or index: its name and declared type (S, N
// or B). Names are views the caller keeps alive.
struct Key_Attribute {
  std::string_view name;
  Attr_Type type = Attr_Type::S;
};

// A partition key and an optional sort key.
struct Table_Key {
  Key_Attribute partition;
  std::optional<Key_Attribute> sort;
};

// Checks the key attributes of an item that is to be written (PutItem, a put
// request, the item an update makes), the partition key first:
//   "One or more parameter values were invalid: Missing the key pk in the item"
//   "One or more parameter values were invalid: Type mismatch for key pk
//    expected: S actual: N"
//   "One or more parameter values are not valid. The AttributeValue for a key
//    attribute cannot contain an empty string value. Key: pk" (and "an empty
//    binary value")
//   "One or more parameter values were invalid: Size of hashkey has exceeded
//    the maximum size limit of2048 bytes" (sic)
//   "One or more parameter values were invalid: Aggregated size of all range
//    keys has exceeded the size limit of 1024 bytes"
// Messages naming an attribute are made in `alloc`.
Api_Error item_check_key(const Item& item, const Table_Key& key, std::pmr::memory_resource* alloc);

// Checks a Key parameter (GetItem, DeleteItem, UpdateItem, a delete request,
// BatchGetItem's keys): exactly the table's key attributes, of their types,
// else "The provided key element does not match the schema"; then the empty
// value and size rules of item_check_key.
Api_Error key_check(const Item& key_map, const Table_Key& key, std::pmr::memory_resource* alloc);
