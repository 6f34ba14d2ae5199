// The real kelmardb binary on loopback, seen byte by byte from the wire: the
// exact replies, which requests keep a connection open, the per-connection
// request limit, pipelined and trickled requests, the head size limit, heads
// that are refused without a reply, and bodies framed so that a request could
// hide inside another.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr support::Duration generous{20000};  // a reply or a close that must come

constexpr std::string_view not_implemented_reply =
    "HTTP/1.1 501 Not Implemented\r\n"
    "Content-Type: application/x-amz-json-1.0\r\n"
    "x-amzn-RequestId: local-request-id\r\n"
    "Content-Length: 71\r\n"
    "\r\n"
    "{\"operation\":\"DynamoDB_20120810.ListGizmos\",\"status\":\"not_implemented\"}";

constexpr std::string_view missing_target_reply =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: application/x-amz-json-1.0\r\n"
    "x-amzn-RequestId: local-request-id\r\n"
    "Content-Length: 39\r\n"
    "\r\n"
    "{\"error\":\"Missing X-Amz-Target header\"}";
static_assert(missing_target_reply.size() == 165);
static_assert(missing_target_reply.find("\r\n\r\n") + 4 == 126);

// A request naming `target`, with `headers` (each ending in CR LF) added.
std::string request_for(std::string_view target, std::string_view headers = "") {
  return "POST / HTTP/1.1\r\nX-Amz-Target: "s.append(target) + "\r\n" + std::string(headers) +
         "\r\n";
}

std::string operation_body(std::string_view target) {
  return "{\"operation\":\""s.append(target) + "\",\"status\":\"not_implemented\"}";
}

// A running server per test; its output is shown when the test fails.
template <class Base>
class Server_Test : public Base {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()); }
  void TearDown() override {
    if (this->HasFailure()) ADD_FAILURE() << server_.process().describe();
  }

  support::Client connect() {
    support::Client client = server_.connect();
    EXPECT_TRUE(client.valid()) << "cannot connect to port " << server_.port();
    return client;
  }

  support::Loopback_Server server_;
};

// Expects the server to have closed `client` with nothing more sent.
void expect_closed_quietly(support::Client* client) {
  support::Closed_Read rest = client->read_until_close(generous);
  EXPECT_TRUE(rest.closed) << "the connection is still open";
  EXPECT_EQ(rest.data, "") << "bytes after the last expected reply";
}

// ---- exact replies ----

struct Reply_Case {
  const char* name;
  std::string request;
  std::string_view reply;
};

// Names the case in test listings and failure messages.
void PrintTo(const Reply_Case& c, std::ostream* os) { *os << c.name; }

class e2e_server_Replies : public Server_Test<::testing::TestWithParam<Reply_Case>> {};

TEST_P(e2e_server_Replies, AreExactBytes) {
  support::Client client = connect();
  ASSERT_TRUE(client.send_all(GetParam().request));
  std::optional<support::HTTP_Reply> reply = client.read_http_response(generous);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->raw, GetParam().reply);
  // An ordinary reply leaves the connection open for the next one.
  ASSERT_TRUE(client.send_all(GetParam().request));
  reply = client.read_http_response(generous);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->raw, GetParam().reply);
}

