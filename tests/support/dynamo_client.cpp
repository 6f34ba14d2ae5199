// The JSON protocol client of the end-to-end tests. See dynamo_client.h.
#include "support/dynamo_client.h"

#include <latch>
#include <thread>
#include <utility>

namespace support {

std::string dynamo_request_text(std::string_view operation, std::string_view body) {
  std::string text = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Amz-Target: DynamoDB_20120810.";
  text.append(operation);
  text += "\r\nContent-Type: application/x-amz-json-1.0\r\nContent-Length: ";
  text += std::to_string(body.size());
  text += "\r\n\r\n";
  text.append(body);
  return text;
}

std::string dynamo_describe(const std::optional<Dynamo_Reply>& reply) {
  if (!reply) return "no reply";
  return std::to_string(reply->status) + " " + reply->body;
}

std::optional<Dynamo_Reply> dynamo_call_once(int port, std::string_view operation,
                                             std::string_view body, Duration timeout) {
  Client client = connect_loopback(port, timeout);
  if (!client.valid() || !client.send_all(dynamo_request_text(operation, body), timeout)) {
    return std::nullopt;
  }
  std::optional<HTTP_Reply> reply = client.read_http_response(timeout);
  if (!reply) return std::nullopt;
  return Dynamo_Reply{reply->status, std::move(reply->body)};
}

std::optional<Dynamo_Reply> Dynamo_Session::call(std::string_view operation,
                                                 std::string_view body) {
  if (!client_.valid()) client_ = connect_loopback(port_, timeout_);
  if (!client_.valid() || !client_.send_all(dynamo_request_text(operation, body), timeout_)) {
    client_.close();
    return std::nullopt;
  }
  std::optional<HTTP_Reply> reply = client_.read_http_response(timeout_);
  if (!reply) {
    client_.close();
    return std::nullopt;
  }
  std::optional<std::string> connection = reply->header("Connection");
  if (connection && *connection == "close") client_.close();
  return Dynamo_Reply{reply->status, std::move(reply->body)};
}

void dynamo_run_clients(int port, int clients, Duration timeout,
                        const std::function<void(int, Dynamo_Session*)>& body) {
  std::latch start(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      Dynamo_Session session(port, timeout);
      start.arrive_and_wait();
      body(c, &session);
    });
  }
  for (std::thread& t : threads) t.join();
}

void Failures::add(std::string what) {
  count_.fetch_add(1);
  std::lock_guard lock(mutex_);
  if (kept_.size() < max_kept_) kept_.push_back(std::move(what));
}

std::string Failures::text() const {
  std::lock_guard lock(mutex_);
  std::string s = std::to_string(count_.load()) + " failures, first ones:\n";
  for (const std::string& k : kept_) s += "  " + k + "\n";
  return s;
}

Started_Server start_server_on(const std::string& data_dir, const std::vector<Env_Var>& extra_env) {
  Started_Server started;
  for (int attempt = 0; attempt < 3; attempt++) {
    started.process = std::make_unique<Server_Process>();
    const int port = free_loopback_port();
    Process_Options options;
    options.env = {{"KELMAR_HOST", "127.0.0.1"},
                   {"KELMAR_PORT", std::to_string(port)},
                   {"KELMAR_DATA_DIR", data_dir}};
    options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
    if (!started.process->start(options)) break;
    if (started.process->wait_for_stdout("HTTP server listening on")) {
      started.port = port;
      break;
    }
    // A start that lost its port to another process ends with Address_In_Use;
    // any other end is a real failure.
    if (!started.process->wait_exit() ||
        started.process->stderr_text().find("Address_In_Use") == std::string::npos) {
      break;
    }
  }
  return started;
}

}  // namespace support
