// Endpoint texts: the split into address and port, the IPv4 and IPv6 rules,
// the bracketing of bare IPv6 hosts, and the console rendering.
#include "http/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* text;
  const char* rendered;  // nullptr: the parse fails
  const char* note;
};

// Names the case in test listings and failure messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.note; }

const Case endpoint_cases[] = {
    {"0.0.0.0:8002", "Endpoint{address = [0, 0, 0, 0], port = 8002}", "the default"},
    {"127.0.0.1:0", "Endpoint{address = [127, 0, 0, 1], port = 0}", "port 0 stays 0"},
    {"127.0.1:80", "Endpoint{address = [127, 0, 0, 1], port = 80}", "three parts"},
    {"100.200:80", "Endpoint{address = [100, 0, 0, 200], port = 80}", "two parts"},
    {"1.2.3.4.:80", "Endpoint{address = [1, 2, 3, 4], port = 80}", "one trailing dot"},
    {"1.2.3.4:65535", "Endpoint{address = [1, 2, 3, 4], port = 65535}", "highest port"},
    {"[::1]:8002", "Endpoint{address = [0, 0, 0, 0, 0, 0, 0, 1], port = 8002}", "IPv6 loopback"},
    {"[::]:1", "Endpoint{address = [0, 0, 0, 0, 0, 0, 0, 0], port = 1}", "IPv6 any"},
    {"[1:2:3:4:5:6:7:8]:9", "Endpoint{address = [1, 2, 3, 4, 5, 6, 7, 8], port = 9}", "eight groups"},
    {"[FFFF::a]:9", "Endpoint{address = [65535, 0, 0, 0, 0, 0, 0, 10], port = 9}", "hex either case"},
    {"[1::]:9", "Endpoint{address = [1, 0, 0, 0, 0, 0, 0, 0], port = 9}", "ends with ::"},
    {"[1:2:3:4:5:6:7::]:9", "Endpoint{address = [1, 2, 3, 4, 5, 6, 7, 0], port = 9}", ":: for one group"},
    {"[::ffff:1.2.3.4]:9", "Endpoint{address = [0, 0, 0, 0, 0, 65535, 258, 772], port = 9}", "IPv4 tail"},
    {"[1:2:3:4:5:6:1.2.3.4]:9", "Endpoint{address = [1, 2, 3, 4, 5, 6, 258, 772], port = 9}", "tail without ::"},
    {"127.1:80", nullptr, "shorter than seven characters"},
    {"010.0.0.1:80", nullptr, "leading zero"},
    {"1.2.3.256:80", nullptr, "part above 255"},
    {"1.2.3.4.5:80", nullptr, "five parts"},
    {"1..2.3:80", nullptr, "empty part"},
    {"1.2.3.4:65536", nullptr, "port too large"},
    {"1.2.3.4:-1", nullptr, "negative port"},
    {"1.2.3.4:", nullptr, "empty port"},
    {":80", nullptr, "empty host"},
    {"localhost:80", nullptr, "names are not looked up"},
    {"[::1]:80:80", nullptr, "host bringing its own port"},
    {"[:::]:80", nullptr, "three colons in a row"},
    {"[1:2:3:4:5:6:7:8::]:80", nullptr, "eight groups and ::"},
    {"[1::2::3]:80", nullptr, "two ::"},
    {"[:1:2:3:4:5:6:7]:80", nullptr, "single leading colon"},
    {"[1:2:3:4:5:6:7]:80", nullptr, "seven groups without ::"},
    {"[12345::]:80", nullptr, "five hex digits"},
    {"[::1%eth0]:80", nullptr, "zone suffix"},
    {"[1.2.3.4::]:80", nullptr, "dots before a colon"},
    {"[::1.2.3]:80", nullptr, "tail with two dots"},
    {"[1:2:3:4:5:6:7:1.2.3.4]:80", nullptr, "tail after seven colons"},
    {"[0000:0000:0000:0000:0000:ffff:255.255.255.255]:1",
     "Endpoint{address = [0, 0, 0, 0, 0, 65535, 65535, 65535], port = 1}", "45 characters"},
};

class Endpoint_Parse : public testing::TestWithParam<Case> {};

TEST_P(Endpoint_Parse, MatchesTable) {
  const Case& c = GetParam();
  std::optional<Endpoint> endpoint = endpoint_parse(c.text);
  if (c.rendered == nullptr) {
    EXPECT_FALSE(endpoint.has_value()) << c.note << ": " << c.text;
  } else {
    ASSERT_TRUE(endpoint.has_value()) << c.note << ": " << c.text;
    EXPECT_EQ(endpoint_format(*endpoint), c.rendered) << c.note;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Endpoint_Parse, testing::ValuesIn(endpoint_cases));

TEST(Endpoint_Text, BracketsBareIpv6Hosts) {
  EXPECT_EQ(endpoint_text("0.0.0.0", 8002), "0.0.0.0:8002");
  EXPECT_EQ(endpoint_text("::1", 8002), "[::1]:8002");
  EXPECT_EQ(endpoint_text("::", 5), "[::]:5");
  EXPECT_EQ(endpoint_text("[::1]", 7), "[::1]:7");
  EXPECT_EQ(endpoint_text("", -5), ":-5");
  ASSERT_TRUE(endpoint_parse(endpoint_text("::", 5)).has_value());
}

TEST(Endpoint_Sockaddr, NetworkByteOrder) {
  sockaddr_storage storage;
  std::optional<Endpoint> v6 = endpoint_parse("[1:2::ff00]:8002");
  ASSERT_TRUE(v6);
  ASSERT_EQ(endpoint_to_sockaddr(*v6, &storage), sizeof(sockaddr_in6));
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
  char text[INET6_ADDRSTRLEN];
  ASSERT_TRUE(inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text));
  EXPECT_STREQ(text, "1:2::ff00");
  EXPECT_EQ(ntohs(sin6->sin6_port), 8002);

  std::optional<Endpoint> v4 = endpoint_parse("10.1.2.3:80");
  ASSERT_TRUE(v4);
  ASSERT_EQ(endpoint_to_sockaddr(*v4, &storage), sizeof(sockaddr_in));
  auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0x0a010203u);
  EXPECT_EQ(ntohs(sin->sin_port), 80);
}

}  // namespace
