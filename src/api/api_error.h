// DynamoDB's error replies: the error types the server answers with, their
// wire names and statuses, and the message of a failed shape check.
//
// Conventions: an Api_Error is a plain value; its message and extra texts
// are literals or live in the request arena. Type None means success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

enum class Api_Error_Type : uint8_t {
  None = 0,
  Validation,
  Serialization,
  Resource_Not_Found,
  Resource_In_Use,
  Conditional_Check_Failed,
  Access_Denied,
  Limit_Exceeded,
  Internal_Server_Error,
  Transaction_Canceled,
  Transaction_Conflict,
  Transaction_In_Progress,
  Idempotent_Parameter_Mismatch,
  Item_Collection_Size_Limit_Exceeded,
  Duplicate_Item,
  Unrecognized_Client,
  Missing_Authentication_Token,
  Invalid_Signature,
  Unknown_Operation,
  Incomplete_Signature,
  Provisioned_Throughput_Exceeded,
  Request_Limit_Exceeded,
  Throttling,
  Table_Not_Found,
  Expired_Iterator,     // DynamoDB Streams
  Trimmed_Data_Access,  // DynamoDB Streams
  Policy_Not_Found,
  Global_Table_Already_Exists,
  Global_Table_Not_Found,
  Replica_Already_Exists,
  Replica_Not_Found,
  Import_Not_Found,
  Import_Conflict,
  Backup_Not_Found,
  Backup_In_Use,
  Table_Already_Exists,
  Table_In_Use,
  Point_In_Time_Recovery_Unavailable,
  Invalid_Restore_Time,
  Continuous_Backups_Unavailable,
  Export_Not_Found,
  Export_Conflict,
  Invalid_Export_Time,
};

struct Api_Error {
  Api_Error_Type type = Api_Error_Type::None;
  std::string_view message;
  // Further members of the error body, already JSON and starting with a
  // comma (`,"Item":{...}`), or empty.
  std::string_view extra;
};

inline bool api_ok(const Api_Error& e) { return e.type == Api_Error_Type::None; }
inline Api_Error api_error(Api_Error_Type type, std::string_view message) {
  return Api_Error{type, message, {}};
}
inline Api_Error validation_error(std::string_view message) {
  return Api_Error{Api_Error_Type::Validation, message, {}};
}

inline Api_Error serialization_error(std::string_view message) {
  return Api_Error{Api_Error_Type::Serialization, message, {}};
}

// The parts joined into one text made in `alloc`, for messages that quote
// the request ("Type mismatch for key " + name + ...).
std::string_view api_message(std::pmr::memory_resource* alloc,
                             std::initializer_list<std::string_view> parts);

// The __type DynamoDB sends: the errors of its own model in
// "com.amazonaws.dynamodb.v20120810#" ("...#ResourceNotFoundException"),
// the checks of the service framework in "com.amazon.coral.validate#"
// (ValidationException) and "com.amazon.coral.service#" (SerializationException,
// UnknownOperationException, the authentication errors, AccessDeniedException),
// throttling in "com.amazon.coral.availability#". "" for None.
std::string_view api_error_wire_type(Api_Error_Type type);
// 400, or 500 for Internal_Server_Error.
uint16_t api_error_status(Api_Error_Type type);

// Appends the error's reply body: {"__type":"<wire type>","message":"..."<extra>}.
// The message member is "Message" where DynamoDB capitalises it
// (SerializationException, TransactionCanceledException) and is left out when
// the message is empty, as UnknownOperationException comes.
void api_error_append_body(std::pmr::string* out, const Api_Error& error);

// The violations of one request's shape, gathered in order and reported
// together as DynamoDB does: "1 validation error detected: Value 'x' at
// 'tableName' failed to satisfy constraint: Member must ...", or
// "2 validation errors detected: ...; ...".
struct Shape_Errors {
  std::pmr::string text;  // the violations joined by "; "
  int count = 0;
};

Shape_Errors shape_errors_init(std::pmr::memory_resource* alloc);
// Adds "Value <value> at '<path>' failed to satisfy constraint: <constraint>".
// `value` is written as it is: callers pass "'text'" quoted, "null", or a
// number's digits.
void shape_error_add(Shape_Errors* errors, std::string_view value, std::string_view path,
                     std::string_view constraint);
// None when nothing was added; otherwise a ValidationException with the
// joined message, made in the errors' arena.
Api_Error shape_errors_result(Shape_Errors* errors);

// The common constraints, worded as DynamoDB words them. `text` values are
// quoted as 'text'; lengths count UTF-16 code units, as the service does.
// "Value null at '<path>' failed to satisfy constraint: Member must not be null"
void shape_error_add_null(Shape_Errors* errors, std::string_view path);
// What a length counts: UTF-16 code units, as most members are measured, or
// characters (code points), as the item operations measure a table or index
// name, so that an emoji counts once.
enum class Length_Unit : uint8_t { Utf16, Character };

// "Member must have length greater than or equal to <min>" / "less than or
// equal to <max>"; nothing when the length is inside.
void shape_check_length(Shape_Errors* errors, std::string_view text, std::string_view path,
                        size_t min, size_t max, Length_Unit unit = Length_Unit::Utf16);
// "Member must satisfy regular expression pattern: [a-zA-Z0-9_.-]+", the
// pattern of table and index names.
void shape_check_name_pattern(Shape_Errors* errors, std::string_view text, std::string_view path);
// "Member must satisfy enum value set: [A, B]", `allowed` in the order the
// service lists it.
void shape_check_enum(Shape_Errors* errors, std::string_view text, std::string_view path,
                      std::span<const std::string_view> allowed);
// "Member must have value greater than or equal to <min>" / "less than or
// equal to <max>", the value quoted as its digits ("Value '0' at 'limit'").
void shape_check_range(Shape_Errors* errors, int64_t value, std::string_view path, int64_t min,
                       int64_t max);
