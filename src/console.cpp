// Console output without stdio: each print builds its line in memory and hands
// it to the descriptor in a single write(), so a line is never split between
// buffers, never held back when the output is a pipe, and never interleaved
// with another thread's line.
#include "console.h"

#include <unistd.h>

#include <string>

void console_print(Console_Stream stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  // One attempt only: a short or failed write (a closed pipe, a full disk)
  // drops the rest of the line and the program carries on.
  ssize_t written = write(static_cast<int>(stream), line.data(), line.size());
  (void)written;
}
