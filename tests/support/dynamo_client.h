// A small client of the server's JSON protocol for end-to-end tests: a
// target and a JSON body sent as raw HTTP/1.1 on loopback, over one request's
// connection or a keep-alive one, and the start of kelmardb on a given data
// directory so that a test can kill it and start it again on the same data.
//
// Conventions (those of support/process.h):
// - Every request waits at most the time-out its caller names; a request
//   that fails or times out comes back as nullopt, never as an exception.
// - Owners (Dynamo_Session, Started_Server) release their socket or child in
//   their destructors.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace support {

// The status and body of one reply.
struct Dynamo_Reply {
  int status = 0;
  std::string body;
};

// POST / with X-Amz-Target DynamoDB_20120810.<operation>, the JSON content
// type, Content-Length and `body`.
std::string dynamo_request_text(std::string_view operation, std::string_view body);

// "no reply", or the status and the body.
std::string dynamo_describe(const std::optional<Dynamo_Reply>& reply);

// One request on a connection of its own; nullopt when the connection fails
// or the reply does not come within `timeout`.
std::optional<Dynamo_Reply> dynamo_call_once(int port, std::string_view operation,
                                             std::string_view body, Duration timeout);

// One client's keep-alive connection, opened again when the server ends it
// (after "Connection: close", as it does once a connection has served its
// share of requests) or after a failed request.
class Dynamo_Session {
 public:
  Dynamo_Session(int port, Duration timeout) : port_(port), timeout_(timeout) {}

  // The reply to `operation` with `body`; nullopt when the connection fails
  // or the reply does not come within the session's time-out.
  std::optional<Dynamo_Reply> call(std::string_view operation, std::string_view body);

 private:
  int port_;
  Duration timeout_;
  Client client_;
};

// Runs `body(client_index, session)` on `clients` threads, each with its own
// session (of `timeout` per request), started together.
void dynamo_run_clients(int port, int clients, Duration timeout,
                        const std::function<void(int, Dynamo_Session*)>& body);

// Failures seen by client threads, reported by the test's own thread: all
// are counted, the first `kept` are kept for the message.
class Failures {
 public:
  explicit Failures(size_t kept = 10) : max_kept_(kept) {}
  void add(std::string what);
  int count() const { return count_.load(); }
  std::string text() const;

 private:
  size_t max_kept_;
  std::atomic<int> count_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> kept_;
};

// kelmardb on a data directory the caller owns (so that it outlives a kill
// and serves the next start).
struct Started_Server {
  std::unique_ptr<Server_Process> process = std::make_unique<Server_Process>();
  int port = 0;  // 0: it did not start (process->describe() says why)
};

// Starts kelmardb on data_dir and a free loopback port, another one if that
// was taken meanwhile (up to 3 tries), with `extra_env` set after
// KELMAR_HOST, KELMAR_PORT and KELMAR_DATA_DIR, and waits for its listening line.
Started_Server start_server_on(const std::string& data_dir,
                               const std::vector<Env_Var>& extra_env = {});

}  // namespace support
