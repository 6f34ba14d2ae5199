// Process configuration from the environment, the start-up banner, and the
// one integer syntax used for the port and for Content-Length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The account of every ARN the server writes and the one it counts as its own
// when an ARN comes in; an ARN naming another account is someone else's.
inline constexpr std::string_view default_account_id = "420719365812";

inline constexpr int64_t config_max_block_cache_mib = 1048576;  // 1 TiB

struct Config {
  std::string host = "0.0.0.0";  // listen address as text; not resolved
  int64_t port = 8002;
  std::string data_dir = "./data";
  bool verbose = false;  // access log on standard output
  // Open a store whose write-ahead log is damaged at its last consistent
  // point, dropping what follows the damage (KELMAR_RECOVER_WAL=1).
  bool recover_wal = false;
  int64_t block_cache_mib = 256;  // KELMAR_BLOCK_CACHE_MB, 1 to config_max_block_cache_mib
  // Request signatures are checked when both are set; see config_credentials_problem.
  std::optional<std::string> access_key_id;      // KELMAR_ACCESS_KEY_ID
  std::optional<std::string> secret_access_key;  // KELMAR_SECRET_ACCESS_KEY, never printed
  std::string account_id = std::string(default_account_id);  // KELMAR_ACCOUNT_ID
  // Where exports write and imports read S3 objects: a local directory of
  // buckets, or an S3-compatible endpoint when one is set.
  std::string s3_dir = "./s3";                 // KELMAR_S3_DIR
  std::string s3_endpoint;                     // KELMAR_S3_ENDPOINT, e.g. http://127.0.0.1:4568
  std::string s3_access_key_id;                // KELMAR_S3_ACCESS_KEY_ID
  std::string s3_secret_access_key;            // KELMAR_S3_SECRET_ACCESS_KEY, never printed
  std::string s3_region = "us-east-1";         // KELMAR_S3_REGION
  // Where Kinesis destinations' changes are delivered, and the key they are
  // signed with; see config_kinesis_problem.
  // The principal a signed request is taken as when resource-based policies
  // are checked: arn:aws:iam::<account>:root unless set.
  std::string principal_arn;  // KELMAR_PRINCIPAL_ARN
  std::optional<std::string> kinesis_endpoint;           // KELMAR_KINESIS_ENDPOINT
  std::optional<std::string> kinesis_access_key_id;      // KELMAR_KINESIS_ACCESS_KEY_ID
  std::optional<std::string> kinesis_secret_access_key;  // KELMAR_KINESIS_SECRET_ACCESS_KEY, never printed
};

// The integer syntax: optional sign (only when more follows), optional
// lower-case base prefix 0b 0o 0d 0z 0x (only when more follows), underscores
// skipped anywhere, the whole text consumed. A value outside the signed
// 64-bit range is rejected. nullopt when the text is not accepted.
std::optional<int64_t> parse_integer(std::string_view text);

// Reads KELMAR_PORT, KELMAR_HOST, KELMAR_DATA_DIR, KELMAR_VERBOSE,
// KELMAR_RECOVER_WAL, KELMAR_BLOCK_CACHE_MB, KELMAR_ACCESS_KEY_ID,
// KELMAR_SECRET_ACCESS_KEY, KELMAR_ACCOUNT_ID and the KELMAR_S3_* settings over
// the defaults. A variable set to the empty text counts as set. Cannot fail;
// the credentials are judged by config_credentials_problem, the account by
// config_account_problem and the S3 settings by config_s3_problem.
Config parse_config();

// Why the server must not start with these credentials, as the one line it
// prints on standard error, or empty when they are fine: neither set (no
// signatures checked), or both set, not empty, and the access key printable
// ASCII without spaces, commas or slashes. The line never holds the secret.
std::string config_credentials_problem(const Config& config);

// Why the server must not start with this account, as the one line it prints
// on standard error, or empty when it is exactly 12 ASCII digits.
std::string config_account_problem(const Config& config);

// Why the server must not start with these S3 settings, or empty: an
// endpoint must be an http:// or https:// URL and come with both keys.
std::string config_s3_problem(const Config& config);
// Why the server must not start with this principal, as one line for
// standard error, or empty: unset, or an IAM or STS ARN of the account.
std::string config_principal_problem(const Config& config);

// Why the server must not start with this Kinesis configuration, as one
// line for standard error, or empty: no endpoint, or an http:// or https://
// endpoint with both parts of its key set and not empty.
std::string config_kinesis_problem(const Config& config);

// The framed banner (beginning and ending with a line feed) without the port line.
std::string banner_text();

// The line after the port line: "  Signatures: checked for access key <id>"
// when both credentials are set, else "  Signatures: not checked".
std::string signatures_line(const Config& config);

// Prints the banner, then in one write "  Port: %d | Data Dir: %s\n", the
// signatures line and a line feed.
void print_banner(const Config& config);
