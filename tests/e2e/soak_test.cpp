// A bounded soak of the real binary on loopback: many connections at once,
// each sending a long run of requests in a mix of keep-alive requests,
// pipelined batches, chunked bodies, "Connection: close" (then a new
// connection) and resets in the middle of a head, while a few connections
// sit idle. Every request names itself in X-Amz-Target, so every reply is
// checked in order for its status and for the operation its body names.
// Afterwards the server must still answer, the idle connections too, and its
// resident memory must not have grown past a small bound since a warm-up
// with the same concurrency.
//
// Size: KELMAR_SOAK_CONNECTIONS (default 64) connections of
// KELMAR_SOAK_REQUESTS (default 2000) requests each. Every read and write
// waits at most a few seconds, and the whole run stops at a deadline.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.h"

#if defined(__SANITIZE_ADDRESS__)
#define KELMAR_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELMAR_SOAK_ASAN 1
#endif
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int default_connections = 64;
constexpr int default_requests = 2000;              // per connection
constexpr int idle_connections = 4;                 // opened first, used only at the end
constexpr int pipeline_depth = 8;                   // requests sent together in a batch
constexpr int server_request_limit = 1000;          // requests the server serves on one connection
constexpr int64_t rss_growth_limit_kib = 8 * 1024;  // allowed growth from warm-up to the end
constexpr auto run_limit = std::chrono::seconds(100);           // the whole soak, warm-up included
constexpr auto server_idle_timeout = std::chrono::seconds(75);  // the server's idle limit
constexpr size_t max_reported_errors = 10;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

// splitmix64, so each connection's mix is the same on every run.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

std::optional<int64_t> rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return std::nullopt;
}

std::string expected_body(std::string_view target) {
  return "{\"operation\":\"" + std::string(target) + "\",\"status\":\"not_implemented\"}";
}

struct Totals {
  std::atomic<int64_t> requests{0};  // sent whole, so a reply is due
  std::atomic<int64_t> replies{0};   // arrived and matched
  std::atomic<int64_t> errors{0};
  std::atomic<int64_t> chunked{0};
  std::atomic<int64_t> batches{0};
  std::atomic<int64_t> closes{0};  // "Connection: close" answered, then the server closed
  std::atomic<int64_t> resets{0};
  std::mutex mutex;
  std::vector<std::string> first_errors;

  void error(const std::string& what) {
    errors.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex);
    if (first_errors.size() < max_reported_errors) first_errors.push_back(what);
  }
};

std::string request_text(const std::string& target, Random* random, bool chunked, bool close) {
  std::string body = "{\"TableName\":\"soak\",\"Key\":{\"pk\":{\"S\":\"";
  // Mostly small bodies, now and then one that spans several reads.
  body.append(random->below(16) == 0 ? 20000 + random->below(20000) : random->below(600), 'v');
  body += "\"}}}";
  std::string head =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-amz-json-1.0\r\n"
      "X-Amz-Target: " +
      target + "\r\n";
  if (close) head += "Connection: close\r\n";
  if (!chunked) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  head += "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t pos = 0; pos < body.size();) {
    const size_t n = std::min(body.size() - pos, size_t(1 + random->below(4096)));
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    head += size_line;
    head.append(body, pos, n);
    head += "\r\n";
    pos += n;
  }
  return head + "0\r\n\r\n";
}

// One client connection's whole run, reconnecting whenever the script or
// the server's per-connection limit ends a connection. Stops at its first
// error: after one the stream of replies can no longer be matched.
class Soak_Client {
 public:
  Soak_Client(int port, std::string name, int requests, uint64_t seed, Clock::time_point deadline,
              Totals* totals)
      : port_(port),
        name_(std::move(name)),
        requests_(requests),
        random_{seed},
        deadline_(deadline),
        totals_(totals) {}

  void run() {
    while (sent_ < requests_) {
      if (Clock::now() > deadline_) {
        fail("deadline passed with " + std::to_string(requests_ - sent_) + " requests unsent");
        return;
      }
      const int roll = random_.below(100);
      bool ok;
      if (roll < 40)
        ok = batch(std::min(pipeline_depth, requests_ - sent_));
      else if (roll < 75)
        ok = batch(1);
      else if (roll < 90)
        ok = close_request();
      else if (roll < 95)
        ok = reset_mid_head();
      else
        ok = batch(1, /*chunked_only=*/true);
      if (!ok) return;
    }
  }

