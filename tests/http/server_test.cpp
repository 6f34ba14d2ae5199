// The server in process, with short limits: time-outs, the per-connection
// request limit, keep-alive off, back-pressure on large pipelined input,
// connections spread over workers, and shutdown with requests in progress.
#include "http/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "dispatch.h"
#include "support/in_process_server.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::In_Process_Server;

Server_Config short_limits() {
  Server_Config config = default_server_config();
  config.head_timeout_ms = 300;
  config.body_timeout_ms = 300;
  config.send_timeout_ms = 300;
  config.idle_timeout_ms = 300;
  config.shutdown_grace_ms = 2000;
  config.worker_threads = 2;
  return config;
}

const std::string request = "POST / HTTP/1.1\r\nX-Amz-Target: T\r\nContent-Length: 2\r\n\r\n{}";
constexpr size_t huge_reply_bytes = size_t{64} << 20;  // far past any socket buffer

// A client behaviour that must end in the server closing the connection
// without a reply, because one of the time-outs ran out.
struct Timeout_Case {
  const char* name;
  std::string first;       // sent at once
  std::string trickle;     // then one byte of it every 50 ms (the head time-out
                           // counts from the head's first byte, not the last)
  int replies_before = 0;  // complete replies expected before the close
};

// Names the case in test listings and failure messages.
void PrintTo(const Timeout_Case& c, std::ostream* os) { *os << c.name; }

class Server_Timeout : public testing::TestWithParam<Timeout_Case> {};

TEST_P(Server_Timeout, ClosesWithoutReply) {
  const Timeout_Case& c = GetParam();
  In_Process_Server server(short_limits());
  ASSERT_TRUE(server.ok());
  support::Client client = server.connect();
  ASSERT_TRUE(client.valid());
  auto start = Clock::now();
  ASSERT_TRUE(client.send_all(c.first));
  for (char byte : c.trickle) {
    std::this_thread::sleep_for(50ms);
    if (!client.send_all(std::string(1, byte))) break;  // already closed
  }
  for (int i = 0; i < c.replies_before; ++i) ASSERT_TRUE(client.read_http_response()) << c.name;
  support::Closed_Read rest = client.read_until_close(5s);
  EXPECT_TRUE(rest.closed) << c.name;
  EXPECT_EQ(rest.data, "") << c.name;
  EXPECT_GE(Clock::now() - start, 250ms) << c.name << ": closed before its time-out";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Server_Timeout,
    testing::Values(Timeout_Case{"idle", "", ""},
                    Timeout_Case{"idle after a reply", request, "", 1},
                    Timeout_Case{"head trickling", "POST / HTTP/1.1\r\n",
                                 "X-Amz-Target: abcdefghijklmnopqrstuvwxyz"},
                    Timeout_Case{"stalled body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ""}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// A reply far larger than the socket buffers for the target "Huge"; any other
// gets the front door's small reply.
HTTP_Response huge_or_plain(void*, const HTTP_Request* req, std::pmr::memory_resource* alloc) {
  if (request_get_header(req, "X-Amz-Target") != "Huge")
    return handle_http_request(nullptr, req, alloc);
  HTTP_Response resp = response_init(alloc);
  resp.body.assign(huge_reply_bytes, 'x');
  return resp;
}

const std::string huge_request =
    "POST / HTTP/1.1\r\nX-Amz-Target: Huge\r\nContent-Length: 2\r\n\r\n{}";

// A small receive buffer, so that a client that stops reading stalls the
// server after the same few bytes whatever the machine's TCP autotuning.
void shrink_receive_buffer(const support::Client& client) {
  const int bytes = 256 << 10;
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
}

// The state of the server's end of the client's loopback connection in the
// kernel's table (/proc/net/tcp, proc(5)): "01" while established, another
// ("04", FIN_WAIT1, while its last bytes wait for the reader) once the
// server has closed it; nullopt when the table does not list it.
std::optional<std::string> server_end_state(int server_port, const support::Client& client) {
  sockaddr_in self{};
  socklen_t size = sizeof self;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&self), &size) != 0)
    return std::nullopt;
  const int client_port = ntohs(self.sin_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  const auto port_of = [](const std::string& address) {
    return static_cast<int>(std::strtol(address.c_str() + address.find(':') + 1, nullptr, 16));
  };
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (port_of(local) == server_port && port_of(remote) == client_port) return state;
  }
  return std::nullopt;
}

