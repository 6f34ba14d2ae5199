// Tests of the response writer: the exact bytes of the head for a table of
// responses, and send_response over a socketpair, including a body large
// enough to need several sends and a peer that has gone away.
#include "http/writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/arena.h"

namespace {

struct Case {
  const char* note;
  HTTP_Status status;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string_view body;
  std::string_view head;  // expected bytes
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.note; }

constexpr std::string_view missing_target = "{\"error\":\"Missing X-Amz-Target header\"}";

const Case cases[] = {
    {"fresh response", HTTP_Status::OK, {}, "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
    {"error reply with protocol headers",
     HTTP_Status::Bad_Request,
     {{"Content-Type", "application/x-amz-json-1.0"}, {"x-amzn-RequestId", "local-request-id"}},
     missing_target,
     "HTTP/1.1 400 Bad Request\r\nContent-Type: application/x-amz-json-1.0\r\n"
     "x-amzn-RequestId: local-request-id\r\nContent-Length: 39\r\n\r\n"},
    {"code outside the table",
     static_cast<HTTP_Status>(202),
     {},
     "",
     "HTTP/1.1 202 Unknown\r\nContent-Length: 0\r\n\r\n"},
    {"a handler's own Content-Length goes first",
     HTTP_Status::OK,
     {{"Content-Length", "99"}},
     "abc",
     "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nContent-Length: 3\r\n\r\n"},
    {"No Content still carries its body and length",
     HTTP_Status::No_Content,
     {},
     "hello",
     "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"},
    {"largest code, empty name and value",
     static_cast<HTTP_Status>(65535),
     {{"", ""}},
     "",
     "HTTP/1.1 65535 Unknown\r\n: \r\nContent-Length: 0\r\n\r\n"},
};

HTTP_Response make_response(const Case& c, std::pmr::memory_resource* alloc) {
  HTTP_Response resp = response_init(alloc);
  response_set_status(&resp, c.status);
  for (const auto& [name, value] : c.headers) response_add_header(&resp, name, value);
  response_set_body(&resp, c.body);
  return resp;
}

class Writer_Test : public testing::TestWithParam<Case> {
 protected:
  Request_Arena arena_;
};

TEST_P(Writer_Test, FormatsHeadAndAppendsLength) {
  const Case& c = GetParam();
  HTTP_Response resp = make_response(c, &arena_);
  EXPECT_EQ(response_format_head(&resp, &arena_), c.head);
  ASSERT_EQ(resp.headers.size(), c.headers.size() + 1);
  EXPECT_EQ(resp.headers.back().name, "Content-Length");
  EXPECT_EQ(resp.headers.back().value, std::to_string(c.body.size()));
}

// Reads from fd until the peer closes its end.
std::string read_all(int fd) {
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

struct Socket_Pair {
  int fds[2] = {-1, -1};
  Socket_Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~Socket_Pair() {
    close_end(0);
    close_end(1);
  }
  void close_end(int i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
};

TEST_P(Writer_Test, SendsHeadThenBody) {
  const Case& c = GetParam();
  HTTP_Response resp = make_response(c, &arena_);
  Socket_Pair pair;
  ASSERT_TRUE(send_response(pair.fds[0], &resp, &arena_));
  pair.close_end(0);
  EXPECT_EQ(read_all(pair.fds[1]), std::string(c.head) + std::string(c.body));
}

INSTANTIATE_TEST_SUITE_P(Table, Writer_Test, testing::ValuesIn(cases));

// A body far above the socket buffer, read slowly while a timer keeps
// interrupting the send: sendmsg then returns after part of the data, and the
// rest must follow in order from where it stopped.
TEST(Writer_Partial_Sends, LargeBodyArrivesExactly) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  action.sa_flags = SA_RESTART;  // an interruption before any byte went out restarts the call
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval every_ms{{0, 1000}, {0, 1000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);

  Request_Arena arena;
  HTTP_Response resp = response_init(&arena);
  std::string body(8 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  response_set_body(&resp, body);
  Socket_Pair pair;
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(pair.fds[1], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  });
  const bool sent = send_response(pair.fds[0], &resp, &arena);
  pair.close_end(0);
  reader.join();

  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n" + body);
}

// The peer is gone: the send fails instead of raising SIGPIPE, which would
// end this test process.
TEST(Writer_Peer_Closed, FailsWithoutSignal) {
  Request_Arena arena;
  HTTP_Response resp = make_response(cases[1], &arena);
  Socket_Pair pair;
  pair.close_end(1);
  EXPECT_FALSE(send_response(pair.fds[0], &resp, &arena));
}

}  // namespace
