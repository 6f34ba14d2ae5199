// Listen and peer addresses: the endpoint text "host:port", its parse into an
// IPv4 or IPv6 address and port, and its console rendering.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct IP4_Address {
  uint8_t bytes[4];  // in network order: 127.0.0.1 is {127, 0, 0, 1}
};

struct IP6_Address {
  uint16_t groups[8];  // group values as written: ::1 is {0, 0, 0, 0, 0, 0, 0, 1}
};

struct Endpoint {
  std::variant<IP4_Address, IP6_Address> address;
  int64_t port = 0;  // 0 to 65535 after a successful parse
};

// Dotted decimal: 7 characters at least, one to four parts of 0-255 without
// leading zeros, one trailing dot allowed; missing bytes before the last part
// are zero ("127.0.1" is 127.0.0.1).
std::optional<IP4_Address> ip4_parse(std::string_view text);

// The text forms of RFC 4291 section 2.2 (one "::", an IPv4 tail), at most 45
// characters, no zone and no brackets.
std::optional<IP6_Address> ip6_parse(std::string_view text);

// The endpoint text of a host and port: "%s:%d", with a bare IPv6 host
// (a colon, no bracket) put into brackets first.
std::string endpoint_text(std::string_view host, int64_t port);

// Splits at the last "]:" (dropping the first character), else at the only
// colon, else takes the whole text as address with port 0; the port must be
// decimal 0-65535; the address is tried as IPv6, then as IPv4.
std::optional<Endpoint> endpoint_parse(std::string_view text);

// "Endpoint{address = [127, 0, 0, 1], port = 8002}".
std::string endpoint_format(const Endpoint& endpoint);

// The socket address of an endpoint; returns its length.
socklen_t endpoint_to_sockaddr(const Endpoint& endpoint, sockaddr_storage* out);