// A client that reads the start of a huge reply and then nothing more is cut
// off once the send time-out has passed, and not before, while the same
// worker goes on serving another client. The cut-off is seen in the
// kernel's table rather than assumed after a sleep, so a loaded machine
// only makes the test slower.
TEST(Server_Send, StalledReaderIsCutOff) {
  Server_Config config = short_limits();
  config.worker_threads = 1;  // the stalled reader and the others share the worker
  In_Process_Server server(config, huge_or_plain);
  ASSERT_TRUE(server.ok());
  support::Client client = server.connect();
  ASSERT_TRUE(client.valid());
  ASSERT_NO_FATAL_FAILURE(shrink_receive_buffer(client));
  const auto sent = Clock::now();
  ASSERT_TRUE(client.send_all(huge_request));
  const std::optional<std::string> first = client.read_some(10s);
  ASSERT_TRUE(first && !first->empty());

  support::Client other = server.connect();
  ASSERT_TRUE(other.send_all(request));
  EXPECT_TRUE(other.read_http_response(10s)) << "the stalled reader holds up its worker";

  std::optional<std::string> state = server_end_state(server.port(), client);
  for (const auto limit = Clock::now() + 10s; state == "01" && Clock::now() < limit;) {
    std::this_thread::sleep_for(10ms);
    state = server_end_state(server.port(), client);
  }
  const auto cut = Clock::now();
  ASSERT_TRUE(state.has_value()) << "the connection is not in /proc/net/tcp";
  ASSERT_NE(*state, "01") << "not cut off within 10 s";
  EXPECT_GE(cut - sent, std::chrono::milliseconds(config.send_timeout_ms))
      << "cut off before the send time-out";
  const support::Closed_Read rest = client.read_until_close(10s);
  EXPECT_TRUE(rest.closed);
  EXPECT_LT(first->size() + rest.data.size(), huge_reply_bytes) << "the whole reply was sent";

  support::Client after = server.connect();
  ASSERT_TRUE(after.send_all(request));
  EXPECT_TRUE(after.read_http_response(10s));
}

// The send time-out counts from when the reply is ready: a handler slower
// than it is not a stalled reader, and a client that reads gets the reply.
HTTP_Response slow_huge_reply(void*, const HTTP_Request* req, std::pmr::memory_resource* alloc) {
  std::this_thread::sleep_for(600ms);  // twice short_limits' send time-out
  return huge_or_plain(nullptr, req, alloc);
}

TEST(Server_Send, SlowHandlerIsNotTakenForAStalledReader) {
  In_Process_Server server(short_limits(), slow_huge_reply);
  ASSERT_TRUE(server.ok());
  support::Client client = server.connect();
  ASSERT_TRUE(client.valid());
  ASSERT_NO_FATAL_FAILURE(shrink_receive_buffer(client));
  ASSERT_TRUE(client.send_all(huge_request));
  const std::optional<support::HTTP_Reply> reply = client.read_http_response(30s);
  ASSERT_TRUE(reply) << "the reply was cut off";
  EXPECT_EQ(reply->body.size(), huge_reply_bytes);
}

TEST(Server_Limits, RequestLimitClosesAfterTheLastReply) {
  Server_Config config = short_limits();
  config.max_requests_per_connection = 3;
  In_Process_Server server(config);
  ASSERT_TRUE(server.ok());
  support::Client client = server.connect();
  ASSERT_TRUE(client.send_all(request + request + request + request));
  for (int i = 1; i <= 3; ++i) {
    std::optional<support::HTTP_Reply> reply = client.read_http_response();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 501);
    EXPECT_EQ(reply->header("Connection"), i == 3 ? std::optional<std::string>("close") : std::nullopt);
  }
  support::Closed_Read rest = client.read_until_close();
  EXPECT_TRUE(rest.closed);
  EXPECT_EQ(rest.data, "") << "the fourth request must not be answered";
}

