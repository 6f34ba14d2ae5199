// The addresses the server hands out: the port in its listening line (the
// one the kernel chose, with KELMAR_PORT=0) and DescribeEndpoints' Address,
// which an SDK with endpoint discovery sends its later requests to and which
// must therefore be the address the client used, never DynamoDB's.
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <string_view>

#include "support/process.h"

namespace {

using namespace std::string_literals;

constexpr support::Duration generous{20000};

constexpr std::string_view listening_prefix =
    "HTTP server listening on Endpoint{address = [127, 0, 0, 1], port = ";

// DescribeEndpoints as raw bytes: `version` and `host_line` ("" for none).
std::string describe_endpoints(std::string_view version, std::string_view host_line) {
  return "POST / "s.append(version) +
         "\r\nX-Amz-Target: DynamoDB_20120810.DescribeEndpoints\r\n"
         "Content-Type: application/x-amz-json-1.0\r\n" +
         std::string(host_line) + "Content-Length: 2\r\n\r\n{}";
}

std::string endpoints_body(std::string_view address) {
  return R"({"Endpoints":[{"Address":")"s.append(address) + R"(","CachePeriodInMinutes":1440}]})";
}

TEST(Endpoints, PortZeroListensOnAChosenPortAndSaysWhich) {
  support::Temp_Dir dir;
  ASSERT_FALSE(dir.path().empty());
  support::Server_Process server;
  support::Process_Options options;
  options.env = {{"KELMAR_HOST", "127.0.0.1"}, {"KELMAR_PORT", "0"}, {"KELMAR_DATA_DIR", dir.path()}};
  ASSERT_TRUE(server.start(options)) << server.error();
  ASSERT_TRUE(server.wait_for_stdout(std::string(listening_prefix))) << server.describe();
  ASSERT_TRUE(server.wait_for_stdout("}\n")) << server.describe();
  const std::string out = server.stdout_text();
  const size_t at = out.find(listening_prefix) + listening_prefix.size();
  int port = 0;
  std::from_chars(out.data() + at, out.data() + out.size(), port);
  ASSERT_GT(port, 0) << out;

  // Served there; and a request without a Host header is told that port.
  support::Client client = support::connect_loopback(port);
  ASSERT_TRUE(client.valid()) << "nothing on port " << port;
  ASSERT_TRUE(client.send_all(describe_endpoints("HTTP/1.0", "")));
  std::optional<support::HTTP_Reply> reply = client.read_http_response(generous);
  ASSERT_TRUE(reply) << server.describe();
  EXPECT_EQ(reply->status, 200) << reply->raw;
  EXPECT_EQ(reply->body, endpoints_body("127.0.0.1:" + std::to_string(port)));
}

struct Host_Case {
  const char* note;
  const char* host_line;  // the request's Host header; {port} is the server's
  const char* address;    // the Address answered; {port} likewise
};

void PrintTo(const Host_Case& c, std::ostream* os) { *os << c.note; }

std::string with_port(std::string text, int port) {
  const size_t at = text.find("{port}");
  if (at != std::string::npos) text.replace(at, 6, std::to_string(port));
  return text;
}

const Host_Case host_cases[] = {
    {"loopback and port as the SDKs send it", "Host: 127.0.0.1:{port}\r\n", "127.0.0.1:{port}"},
    {"a name the client resolved", "Host: localhost:{port}\r\n", "localhost:{port}"},
    {"a proxy's name without a port", "host: dynamo.internal\r\n", "dynamo.internal"},
    {"an IPv6 literal", "Host: [::1]:8000\r\n", "[::1]:8000"},
    {"no Host: the listening address", "", "127.0.0.1:{port}"},
    {"a Host that is no address: the listening address", "Host: a b/c\r\n", "127.0.0.1:{port}"},
};

class Endpoints_Host : public ::testing::TestWithParam<Host_Case> {
 protected:
  static void SetUpTestSuite() {
    server_ = new support::Loopback_Server;
    ASSERT_TRUE(server_->start());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static support::Loopback_Server* server_;
};

support::Loopback_Server* Endpoints_Host::server_ = nullptr;

TEST_P(Endpoints_Host, AddressIsTheOneTheClientUsed) {
  const Host_Case& c = GetParam();
  const int port = server_->port();
  support::Client client = server_->connect();
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(client.send_all(describe_endpoints("HTTP/1.1", with_port(c.host_line, port))));
  std::optional<support::HTTP_Reply> reply = client.read_http_response(generous);
  ASSERT_TRUE(reply) << server_->process().describe();
  EXPECT_EQ(reply->status, 200) << reply->raw;
  EXPECT_EQ(reply->body, endpoints_body(with_port(c.address, port)));
}

INSTANTIATE_TEST_SUITE_P(Cases, Endpoints_Host, ::testing::ValuesIn(host_cases));

}  // namespace
