// Child processes, temporary directories and raw loopback connections for the
// end-to-end tests. See process.h for the conventions.
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Sanitizer settings of the test run reach the child, so an instrumented
// binary reports the same way the tests do.
bool passed_through(std::string_view entry) {
  for (std::string_view prefix : {"ASAN_", "UBSAN_", "LSAN_", "MSAN_", "TSAN_"}) {
    if (entry.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Owns posix_spawn's helper objects for the duration of one spawn.
struct Spawn_Setup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  Spawn_Setup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Spawn_Setup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

const char* kelmardb_binary() { return KELMARDB_BINARY; }

// ---- Temp_Dir ----

Temp_Dir::Temp_Dir() {
  const char* base = std::getenv("TEST_TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelmar-XXXXXX";
  if (mkdtemp(templ.data()) != nullptr) path_ = templ;
}

Temp_Dir::~Temp_Dir() {
  if (!path_.empty()) remove_tree(path_);
}

bool remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

// ---- Server_Process ----

Server_Process::~Server_Process() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    try_reap(true);
  }
  {
    std::lock_guard lock(mutex_);
    stop_reader_ = true;
  }
  if (reader_.joinable()) reader_.join();
}

bool Server_Process::start(const Process_Options& options) {
  if (pid_ > 0) {
    error_ = "this Server_Process already ran a child";
    return false;
  }

  // The environment: sanitizer options of the test run, then the test's own.
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos && passed_through(entry)) {
      vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const Env_Var& var : options.env) {
    std::erase_if(vars, [&](const auto& v) { return v.first == var.name; });
    if (var.value) vars.emplace_back(var.name, *var.value);
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : vars) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings{options.binary};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Close-on-exec everywhere: a child spawned by another thread must not
  // inherit these pipes, or EOF would never come.
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    close_fd(&out_pipe[0]);
    close_fd(&out_pipe[1]);
    return false;
  }
  if (options.stdout_reader_gone) close_fd(&out_pipe[0]);

  Spawn_Setup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir.c_str());
  }
  // The child starts with no blocked signals and default dispositions, so
  // whatever the test runner did to its own signals does not leak into it.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, options.binary.c_str(), &setup.actions, &setup.attr, argv.data(),
                       envp.data());
  close_fd(&out_pipe[1]);
  close_fd(&err_pipe[1]);
  if (rc != 0) {
    error_ = "posix_spawn " + options.binary + ": " + std::strerror(rc);
    close_fd(&out_pipe[0]);
    close_fd(&err_pipe[0]);
    return false;
  }
  pid_ = pid;
  out_closed_ = out_pipe[0] < 0;
  reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_loop(out, err); });
  return true;
}

void Server_Process::read_loop(int out_fd, int err_fd) {
  char buffer[65536];
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stop_reader_) break;
    }
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (out_fd < 0 && err_fd < 0) break;
    // A short poll so that the destructor's stop request is seen promptly.
    int n = poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && n > 0; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard lock(mutex_);
      if (got > 0) {
        (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(got));
      } else {
        (i == 0 ? out_closed_ : err_closed_) = true;
        close_fd(i == 0 ? &out_fd : &err_fd);
      }
      changed_.notify_all();
    }
  }
  close_fd(&out_fd);
  close_fd(&err_fd);
  std::lock_guard lock(mutex_);
  out_closed_ = err_closed_ = true;
  changed_.notify_all();
}

std::string Server_Process::stdout_text() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Server_Process::stderr_text() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool Server_Process::wait_for_stdout(std::string_view needle, Duration timeout) {
  return wait_for(Stream::Out, needle, timeout);
}

bool Server_Process::wait_for_stderr(std::string_view needle, Duration timeout) {
  return wait_for(Stream::Err, needle, timeout);
}

bool Server_Process::wait_for(Stream stream, std::string_view needle, Duration timeout) {
  std::unique_lock lock(mutex_);
  const std::string& text = stream == Stream::Out ? out_ : err_;
  const bool& closed = stream == Stream::Out ? out_closed_ : err_closed_;
  changed_.wait_for(lock, timeout,
                    [&] { return text.find(needle) != std::string::npos || closed; });
  return text.find(needle) != std::string::npos;
}

bool Server_Process::try_reap(bool block) {
  std::lock_guard lock(mutex_);
  if (status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return false;
  status_ = status;
  return true;
}

std::optional<int> Server_Process::wait_exit(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!try_reap(false)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Duration(10));
  }
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return out_closed_ && err_closed_; });
  return status_;
}

bool Server_Process::running() { return pid_ > 0 && !try_reap(false); }

bool Server_Process::send_signal(int sig) {
  // Under the lock that reaping takes, so the pid cannot have been reaped
  // (and reused) between the check and the kill.
  std::lock_guard lock(mutex_);
  if (pid_ <= 0 || status_) return false;
  return kill(pid_, sig) == 0;
}

