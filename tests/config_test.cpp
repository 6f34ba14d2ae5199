// The integer syntax, configuration from the environment, and the banner's
// layout measured in display columns.
#include "config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---- parse_integer ----

struct Integer_Case {
  const char* text;
  std::optional<int64_t> expected;
  const char* note;
};

constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();

const Integer_Case integer_cases[] = {
    {"8002", 8002, "plain decimal"},
    {"+8002", 8002, "plus sign"},
    {"8_002", 8002, "underscore between digits"},
    {"0x1f42", 8002, "hex prefix"},
    {"0x1F42", 8002, "hex digits in upper case"},
    {"0d8002", 8002, "decimal prefix"},
    {"0o17502", 8002, "octal prefix"},
    {"0b1111101000010", 8002, "binary prefix"},
    {"0z476a", 8002, "base 12 prefix"},
    {"-1", -1, "minus sign"},
    {"70000", 70000, "beyond the port range is still an integer"},
    {"0", 0, "zero"},
    {"007", 7, "leading zeros"},
    {"_", 0, "lone underscore"},
    {"0x_", 0, "prefix followed by an underscore only"},
    {"__1__2__", 12, "underscores first, last, repeated"},
    {"+_", 0, "sign then underscore"},
    {"-0x10", -16, "sign then prefix"},
    {"", std::nullopt, "empty"},
    {" 8002", std::nullopt, "leading space"},
    {"8002 ", std::nullopt, "trailing space"},
    {"0X1F42", std::nullopt, "upper-case prefix letter is no prefix"},
    {"0B101", std::nullopt, "upper-case binary prefix"},
    {"0x", std::nullopt, "prefix needs a third byte"},
    {"0b", std::nullopt, "short binary prefix"},
    {"0b2", std::nullopt, "digit beyond the base"},
    {"0o8", std::nullopt, "octal digit beyond the base"},
    {"1e3", std::nullopt, "exponent"},
    {"--5", std::nullopt, "double sign"},
    {"+-5", std::nullopt, "mixed signs"},
    {"abc", std::nullopt, "letters in base 10"},
    {"+", std::nullopt, "lone plus"},
    {"-", std::nullopt, "lone minus"},
    {"12\xc2\xb3", std::nullopt, "non-ASCII digit"},
    {"9223372036854775807", int64_max, "INT64_MAX"},
    {"-9223372036854775808", int64_min, "INT64_MIN"},
    {"9223372036854775808", std::nullopt, "INT64_MAX + 1"},
    {"-9223372036854775809", std::nullopt, "INT64_MIN - 1"},
    {"0x7fffffffffffffff", int64_max, "INT64_MAX in hex"},
    {"-0x8000000000000000", int64_min, "INT64_MIN in hex"},
    {"0x8000000000000000", std::nullopt, "2^63 in hex"},
    {"18446744073709551621", std::nullopt, "2^64 + 5 does not wrap to 5"},
    {"99999999999999999999999999", std::nullopt, "far beyond 64 bits"},
};

void PrintTo(const Integer_Case& c, std::ostream* os) {
  *os << '"' << c.text << "\" (" << c.note << ")";
}

class Parse_Integer_Test : public ::testing::TestWithParam<Integer_Case> {};

TEST_P(Parse_Integer_Test, AcceptsOrRejects) {
  const Integer_Case& c = GetParam();
  EXPECT_EQ(parse_integer(c.text), c.expected) << '"' << c.text << "\": " << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, Parse_Integer_Test, ::testing::ValuesIn(integer_cases));

TEST(ParseInteger, TakesLengthNotTerminator) {
  // Texts are views into larger buffers: only the given bytes count.
  std::string_view header_value("8002\r\n", 4);
  EXPECT_EQ(parse_integer(header_value), 8002);
  EXPECT_EQ(parse_integer(std::string("12") + '\0' + "3"), std::nullopt);
}

// ---- parse_config ----

// nullptr: the variable is unset.
struct Env_Case {
  const char* note;
  const char* port;
  const char* host;
  const char* data_dir;
  const char* verbose;
  Config expected;
};

Config config_with(int64_t port, std::string host = "0.0.0.0", std::string data_dir = "./data",
                   bool verbose = false) {
  Config c;
  c.port = port;
  c.host = std::move(host);
  c.data_dir = std::move(data_dir);
  c.verbose = verbose;
  return c;
}