// Method, path and body play no part in the reply.
const Reply_Case reply_cases[] = {
    {"post_root", request_for("DynamoDB_20120810.ListGizmos"), not_implemented_reply},
    {"get_other_path",
     "GET /tables/x?limit=1 HTTP/1.1\r\nHost: a\r\nX-Amz-Target: "
     "DynamoDB_20120810.ListGizmos\r\n\r\n",
     not_implemented_reply},
    {"unknown_method_lower_case_name",
     "BREW /pot HTTP/1.1\r\nx-amz-target: DynamoDB_20120810.ListGizmos\r\n\r\n",
     not_implemented_reply},
    {"with_json_body",
     request_for("DynamoDB_20120810.ListGizmos", "Content-Length: 13\r\n") + "{\"Limit\": 10}",
     not_implemented_reply},
    {"no_target_get", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", missing_target_reply},
    {"no_target_post_with_body",
     "POST /x HTTP/1.1\r\nContent-Type: application/x-amz-json-1.0\r\nContent-Length: 2\r\n\r\n{}",
     missing_target_reply},
};

INSTANTIATE_TEST_SUITE_P(Cases, e2e_server_Replies, ::testing::ValuesIn(reply_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- keep-alive ----

struct Keep_Alive_Case {
  const char* name;
  const char* version;
  std::optional<std::string> connection;        // the request's Connection header
  std::optional<std::string> reply_connection;  // the reply's Connection header
  bool stays_open;
};

// Names the case in test listings and failure messages.
void PrintTo(const Keep_Alive_Case& c, std::ostream* os) { *os << c.name; }

class e2e_server_Keep_Alive : public Server_Test<::testing::TestWithParam<Keep_Alive_Case>> {};

TEST_P(e2e_server_Keep_Alive, FollowsVersionAndConnectionHeader) {
  const Keep_Alive_Case& c = GetParam();
  std::string request = "POST / "s + c.version + "\r\nX-Amz-Target: First\r\n";
  if (c.connection) request += "Connection: " + *c.connection + "\r\n";
  request += "\r\n";

  support::Client client = connect();
  ASSERT_TRUE(client.send_all(request));
  std::optional<support::HTTP_Reply> reply = client.read_http_response(generous);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 501);
  EXPECT_EQ(reply->body, operation_body("First"));
  EXPECT_EQ(reply->header("Connection"), c.reply_connection);

  if (c.stays_open) {
    ASSERT_TRUE(client.send_all(request_for("Second")));
    reply = client.read_http_response(generous);
    ASSERT_TRUE(reply) << "the connection did not stay usable";
    EXPECT_EQ(reply->body, operation_body("Second"));
  } else {
    expect_closed_quietly(&client);
  }
}

const Keep_Alive_Case keep_alive_cases[] = {
    {"http10_default_closes", "HTTP/1.0", std::nullopt, "close", false},
    {"http10_keep_alive", "HTTP/1.0", "keep-alive", "keep-alive", true},
    {"http10_keep_alive_mixed_case", "HTTP/1.0", "Keep-Alive", "keep-alive", true},
    {"http10_close", "HTTP/1.0", "close", "close", false},
    {"http11_default_open", "HTTP/1.1", std::nullopt, std::nullopt, true},
    {"http11_close", "HTTP/1.1", "close", "close", false},
    {"http11_keep_alive", "HTTP/1.1", "keep-alive", std::nullopt, true},
    {"http11_keep_alive_upper_case", "HTTP/1.1", "KEEP-ALIVE", std::nullopt, true},
    {"http11_keep_alive_mixed_case", "HTTP/1.1", "Keep-Alive", std::nullopt, true},
    {"http11_keep_alive_and_upgrade", "HTTP/1.1", "keep-alive, Upgrade", "close", false},
    {"http11_unknown_token", "HTTP/1.1", "Upgrade", "close", false},
    {"other_version_as_http11", "HTTP/9.9", std::nullopt, std::nullopt, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, e2e_server_Keep_Alive, ::testing::ValuesIn(keep_alive_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- request limit, pipelining, trickled requests ----

using e2e_server_Framing = Server_Test<::testing::Test>;

// 1000 requests are answered on one connection, pipelined 50 at a time; the
// last reply says the connection closes, and a request sent after it is
// never answered.
TEST_F(e2e_server_Framing, ThousandRequestsThenClose) {
  constexpr int limit = 1000;
  constexpr int batch = 50;
  support::Client client = connect();
  for (int first = 0; first < limit; first += batch) {
    std::string requests;
    for (int i = first; i < first + batch; ++i) requests += request_for("Op" + std::to_string(i));
    if (first + batch == limit) requests += request_for("Beyond");
    ASSERT_TRUE(client.send_all(requests, generous));
    for (int i = first; i < first + batch; ++i) {
      std::optional<support::HTTP_Reply> reply = client.read_http_response(generous);
      ASSERT_TRUE(reply) << "no reply to request " << i + 1;
      ASSERT_EQ(reply->body, operation_body("Op" + std::to_string(i)));
      if (i + 1 < limit) {
        ASSERT_EQ(reply->header("Connection"), std::nullopt) << "reply " << i + 1;
      } else {
        EXPECT_EQ(reply->header("Connection"), "close");
      }
    }
  }
  expect_closed_quietly(&client);
}

// Requests in one write, of every framing, are answered in their order. The
// second one's 22-byte body looks like a request and must not be answered.
TEST_F(e2e_server_Framing, PipelinedRequestsAnsweredInOrder) {
  const std::string requests = request_for("One") + request_for("Two", "Content-Length: 22\r\n") +
                               "GET / HTTP/1.1\r\n\r\nxxxx" + "GET /none HTTP/1.1\r\n\r\n" +
                               request_for("Four", "Transfer-Encoding: chunked\r\n") +
                               "4\r\nbody\r\n0\r\n\r\n" + request_for("Five");
  support::Client client = connect();
  ASSERT_TRUE(client.send_all(requests));
  const std::vector<std::pair<int, std::string>> expected = {
      {501, operation_body("One")},
      {501, operation_body("Two")},
      {400, "{\"error\":\"Missing X-Amz-Target header\"}"},
      {501, operation_body("Four")},
      {501, operation_body("Five")},
  };
  for (const auto& [status, body] : expected) {
    std::optional<support::HTTP_Reply> reply = client.read_http_response(generous);
    ASSERT_TRUE(reply) << "no reply for " << body;
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body, body);
  }
  // The body bytes that look like a request were not answered: the next
  // reply is the next request's.
  ASSERT_TRUE(client.send_all(request_for("Six")));
  std::optional<support::HTTP_Reply> reply = client.read_http_response(generous);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, operation_body("Six"));
}

// A request that arrives one byte per segment, head and body, is answered,
// and so is the next one on the same connection.
TEST_F(e2e_server_Framing, RequestTrickledByteByByte) {
  const std::string request = request_for("Trickled", "Content-Length: 2\r\n") + "{}";
  support::Client client = connect();
  for (char byte : request) {
    ASSERT_TRUE(client.send_all(std::string_view(&byte, 1)));
    std::this_thread::sleep_for(2ms);
  }
  std::optional<support::HTTP_Reply> reply = client.read_http_response(generous);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 501);
  EXPECT_EQ(reply->body, operation_body("Trickled"));
  ASSERT_TRUE(client.send_all(request_for("After")));
  reply = client.read_http_response(generous);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, operation_body("After"));
}

// A head of `size` bytes, its blank line included, naming target "Sized".
std::string head_of_size(size_t size) {
  std::string head = "GET / HTTP/1.1\r\nX-Amz-Target: Sized\r\nX-Pad: ";
  constexpr std::string_view end = "\r\n\r\n";
  head.append(size - head.size() - end.size(), 'p');
  head.append(end);
  return head;
}

TEST_F(e2e_server_Framing, HeadOfLimitSizeIsAnswered) {
  support::Client client = connect();
  ASSERT_TRUE(client.send_all(head_of_size(8192)));
  std::optional<support::HTTP_Reply> reply = client.read_http_response(generous);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 501);
  EXPECT_EQ(reply->body, operation_body("Sized"));
}

