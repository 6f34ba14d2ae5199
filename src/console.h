// Console output. Each print hands its whole text, line feed included, to the
// file descriptor in one write before it returns, so lines appear at once and
// in order on a pipe and never interleave between threads. A write that fails
// or comes up short is not retried; the program goes on.
#pragma once

#include <string_view>

enum class Console_Stream { Out = 1, Err = 2 };

// Writes `text` and one line feed.
void console_print(Console_Stream stream, std::string_view text);
