// The built binary's start-up sequence as a user sees it: what it prints and
// in which order, the store it leaves on disk, its exit status on SIGTERM,
// and the storage failure exit with its reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config.h"
#include "support/process.h"

namespace {

using support::Env_Var;
using support::Process_Options;
using support::Server_Process;

std::string banner_and_port_line(int64_t port, const std::string& data_dir) {
  return banner_text() + "\n" + "  Port: " + std::to_string(port) + " | Data Dir: " + data_dir +
         "\n  Signatures: not checked\n\n";
}

bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

TEST(Startup, DefaultDataDirSequenceAndSigterm) {
  support::Temp_Dir work;
  ASSERT_FALSE(work.path().empty());
  const int port = support::free_loopback_port();
  ASSERT_NE(port, 0);

  Server_Process server;
  Process_Options options;
  options.working_dir = work.path();
  options.env = {{"KELMAR_HOST", "127.0.0.1"}, {"KELMAR_PORT", std::to_string(port)}};
  options.args = {"--port", "1", "-h"};  // arguments are ignored
  ASSERT_TRUE(server.start(options)) << server.error();

  // Stop it once it listens; if it ends by itself first, that is its exit.
  if (server.wait_for_stdout("HTTP server listening on") && server.running()) {
    server.send_signal(SIGTERM);
  }
  std::optional<int> status = server.wait_exit(support::listening_timeout);
  ASSERT_TRUE(exited_with(status, 0)) << server.describe();

  const std::string expected = banner_and_port_line(port, "./data") +
                               "Storage engine initialized at ./data\n"
                               "Starting DynamoDB-compatible server on 127.0.0.1:" +
                               std::to_string(port) + "\nReady to accept connections!\n";
  const std::string out = server.stdout_text();
  EXPECT_EQ(out.substr(0, expected.size()), expected) << server.describe();
  EXPECT_EQ(server.stderr_text(), "");
  EXPECT_TRUE(std::filesystem::exists(work.path() + "/data/CURRENT"))
      << "no RocksDB store under " << work.path() << "/data";
}

TEST(Startup, ServesOnLoopbackThenStopsOnSigterm) {
  support::Loopback_Server server;
  ASSERT_TRUE(server.start());
  support::Client client = server.connect();
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(
      client.send_all("POST / HTTP/1.1\r\nX-Amz-Target: DynamoDB_20120810.ListGizmos\r\n"
                      "Content-Length: 2\r\n\r\n{}"));
  std::optional<support::HTTP_Reply> reply = client.read_http_response();
  ASSERT_TRUE(reply) << server.process().describe();
  EXPECT_EQ(reply->status, 501) << reply->raw;

  std::optional<int> status = server.stop();
  EXPECT_TRUE(exited_with(status, 0)) << server.process().describe();
  EXPECT_EQ(server.process().stderr_text(), "");
}

struct Failure_Case {
  const char* note;
  const char* data_dir_name;  // under the temp dir; "file" is a regular file there
  std::optional<std::string> verbose;
  const char* reason;  // in the second line, RocksDB's text
};

// Names the case in test listings and failure messages.
void PrintTo(const Failure_Case& c, std::ostream* os) { *os << c.note; }

class Storage_Failure_Test : public ::testing::TestWithParam<Failure_Case> {};

TEST_P(Storage_Failure_Test, PrintsNameAndReasonAndExitsOne) {
  const Failure_Case& c = GetParam();
  support::Temp_Dir dir;
  ASSERT_FALSE(dir.path().empty());
  std::ofstream(dir.path() + "/file") << "not a directory";
  const std::string data_dir = dir.path() + "/" + c.data_dir_name;

  Server_Process server;
  Process_Options options;
  options.env = {{"KELMAR_HOST", "127.0.0.1"},
                 {"KELMAR_PORT", "0"},
                 {"KELMAR_DATA_DIR", data_dir},
                 {"KELMAR_VERBOSE", c.verbose}};
  ASSERT_TRUE(server.start(options)) << server.error();
  std::optional<int> status = server.wait_exit(support::listening_timeout);
  ASSERT_TRUE(exited_with(status, 1)) << c.note << "\n" << server.describe();

  EXPECT_EQ(server.stdout_text(), banner_and_port_line(0, data_dir)) << c.note;
  // The reason comes without KELMAR_VERBOSE, on one more line.
  const std::string line = "Failed to initialize storage: OpenFailed\n";
  const std::string err = server.stderr_text();
  ASSERT_EQ(err.substr(0, line.size()), line) << c.note;
  const std::string reason = err.substr(line.size());
  EXPECT_NE(reason.find(c.reason), std::string::npos) << c.note << ": " << reason;
  EXPECT_EQ(reason.find('\n'), reason.size() - 1) << c.note << ": not one line: " << reason;
}

const Failure_Case failure_cases[] = {
    {"data dir is a regular file", "file", std::nullopt, "is not a directory"},
    {"data dir parent missing", "missing/data", std::nullopt, "No such file or directory"},
    {"verbose changes nothing", "file", "1", "is not a directory"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Storage_Failure_Test, ::testing::ValuesIn(failure_cases));

TEST(Startup, StdoutWithoutReaderDoesNotKillTheProcess) {
  // The banner's write fails with EPIPE instead of raising SIGPIPE, so the
  // sequence goes on to the storage failure and its exit status.
  support::Temp_Dir dir;
  ASSERT_FALSE(dir.path().empty());
  std::ofstream(dir.path() + "/file") << "not a directory";

  Server_Process server;
  Process_Options options;
  options.stdout_reader_gone = true;
  options.env = {{"KELMAR_DATA_DIR", dir.path() + "/file"}};
  ASSERT_TRUE(server.start(options)) << server.error();
  std::optional<int> status = server.wait_exit(support::listening_timeout);
  ASSERT_TRUE(exited_with(status, 1)) << server.describe();
  const std::string line = "Failed to initialize storage: OpenFailed\n";
  EXPECT_EQ(server.stderr_text().substr(0, line.size()), line);
}

}  // namespace
