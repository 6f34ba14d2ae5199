// Amazon Ion text as DynamoDB's exports write items and its imports read
// them: one `$ion_1_0 {Item:{...}}` per line, where S is an Ion string, N a
// decimal, B a blob, BOOL a bool, NULL null, L a list, M a struct and the
// sets lists annotated $dynamodb_SS, $dynamodb_NS and $dynamodb_BS.
//
// Conventions: both directions work on DynamoDB JSON text (the wire form of
// AttributeValue), so the item checks of the JSON path apply unchanged.
// A failure returns false and leaves *out unspecified.
#pragma once

#include <simdjson.h>

#include <memory_resource>
#include <string>
#include <string_view>

// Converts one line of Ion text holding a struct into the same structure in
// DynamoDB JSON ({"Item":{"a":{"S":"x"}}}), appended to *out.
bool ion_line_to_json(std::string_view line, std::pmr::string* out);

// Appends the Ion text of a struct of AttributeValues given as DynamoDB JSON
// (an item's attributes, or a {"Item": item} wrapper: a struct whose
// members are structs of AttributeValues are written as such).
// `attributes` maps names to AttributeValues ({"S":...}).
void ion_append_item(simdjson::dom::object attributes, std::string* out);
