// Endpoint texts: building "host:port", parsing it into an address and port
// by the server's own strict rules (no name lookup, no zones), and rendering
// an endpoint for the console.
#include "http/endpoint.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A decimal port 0-65535: digits only, nothing else.
std::optional<int64_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

}  // namespace

std::optional<IP4_Address> ip4_parse(std::string_view text) {
  if (text.size() < 7) return std::nullopt;
  // One dot after the last part is allowed: "1.2.3.4." is 1.2.3.4.
  if (text.back() == '.') text.remove_suffix(1);
  uint8_t parts[4];
  int count = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty() || part.size() > 3 || count == 4) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    int value = 0;
    for (char c : part) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    parts[count++] = static_cast<uint8_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // With fewer than four parts the last one is the last byte and the
  // missing bytes before it are zero.
  IP4_Address address{{0, 0, 0, 0}};
  for (int i = 0; i + 1 < count; ++i) address.bytes[i] = parts[i];
  address.bytes[3] = parts[count - 1];
  return address;
}

std::optional<IP6_Address> ip6_parse(std::string_view text) {
  if (text.size() < 2 || text.size() > 45) return std::nullopt;
  size_t colons = 0;
  size_t last_colon = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') {
      ++colons;
      last_colon = i;
    } else if (c != '.' && !is_hex(c)) {
      return std::nullopt;
    }
  }
  if (colons < 2 || colons > 8) return std::nullopt;

  // An IPv4 tail: dots only after the last colon, exactly three of them.
  std::string_view tail = text.substr(last_colon + 1);
  size_t dots_in_tail = 0;
  for (char c : tail) dots_in_tail += (c == '.');
  if (text.substr(0, last_colon).find('.') != std::string_view::npos) return std::nullopt;
  std::optional<IP4_Address> ip4_tail;
  if (dots_in_tail > 0) {
    if (dots_in_tail != 3 || colons > 6) return std::nullopt;
    ip4_tail = ip4_parse(tail);
    if (!ip4_tail) return std::nullopt;
  }

  // Cut into colons + 1 groups.
  std::string_view groups[9];
  size_t group_count = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':') {
      groups[group_count++] = text.substr(start, i - start);
      start = i + 1;
    }
  }
  const size_t last = group_count - 1;
  if (groups[0].empty() && !text.starts_with("::")) return std::nullopt;
  if (groups[last].empty() && !text.ends_with("::")) return std::nullopt;

  int gap_at = -1;  // index of the inner empty group standing for "::"
  for (size_t i = 1; i < last; ++i) {
    if (groups[i].empty()) {
      if (gap_at >= 0) return std::nullopt;
      gap_at = static_cast<int>(i);
    }
  }
  // Texts that begin or end with "::" have their gap beside the empty edge group.
  if (gap_at < 0 && (groups[0].empty() || groups[last].empty())) return std::nullopt;

  uint16_t written[8];
  size_t written_count = 0;
  size_t gap_position = 0;
  for (size_t i = 0; i < group_count; ++i) {
    std::string_view g = groups[i];
    if (g.empty()) {
      if (static_cast<int>(i) == gap_at) gap_position = written_count;
      continue;
    }
    if (i == last && ip4_tail) {
      if (written_count + 2 > 8) return std::nullopt;
      written[written_count++] = static_cast<uint16_t>(ip4_tail->bytes[0] << 8 | ip4_tail->bytes[1]);
      written[written_count++] = static_cast<uint16_t>(ip4_tail->bytes[2] << 8 | ip4_tail->bytes[3]);
      continue;
    }
    if (g.size() > 4 || written_count == 8) return std::nullopt;
    uint16_t value = 0;
    for (char c : g) value = static_cast<uint16_t>(value << 4 | hex_value(c));
    written[written_count++] = value;
  }

  IP6_Address address{};
  if (gap_at < 0) {
    if (written_count != 8) return std::nullopt;
    std::memcpy(address.groups, written, sizeof written);
    return address;
  }
  // "::" stands for one or more zero groups.
  if (written_count > 7) return std::nullopt;
  size_t zeros = 8 - written_count;
  size_t out = 0;
  for (size_t i = 0; i < gap_position; ++i) address.groups[out++] = written[i];
  out += zeros;
  for (size_t i = gap_position; i < written_count; ++i) address.groups[out++] = written[i];
  return address;
}

std::string endpoint_text(std::string_view host, int64_t port) {
  std::string text;
  // A bare IPv6 host would make the text ambiguous ("::1:8002"); bracket it.
  bool bare_ipv6 = host.find(':') != std::string_view::npos && host.find('[') == std::string_view::npos;
  if (bare_ipv6) text += '[';
  text += host;
  if (bare_ipv6) text += ']';
  text += ':';
  text += std::to_string(port);
  return text;
}

std::optional<Endpoint> endpoint_parse(std::string_view text) {
  std::string_view address_text = text;
  int64_t port = 0;
  size_t split = text.rfind("]:");
  if (split != std::string_view::npos) {
    // The first character is taken as "[" without looking at it.
    address_text = split >= 1 ? text.substr(1, split - 1) : std::string_view();
    std::optional<int64_t> p = parse_port(text.substr(split + 2));
    if (!p) return std::nullopt;
    port = *p;
  } else if (size_t colon = text.find(':');
             colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    address_text = text.substr(0, colon);
    std::optional<int64_t> p = parse_port(text.substr(colon + 1));
    if (!p) return std::nullopt;
    port = *p;
  }

  Endpoint endpoint;
  endpoint.port = port;
  if (std::optional<IP6_Address> ip6 = ip6_parse(address_text)) {
    endpoint.address = *ip6;
    return endpoint;
  }
  if (std::optional<IP4_Address> ip4 = ip4_parse(address_text)) {
    endpoint.address = *ip4;
    return endpoint;
  }
  return std::nullopt;
}

std::string endpoint_format(const Endpoint& endpoint) {
  std::string out = "Endpoint{address = [";
  if (const IP4_Address* ip4 = std::get_if<IP4_Address>(&endpoint.address)) {
    for (int i = 0; i < 4; ++i) {
      if (i) out += ", ";
      out += std::to_string(ip4->bytes[i]);
    }
  } else {
    const IP6_Address& ip6 = std::get<IP6_Address>(endpoint.address);
    for (int i = 0; i < 8; ++i) {
      if (i) out += ", ";
      out += std::to_string(ip6.groups[i]);
    }
  }
  out += "], port = ";
  out += std::to_string(endpoint.port);
  out += "}";
  return out;
}

socklen_t endpoint_to_sockaddr(const Endpoint& endpoint, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (const IP4_Address* ip4 = std::get_if<IP4_Address>(&endpoint.address)) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(endpoint.port));
    std::memcpy(&sin->sin_addr, ip4->bytes, 4);
    return sizeof(sockaddr_in);
  }
  const IP6_Address& ip6 = std::get<IP6_Address>(endpoint.address);
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(static_cast<uint16_t>(endpoint.port));
  for (int i = 0; i < 8; ++i) {
    sin6->sin6_addr.s6_addr[2 * i] = static_cast<uint8_t>(ip6.groups[i] >> 8);
    sin6->sin6_addr.s6_addr[2 * i + 1] = static_cast<uint8_t>(ip6.groups[i] & 0xff);
  }
  return sizeof(sockaddr_in6);
}