// ---- refused without a reply ----

struct Refused_Case {
  const char* name;
  std::string bytes;
};

// Names the case in test listings and failure messages.
void PrintTo(const Refused_Case& c, std::ostream* os) { *os << c.name; }

class e2e_server_Refused : public Server_Test<::testing::TestWithParam<Refused_Case>> {};

TEST_P(e2e_server_Refused, ClosesWithoutReply) {
  support::Client client = connect();
  ASSERT_TRUE(client.send_all(GetParam().bytes));
  expect_closed_quietly(&client);
}

const Refused_Case refused_cases[] = {
    {"head_one_byte_over_limit", head_of_size(8193)},
    {"empty_first_line", "\r\nGET / HTTP/1.1\r\nX-Amz-Target: T\r\n\r\n"},
    {"two_fields", "GET /\r\nX-Amz-Target: T\r\n\r\n"},
    {"one_field", "GET\r\nX-Amz-Target: T\r\n\r\n"},
    {"tabs_instead_of_spaces", "GET\t/\tHTTP/1.1\r\nX-Amz-Target: T\r\n\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, e2e_server_Refused, ::testing::ValuesIn(refused_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- bodies that could hide a request ----

constexpr std::string_view hidden_request =
    "GET /smuggled HTTP/1.1\r\nX-Amz-Target: Smuggled\r\n\r\n";

struct Smuggling_Case {
  const char* name;
  std::string framing;      // header lines of the outer request
  std::string body_prefix;  // bytes before the hidden request
  int status;
};

// Names the case in test listings and failure messages.
void PrintTo(const Smuggling_Case& c, std::ostream* os) { *os << c.name; }

class e2e_server_Smuggling : public Server_Test<::testing::TestWithParam<Smuggling_Case>> {};

// The outer request gets one error reply that closes the connection; the
// request hidden in its body is never answered.
TEST_P(e2e_server_Smuggling, OneErrorReplyThenClose) {
  const Smuggling_Case& c = GetParam();
  support::Client client = connect();
  ASSERT_TRUE(client.send_all(request_for("Outer", c.framing) + c.body_prefix +
                              std::string(hidden_request)));
  std::optional<support::HTTP_Reply> reply = client.read_http_response(generous);
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_EQ(reply->raw.find("Smuggled"), std::string::npos) << reply->raw;
  expect_closed_quietly(&client);
}

const Smuggling_Case smuggling_cases[] = {
    {"length_in_exponent_form", "Content-Length: 1e3\r\n", "", 400},
    {"length_negative", "Content-Length: -5\r\n", "", 400},
    {"length_overflows", "Content-Length: 99999999999999999999\r\n", "", 400},
    {"length_with_trailing_text", "Content-Length: 5 bytes\r\n", "", 400},
    {"two_differing_lengths", "Content-Length: 5\r\ncontent-length: 52\r\n", "", 400},
    {"length_and_chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 400},
    {"chunked_and_length", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", "0\r\n\r\n", 400},
    {"gzip_coding", "Transfer-Encoding: gzip\r\n", "", 501},
    {"gzip_under_chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", 501},
    {"chunked_twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n",
     501},
    {"length_above_body_limit", "Content-Length: 104857601\r\n", "", 413},
    {"chunk_data_without_line_end", "Transfer-Encoding: chunked\r\n", "3\r\nabcXY\r\n0\r\n\r\n",
     400},
    {"chunk_size_not_hex", "Transfer-Encoding: chunked\r\n", "g\r\n", 400},
    {"chunk_size_missing", "Transfer-Encoding: chunked\r\n", "\r\n", 400},
};

INSTANTIATE_TEST_SUITE_P(Cases, e2e_server_Smuggling, ::testing::ValuesIn(smuggling_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A valid chunked body, with an extension and a trailer, is read exactly:
// the request after it in the same write is answered as a request of its own.
TEST_F(e2e_server_Framing, ChunkedBodyThenNextRequest) {
  const std::string requests = request_for("Chunked", "Transfer-Encoding: chunked\r\n") +
                               "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n" +
                               request_for("Next");
  support::Client client = connect();
  ASSERT_TRUE(client.send_all(requests));
  for (std::string_view target : {"Chunked", "Next"}) {
    std::optional<support::HTTP_Reply> reply = client.read_http_response(generous);
    ASSERT_TRUE(reply) << "no reply for " << target;
    EXPECT_EQ(reply->status, 501);
    EXPECT_EQ(reply->body, operation_body(target));
    EXPECT_EQ(reply->header("Connection"), std::nullopt);
  }
}

// ---- Expect: 100-continue ----

// A client that sends "Expect: 100-continue" holds its body back until the
// interim reply comes (curl waits a second for it, for every body over
// 1 MB): it must come as soon as the head is accepted, and a refused head
// gets its final status at once instead.
struct Continue_Case {
  const char* name;
  const char* version;
  const char* headers;
  const char* body;
  bool interim;  // "100 Continue" comes after the head alone
  int status;    // of the final reply
};

const Continue_Case continue_cases[] = {
    {"content_length", "HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 2\r\n", "{}", true,
     501},
    {"chunked_any_case", "HTTP/1.1", "expect: 100-Continue\r\nTransfer-Encoding: chunked\r\n",
     "2\r\n{}\r\n0\r\n\r\n", true, 501},
    {"over_the_body_limit", "HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 104857601\r\n", "",
     false, 413},
    {"http_1_0_gets_no_interim", "HTTP/1.0", "Expect: 100-continue\r\nContent-Length: 2\r\n", "{}",
     false, 501},
    {"other_expectation", "HTTP/1.1", "Expect: something\r\nContent-Length: 2\r\n", "{}", false,
     501},
};

void PrintTo(const Continue_Case& c, std::ostream* os) { *os << c.name; }

class e2e_server_Continue : public Server_Test<::testing::TestWithParam<Continue_Case>> {};

TEST_P(e2e_server_Continue, InterimReplyOnlyWhenTheHeadIsAccepted) {
  const Continue_Case& c = GetParam();
  const std::string head =
      "POST / "s + c.version + "\r\nX-Amz-Target: Waiting\r\n" + c.headers + "\r\n";
  support::Client client = connect();
  ASSERT_TRUE(client.send_all(head));
  if (c.interim) {
    std::optional<std::string> interim = client.read_some(generous);
    ASSERT_TRUE(interim) << "no reply to the head alone";
    EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (c.status != 413) {
    // Sent apart from the head, so an interim reply the server should not
    // have sent would be read first below.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.send_all(c.body));
  }
  std::optional<support::HTTP_Reply> reply = client.read_http_response(generous);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status) << reply->raw;
  if (c.status == 501) {
    EXPECT_EQ(reply->body, operation_body("Waiting"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, e2e_server_Continue, ::testing::ValuesIn(continue_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The interim reply belongs to one request: the next request on the
// connection that expects it gets its own, and a body that came with its
// head needs none.
TEST_F(e2e_server_Framing, ContinueOncePerRequest) {
  const std::string expecting =
      request_for("Expecting", "Expect: 100-continue\r\nContent-Length: 2\r\n");
  support::Client client = connect();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(client.send_all(expecting));
    std::optional<std::string> interim = client.read_some(generous);
    ASSERT_TRUE(interim) << "round " << round;
    EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n") << "round " << round;
    ASSERT_TRUE(client.send_all("{}"));
    std::optional<support::HTTP_Reply> reply = client.read_http_response(generous);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, operation_body("Expecting"));
  }
  ASSERT_TRUE(client.send_all(expecting + "{}"));
  std::optional<support::HTTP_Reply> reply = client.read_http_response(generous);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 501) << reply->raw;
}

}  // namespace