const Env_Case env_cases[] = {
    {"nothing set", nullptr, nullptr, nullptr, nullptr, config_with(8002)},
    {"all set", "9000", "127.0.0.1", "/var/db", "1",
     config_with(9000, "127.0.0.1", "/var/db", true)},
    {"port abc keeps default", "abc", nullptr, nullptr, nullptr, config_with(8002)},
    {"port empty keeps default", "", nullptr, nullptr, nullptr, config_with(8002)},
    {"port with leading space keeps default", " 8002", nullptr, nullptr, nullptr,
     config_with(8002)},
    {"port 2^64+5 keeps default", "18446744073709551621", nullptr, nullptr, nullptr,
     config_with(8002)},
    {"port hex", "0x1f42", nullptr, nullptr, nullptr, config_with(8002)},
    {"port underscore", "8_002", nullptr, nullptr, nullptr, config_with(8002)},
    {"port plus", "+8002", nullptr, nullptr, nullptr, config_with(8002)},
    {"port out of range taken", "70000", nullptr, nullptr, nullptr, config_with(70000)},
    {"port zero taken", "0", nullptr, nullptr, nullptr, config_with(0)},
    {"port negative taken", "-5", nullptr, nullptr, nullptr, config_with(-5)},
    {"host empty is not the default", nullptr, "", nullptr, nullptr, config_with(8002, "")},
    {"host taken unchanged", nullptr, " localhost ", nullptr, nullptr,
     config_with(8002, " localhost ")},
    {"data dir empty is not the default", nullptr, nullptr, "", nullptr,
     config_with(8002, "0.0.0.0", "")},
    {"verbose 1", nullptr, nullptr, nullptr, "1", config_with(8002, "0.0.0.0", "./data", true)},
    {"verbose true", nullptr, nullptr, nullptr, "true", config_with(8002)},
    {"verbose yes", nullptr, nullptr, nullptr, "yes", config_with(8002)},
    {"verbose 01", nullptr, nullptr, nullptr, "01", config_with(8002)},
    {"verbose space 1", nullptr, nullptr, nullptr, " 1", config_with(8002)},
    {"verbose empty", nullptr, nullptr, nullptr, "", config_with(8002)},
};

