// The response writer: lays out the head in one exactly sized buffer and
// hands head and body to the kernel together in gathered sends.
//
// The computed Content-Length value is written inside the head buffer, and
// the header added to the response points at those digits, so formatting
// costs a single allocation.
#include "http/writer.h"

#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace {

constexpr std::string_view version_prefix = "HTTP/1.1 ";
constexpr std::string_view length_name = "Content-Length";
constexpr std::string_view separator = ": ";
constexpr std::string_view line_end = "\r\n";

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

}  // namespace

std::string_view response_format_head(HTTP_Response* resp, std::pmr::memory_resource* alloc) {
  char status_digits[8];
  const auto status_end = std::to_chars(status_digits, status_digits + sizeof status_digits,
                                        static_cast<uint16_t>(resp->status))
                              .ptr;
  const std::string_view status(status_digits, static_cast<size_t>(status_end - status_digits));
  char length_digits[24];
  const auto length_end =
      std::to_chars(length_digits, length_digits + sizeof length_digits, resp->body.size()).ptr;
  const std::string_view length(length_digits, static_cast<size_t>(length_end - length_digits));
  const std::string_view reason = status_text(resp->status);

  size_t size = version_prefix.size() + status.size() + 1 + reason.size() + line_end.size();
  for (const HTTP_Header& header : resp->headers) {
    size += header.name.size() + separator.size() + header.value.size() + line_end.size();
  }
  size += length_name.size() + separator.size() + length.size() + 2 * line_end.size();

  char* const head = static_cast<char*>(alloc->allocate(size, 1));
  char* at = put(head, version_prefix);
  at = put(at, status);
  *at++ = ' ';
  at = put(at, reason);
  at = put(at, line_end);
  for (const HTTP_Header& header : resp->headers) {
    at = put(at, header.name);
    at = put(at, separator);
    at = put(at, header.value);
    at = put(at, line_end);
  }
  at = put(at, length_name);
  at = put(at, separator);
  const std::string_view length_text(at, length.size());  // lives in the head buffer
  at = put(at, length);
  at = put(at, line_end);
  put(at, line_end);

  response_add_header(resp, length_name, length_text);
  return std::string_view(head, size);
}

void message_skip_sent(msghdr* message, size_t sent) {
  while (message->msg_iovlen > 0 && sent >= message->msg_iov->iov_len) {
    sent -= message->msg_iov->iov_len;
    ++message->msg_iov;
    --message->msg_iovlen;
  }
  if (message->msg_iovlen > 0) {
    message->msg_iov->iov_base = static_cast<char*>(message->msg_iov->iov_base) + sent;
    message->msg_iov->iov_len -= sent;
  }
}

bool send_response(int conn, HTTP_Response* resp, std::pmr::memory_resource* alloc) {
  const std::string_view head = response_format_head(resp, alloc);
  iovec parts[2] = {
      {const_cast<char*>(head.data()), head.size()},
      {resp->body.data(), resp->body.size()},
  };
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = resp->body.empty() ? 1 : 2;

  while (message.msg_iovlen > 0) {
    // MSG_NOSIGNAL: a peer that went away is a failed send, not SIGPIPE.
    const ssize_t sent = sendmsg(conn, &message, MSG_NOSIGNAL);
    if (sent <= 0) return false;  // nothing is retried, not even after EINTR
    message_skip_sent(&message, static_cast<size_t>(sent));
  }
  return true;
}