std::string Server_Process::describe() {
  try_reap(false);
  std::lock_guard lock(mutex_);
  std::string s = "kelmardb pid " + std::to_string(pid_) + ": ";
  if (pid_ <= 0) {
    s += "not started (" + error_ + ")";
  } else if (!status_) {
    s += "still running";
  } else if (WIFEXITED(*status_)) {
    s += "exited with status " + std::to_string(WEXITSTATUS(*status_));
  } else if (WIFSIGNALED(*status_)) {
    s += "killed by signal " + std::to_string(WTERMSIG(*status_));
  }
  s += "\n--- stdout ---\n" + out_ + "\n--- stderr ---\n" + err_ + "\n--- end ---";
  return s;
}

// ---- ports and connections ----

int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

Client connect_loopback(int port, Duration timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Client();
  Client client(fd);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Client();
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return Client();
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Client();
  }
  // Small requests go out at once, so split-request tests send what they mean.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return client;
}

Client::~Client() { close(); }

Client::Client(Client&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
  other.fd_ = -1;
}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}

void Client::close() { close_fd(&fd_); }

bool Client::shutdown_write() { return fd_ >= 0 && shutdown(fd_, SHUT_WR) == 0; }

bool Client::send_all(std::string_view bytes, Duration timeout) {
  if (fd_ < 0) return false;
  auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p = {fd_, POLLOUT, 0};
    int left = remaining_ms(deadline);
    if (left == 0 || poll(&p, 1, left) <= 0) return false;
  }
  return true;
}

int Client::fill(Clock::time_point deadline) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  char buffer[65536];
  while (true) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      pending_.append(buffer, static_cast<size_t>(n));
      return static_cast<int>(n);
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd p = {fd_, POLLIN, 0};
    int left = remaining_ms(deadline);
    int ready = left == 0 ? 0 : poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

std::optional<std::string> Client::read_some(Duration timeout) {
  if (pending_.empty()) {
    int n = fill(Clock::now() + timeout);
    if (n < 0) return std::nullopt;
  }
  return std::exchange(pending_, std::string());
}

Closed_Read Client::read_until_close(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  Closed_Read result;
  while (true) {
    int n = fill(deadline);
    if (n > 0) continue;
    if (n == 0) {
      result.closed = true;
    } else if (errno == ECONNRESET) {
      result.closed = result.reset = true;
    }
    break;
  }
  result.data = std::exchange(pending_, std::string());
  return result;
}

std::optional<std::string> HTTP_Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_equal_ignore_case(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<HTTP_Reply> Client::read_http_response(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (fill(deadline) <= 0) return std::nullopt;
  }
  std::string_view head(pending_.data(), head_end);

  HTTP_Reply reply;
  size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK": version, a space, three digits, a space, the reason.
  if (status_line.substr(0, 5) != "HTTP/" || status_line.size() < 12) return std::nullopt;
  size_t space = status_line.find(' ');
  if (space == std::string_view::npos || space + 4 > status_line.size()) return std::nullopt;
  auto code = status_line.substr(space + 1, 3);
  if (std::from_chars(code.data(), code.data() + 3, reply.status).ptr != code.data() + 3) {
    return std::nullopt;
  }
  if (space + 5 <= status_line.size()) reply.reason = std::string(status_line.substr(space + 5));

  size_t content_length = 0;
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    reply.headers.emplace_back(std::string(name), std::string(value));
    if (ascii_equal_ignore_case(name, "Content-Length")) {
      auto r = std::from_chars(value.data(), value.data() + value.size(), content_length);
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return std::nullopt;
    }
  }

  size_t total = head_end + 4 + content_length;
  while (pending_.size() < total) {
    if (fill(deadline) <= 0) return std::nullopt;
  }
  reply.raw = pending_.substr(0, total);
  reply.body = pending_.substr(head_end + 4, content_length);
  pending_.erase(0, total);
  return reply;
}

// ---- Loopback_Server ----

::testing::AssertionResult Loopback_Server::start(std::vector<Env_Var> extra_env,
                                                  std::vector<std::string> args) {
  if (data_dir_.path().empty()) return ::testing::AssertionFailure() << "no temp directory";
  constexpr int attempts = 3;
  for (int attempt = 1;; attempt++) {
    port_ = free_loopback_port();
    process_ = std::make_unique<Server_Process>();
    Process_Options options;
    options.args = args;
    options.env = {{"KELMAR_HOST", "127.0.0.1"},
                   {"KELMAR_PORT", std::to_string(port_)},
                   {"KELMAR_DATA_DIR", data_dir_.path()}};
    options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
    if (!process_->start(options)) {
      return ::testing::AssertionFailure() << "could not start: " << process_->error();
    }
    if (process_->wait_for_stdout("HTTP server listening on", listening_timeout)) {
      return ::testing::AssertionSuccess();
    }
    // The free port may have been taken between our probe and the server's
    // bind; only that case is worth another try.
    bool ended = process_->wait_exit(default_timeout).has_value();
    if (!ended || attempt == attempts ||
        process_->stderr_text().find("Address_In_Use") == std::string::npos) {
      return ::testing::AssertionFailure()
             << "no listening line within " << listening_timeout.count() << " ms on port " << port_
             << "\n"
             << process_->describe();
    }
  }
}

std::optional<int> Loopback_Server::stop(Duration timeout) {
  process_->send_signal(SIGTERM);
  return process_->wait_exit(timeout);
}

}  // namespace support
