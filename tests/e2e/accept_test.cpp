// The accept loop out of descriptors: the binary runs with a small
// RLIMIT_NOFILE and more clients than it can hold. It must keep serving the
// connections it has, report the accept failures without flooding standard
// error, and take the waiting clients once descriptors come free.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;

constexpr support::Duration generous{10000};

bool served(support::Client* client) {
  if (!client->send_all("GET / HTTP/1.1\r\nX-Amz-Target: T\r\n\r\n")) return false;
  std::optional<support::HTTP_Reply> reply = client->read_http_response(generous);
  return reply && reply->status == 501;
}

size_t count_lines(const std::string& text, const std::string& line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

TEST(Accept_Out_Of_Descriptors, PausesAndKeepsServing) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens pipes of its own to check memory; out of
  // descriptors it takes valid objects for bad ones.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  support::Temp_Dir data_dir;
  int port = support::free_loopback_port();
  support::Process_Options options;
  // One CPU, so one worker and few descriptors of the server's own; 40 in all
  // leaves room for a handful of clients only.
  options.binary = "/usr/bin/prlimit";
  options.args = {"--nofile=40", "taskset", "-c", "0", support::kelmardb_binary()};
  options.env = {{"KELMAR_HOST", "127.0.0.1"},
                 {"KELMAR_PORT", std::to_string(port)},
                 {"KELMAR_DATA_DIR", data_dir.path()},
                 {"PATH", "/usr/bin:/bin"}};
  support::Server_Process server;
  ASSERT_TRUE(server.start(options)) << server.error();
  ASSERT_TRUE(server.wait_for_stdout("HTTP server listening on")) << server.describe();

  std::vector<support::Client> clients;
  for (int i = 0; i < 60; ++i) {
    clients.push_back(support::connect_loopback(port));
    ASSERT_TRUE(clients.back().valid()) << "the kernel queues what the server cannot take";
  }
  ASSERT_TRUE(server.wait_for_stderr("Accept error: Insufficient_Resources")) << server.describe();
  std::this_thread::sleep_for(2s);

  // The first client was accepted before the descriptors ran out.
  EXPECT_TRUE(served(&clients.front())) << server.describe();
  // Pauses between retries keep the error lines few: without them the loop
  // would print thousands in two seconds.
  size_t errors = count_lines(server.stderr_text(), "Accept error: Insufficient_Resources");
  EXPECT_LT(errors, 100u) << server.describe();

  // Freeing descriptors lets the waiting clients in.
  for (size_t i = 0; i < 20; ++i) clients[i].close();
  EXPECT_TRUE(served(&clients[25])) << server.describe();

  clients.clear();
  EXPECT_TRUE(server.send_signal(SIGTERM));
  std::optional<int> status = server.wait_exit(generous);
  ASSERT_TRUE(status) << server.describe();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << server.describe();
}

}  // namespace