TEST(Server_Limits, NoRequestsAllowedClosesAtOnce) {
  Server_Config config = short_limits();
  config.max_requests_per_connection = 0;
  In_Process_Server server(config);
  ASSERT_TRUE(server.ok());
  support::Client client = server.connect();
  client.send_all(request);
  support::Closed_Read rest = client.read_until_close();
  EXPECT_TRUE(rest.closed);
  EXPECT_EQ(rest.data, "");
}

TEST(Server_Limits, KeepAliveOffClosesUnlessAsked) {
  Server_Config config = short_limits();
  config.enable_keep_alive = false;
  In_Process_Server server(config);
  ASSERT_TRUE(server.ok());

  support::Client asks = server.connect();
  std::string keep = "GET / HTTP/1.1\r\nConnection: keep-alive\r\nX-Amz-Target: T\r\n\r\n";
  ASSERT_TRUE(asks.send_all(keep + keep));
  EXPECT_TRUE(asks.read_http_response());
  EXPECT_TRUE(asks.read_http_response());

  support::Client plain = server.connect();
  ASSERT_TRUE(plain.send_all(request));
  std::optional<support::HTTP_Reply> reply = plain.read_http_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(plain.read_until_close().closed);
}

// Many pipelined requests sent before reading anything: replies pile up past
// the socket buffers, the server pauses reading, and every reply still comes,
// in order.
TEST(Server_Pipelining, BackPressureKeepsEveryReplyInOrder) {
  In_Process_Server server(short_limits());
  ASSERT_TRUE(server.ok());
  support::Client client = server.connect();
  const int count = 900;
  std::string all;
  for (int i = 0; i < count; ++i) {
    all += "GET / HTTP/1.1\r\nX-Amz-Target: op" + std::to_string(i) + "\r\n\r\n";
  }
  std::thread writer([&] { client.send_all(all, 10s); });
  std::this_thread::sleep_for(200ms);  // let the replies back up first
  for (int i = 0; i < count; ++i) {
    std::optional<support::HTTP_Reply> reply = client.read_http_response();
    ASSERT_TRUE(reply) << "reply " << i;
    ASSERT_EQ(reply->body, "{\"operation\":\"op" + std::to_string(i) + "\",\"status\":\"not_implemented\"}");
  }
  writer.join();
}

struct Thread_Census {
  std::mutex mutex;
  std::map<std::thread::id, int> requests;
};

HTTP_Response counting_handler(void* ctx, const HTTP_Request* req, std::pmr::memory_resource* alloc) {
  auto* census = static_cast<Thread_Census*>(ctx);
  {
    std::lock_guard<std::mutex> lock(census->mutex);
    ++census->requests[std::this_thread::get_id()];
  }
  return handle_http_request(nullptr, req, alloc);
}

TEST(Server_Workers, ConnectionsSpreadEvenly) {
  Thread_Census census;
  Server_Config config = short_limits();
  config.worker_threads = 4;
  In_Process_Server server(config, counting_handler, &census);
  ASSERT_TRUE(server.ok());
  std::vector<support::Client> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(server.connect());
    ASSERT_TRUE(clients.back().send_all(request));
    ASSERT_TRUE(clients.back().read_http_response());
  }
  ASSERT_EQ(census.requests.size(), 4u);
  for (const auto& [thread, count] : census.requests) EXPECT_EQ(count, 4);
}

