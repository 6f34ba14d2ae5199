// The protocol front door: every request is answered by its X-Amz-Target
// header alone, and no operation is carried out yet.
//
// Reply bodies are JSON made straight into the response's body buffer in the
// request arena: the exact escaped length is measured first, so the buffer
// is allocated once. Text taken from the request is escaped, and bytes that
// are not UTF-8 are replaced, so every body is well-formed JSON in valid
// UTF-8 whatever the client sent.
#include "dispatch.h"

#include <array>
#include <cstddef>

#include "http/utf8.h"

namespace {

constexpr std::string_view content_type_name = "Content-Type";
constexpr std::string_view content_type_value = "application/x-amz-json-1.0";
constexpr std::string_view request_id_name = "x-amzn-RequestId";
constexpr std::string_view request_id_value = "local-request-id";
constexpr std::string_view target_name = "X-Amz-Target";

constexpr std::string_view operation_prefix = "{\"operation\":\"";
constexpr std::string_view operation_suffix = "\",\"status\":\"not_implemented\"}";
constexpr std::string_view error_prefix = "{\"error\":\"";
constexpr std::string_view error_suffix = "\"}";
constexpr std::string_view missing_target_body = "{\"error\":\"Missing X-Amz-Target header\"}";

constexpr std::string_view replacement_bytes = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Walks `text` and hands `sink` the escaped form piece by piece: runs of
// bytes copied as they are, and the escape or replacement for each byte that
// needs one. Measuring and appending share it so they cannot disagree.
template <class Sink>
void json_escape_pieces(std::string_view text, Sink&& sink) {
  static constexpr std::string_view hex = "0123456789abcdef";
  size_t run = 0;  // start of the bytes not yet handed over
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const UTF8_Char ch = utf8_decode(text, i);
      if (ch.valid) {
        i += ch.length;
        continue;
      }
    }
    sink(text.substr(run, i - run));
    switch (c) {
      case '"':
        sink("\\\"");
        break;
      case '\\':
        sink("\\\\");
        break;
      case '\b':
        sink("\\b");
        break;
      case '\f':
        sink("\\f");
        break;
      case '\n':
        sink("\\n");
        break;
      case '\r':
        sink("\\r");
        break;
      case '\t':
        sink("\\t");
        break;
      default:
        if (c >= 0x80) {
          sink(replacement_bytes);
        } else {
          const std::array<char, 6> escape{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
          sink(std::string_view(escape.data(), escape.size()));
        }
    }
    run = ++i;
  }
  sink(text.substr(run));
}

size_t json_escaped_size(std::string_view text) {
  size_t size = 0;
  json_escape_pieces(text, [&](std::string_view piece) { size += piece.size(); });
  return size;
}

// The response every reply starts from: the two protocol headers in order,
// with room for the Content-Length the writer appends.
HTTP_Response reply_init(std::pmr::memory_resource* request_alloc) {
  HTTP_Response response = response_init(request_alloc);
  response.headers.reserve(3);
  response_add_header(&response, content_type_name, content_type_value);
  response_add_header(&response, request_id_name, request_id_value);
  return response;
}

// Sets the body to prefix, `text` escaped, suffix, in one allocation.
void reply_set_json_body(HTTP_Response* response, std::string_view prefix, std::string_view text,
                         std::string_view suffix) {
  std::pmr::string& body = response->body;
  body.clear();
  body.reserve(prefix.size() + json_escaped_size(text) + suffix.size());
  body.append(prefix);
  json_append_escaped(&body, text);
  body.append(suffix);
}

}  // namespace

void json_append_escaped(std::pmr::string* out, std::string_view text) {
  json_escape_pieces(text, [out](std::string_view piece) { out->append(piece); });
}

HTTP_Response handle_http_request(void* /*ctx*/, const HTTP_Request* request,
                                  std::pmr::memory_resource* request_alloc) {
  HTTP_Response response = reply_init(request_alloc);
  const std::optional<std::string_view> target = request_get_header(request, target_name);
  if (!target) {
    response_set_status(&response, HTTP_Status::Bad_Request);
    response_set_body(&response, missing_target_body);
    return response;
  }
  // Every operation, known or not, is reported as not implemented.
  response_set_status(&response, HTTP_Status::Not_Implemented);
  reply_set_json_body(&response, operation_prefix, *target, operation_suffix);
  return response;
}

HTTP_Response handle_http_error(void* /*ctx*/, HTTP_Status status, std::string_view cause,
                                std::pmr::memory_resource* request_alloc) {
  HTTP_Response response = reply_init(request_alloc);
  response_set_status(&response, status);
  reply_set_json_body(&response, error_prefix, cause, error_suffix);
  return response;
}
