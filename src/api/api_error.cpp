// DynamoDB's error shapes: one table row per error type (wire name, status,
// how its message member is spelt), the body writer, and the collector that
// joins shape violations into "N validation errors detected: ...".
//
// The namespaces are DynamoDB's as its replies show them: the exceptions of
// the DynamoDB model carry "com.amazonaws.dynamodb.v20120810#", while the
// service framework answers its own checks: request validation as
// "com.amazon.coral.validate#ValidationException", body decoding, unknown
// targets, authentication and authorisation as "com.amazon.coral.service#...",
// and throttling as "com.amazon.coral.availability#ThrottlingException".
// The SDKs keep only what follows the '#'.
#include "api/api_error.h"

#include <algorithm>
#include <charconv>

#include "api/json_writer.h"

namespace {

struct Error_Row {
  std::string_view wire_type;
  uint16_t status;
  bool capital_message;  // "Message" rather than "message"
};

// Indexed by Api_Error_Type.
constexpr Error_Row error_rows[] = {
    {"", 200, false},                                                // None
    {"com.amazon.coral.validate#ValidationException", 400, false},   // Validation
    {"com.amazon.coral.service#SerializationException", 400, true},  // Serialization
    {"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException", 400,
     false},                                                                  // Resource_Not_Found
    {"com.amazonaws.dynamodb.v20120810#ResourceInUseException", 400, false},  // Resource_In_Use
    {"com.amazonaws.dynamodb.v20120810#ConditionalCheckFailedException", 400, false},
    {"com.amazon.coral.service#AccessDeniedException", 400, false},           // Access_Denied
    {"com.amazonaws.dynamodb.v20120810#LimitExceededException", 400, false},  // Limit_Exceeded
    {"com.amazonaws.dynamodb.v20120810#InternalServerError", 500, false},
    {"com.amazonaws.dynamodb.v20120810#TransactionCanceledException", 400, true},
    {"com.amazonaws.dynamodb.v20120810#TransactionConflictException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#TransactionInProgressException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#IdempotentParameterMismatchException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#ItemCollectionSizeLimitExceededException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#DuplicateItemException", 400, false},
    {"com.amazon.coral.service#UnrecognizedClientException", 400, false},
    {"com.amazon.coral.service#MissingAuthenticationTokenException", 400, false},
    {"com.amazon.coral.service#InvalidSignatureException", 400, false},
    {"com.amazon.coral.service#UnknownOperationException", 400, false},
    {"com.amazon.coral.service#IncompleteSignatureException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#ProvisionedThroughputExceededException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#RequestLimitExceeded", 400, false},
    {"com.amazon.coral.availability#ThrottlingException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#TableNotFoundException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#ExpiredIteratorException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#TrimmedDataAccessException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#PolicyNotFoundException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#GlobalTableAlreadyExistsException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#GlobalTableNotFoundException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#ReplicaAlreadyExistsException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#ReplicaNotFoundException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#ImportNotFoundException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#ImportConflictException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#BackupNotFoundException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#BackupInUseException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#TableAlreadyExistsException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#TableInUseException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#PointInTimeRecoveryUnavailableException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#InvalidRestoreTimeException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#ContinuousBackupsUnavailableException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#ExportNotFoundException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#ExportConflictException", 400, false},
    {"com.amazonaws.dynamodb.v20120810#InvalidExportTimeException", 400, false},
};

static_assert(std::size(error_rows) ==
                  static_cast<size_t>(Api_Error_Type::Invalid_Export_Time) + 1,
              "one row per error type");

const Error_Row& error_row(Api_Error_Type type) {
  const auto index = static_cast<size_t>(type);
  return index < std::size(error_rows) ? error_rows[index] : error_rows[0];
}

// Length as the service counts it: UTF-16 code units, so a character beyond
// the Basic Multilingual Plane (four UTF-8 bytes) counts twice.
size_t utf16_length(std::string_view text) {
  size_t n = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) ++n;  // a lead or ASCII byte starts a character
    if (c >= 0xF0) ++n;           // its second code unit
  }
  return n;
}

// Code points: every byte that is not a UTF-8 continuation byte.
size_t character_length(std::string_view text) {
  size_t n = 0;
  for (const char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

void append_int(std::pmr::string* out, int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, static_cast<size_t>(result.ptr - digits));
}

// Adds "Value '<text>' at '<path>' ..." with the text quoted.
void add_quoted(Shape_Errors* errors, std::string_view text, std::string_view path,
                std::string_view constraint) {
  if (errors->count > 0) errors->text.append("; ");
  errors->text.append("Value '");
  errors->text.append(text);
  errors->text.append("' at '");
  errors->text.append(path);
  errors->text.append("' failed to satisfy constraint: ");
  errors->text.append(constraint);
  ++errors->count;
}

}  // namespace

