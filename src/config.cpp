// Configuration from the environment, the integer syntax shared with the
// request reader, the check of the credential pair, and the start-up banner.
//
// The environment is read once at start-up. Values are taken byte for byte;
// nothing is trimmed or validated here, so a strange host or port travels on
// to the part that can judge it (the listener). The credentials are the
// exception: they must come as a pair, and main refuses to start otherwise.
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
  if (auto recover = env_lookup("KELMAR_RECOVER_WAL")) config.recover_wal = *recover == "1";
  if (auto cache = env_lookup("KELMAR_BLOCK_CACHE_MB")) {
    // Like the port: text that is not an integer in range keeps the default.
    const std::optional<int64_t> mib = parse_integer(*cache);
    if (mib && *mib >= 1 && *mib <= config_max_block_cache_mib) config.block_cache_mib = *mib;
  }
  config.access_key_id = env_lookup("KELMAR_ACCESS_KEY_ID");
  config.secret_access_key = env_lookup("KELMAR_SECRET_ACCESS_KEY");
  if (auto account = env_lookup("KELMAR_ACCOUNT_ID")) config.account_id = std::move(*account);
  if (auto dir = env_lookup("KELMAR_S3_DIR")) config.s3_dir = std::move(*dir);
  if (auto endpoint = env_lookup("KELMAR_S3_ENDPOINT")) config.s3_endpoint = std::move(*endpoint);
  if (auto key = env_lookup("KELMAR_S3_ACCESS_KEY_ID")) config.s3_access_key_id = std::move(*key);
  if (auto secret = env_lookup("KELMAR_S3_SECRET_ACCESS_KEY")) {
    config.s3_secret_access_key = std::move(*secret);
  }
  if (auto region = env_lookup("KELMAR_S3_REGION")) config.s3_region = std::move(*region);
  if (auto principal = env_lookup("KELMAR_PRINCIPAL_ARN")) config.principal_arn = std::move(*principal);
  config.kinesis_endpoint = env_lookup("KELMAR_KINESIS_ENDPOINT");
  config.kinesis_access_key_id = env_lookup("KELMAR_KINESIS_ACCESS_KEY_ID");
  config.kinesis_secret_access_key = env_lookup("KELMAR_KINESIS_SECRET_ACCESS_KEY");
  return config;
}

std::string config_s3_problem(const Config& config) {
  if (config.s3_endpoint.empty()) return {};
  const std::string_view e = config.s3_endpoint;
  if (e.substr(0, 7) != "http://" && e.substr(0, 8) != "https://") {
    return "KELMAR_S3_ENDPOINT must be an http:// or https:// URL";
  }
  if (config.s3_access_key_id.empty() || config.s3_secret_access_key.empty()) {
    return "KELMAR_S3_ENDPOINT needs KELMAR_S3_ACCESS_KEY_ID and KELMAR_S3_SECRET_ACCESS_KEY";
  }
  return {};
}

std::string config_credentials_problem(const Config& config) {
  const bool key = config.access_key_id.has_value();
  const bool secret = config.secret_access_key.has_value();
  if (key != secret) {
    return key ? "KELMAR_ACCESS_KEY_ID is set but KELMAR_SECRET_ACCESS_KEY is not: set both to "
                 "check request signatures, or neither"
               : "KELMAR_SECRET_ACCESS_KEY is set but KELMAR_ACCESS_KEY_ID is not: set both to "
                 "check request signatures, or neither";
  }
  if (!key) return {};
  if (config.access_key_id->empty() || config.secret_access_key->empty()) {
    return "KELMAR_ACCESS_KEY_ID and KELMAR_SECRET_ACCESS_KEY must not be empty";
  }
  // The key travels in "Credential=KEY/DATE/...," of every Authorization
  // header: a space, comma or slash in it could never be matched.
  for (unsigned char c : *config.access_key_id) {
    if (c <= ' ' || c >= 0x7F || c == ',' || c == '/') {
      return "KELMAR_ACCESS_KEY_ID must be printable ASCII without spaces, commas or slashes";
    }
  }
  return {};
}

std::string config_account_problem(const Config& config) {
  // An ARN's account field is 12 digits; anything else could never match
  // the ARNs clients build from it.
  bool digits = config.account_id.size() == 12;
  for (char c : config.account_id) digits = digits && c >= '0' && c <= '9';
  if (digits) return {};
  return "KELMAR_ACCOUNT_ID must be exactly 12 digits (the account of every ARN)";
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

std::string signatures_line(const Config& config) {
  if (config.access_key_id && config.secret_access_key) {
    return "  Signatures: checked for access key " + *config.access_key_id;
  }
  return "  Signatures: not checked";
}

void print_banner(const Config& config) {
  console_print(Console_Stream::Out, banner_text());
  std::string lines = "  Port: " + std::to_string(config.port) + " | Data Dir: ";
  lines.append(config.data_dir);
  lines.push_back('\n');
  lines.append(signatures_line(config));
  lines.push_back('\n');
  console_print(Console_Stream::Out, lines);
}

std::string config_kinesis_problem(const Config& config) {
  if (!config.kinesis_endpoint) return {};
  const std::string& endpoint = *config.kinesis_endpoint;
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    return "KELMAR_KINESIS_ENDPOINT must be an http:// or https:// address";
  }
  // Records are signed with the configured key only: no key is built in.
  if (!config.kinesis_access_key_id || !config.kinesis_secret_access_key ||
      config.kinesis_access_key_id->empty() || config.kinesis_secret_access_key->empty()) {
    return "KELMAR_KINESIS_ENDPOINT needs KELMAR_KINESIS_ACCESS_KEY_ID and "
           "KELMAR_KINESIS_SECRET_ACCESS_KEY, both not empty";
  }
  return {};
}

std::string config_principal_problem(const Config& config) {
  if (config.principal_arn.empty()) return {};
  const std::string iam = "arn:aws:iam::" + config.account_id + ":";
  const std::string sts = "arn:aws:sts::" + config.account_id + ":";
  const std::string& p = config.principal_arn;
  if ((p.starts_with(iam) && p.size() > iam.size()) || (p.starts_with(sts) && p.size() > sts.size())) {
    return {};
  }
  return "KELMAR_PRINCIPAL_ARN must be an arn:aws:iam:: or arn:aws:sts:: ARN of the account " +
         config.account_id;
}
