// The request reader: a pure function over the bytes a connection has
// received, with no sockets, so it can be tested and fuzzed on its own.
//
// The connection keeps every byte of the current request from its first byte
// on, and calls parse_request again with the longer input whenever more has
// arrived, passing the same Parse_State. The state holds plain offsets only
// (never pointers into the input or the arena), so the work already done is
// not repeated and a request that arrives in pieces costs linear time.
//
// Bytes past `consumed` belong to the next request (pipelining) and are
// never looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "http/http.h"

enum class Parse_Status {
  Complete,    // *out holds the request; input[0, consumed) was this request
  Incomplete,  // more bytes are needed; call again with a longer input
  Refused,     // not a request: close without a reply
  Rejected,    // framing the server will not read: reply error_status, then close
};

enum class Body_Framing : uint8_t { None, Content_Length, Chunked };

// Progress within one request. Reset it (= {}) before the next request.
struct Parse_State {
  size_t head_scanned = 0;  // bytes already searched for the blank line
  size_t head_size = 0;     // bytes of the head with its blank line; 0 until found
  size_t head_lines = 0;    // LFs passed by that search: bounds the number of headers
  Body_Framing framing = Body_Framing::None;
  int64_t content_length = 0;
  size_t chunk_scanned = 0;       // offset (from the input's start) up to which chunks are checked
  int64_t chunk_remaining = 0;    // data bytes left in the current chunk
  int64_t body_size = 0;          // decoded body bytes seen so far
  uint8_t chunk_phase = 0;        // where the chunk scan stands (size line, data, trailers, ...)
  bool expects_continue = false;  // an HTTP/1.1 head with "Expect: 100-continue" was read
  bool continue_sent = false;     // the connection's: "100 Continue" has gone for this request
};

struct Parse_Result {
  Parse_Status status = Parse_Status::Incomplete;
  size_t consumed = 0;                                  // Complete: bytes of the request
  HTTP_Status error_status = HTTP_Status::Bad_Request;  // Rejected: status of the reply
  std::string_view error;                               // Refused, Rejected: the cause, a literal
};

// Incomplete with state->head_size set means the head was read and accepted
// and its body is still to come; state->expects_continue then says whether
// the client waits for an interim "100 Continue" before sending it.
//
// Reads the request at the start of `input`. On Complete, *out's path, header
// names and values and body are copies made in `alloc`; on any other result
// *out is the zero request and nothing made in `alloc` is needed later, so
// the arena may be reset before the next call. Refused: the head is longer
// than config.read_buffer_size without its blank line, its first line is
// empty, or the request line has fewer than three space-separated fields.
// Rejected: Content-Length malformed, negative, out of range or given twice
// with different values (400), above config.max_body_size (413), together with
// Transfer-Encoding (400), a transfer coding other than a sole chunked (501),
// a malformed chunked body (400), a decoded body above max_body_size or
// framing that outweighs it (413).
Parse_Result parse_request(std::string_view input, Parse_State* state,
                           std::pmr::memory_resource* alloc, const Server_Config& config,
                           HTTP_Request* out);
