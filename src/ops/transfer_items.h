// The items of the transfer jobs' input objects: one line of DynamoDB JSON
// or Amazon Ion text read into its record, and the record's item written
// into a table as PutItem writes it (the key and index checks, the
// condition, then the ordinary write path with its indexes and stream).
// ImportTable and StartBulkPutItems read their objects through these.
//
// Conventions: everything the functions make lives in `alloc` (one line's
// arena, released by the caller after the line); a refused item writes
// nothing and comes back as the Api_Error PutItem would answer.
#pragma once

#include <simdjson.h>

#include <memory_resource>
#include <string_view>

#include "api/api_error.h"
#include "engine/catalog.h"
#include "ops/item_write.h"

// The record of one line in `format` ("DYNAMODB_JSON" or "ION"): a JSON
// object holding at least "Item". False when the line does not parse or has
// no Item object. `parser` keeps the parsed record until its next use.
bool transfer_line_record(std::string_view format, std::string_view line,
                          simdjson::dom::parser* parser, std::pmr::memory_resource* alloc,
                          simdjson::dom::object* record);

// Whether the line is blank (spaces and tabs only), which no format counts.
bool transfer_line_blank(std::string_view line);

// Writes record["Item"] into `table` as PutItem would. With
// `with_condition`, the record's ConditionExpression (with its
// ExpressionAttributeNames and ExpressionAttributeValues) is the put's
// condition, and a failed one comes back as ConditionalCheckFailedException
// with the existing item in out->old_item.
Api_Error transfer_item_put(Engine* engine, std::string_view region, const Table_Def& table,
                            simdjson::dom::object record, bool with_condition,
                            std::pmr::memory_resource* alloc, Item_Write_Result* out);