 private:
  bool fail(const std::string& what) {
    totals_->error(name_ + " request " + std::to_string(sent_) + ": " + what);
    return false;
  }

  std::string next_target() { return name_ + ".r" + std::to_string(sent_++); }

  // Opens a connection when there is none, or when `count` more requests
  // would pass the server's per-connection limit.
  bool ensure_connection(int count) {
    if (conn_.valid() && on_connection_ + count <= server_request_limit) return true;
    conn_ = support::connect_loopback(port_);
    on_connection_ = 0;
    return conn_.valid() || fail("connect failed");
  }

  // Sends in up to three pieces, so the server also sees requests cut across reads.
  bool send_in_pieces(std::string_view bytes) {
    const int pieces = 1 + random_.below(3);
    size_t pos = 0;
    for (int i = 1; i <= pieces; ++i) {
      const size_t end =
          i == pieces ? bytes.size() : pos + random_.next() % (bytes.size() - pos + 1);
      if (!conn_.send_all(bytes.substr(pos, end - pos))) return fail("send failed");
      pos = end;
    }
    return true;
  }

  bool expect_reply(const std::string& target) {
    const std::optional<support::HTTP_Reply> reply = conn_.read_http_response();
    if (!reply) return fail("no reply for " + target);
    if (reply->status != 501)
      return fail("status " + std::to_string(reply->status) + " for " + target);
    if (reply->body != expected_body(target))
      return fail("body '" + reply->body + "' for " + target);
    if (reply->header("x-amzn-RequestId") != "local-request-id")
      return fail("request id for " + target);
    totals_->replies.fetch_add(1);
    return true;
  }

  // `count` requests pipelined in one send, then their replies in order.
  bool batch(int count, bool chunked_only = false) {
    if (!ensure_connection(count)) return false;
    std::string bytes;
    std::vector<std::string> targets;
    for (int i = 0; i < count; ++i) {
      targets.push_back(next_target());
      const bool chunked = chunked_only || random_.below(5) == 0;
      totals_->chunked.fetch_add(chunked);
      bytes += request_text(targets.back(), &random_, chunked, false);
    }
    if (!send_in_pieces(bytes)) return false;
    totals_->requests.fetch_add(count);
    totals_->batches.fetch_add(count > 1);
    on_connection_ += count;
    for (const std::string& target : targets)
      if (!expect_reply(target)) return false;
    return true;
  }

  // "Connection: close": answered, then closed by the server; a new
  // connection follows.
  bool close_request() {
    if (!ensure_connection(1)) return false;
    const std::string target = next_target();
    if (!send_in_pieces(request_text(target, &random_, random_.below(4) == 0, true))) return false;
    totals_->requests.fetch_add(1);
    if (!expect_reply(target)) return false;
    const support::Closed_Read rest = conn_.read_until_close();
    if (!rest.closed) return fail("still open after Connection: close");
    if (!rest.data.empty()) return fail("bytes after the last reply: " + rest.data);
    totals_->closes.fetch_add(1);
    conn_.close();
    return true;
  }

  // Half a head, then a reset (SO_LINGER 0); the request is never complete,
  // so no reply is due. A new connection follows.
  bool reset_mid_head() {
    if (!ensure_connection(1)) return false;
    const std::string text = request_text(name_ + ".reset", &random_, false, false);
    const std::string half = text.substr(0, text.find("\r\n\r\n") / 2);
    if (!conn_.send_all(half)) return fail("send failed");
    const linger reset{1, 0};
    setsockopt(conn_.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    conn_.close();
    totals_->resets.fetch_add(1);
    return true;
  }

  int port_;
  std::string name_;
  int requests_;
  Random random_;
  Clock::time_point deadline_;
  Totals* totals_;
  support::Client conn_;
  int on_connection_ = 0;  // requests sent on conn_
  int sent_ = 0;           // requests of this run sent
};

void run_phase(const char* phase, int port, int connections, int requests,
               Clock::time_point deadline, Totals* totals) {
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([=] {
      Soak_Client client(port, std::string("Soak.") + phase + ".c" + std::to_string(c), requests,
                         0x5EED0000ull + uint64_t(c) * 7919 + (phase[0] == 'w'), deadline, totals);
      client.run();
    });
  }
  for (std::thread& t : threads) t.join();
}