void set_or_unset(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

void PrintTo(const Env_Case& c, std::ostream* os) { *os << c.note; }

class Parse_Config_Test : public ::testing::TestWithParam<Env_Case> {
 protected:
  void TearDown() override {
    for (const char* name : {"KELMAR_PORT", "KELMAR_HOST", "KELMAR_DATA_DIR", "KELMAR_VERBOSE"}) {
      unsetenv(name);
    }
  }
};

TEST_P(Parse_Config_Test, ReadsEnvironment) {
  const Env_Case& c = GetParam();
  set_or_unset("KELMAR_PORT", c.port);
  set_or_unset("KELMAR_HOST", c.host);
  set_or_unset("KELMAR_DATA_DIR", c.data_dir);
  set_or_unset("KELMAR_VERBOSE", c.verbose);
  Config got = parse_config();
  EXPECT_EQ(got.port, c.expected.port) << c.note;
  EXPECT_EQ(got.host, c.expected.host) << c.note;
  EXPECT_EQ(got.data_dir, c.expected.data_dir) << c.note;
  EXPECT_EQ(got.verbose, c.expected.verbose) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, Parse_Config_Test, ::testing::ValuesIn(env_cases));

TEST(Parse_Config, RecoverWalOnlyWithExactlyOne) {
  // Dropping writes on purpose takes the one spelling, as KELMAR_VERBOSE does.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"1", true}, {"true", false}, {"01", false}, {"", false}};
  for (const auto& [value, recover] : cases) {
    set_or_unset("KELMAR_RECOVER_WAL", value);
    EXPECT_EQ(parse_config().recover_wal, recover) << (value ? value : "unset");
  }
  unsetenv("KELMAR_RECOVER_WAL");
}

TEST(Parse_Config, BlockCacheInRangeOrTheDefault) {
  const std::pair<const char*, int64_t> cases[] = {
      {nullptr, 256}, {"64", 64},   {"0x10", 16},         {"1", 1},         {"0", 256},
      {"-5", 256},    {"abc", 256}, {"1048576", 1048576}, {"1048577", 256}, {"", 256},
  };
  for (const auto& [value, mib] : cases) {
    set_or_unset("KELMAR_BLOCK_CACHE_MB", value);
    EXPECT_EQ(parse_config().block_cache_mib, mib) << (value ? value : "unset");
  }
  unsetenv("KELMAR_BLOCK_CACHE_MB");
}

// ---- the credential pair ----

// nullptr: the variable is unset. `problem` is the refusal line, "" for none.
struct Credentials_Case {
  const char* note;
  const char* key;
  const char* secret;
  const char* problem;
  const char* signatures_line;
};

constexpr const char* unchecked = "  Signatures: not checked";

const Credentials_Case credentials_cases[] = {
    {"neither set: not checked", nullptr, nullptr, "", unchecked},
    {"both set", "AKIDLOCAL", "s3cr3t/+=", "", "  Signatures: checked for access key AKIDLOCAL"},
    {"only the key", "AKIDLOCAL", nullptr,
     "KELMAR_ACCESS_KEY_ID is set but KELMAR_SECRET_ACCESS_KEY is not: set both to check "
     "request signatures, or neither",
     nullptr},
    {"only the secret", nullptr, "s3cr3t",
     "KELMAR_SECRET_ACCESS_KEY is set but KELMAR_ACCESS_KEY_ID is not: set both to check "
     "request signatures, or neither",
     nullptr},
    {"an empty key counts as set", "", nullptr,
     "KELMAR_ACCESS_KEY_ID is set but KELMAR_SECRET_ACCESS_KEY is not: set both to check "
     "request signatures, or neither",
     nullptr},
    {"an empty secret", "AKIDLOCAL", "",
     "KELMAR_ACCESS_KEY_ID and KELMAR_SECRET_ACCESS_KEY must not be empty", nullptr},
    {"a key with a slash", "AKID/LOCAL", "s3cr3t",
     "KELMAR_ACCESS_KEY_ID must be printable ASCII without spaces, commas or slashes", nullptr},
    {"a key with a space", "AKID LOCAL", "s3cr3t",
     "KELMAR_ACCESS_KEY_ID must be printable ASCII without spaces, commas or slashes", nullptr},
    {"a key with a comma", "AKID,LOCAL", "s3cr3t",
     "KELMAR_ACCESS_KEY_ID must be printable ASCII without spaces, commas or slashes", nullptr},
    {"a key beyond ASCII", "AKID\xC3\xA9", "s3cr3t",
     "KELMAR_ACCESS_KEY_ID must be printable ASCII without spaces, commas or slashes", nullptr},
};

void PrintTo(const Credentials_Case& c, std::ostream* os) { *os << c.note; }

class Credentials_Test : public ::testing::TestWithParam<Credentials_Case> {
 protected:
  void TearDown() override {
    unsetenv("KELMAR_ACCESS_KEY_ID");
    unsetenv("KELMAR_SECRET_ACCESS_KEY");
  }
};

TEST_P(Credentials_Test, RefusesHalfAPairAndNamesTheCheck) {
  const Credentials_Case& c = GetParam();
  set_or_unset("KELMAR_ACCESS_KEY_ID", c.key);
  set_or_unset("KELMAR_SECRET_ACCESS_KEY", c.secret);
  const Config config = parse_config();
  EXPECT_EQ(config.access_key_id.has_value(), c.key != nullptr) << c.note;
  EXPECT_EQ(config.secret_access_key.has_value(), c.secret != nullptr) << c.note;
  const std::string problem = config_credentials_problem(config);
  EXPECT_EQ(problem, c.problem) << c.note;
  if (c.secret != nullptr && *c.secret != '\0') {
    EXPECT_EQ(problem.find(c.secret), std::string::npos) << c.note << ": the secret in the line";
  }
  if (c.signatures_line != nullptr) {
    EXPECT_EQ(signatures_line(config), c.signatures_line) << c.note;
    EXPECT_EQ(signatures_line(config).find(c.secret ? c.secret : "\x01"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Credentials_Test, ::testing::ValuesIn(credentials_cases));

// ---- the account ----

TEST(ConfigAccount, TwelveDigitsOrRefused) {
  struct Account_Case {
    const char* value;  // nullptr: unset
    const char* account;
    bool refused;
  };
  const Account_Case cases[] = {
      {nullptr, "420719365812", false},
      {"000000000000", "000000000000", false},
      {"", "", true},
      {"12345678901", "12345678901", true},
      {"1234567890123", "1234567890123", true},
      {"12345678901a", "12345678901a", true},
      {" 123456789012", " 123456789012", true},
  };
  for (const Account_Case& c : cases) {
    set_or_unset("KELMAR_ACCOUNT_ID", c.value);
    const Config config = parse_config();
    EXPECT_EQ(config.account_id, c.account);
    EXPECT_EQ(
        config_account_problem(config),
        c.refused ? "KELMAR_ACCOUNT_ID must be exactly 12 digits (the account of every ARN)" : "")
        << (c.value ? c.value : "unset");
  }
  unsetenv("KELMAR_ACCOUNT_ID");
}

// ---- the Kinesis endpoint ----

TEST(ConfigKinesis, AnEndpointNeedsItsKey) {
  struct Kinesis_Case {
    const char* endpoint;  // nullptr: unset
    const char* key;
    const char* secret;
    bool refused;
  };
  const Kinesis_Case cases[] = {
      {nullptr, nullptr, nullptr, false},
      {nullptr, "AKID", nullptr, false},  // a key without an endpoint is not used
      {"http://127.0.0.1:4567", "AKID", "secret", false},
      {"https://kinesis.local", "AKID", "secret", false},
      {"http://127.0.0.1:4567", nullptr, nullptr, true},
      {"http://127.0.0.1:4567", "AKID", nullptr, true},
      {"http://127.0.0.1:4567", "", "secret", true},
      {"127.0.0.1:4567", "AKID", "secret", true},
      {"file:///etc/passwd", "AKID", "secret", true},
  };
  for (const Kinesis_Case& c : cases) {
    set_or_unset("KELMAR_KINESIS_ENDPOINT", c.endpoint);
    set_or_unset("KELMAR_KINESIS_ACCESS_KEY_ID", c.key);
    set_or_unset("KELMAR_KINESIS_SECRET_ACCESS_KEY", c.secret);
    const std::string problem = config_kinesis_problem(parse_config());
    EXPECT_EQ(problem.empty(), !c.refused) << (c.endpoint ? c.endpoint : "unset") << ": " << problem;
    if (c.secret != nullptr) {
      EXPECT_EQ(problem.find(c.secret), std::string::npos);
    }
  }
  unsetenv("KELMAR_KINESIS_ENDPOINT");
  unsetenv("KELMAR_KINESIS_ACCESS_KEY_ID");
  unsetenv("KELMAR_KINESIS_SECRET_ACCESS_KEY");
}

TEST(ConfigPrincipal, AnArnOfTheAccount) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false},
      {"arn:aws:iam::420719365812:role/app", false},
      {"arn:aws:sts::420719365812:assumed-role/app/session", false},
      {"arn:aws:iam::000000000000:role/app", true},  // another account
      {"arn:aws:iam::420719365812:", true},
      {"role/app", true},
  };
  for (const auto& [value, refused] : cases) {
    set_or_unset("KELMAR_PRINCIPAL_ARN", value);
    EXPECT_EQ(config_principal_problem(parse_config()).empty(), !refused)
        << (value ? value : "unset");
  }
  unsetenv("KELMAR_PRINCIPAL_ARN");
}

// ---- banner ----

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));  // after the last line feed
  return lines;
}

