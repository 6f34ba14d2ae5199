// The small shared operations on the HTTP message records: method words,
// reason phrases, the case-insensitive match with the header lookups built on
// it, the response builders and the server's default limits.
//
// Header lookups run on every request, mostly over ASCII names, so the match
// compares bytes directly and only decodes UTF-8 (and asks ICU for case
// folding) from the first byte of 0x80 or above.
#include <unicode/uchar.h>

#include <array>
#include <utility>

#include "http/http.h"
#include "model/utf8.h"

namespace {

// The two case-insensitive rules for a pair of different characters.
bool chars_match(char32_t x, char32_t y) {
  if (x == y) return true;
  const char32_t lo = x < y ? x : y;
  const char32_t hi = x < y ? y : x;
  if (hi < 0x80) return lo >= 'A' && lo <= 'Z' && hi == lo + 0x20;
  return u_foldCase(static_cast<UChar32>(lo), U_FOLD_CASE_DEFAULT) ==
         u_foldCase(static_cast<UChar32>(hi), U_FOLD_CASE_DEFAULT);
}

// Character by character from the given offsets, once a byte of 0x80 or
// above has been seen; the two offsets may drift apart, since matching
// characters can have encodings of different lengths.
bool decoded_equal_ignore_case(std::string_view a, size_t i, std::string_view b, size_t j) {
  while (i < a.size() && j < b.size()) {
    const UTF8_Char x = utf8_decode(a, i);
    const UTF8_Char y = utf8_decode(b, j);
    if (!chars_match(x.code_point, y.code_point)) return false;
    i += x.length;
    j += y.length;
  }
  return i == a.size() && j == b.size();
}

// The request-line word of each method, in the order of the enumerators.
constexpr std::array<std::string_view, 7> method_words{"GET",     "POST", "PUT",  "DELETE",
                                                       "OPTIONS", "HEAD", "PATCH"};

}  // namespace

HTTP_Method method_from_string(std::string_view s) {
  for (size_t i = 0; i < method_words.size(); ++i) {
    if (s == method_words[i]) return static_cast<HTTP_Method>(i);
  }
  return HTTP_Method::GET;
}

std::string_view method_text(HTTP_Method method) {
  const auto i = static_cast<size_t>(method);
  return i < method_words.size() ? method_words[i] : method_words[0];
}

std::string_view status_text(HTTP_Status status) {
  switch (status) {
    case HTTP_Status::OK:
      return "OK";
    case HTTP_Status::Created:
      return "Created";
    case HTTP_Status::No_Content:
      return "No Content";
    case HTTP_Status::Bad_Request:
      return "Bad Request";
    case HTTP_Status::Unauthorized:
      return "Unauthorized";
    case HTTP_Status::Forbidden:
      return "Forbidden";
    case HTTP_Status::Not_Found:
      return "Not Found";
    case HTTP_Status::Method_Not_Allowed:
      return "Method Not Allowed";
    case HTTP_Status::Conflict:
      return "Conflict";
    case HTTP_Status::Payload_Too_Large:
      return "Payload Too Large";
    case HTTP_Status::Internal_Server_Error:
      return "Internal Server Error";
    case HTTP_Status::Not_Implemented:
      return "Not Implemented";
    case HTTP_Status::Service_Unavailable:
      return "Service Unavailable";
  }
  return "Unknown";  // any other 16-bit value cast to HTTP_Status
}

bool text_equal_ignore_case(std::string_view a, std::string_view b) {
  // While both sides are ASCII, one byte is one character on each side, so
  // the offsets stay equal and no decoding or folding table is needed.
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y && x < 0x80) continue;
    if ((x | y) >= 0x80) return decoded_equal_ignore_case(a, i, b, i);
    // Different ASCII bytes: equal only as the two cases of one letter.
    const unsigned char lx = x | 0x20;
    if (lx != (y | 0x20) || lx < 'a' || lx > 'z') return false;
  }
  return a.size() == b.size();
}

std::optional<std::string_view> request_get_header(const HTTP_Request* req, std::string_view name) {
  return request_get_header_from_slice(req->headers, name);
}

std::optional<std::string_view> request_get_header_from_slice(std::span<const HTTP_Header> headers,
                                                              std::string_view name) {
  const unsigned char first = name.empty() ? 0 : static_cast<unsigned char>(name.front());
  const unsigned char first_folded = first | 0x20;
  const bool first_letter = first_folded >= 'a' && first_folded <= 'z';
  for (const HTTP_Header& header : headers) {
    // A name whose first byte is another ASCII character than the first of
    // `name` (not its other case) differs from it: most of the headers are
    // passed over here, without the comparison's call.
    if (!header.name.empty() && first != 0) {
      const unsigned char c = static_cast<unsigned char>(header.name.front());
      if ((c | first) < 0x80 && c != first && (!first_letter || (c | 0x20) != first_folded)) {
        continue;
      }
    }
    if (text_equal_ignore_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

HTTP_Response response_init(std::pmr::memory_resource* allocator) {
  // Empty pmr containers allocate nothing; they only remember the allocator.
  return HTTP_Response{HTTP_Status::OK, std::pmr::vector<HTTP_Header>(allocator),
                       std::pmr::string(allocator)};
}

void response_set_status(HTTP_Response* resp, HTTP_Status status) { resp->status = status; }

void response_add_header(HTTP_Response* resp, std::string_view name, std::string_view value) {
  resp->headers.push_back(HTTP_Header{name, value});
}

void response_set_body(HTTP_Response* resp, std::string_view data) {
  resp->body.clear();
  resp->body.append(data);
}

Server_Config default_server_config() {
  return Server_Config{
      .max_body_size = 104857600,
      .max_headers = 100,
      .read_buffer_size = 8192,
      .enable_keep_alive = true,
      .max_requests_per_connection = 1000,
      .head_timeout_ms = 60000,
      .body_timeout_ms = 60000,
      .send_timeout_ms = 60000,
      .idle_timeout_ms = 75000,
      .shutdown_grace_ms = 5000,
      .worker_threads = 0,
      .access_log = false,
  };
}