std::string describe(const char* phase, const Totals& t) {
  std::string s = std::string(phase) + ": requests=" + std::to_string(t.requests.load()) +
                  " replies=" + std::to_string(t.replies.load()) +
                  " errors=" + std::to_string(t.errors.load()) +
                  " pipelined_batches=" + std::to_string(t.batches.load()) +
                  " chunked=" + std::to_string(t.chunked.load()) +
                  " closes=" + std::to_string(t.closes.load()) +
                  " resets=" + std::to_string(t.resets.load());
  for (const std::string& e : t.first_errors) s += "\n  " + e;
  return s;
}

TEST(Soak, MixedTrafficIsAnsweredInOrderAndMemoryStaysFlat) {
  const int connections = env_int("KELMAR_SOAK_CONNECTIONS", default_connections);
  const int requests = env_int("KELMAR_SOAK_REQUESTS", default_requests);
  const int warmup_requests = std::max(100, requests / 10);

  support::Loopback_Server server;
  ASSERT_TRUE(server.start());
  const pid_t pid = server.process().pid();
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + run_limit;

  std::vector<support::Client> idle;
  for (int i = 0; i < idle_connections; ++i) {
    idle.push_back(server.connect());
    ASSERT_TRUE(idle.back().valid()) << "idle connection " << i;
  }

  Totals warmup;
  run_phase("warmup", server.port(), connections, warmup_requests, deadline, &warmup);
  ASSERT_EQ(warmup.errors.load(), 0) << describe("warmup", warmup) << "\n"
                                     << server.process().describe();
  const std::optional<int64_t> rss_before = rss_kib(pid);
  ASSERT_TRUE(rss_before.has_value());

  Totals soak;
  run_phase("soak", server.port(), connections, requests, deadline, &soak);
  const std::optional<int64_t> rss_after = rss_kib(pid);
  ASSERT_TRUE(rss_after.has_value()) << "server gone after the soak\n"
                                     << server.process().describe();

  std::cout << "soak: " << connections << " connections x " << requests << " requests\n"
            << describe("soak", soak) << "\n"
            << "soak: rss after warm-up " << *rss_before << " KiB, after soak " << *rss_after
            << " KiB, growth " << (*rss_after - *rss_before) << " KiB\n";
  EXPECT_EQ(soak.errors.load(), 0) << describe("soak", soak);
  // A reset abandons a head that is not counted among the requests.
  EXPECT_EQ(soak.requests.load(), int64_t(connections) * requests);
  EXPECT_EQ(soak.replies.load(), soak.requests.load()) << "replies missing";
#ifndef KELMAR_SOAK_ASAN
  // Under AddressSanitizer freed memory waits in a quarantine, so resident
  // memory says nothing there; its leak check at exit covers that build.
  EXPECT_LT(*rss_after - *rss_before, rss_growth_limit_kib)
      << "resident memory grew during the soak";
#endif

  // Still serving: a fresh connection, then the idle ones (unless the run
  // outlasted the server's idle limit, which may have closed them).
  {
    support::Client fresh = server.connect();
    ASSERT_TRUE(fresh.valid());
    ASSERT_TRUE(fresh.send_all(
        "POST / HTTP/1.1\r\nX-Amz-Target: Soak.fresh\r\nContent-Length: 2\r\n\r\n{}"));
    const auto reply = fresh.read_http_response();
    ASSERT_TRUE(reply.has_value()) << server.process().describe();
    EXPECT_EQ(reply->status, 501);
    EXPECT_EQ(reply->body, expected_body("Soak.fresh"));
  }
  const bool idle_may_have_expired = Clock::now() - start >= server_idle_timeout;
  for (int i = 0; i < idle_connections && !idle_may_have_expired; ++i) {
    const std::string target = "Soak.idle" + std::to_string(i);
    ASSERT_TRUE(idle[i].send_all("GET / HTTP/1.1\r\nX-Amz-Target: " + target + "\r\n\r\n"));
    const auto reply = idle[i].read_http_response();
    ASSERT_TRUE(reply.has_value()) << "idle connection " << i << " not answered";
    EXPECT_EQ(reply->body, expected_body(target));
  }

  const std::optional<int> status = server.stop();
  ASSERT_TRUE(status.has_value()) << "no exit after SIGTERM\n" << server.process().describe();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << server.process().describe();
}

}  // namespace