// Code points of a UTF-8 line; the banner uses only ASCII and U+2550..U+256C.
std::u32string decode(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len && i + k < s.size(); k++) cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool is_double_line_box(char32_t c) { return c >= U'\u2550' && c <= U'\u256C'; }

TEST(Banner, FrameGeometry) {
  const std::string text = banner_text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '\n');
  EXPECT_EQ(text.back(), '\n');

  // Twelve lines once print's own line feed is added; split leaves a last
  // empty piece after the final line feed, which that line feed fills.
  std::vector<std::string> lines = split_lines(text);
  ASSERT_EQ(lines.size(), 12u) << text;
  EXPECT_EQ(lines[0], "");   // line 1
  EXPECT_EQ(lines[11], "");  // line 12

  constexpr size_t inner = 47;
  const std::u32string top = U"  ╔" + std::u32string(inner, U'═') + U"╗";
  const std::u32string bottom = U"  ╚" + std::u32string(inner, U'═') + U"╝";
  const std::u32string blank = U"  ║" + std::u32string(inner, U' ') + U"║";
  EXPECT_EQ(decode(lines[1]), top);
  EXPECT_EQ(decode(lines[2]), blank);
  EXPECT_EQ(decode(lines[6]), blank);
  EXPECT_EQ(decode(lines[9]), blank);
  EXPECT_EQ(decode(lines[10]), bottom);

  auto text_row = [&](std::u32string words) {
    std::u32string row = U"  ║   " + words;
    row.append(inner + 3 - row.size(), U' ');
    return row + U"║";
  };
  EXPECT_EQ(decode(lines[7]), text_row(U"DynamoDB-Compatible Database"));
  EXPECT_EQ(decode(lines[8]), text_row(U"Powered by RocksDB"));

  // Letter rows: frame, five blank columns, then only spaces and double-line
  // box-drawing characters, with the first row's first column inked.
  bool any_ink_at_column_5 = false;
  for (int row = 3; row <= 5; row++) {
    std::u32string cps = decode(lines[row]);
    ASSERT_EQ(cps.size(), 2 + 1 + inner + 1) << "row " << row << ": " << lines[row];
    EXPECT_EQ(cps.substr(0, 3), U"  ║");
    EXPECT_EQ(cps.back(), U'║');
    std::u32string inside = cps.substr(3, inner);
    EXPECT_EQ(inside.substr(0, 5), U"     ") << "row " << row;
    any_ink_at_column_5 |= inside[5] != U' ';
    size_t ink = 0;
    for (char32_t c : inside) {
      EXPECT_TRUE(c == U' ' || is_double_line_box(c))
          << "row " << row << " U+" << std::hex << static_cast<uint32_t>(c);
      ink += c != U' ';
    }
    EXPECT_GT(ink, 8u) << "row " << row << " draws too little for eight letters";
  }
  EXPECT_TRUE(any_ink_at_column_5) << "letters do not begin five columns inside the border";
}

}  // namespace
