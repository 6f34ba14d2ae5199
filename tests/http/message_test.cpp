// Tests of the message helpers: method words, reason phrases, default limits,
// the case-insensitive match of names, header lookup and the response builders.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "http/arena.h"
#include "http/http.h"

namespace {

TEST(StatusText, TableAndUnknownCodes) {
  const struct {
    uint16_t code;
    std::string_view text;
  } cases[] = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {413, "Payload Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {503, "Service Unavailable"},
      {202, "Unknown"},
      {0, "Unknown"},
      {65535, "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(static_cast<HTTP_Status>(c.code)), c.text) << c.code;
  }
}

TEST(MethodFromString, ExactWordsOnly) {
  const struct {
    std::string_view word;
    HTTP_Method method;
  } cases[] = {
      {"GET", HTTP_Method::GET},         {"POST", HTTP_Method::POST},
      {"PUT", HTTP_Method::PUT},         {"DELETE", HTTP_Method::DELETE},
      {"OPTIONS", HTTP_Method::OPTIONS}, {"HEAD", HTTP_Method::HEAD},
      {"PATCH", HTTP_Method::PATCH},     {"delete", HTTP_Method::GET},
      {"CONNECT", HTTP_Method::GET},     {"", HTTP_Method::GET},
      {"POST ", HTTP_Method::GET},       {std::string_view("PUT\0", 4), HTTP_Method::GET},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(method_from_string(c.word), c.method) << '"' << c.word << '"';
  }
}

TEST(MethodText, RoundTripsEveryMethod) {
  for (int64_t i = 0; i <= static_cast<int64_t>(HTTP_Method::PATCH); ++i) {
    const auto method = static_cast<HTTP_Method>(i);
    EXPECT_EQ(method_from_string(method_text(method)), method) << i;
  }
  EXPECT_EQ(method_text(HTTP_Method::DELETE), "DELETE");
}

TEST(DefaultServerConfig, Limits) {
  const Server_Config config = default_server_config();
  const struct {
    const char* field;
    int64_t actual;
    int64_t expected;
  } cases[] = {
      {"max_body_size", config.max_body_size, 104857600},
      {"max_headers", config.max_headers, 100},
      {"read_buffer_size", config.read_buffer_size, 8192},
      {"enable_keep_alive", config.enable_keep_alive, true},
      {"max_requests_per_connection", config.max_requests_per_connection, 1000},
      {"head_timeout_ms", config.head_timeout_ms, 60000},
      {"body_timeout_ms", config.body_timeout_ms, 60000},
      {"send_timeout_ms", config.send_timeout_ms, 60000},
      {"idle_timeout_ms", config.idle_timeout_ms, 75000},
      {"shutdown_grace_ms", config.shutdown_grace_ms, 5000},
      {"worker_threads", config.worker_threads, 0},
      {"access_log", config.access_log, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.field;
}

struct Match_Case {
  std::string_view a;
  std::string_view b;
  bool match;
  const char* note;
};
void PrintTo(const Match_Case& c, std::ostream* os) { *os << c.note; }

class TextEqualIgnoreCase : public testing::TestWithParam<Match_Case> {};

// Each case is checked both ways round: the match must be symmetric.
TEST_P(TextEqualIgnoreCase, BothOrders) {
  const Match_Case& c = GetParam();
  EXPECT_EQ(text_equal_ignore_case(c.a, c.b), c.match) << c.note;
  EXPECT_EQ(text_equal_ignore_case(c.b, c.a), c.match) << c.note << " (swapped)";
}

constexpr std::string_view fffd = "\xEF\xBF\xBD";  // U+FFFD

const Match_Case match_cases[] = {
    {"Content-Length", "content-length", true, "ASCII letters in the other case"},
    {"X-AMZ-TARGET", "x-amz-target", true, "all capitals"},
    {"Content-Length", "Content_Length", false, "'-' and '_' are different characters"},
    {"Content-Length", "ContentLength", false, "different lengths"},
    {"Content-Length", "Content-Lengt", false, "one is a prefix of the other"},
    {"@", "`", false, "0x20 apart but not letters (below 'A')"},
    {"[", "{", false, "0x20 apart but not letters (above 'Z')"},
    {"^", "~", false, "0x20 apart but not letters"},
    {"", "", true, "empty names"},
    {"", "a", false, "empty against one character"},
    {"\xE2\x84\xAA", "k", true, "U+212A KELVIN SIGN folds to k"},
    {"\xE2\x84\xAA", "K", true, "U+212A KELVIN SIGN against K"},
    {"X-\u212Aey", "x-key", true, "byte offsets drift after U+212A"},
    {"\xE2\x84\xAA", "kk", false, "one character against two"},
    {"\xC5\xBF", "s", true, "U+017F LONG S folds to s"},
    {"\xC5\xBF", "S", true, "U+017F LONG S against S"},
    {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true, "Latin-1 letters by folding"},
    {"\xCE\xA3", "\xCF\x82", true, "capital sigma and final sigma fold alike"},
    {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true, "four-byte letters (Deseret)"},
    {"\xC3\xA9", "e", false, "a non-ASCII letter matches no ASCII letter"},
    {"\xC3\x9F", "ss", false, "sharp s: full folding is not used"},
    {"\xC4\xB0", "i", false, "dotted capital I: no simple folding"},
    {"\xC3\xA9ontent-Length", "Content-Length", false, "non-ASCII first character"},
    {"\xFF", "\xFE", true, "two invalid bytes are both U+FFFD"},
    {"\xFF", fffd, true, "an invalid byte against an encoded U+FFFD"},
    {"\xFF", "a", false, "U+FFFD against an ASCII character"},
    {"\xFF", "\xC3\xA9", false, "U+FFFD against another character"},
    {"\xE2\x84", "\xEF\xBF\xBD\xEF\xBF\xBD", true, "a cut-short sequence: one U+FFFD a byte"},
    {"\xE2\x84", fffd, false, "a cut-short sequence is not one character"},
    {"\xE2\x84x", "\xFF\xFFX", true, "decoding resumes after a cut-short sequence"},
    {"\xC0\xAF", "\xFF\xFF", true, "overlong '/' is two invalid bytes"},
    {"\xC0\xAF", "/", false, "overlong '/' is not '/'"},
    {"\xE0\x80\xAF", "\xFF\xFF\xFF", true, "three-byte overlong"},
    {"\xED\xA0\x80", "\xFF\xFF\xFF", true, "an encoded surrogate is three invalid bytes"},
    {"\xF4\x90\x80\x80", "\xFF\xFF\xFF\xFF", true, "above U+10FFFF is four invalid bytes"},
    {"\xF5\x80", "\xFF\xFF", true, "0xF5 never starts a sequence"},
    {"\xBF", "\xFF", true, "a lone continuation byte"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TextEqualIgnoreCase, testing::ValuesIn(match_cases));

TEST(RequestGetHeader, LinearFirstMatchWins) {
  const HTTP_Header headers[] = {
      {"ContentLength", "1"},  {"Content_Length", "2"}, {"content-length", "5"},
      {"Content-Length", "7"}, {"CONNECTION", "close"}, {"X-Empty", ""},
      {"\xC5\xBF" "ession", "long s"}, {"@", "at"},
  };
  HTTP_Request request;
  request.headers = headers;
  const struct {
    std::string_view name;
    std::optional<std::string_view> value;
  } cases[] = {
      {"Content-Length", "5"}, {"connection", "close"},   {"x-empty", ""},
      {"ContentLength", "1"},  {"Content", std::nullopt}, {"", std::nullopt},
      {"SESSION", "long s"},   {"`", std::nullopt},       {"@", "at"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_get_header(&request, c.name), c.value) << c.name;
    EXPECT_EQ(request_get_header_from_slice(headers, c.name), c.value) << c.name;
  }
  // The value is the stored view, not a copy.
  EXPECT_EQ(request_get_header(&request, "connection")->data(), headers[4].value.data());
  EXPECT_EQ(request_get_header_from_slice({}, "Content-Length"), std::nullopt);
}

TEST(ResponseBuilders, InitAllocatesNothingAndBindsTheAllocator) {
  Request_Arena arena;
  HTTP_Response response = response_init(&arena);
  EXPECT_EQ(response.status, HTTP_Status::OK);
  EXPECT_TRUE(response.headers.empty());
  EXPECT_TRUE(response.body.empty());
  response_set_body(&response, "");
  EXPECT_EQ(arena.bytes_allocated(), 0u);

  response_add_header(&response, "A", "1");
  response_set_body(&response, "a body longer than any small-string buffer");
  EXPECT_GT(arena.bytes_allocated(), 0u);
  EXPECT_EQ(response.headers.get_allocator().resource(), &arena);
  EXPECT_EQ(response.body.get_allocator().resource(), &arena);
}

TEST(ResponseBuilders, SetBodyReplacesAndHeadersAccumulate) {
  Request_Arena arena;
  HTTP_Response response = response_init(&arena);
  response_set_body(&response, "abc");
  response_set_body(&response, "de");
  EXPECT_EQ(response.body, "de");

  // The body is a copy: the caller's bytes may change afterwards.
  char source[] = "xyz";
  response_set_body(&response, source);
  source[0] = '!';
  EXPECT_EQ(response.body, "xyz");

  const std::string_view name = "A";
  response_add_header(&response, name, "1");
  response_add_header(&response, "A", "2");
  ASSERT_EQ(response.headers.size(), 2u);
  EXPECT_EQ(response.headers[0].name, "A");
  EXPECT_EQ(response.headers[0].value, "1");
  EXPECT_EQ(response.headers[1].name, "A");
  EXPECT_EQ(response.headers[1].value, "2");
  EXPECT_EQ(response.headers[0].name.data(), name.data());  // stored, not copied

  response_set_status(&response, HTTP_Status::Payload_Too_Large);
  EXPECT_EQ(response.status, HTTP_Status::Payload_Too_Large);
}

}  // namespace
