// Helpers for end-to-end tests: run the built kelmardb binary as a child
// process, capture what it prints, and talk to it over raw loopback TCP.
//
// Conventions:
// - Every wait takes a time limit and returns when it passes; nothing here
//   blocks without one (except a destructor reaping a child it has SIGKILLed).
// - Failures come back as values: bool, std::optional, or a result struct.
// - The child starts with a clean environment: only the variables a test
//   names, plus ASAN_/UBSAN_/LSAN_ options passed through from the test.
// - Owners (Temp_Dir, Server_Process, Client) release what they hold in their
//   destructors: the directory tree, the child (killed and reaped), the socket.
//
// Typical use:
//   support::Loopback_Server server;
//   ASSERT_TRUE(server.start());               // failure message shows the output
//   support::Client client = server.connect();
//   ASSERT_TRUE(client.send_all("POST / HTTP/1.1\r\n..."));
//   auto reply = client.read_http_response();
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace support {

using Duration = std::chrono::milliseconds;
inline constexpr Duration default_timeout{5000};     // one read, write, or exit wait
inline constexpr Duration listening_timeout{10000};  // start-up until the listening line

// The path of the kelmardb binary this test suite was built with.
const char* kelmardb_binary();

// A fresh directory under $TEST_TMPDIR (or /tmp), removed with everything in it
// when the owner goes. path() is empty when it could not be made.
class Temp_Dir {
 public:
  Temp_Dir();
  ~Temp_Dir();
  Temp_Dir(const Temp_Dir&) = delete;
  Temp_Dir& operator=(const Temp_Dir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Removes a file or a directory tree; true when nothing is left.
bool remove_tree(const std::string& path);

// One environment entry for a child. A value of nullopt removes the variable
// (overriding a default); an empty string sets it to the empty text.
struct Env_Var {
  std::string name;
  std::optional<std::string> value;
};

struct Process_Options {
  std::string binary = kelmardb_binary();
  std::vector<std::string> args;    // after argv[0]
  std::vector<Env_Var> env;         // applied in order; a later entry wins
  std::string working_dir;          // empty: the test's own
  bool stdout_reader_gone = false;  // stdout is a pipe whose read end is already closed
};

// A child process with stdout and stderr captured into strings by a reader
// thread. Accessors are safe to call from any thread while it runs.
class Server_Process {
 public:
  Server_Process() = default;
  ~Server_Process();  // SIGKILLs and reaps a child that still runs
  Server_Process(const Server_Process&) = delete;
  Server_Process& operator=(const Server_Process&) = delete;

  // Spawns the child. False (with why in error()) when pipes or the spawn
  // fail, or when this object already ran a child.
  bool start(const Process_Options& options);

  std::string stdout_text() const;
  std::string stderr_text() const;
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // True once stdout (stderr) contains `needle`; false when the time runs
  // out or the stream closed (the child ended) without it.
  bool wait_for_stdout(std::string_view needle, Duration timeout = listening_timeout);
  bool wait_for_stderr(std::string_view needle, Duration timeout = listening_timeout);

  // The wait status (use WIFEXITED / WEXITSTATUS / WIFSIGNALED) once the child
  // has ended, after its output has been read to the end (within the same
  // time limit); nullopt when it has not ended in time.
  std::optional<int> wait_exit(Duration timeout = default_timeout);
  bool running();  // started and not yet reaped

  // Sends `sig` to a child that has not been reaped; false otherwise.
  bool send_signal(int sig);

  // The exit state and both streams, for a failure message.
  std::string describe();

 private:
  enum class Stream { Out, Err };
  bool wait_for(Stream stream, std::string_view needle, Duration timeout);
  bool try_reap(bool block);
  void read_loop(int out_fd, int err_fd);

  pid_t pid_ = -1;
  std::string error_;
  std::thread reader_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  bool stop_reader_ = false;
  std::optional<int> status_;  // set once reaped
};

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, read back,
// closed). Another process may take it before the server does.
int free_loopback_port();

// One HTTP/1.1 response as read from the wire.
struct HTTP_Reply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  std::string body;
  std::string raw;  // the response's exact bytes, head and body

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct Closed_Read {
  std::string data;
  bool closed = false;  // the peer closed (EOF or reset) before the time-out
  bool reset = false;   // it closed with a reset
};

// A raw TCP connection to a local server. Non-blocking underneath; every
// operation waits at most its time-out. Writes never raise SIGPIPE.
class Client {
 public:
  Client() = default;
  explicit Client(int fd) : fd_(fd) {}
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // True once every byte has been handed to the kernel.
  bool send_all(std::string_view bytes, Duration timeout = default_timeout);
  // The bytes that arrive first (including ones left over from an earlier
  // read_http_response); "" on EOF; nullopt on time-out or error.
  std::optional<std::string> read_some(Duration timeout = default_timeout);
  // Exactly one response: the head up to the blank line, then Content-Length
  // body bytes (none without the header). Bytes after it are kept for the
  // next read. nullopt on time-out, EOF, or a head that does not parse.
  std::optional<HTTP_Reply> read_http_response(Duration timeout = default_timeout);
  // Everything until the peer closes or the time runs out.
  Closed_Read read_until_close(Duration timeout = default_timeout);
  // Half-close: no more sending; reading still works.
  bool shutdown_write();
  void close();

 private:
  // Appends what one readable poll brings to pending_: >0 bytes, 0 on EOF,
  // -1 on time-out or error (errno kept).
  int fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

// Connects to 127.0.0.1:port; an invalid Client when that fails in time.
Client connect_loopback(int port, Duration timeout = default_timeout);

// kelmardb on 127.0.0.1, a free port and a fresh data directory, started with
// KELMAR_HOST, KELMAR_PORT and KELMAR_DATA_DIR set and then `extra_env`.
class Loopback_Server {
 public:
  // Waits up to listening_timeout for "HTTP server listening on"; the failure
  // message carries the captured output. Retries with another port when the
  // chosen one was taken meanwhile.
  ::testing::AssertionResult start(std::vector<Env_Var> extra_env = {},
                                   std::vector<std::string> args = {});

  int port() const { return port_; }
  const std::string& data_dir() const { return data_dir_.path(); }
  Server_Process& process() { return *process_; }
  Client connect(Duration timeout = default_timeout) { return connect_loopback(port_, timeout); }

  // SIGTERM, then the wait status within `timeout` (nullopt if it did not end).
  std::optional<int> stop(Duration timeout = listening_timeout);

 private:
  Temp_Dir data_dir_;
  int port_ = 0;
  std::unique_ptr<Server_Process> process_ = std::make_unique<Server_Process>();
};

}  // namespace support
