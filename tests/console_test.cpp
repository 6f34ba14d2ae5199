// console_print: the exact bytes that reach each descriptor.
#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// Points descriptor `fd` at a pipe for the fixture's life and restores it.
class Captured_Fd {
 public:
  explicit Captured_Fd(int fd) : fd_(fd), saved_(dup(fd)) {
    if (pipe2(pipe_, O_CLOEXEC) == 0) dup2(pipe_[1], fd_);
  }
  ~Captured_Fd() {
    restore();
    close(pipe_[0]);
  }
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
    }
    if (pipe_[1] >= 0) {
      close(pipe_[1]);
      pipe_[1] = -1;
    }
  }
  // Everything written, once the write ends are closed.
  std::string drain() {
    restore();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
  int saved_;
  int pipe_[2] = {-1, -1};
};

struct Case {
  Console_Stream stream;
  std::string text;
  std::string expected;
};

TEST(ConsolePrint, WritesTextAndOneLineFeed) {
  const Case cases[] = {
      {Console_Stream::Out, "Ready to accept connections!", "Ready to accept connections!\n"},
      {Console_Stream::Err, "Failed to initialize storage: OpenFailed",
       "Failed to initialize storage: OpenFailed\n"},
      {Console_Stream::Out, "", "\n"},
      {Console_Stream::Out, "ends with a line feed\n", "ends with a line feed\n\n"},
      {Console_Stream::Out, std::string("nul\0byte", 8), std::string("nul\0byte\n", 9)},
  };
  for (const Case& c : cases) {
    Captured_Fd captured(static_cast<int>(c.stream));
    console_print(c.stream, c.text);
    EXPECT_EQ(captured.drain(), c.expected);
  }
}

}  // namespace
