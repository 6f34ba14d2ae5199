// Fuzzes the endpoint text parse and the two address parses it builds on.
// Checked beyond not crashing: an accepted port is 0-65535; an accepted
// address uses only the characters and lengths its form allows; an accepted
// address written back in its full form (dotted quad, eight hex groups)
// parses to the same address, and so does an endpoint rebuilt by
// endpoint_text from it, with the IPv6 host bracketed or bare.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/endpoint.h"

namespace {

std::string ip4_text(const IP4_Address& a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
  return buf;
}

std::string ip6_text(const IP6_Address& a) {
  std::string out;
  for (int i = 0; i < 8; ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, i == 0 ? "%x" : ":%x", a.groups[i]);
    out += buf;
  }
  return out;
}

bool same(const IP4_Address& x, const IP4_Address& y) {
  return std::memcmp(x.bytes, y.bytes, 4) == 0;
}
bool same(const IP6_Address& x, const IP6_Address& y) {
  return std::memcmp(x.groups, y.groups, sizeof x.groups) == 0;
}
bool same(const Endpoint& x, const Endpoint& y) {
  if (x.port != y.port || x.address.index() != y.address.index()) return false;
  if (const auto* a = std::get_if<IP4_Address>(&x.address))
    return same(*a, std::get<IP4_Address>(y.address));
  return same(std::get<IP6_Address>(x.address), std::get<IP6_Address>(y.address));
}

bool only_chars(std::string_view s, const char* allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

void check_ip4(std::string_view text) {
  const auto a = ip4_parse(text);
  if (!a) return;
  FUZZ_CHECK(text.size() >= 7 && only_chars(text, "0123456789."), "ip4_parse accepted '%.*s'",
             int(text.size()), text.data());
  const std::string full = ip4_text(*a);
  const auto again = ip4_parse(full);
  FUZZ_CHECK(again && same(*a, *again), "'%.*s' read as %s, which does not read back",
             int(text.size()), text.data(), full.c_str());
}

void check_ip6(std::string_view text) {
  const auto a = ip6_parse(text);
  if (!a) return;
  FUZZ_CHECK(text.size() >= 2 && text.size() <= 45 && only_chars(text, "0123456789abcdefABCDEF:."),
             "ip6_parse accepted '%.*s'", int(text.size()), text.data());
  const std::string full = ip6_text(*a);
  const auto again = ip6_parse(full);
  FUZZ_CHECK(again && same(*a, *again), "'%.*s' read as %s, which does not read back",
             int(text.size()), text.data(), full.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string copy(reinterpret_cast<const char*>(data), size);
  const std::string_view text(copy);
  check_ip4(text);
  check_ip6(text);

  const auto e = endpoint_parse(text);
  if (!e) return 0;
  FUZZ_CHECK(e->port >= 0 && e->port <= 65535, "port %lld from '%s'", (long long)e->port,
             copy.c_str());
  const bool v4 = std::holds_alternative<IP4_Address>(e->address);
  const std::string host = v4 ? ip4_text(std::get<IP4_Address>(e->address))
                              : "[" + ip6_text(std::get<IP6_Address>(e->address)) + "]";
  const std::string rebuilt = endpoint_text(host, e->port);
  const auto again = endpoint_parse(rebuilt);
  FUZZ_CHECK(again && same(*e, *again), "'%s' parsed, its rebuilt form '%s' does not", copy.c_str(),
             rebuilt.c_str());
  // The same host unbracketed: endpoint_text brackets a bare IPv6 host itself.
  if (!v4) {
    const auto bare =
        endpoint_parse(endpoint_text(ip6_text(std::get<IP6_Address>(e->address)), e->port));
    FUZZ_CHECK(bare && same(*e, *bare), "bare IPv6 host of '%s' not bracketed", copy.c_str());
  }
  const std::string shown = endpoint_format(*e);
  FUZZ_CHECK(shown.rfind("Endpoint{address = [", 0) == 0, "format '%s'", shown.c_str());
  return 0;
}
