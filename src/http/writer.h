// The response writer: the wire form of an HTTP_Response, and gathered sends.
//
// The head (status line, headers, the computed Content-Length last, blank
// line) is built in the request arena; the body is sent from the response's
// own buffer and never copied into the head.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory_resource>
#include <string_view>

#include "http/http.h"

// Returns the finished head, made in `alloc` in one allocation: the status
// line "HTTP/1.1 <code> <reason>", each of resp->headers in order, then a
// "Content-Length" with the body's length in decimal, then the blank line.
// That Content-Length is also appended to resp->headers (its value is a view
// into the head); a Content-Length the handler added is sent as well, before
// it. No other header is added.
std::string_view response_format_head(HTTP_Response* resp, std::pmr::memory_resource* alloc);

// Drops the first `sent` bytes from the message's iovecs, whole ones first,
// then into the next one; msg_iovlen then counts the iovecs still to send.
void message_skip_sent(msghdr* message, size_t sent);

// Formats the head as above and sends head and body to a blocking socket with
// gathered sends (MSG_NOSIGNAL, the body from resp->body, not copied),
// continuing after partial sends. True when everything was handed over; false
// at the first send error (nothing is retried; some bytes may have gone out).
bool send_response(int conn, HTTP_Response* resp, std::pmr::memory_resource* alloc);
