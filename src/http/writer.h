// The response writer: the wire form of an HTTP_Response, and gathered sends.
//
// The head (status line, headers, the computed Content-Length last, blank
// line) is built in the request arena; the body is sent from the response's
// own buffer and never copied into the head.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <memory_resource>
#include <string_view>

#include "http/http.h"

// Appends "Content-Length" with the body's length to resp->headers and returns
// the finished head, made in `alloc`.
std::string_view response_format_head(HTTP_Response* resp, std::pmr::memory_resource* alloc);

// Sends head and body to a blocking socket with gathered sends (MSG_NOSIGNAL),
// continuing after partial sends. True when everything was handed over; false
// at the first send error (nothing is retried).
bool send_response(int conn, HTTP_Response* resp, std::pmr::memory_resource* alloc);