std::string_view api_message(std::pmr::memory_resource* alloc,
                             std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  if (size == 0) return {};
  auto* text = static_cast<char*>(alloc->allocate(size, 1));
  char* p = text;
  for (std::string_view part : parts) p = std::copy(part.begin(), part.end(), p);
  return {text, size};
}

std::string_view api_error_wire_type(Api_Error_Type type) { return error_row(type).wire_type; }

uint16_t api_error_status(Api_Error_Type type) { return error_row(type).status; }

void api_error_append_body(std::pmr::string* out, const Api_Error& error) {
  const Error_Row& row = error_row(error.type);
  Json_Writer w = json_writer_init(out);
  json_object_begin(&w);
  json_key(&w, "__type");
  json_string(&w, row.wire_type);
  if (!error.message.empty()) {
    json_key(&w, row.capital_message ? "Message" : "message");
    json_string(&w, error.message);
  }
  out->append(error.extra);
  json_object_end(&w);
}

Shape_Errors shape_errors_init(std::pmr::memory_resource* alloc) {
  return Shape_Errors{std::pmr::string(alloc), 0};
}

void shape_error_add(Shape_Errors* errors, std::string_view value, std::string_view path,
                     std::string_view constraint) {
  if (errors->count > 0) errors->text.append("; ");
  errors->text.append("Value ");
  errors->text.append(value);
  errors->text.append(" at '");
  errors->text.append(path);
  errors->text.append("' failed to satisfy constraint: ");
  errors->text.append(constraint);
  ++errors->count;
}

Api_Error shape_errors_result(Shape_Errors* errors) {
  if (errors->count == 0) return {};
  std::pmr::memory_resource* alloc = errors->text.get_allocator().resource();
  // The message is built in the arena and never freed before the arena is.
  auto* message = new (alloc->allocate(sizeof(std::pmr::string), alignof(std::pmr::string)))
      std::pmr::string(alloc);
  message->reserve(errors->text.size() + 40);
  append_int(message, errors->count);
  message->append(errors->count == 1 ? " validation error detected: "
                                     : " validation errors detected: ");
  message->append(errors->text);
  return validation_error(*message);
}

void shape_error_add_null(Shape_Errors* errors, std::string_view path) {
  shape_error_add(errors, "null", path, "Member must not be null");
}

void shape_check_length(Shape_Errors* errors, std::string_view text, std::string_view path,
                        size_t min, size_t max, Length_Unit unit) {
  const size_t length = unit == Length_Unit::Utf16 ? utf16_length(text) : character_length(text);
  if (length >= min && length <= max) return;
  std::pmr::string constraint(errors->text.get_allocator());
  constraint.append(length < min ? "Member must have length greater than or equal to "
                                 : "Member must have length less than or equal to ");
  append_int(&constraint, static_cast<int64_t>(length < min ? min : max));
  add_quoted(errors, text, path, constraint);
}

void shape_check_name_pattern(Shape_Errors* errors, std::string_view text, std::string_view path) {
  bool matches = !text.empty();
  for (const char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!allowed) {
      matches = false;
      break;
    }
  }
  if (matches) return;
  add_quoted(errors, text, path, "Member must satisfy regular expression pattern: [a-zA-Z0-9_.-]+");
}

void shape_check_enum(Shape_Errors* errors, std::string_view text, std::string_view path,
                      std::span<const std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (a == text) return;
  }
  std::pmr::string constraint(errors->text.get_allocator());
  constraint.append("Member must satisfy enum value set: [");
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) constraint.append(", ");
    constraint.append(allowed[i]);
  }
  constraint.push_back(']');
  add_quoted(errors, text, path, constraint);
}

void shape_check_range(Shape_Errors* errors, int64_t value, std::string_view path, int64_t min,
                       int64_t max) {
  if (value >= min && value <= max) return;
  std::pmr::string digits(errors->text.get_allocator());
  append_int(&digits, value);
  std::pmr::string constraint(errors->text.get_allocator());
  constraint.append(value < min ? "Member must have value greater than or equal to "
                                : "Member must have value less than or equal to ");
  append_int(&constraint, value < min ? min : max);
  add_quoted(errors, digits, path, constraint);
}
