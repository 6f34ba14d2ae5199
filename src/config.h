// Process configuration from the environment, the start-up banner, and the
// one integer syntax used for the port and for Content-Length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct Config {
  std::string host = "0.0.0.0";  // listen address as text; not resolved
  int64_t port = 8002;
  std::string data_dir = "./data";
  bool verbose = false;  // access log on standard output, and storage failure reasons
};

// The integer syntax: optional sign (only when more follows), optional
// lower-case base prefix 0b 0o 0d 0z 0x (only when more follows), underscores
// skipped anywhere, the whole text consumed. A value outside the signed
// 64-bit range is rejected. nullopt when the text is not accepted.
std::optional<int64_t> parse_integer(std::string_view text);

// Reads KELMAR_PORT, KELMAR_HOST, KELMAR_DATA_DIR, KELMAR_VERBOSE over the
// defaults. A variable set to the empty text counts as set. Cannot fail.
Config parse_config();

// The framed banner (beginning and ending with a line feed) without the port line.
std::string banner_text();

// Prints the banner, then "  Port: %d | Data Dir: %s\n", each in one write.
void print_banner(const Config& config);