TEST(Server_Shutdown, RequestsInProgressFinishIdleOnesClose) {
  Server_Config config = short_limits();
  config.body_timeout_ms = 10000;  // only the stop may end these connections
  config.idle_timeout_ms = 10000;
  In_Process_Server server(config);
  ASSERT_TRUE(server.ok());
  support::Client idle = server.connect();
  support::Client busy = server.connect();
  for (support::Client* client : {&idle, &busy}) {
    ASSERT_TRUE(client->send_all(request));
    ASSERT_TRUE(client->read_http_response());
  }
  ASSERT_TRUE(busy.send_all("POST / HTTP/1.1\r\nX-Amz-Target: T\r\nContent-Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(300ms);  // for the server to read the half request

  std::thread stopper([&] { server.stop(); });
  EXPECT_TRUE(idle.read_until_close(2s).closed) << "an idle connection closes at once";
  ASSERT_TRUE(busy.send_all("cd"));
  std::optional<support::HTTP_Reply> reply = busy.read_http_response();
  ASSERT_TRUE(reply) << "the request in progress is answered";
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(busy.read_until_close().closed);
  stopper.join();
  EXPECT_TRUE(server.result());
}

TEST(Server_Shutdown, GraceIsBounded) {
  Server_Config config = short_limits();
  config.head_timeout_ms = 60000;
  config.shutdown_grace_ms = 300;
  In_Process_Server server(config);
  ASSERT_TRUE(server.ok());
  support::Client stuck = server.connect();
  ASSERT_TRUE(stuck.send_all("POST / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);
  Clock::duration took = server.stop();
  EXPECT_TRUE(server.result());
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(stuck.read_until_close(2s).closed);
}

// ---- the reply gate ----

// A gate that holds every reply: `pending` hands out rising positions, and
// `reach` waits while the gate is shut, then answers `succeeds`.
struct Test_Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool shut = false;
  bool succeeds = true;
  std::atomic<uint64_t> next{1};
  std::atomic<uint64_t> highest_reached{0};
  std::atomic<int> threads{0};
  std::atomic<int> reaches{0};

  void open() {
    std::lock_guard lock(mutex);
    shut = false;
    changed.notify_all();
  }
  Reply_Gate gate() {
    Reply_Gate g;
    g.ctx = this;
    g.thread_start = [](void* ctx) { ++static_cast<Test_Gate*>(ctx)->threads; };
    g.pending = [](void* ctx) { return static_cast<Test_Gate*>(ctx)->next++; };
    g.reach = [](void* ctx, uint64_t position) {
      auto* t = static_cast<Test_Gate*>(ctx);
      ++t->reaches;
      std::unique_lock lock(t->mutex);
      t->changed.wait(lock, [t] { return !t->shut; });
      uint64_t seen = t->highest_reached.load();
      while (position > seen && !t->highest_reached.compare_exchange_weak(seen, position)) {
      }
      return t->succeeds;
    };
    return g;
  }
};

// Two workers and time-outs far longer than a gate is held shut here: a
// worker waiting at the gate does not read, so a connection handed to it
// meanwhile would look idle.
Server_Config gate_limits() {
  Server_Config config = default_server_config();
  config.worker_threads = 2;
  return config;
}

// The request's body as the reply's, to tell the replies apart.
HTTP_Response echo_body(void*, const HTTP_Request* req, std::pmr::memory_resource* alloc) {
  HTTP_Response resp = response_init(alloc);
  response_set_body(&resp, req->body);
  return resp;
}

std::string request_with_body(const std::string& body) {
  return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Server_Gate, RepliesWaitForTheGateThenLeaveInOrder) {
  Test_Gate gate;
  gate.shut = true;
  In_Process_Server server(gate_limits(), echo_body, nullptr, gate.gate());
  ASSERT_TRUE(server.ok());
  // Four connections over the two workers, each with requests pipelined in
  // one send and more than a batch of them, so that a worker holds several
  // connections and one connection's replies over more than one batch.
  constexpr int clients = 4, per_client = 20;
  std::vector<support::Client> conns;
  for (int i = 0; i < clients; ++i) {
    conns.push_back(server.connect());
    std::string pipelined;
    for (int j = 0; j < per_client; ++j) {
      pipelined += request_with_body("c" + std::to_string(i) + "r" + std::to_string(j));
    }
    ASSERT_TRUE(conns.back().send_all(pipelined));
  }
  std::this_thread::sleep_for(200ms);
  for (support::Client& c : conns) {
    EXPECT_EQ(c.read_some(50ms), std::nullopt) << "a reply left before the gate was reached";
  }
  gate.open();
  for (int i = 0; i < clients; ++i) {
    for (int j = 0; j < per_client; ++j) {
      std::optional<support::HTTP_Reply> reply = conns[i].read_http_response();
      ASSERT_TRUE(reply) << i << " " << j;
      EXPECT_EQ(reply->body, "c" + std::to_string(i) + "r" + std::to_string(j));
    }
  }
  EXPECT_EQ(gate.threads.load(), 2);
  // A round asks for the highest position its replies wait for.
  EXPECT_GE(gate.highest_reached.load() + 1, gate.next.load());
}

// A request that comes in while a round with held replies is under way
// leaves with that round's replies, at the round's one reach, rather than
// waiting for the next round and its end.
struct Slow_First {
  std::atomic<bool> started{false};
  std::atomic<bool> late_sent{false};
};

HTTP_Response slow_when_asked(void* ctx, const HTTP_Request* req,
                              std::pmr::memory_resource* alloc) {
  auto* slow = static_cast<Slow_First*>(ctx);
  if (req->body == "slow") {
    slow->started = true;
    const auto deadline = Clock::now() + 5s;
    while (!slow->late_sent && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // the late request's bytes reach the server's socket
  }
  return echo_body(ctx, req, alloc);
}

TEST(Server_Gate, RequestArrivingDuringAHeldRoundLeavesWithIt) {
  Test_Gate gate;
  Slow_First slow;
  Server_Config config = gate_limits();
  config.worker_threads = 1;
  In_Process_Server server(config, slow_when_asked, &slow, gate.gate());
  ASSERT_TRUE(server.ok());
  support::Client late = server.connect();
  ASSERT_TRUE(late.send_all(request_with_body("warm")));  // the worker has the connection
  ASSERT_TRUE(late.read_http_response());
  support::Client first = server.connect();
  ASSERT_TRUE(first.send_all(request_with_body("slow")));
  const auto deadline = Clock::now() + 5s;
  while (!slow.started && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(slow.started);
  const int reaches_before = gate.reaches.load();
  ASSERT_TRUE(late.send_all(request_with_body("late")));
  slow.late_sent = true;
  std::optional<support::HTTP_Reply> a = first.read_http_response();
  std::optional<support::HTTP_Reply> b = late.read_http_response();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "slow");
  EXPECT_EQ(b->body, "late");
  EXPECT_EQ(gate.reaches.load() - reaches_before, 1);
}

TEST(Server_Gate, FailedGateClosesWithoutTheHeldReplies) {
  Test_Gate gate;
  gate.succeeds = false;
  In_Process_Server server(gate_limits(), echo_body, nullptr, gate.gate());
  ASSERT_TRUE(server.ok());
  for (int i = 0; i < 2; ++i) {  // one on each worker
    support::Client client = server.connect();
    ASSERT_TRUE(client.send_all(request_with_body("a") + request_with_body("b")));
    support::Closed_Read rest = client.read_until_close(5s);
    EXPECT_TRUE(rest.closed) << i;
    EXPECT_EQ(rest.data, "") << i;
  }
  gate.succeeds = true;
  support::Client client = server.connect();
  ASSERT_TRUE(client.send_all(request_with_body("c")));
  std::optional<support::HTTP_Reply> reply = client.read_http_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "c");
}

TEST(Server_Gate, ContinueLeavesWhileTheFinalReplyIsHeld) {
  Test_Gate gate;
  gate.shut = true;
  In_Process_Server server(gate_limits(), echo_body, nullptr, gate.gate());
  ASSERT_TRUE(server.ok());
  support::Client client = server.connect();
  ASSERT_TRUE(client.send_all("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  EXPECT_EQ(client.read_some(2s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send_all("ok"));
  EXPECT_EQ(client.read_some(200ms), std::nullopt);
  gate.open();
  std::optional<support::HTTP_Reply> reply = client.read_http_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "ok");
}

}  // namespace
