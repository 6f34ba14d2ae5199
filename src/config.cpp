// Configuration from the environment, the integer syntax shared with the
// request reader, and the start-up banner.
//
// The environment is read once at start-up. Values are taken byte for byte;
// nothing is trimmed or validated here, so a strange host or port travels on
// to the part that can judge it (the listener).
#include "config.h"

#include <cstdlib>

#include "console.h"

namespace {

constexpr int banner_inner_columns = 47;  // columns between the frame's side borders

// The value of a digit character in bases up to 36; -1 when it is none.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

// getenv that tells an unset variable from an empty one.
std::optional<std::string> env_lookup(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Display columns of a UTF-8 text: one per code point, which holds for the
// ASCII and box-drawing characters the banner uses.
size_t columns(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// One frame row: indent, border, content padded to the inner width, border.
void append_frame_row(std::string* out, std::string_view content) {
  out->append("  ║");
  out->append(content);
  out->append(banner_inner_columns - columns(content), ' ');
  out->append("║\n");
}

void append_border(std::string* out, std::string_view left, std::string_view right) {
  out->append("  ");
  out->append(left);
  for (int i = 0; i < banner_inner_columns; i++) out->append("═");
  out->append(right);
  out->push_back('\n');
}

}  // namespace

std::optional<int64_t> parse_integer(std::string_view text) {
  if (text.empty()) return std::nullopt;

  // A lone "+" or "-" is not a sign; it falls through and fails the scan.
  bool negative = false;
  if (text.size() >= 2 && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }

  // Lower-case prefix letters only: "0X1F" is read in base 10 and fails at X.
  static constexpr std::string_view prefix_letters = "bodzx";
  static constexpr uint64_t prefix_bases[] = {2, 8, 10, 12, 16};
  uint64_t base = 10;
  if (text.size() >= 3 && text[0] == '0') {
    size_t prefix = prefix_letters.find(text[1]);
    if (prefix != std::string_view::npos) {
      base = prefix_bases[prefix];
      text.remove_prefix(2);
    }
  }

  // The magnitude may reach 2^63 only for a negative value (INT64_MIN).
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char c : text) {
    if (c == '_') continue;
    int digit = digit_value(c);
    if (digit < 0 || static_cast<uint64_t>(digit) >= base) return std::nullopt;
    // Reject instead of wrapping: 2^64 + 5 must not read as 5.
    if (magnitude > (limit - static_cast<uint64_t>(digit)) / base) return std::nullopt;
    magnitude = magnitude * base + static_cast<uint64_t>(digit);
  }
  // Unsigned negation then conversion is exact in C++20, also for 2^63.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

Config parse_config() {
  Config config;
  if (auto port = env_lookup("KELMAR_PORT")) {
    if (auto value = parse_integer(*port)) config.port = *value;
  }
  if (auto host = env_lookup("KELMAR_HOST")) config.host = std::move(*host);
  if (auto data_dir = env_lookup("KELMAR_DATA_DIR")) config.data_dir = std::move(*data_dir);
  if (auto verbose = env_lookup("KELMAR_VERBOSE")) config.verbose = *verbose == "1";
  return config;
}

std::string banner_text() {
  // Block letters K E L M A R D B, four columns each with one column between.
  static constexpr std::string_view letters[3] = {
      "     ╦ ╔╝ ╔═══ ╦    ╔╗╔╗ ╔══╗ ╦══╗ ╦═╗  ╦═╗ ",
      "     ╠═╣  ╠══  ║    ║╚╝║ ╠══╣ ╠═╦╝ ║ ╚╗ ╠═╩╗",
      "     ╩ ╚╗ ╚═══ ╚═══ ╩  ╩ ╩  ╩ ╩ ╚═ ╩══╝ ╩══╝",
  };
  std::string out = "\n";
  append_border(&out, "╔", "╗");
  append_frame_row(&out, "");
  for (std::string_view row : letters) append_frame_row(&out, row);
  append_frame_row(&out, "");
  append_frame_row(&out, "   DynamoDB-Compatible Database");
  append_frame_row(&out, "   Powered by RocksDB");
  append_frame_row(&out, "");
  append_border(&out, "╚", "╝");
  return out;
}

void print_banner(const Config& config) {
  console_print(Console_Stream::Out, banner_text());
  std::string line = "  Port: " + std::to_string(config.port) + " | Data Dir: ";
  line.append(config.data_dir);
  line.push_back('\n');
  console_print(Console_Stream::Out, line);
}
