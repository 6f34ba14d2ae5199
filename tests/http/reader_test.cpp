// Tests of parse_request: one table of requests, each read whole, from every
// cut-off prefix, and byte by byte with one Parse_State, plus pipelined input
// and the default body limit.
#include "http/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/arena.h"

namespace {

constexpr size_t whole = static_cast<size_t>(-1);  // consumed: the whole input

struct Case {
  const char* note;
  std::string input;
  Parse_Status status;
  HTTP_Status error_status = HTTP_Status::Bad_Request;  // Rejected only
  HTTP_Method method = HTTP_Method::GET;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = "";
  size_t consumed = whole;  // Complete only
  HTTP_Version version = HTTP_Version::HTTP_1_1;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.note; }

Server_Config test_config() {
  Server_Config config = default_server_config();
  config.max_body_size = 64;  // small, so oversized chunked bodies stay cheap to build
  return config;
}

std::string post(std::string_view headers, std::string_view body) {
  return "POST /t HTTP/1.1\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

std::string chunked(std::string_view wire) { return post("Transfer-Encoding: chunked\r\n", wire); }

size_t head_of(std::string_view request) { return request.find("\r\n\r\n") + 4; }

// "GET / HTTP/1.1\r\nP: xxx...\r\n\r\n" of exactly n bytes.
std::string head_of_size(size_t n) {
  const std::string frame = "GET / HTTP/1.1\r\nP: \r\n\r\n";
  return "GET / HTTP/1.1\r\nP: " + std::string(n - frame.size(), 'x') + "\r\n\r\n";
}

const std::string forty_two(42, 'b');
const std::string sixty_four(64, 'c');

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request read as Complete; `consumed` is the whole input unless given.
Case read(const char* note, std::string input, HTTP_Method method, std::string path,
          Headers headers = {}, std::string body = "", size_t consumed = whole) {
  Case c{note, std::move(input), Parse_Status::Complete};
  c.method = method;
  c.path = std::move(path);
  c.headers = std::move(headers);
  c.body = std::move(body);
  c.consumed = consumed;
  return c;
}

Case http_1_0(Case c) {
  c.version = HTTP_Version::HTTP_1_0;
  return c;
}

Case refused(const char* note, std::string input) {
  return {note, std::move(input), Parse_Status::Refused};
}

Case rejected(const char* note, std::string input, HTTP_Status status = HTTP_Status::Bad_Request) {
  return {note, std::move(input), Parse_Status::Rejected, status};
}

Case get(const char* note, std::string input, Headers headers = {}) {
  return read(note, std::move(input), HTTP_Method::GET, "/", std::move(headers));
}

std::string length_header(const char* value) {
  return std::string("Content-Length: ") + value + "\r\n";
}

Case length_case(const char* note, const char* value) {
  return read(note, post(length_header(value), forty_two), HTTP_Method::POST, "/t",
              {{"Content-Length", value}}, forty_two);
}

Case invalid_length(const char* note, const char* value) {
  return rejected(note, post(length_header(value), "abc"));
}

Case chunked_case(const char* note, std::string wire, std::string body, std::string after = "") {
  const std::string request = chunked(wire);
  return read(note, request + after, HTTP_Method::POST, "/t", {{"Transfer-Encoding", "chunked"}},
              std::move(body), request.size());
}

Case chunked_failure(const char* note, std::string wire,
                     HTTP_Status status = HTTP_Status::Bad_Request) {
  return rejected(note, chunked(wire), status);
}

Case coding_case(const char* note, const char* headers, HTTP_Status status) {
  return rejected(note, post(headers, "5\r\nhello\r\n0\r\n\r\n"), status);
}

const std::string long_s_coding =
    "Tran\xC5\xBF"
    "fer-Encoding";  // U+017F folds to 's'

const Case cases[] = {
    // The request line.
    get("simple GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", {{"Host", "a"}}),
    read("two spaces give an empty path", "GET  /x HTTP/1.1\r\n\r\n", HTTP_Method::GET, ""),
    read("a fourth field is ignored", "GET /x HTTP/1.1 extra\r\n\r\n", HTTP_Method::GET, "/x"),
    read("lower-case method reads as GET", "get /x HTTP/1.1\r\n\r\n", HTTP_Method::GET, "/x"),
    read("unknown method reads as GET", "BREW /x HTTP/1.1\r\n\r\n", HTTP_Method::GET, "/x"),
    read("DELETE", "DELETE /x HTTP/1.1\r\n\r\n", HTTP_Method::DELETE, "/x"),
    read("any other version is served as 1.1", "GET /x HTTP/9.9\r\n\r\n", HTTP_Method::GET, "/x"),
    http_1_0(read("HTTP/1.0 is recorded", "GET /x HTTP/1.0\r\n\r\n", HTTP_Method::GET, "/x")),
    read("two spaces make three empty fields", "  \nA: 1\n\r\n\r\n", HTTP_Method::GET, "",
         {{"A", "1"}}),
    refused("two fields", "GET /\r\n\r\n"),
    refused("tabs do not separate fields", "GET\t/x\tHTTP/1.1\r\n\r\n"),
    refused("empty first line", "\r\nGET / HTTP/1.1\r\n\r\n"),
    refused("empty head", "\r\n\r\n"),

    // Header lines.
    get("bare LF line end", "GET / HTTP/1.1\nHost: a\r\n\r\n", {{"Host", "a"}}),
    get("trimmed, colons kept, junk dropped, empty name and value",
        "GET / HTTP/1.1\r\nX-A:  b c  \r\nHost: example:8080\r\njunk\r\n: v\r\nName:\r\n\r\n",
        {{"X-A", "b c"}, {"Host", "example:8080"}, {"", "v"}, {"Name", ""}}),
    get("empty lines skipped, one CR of two removed", "GET / HTTP/1.1\r\nA: 1\n\nB: 2\r\r\n\r\n",
        {{"A", "1"}, {"B", "2"}}),
    get("U+00A0 trimmed, a lone 0xA0 byte kept",
        "GET / HTTP/1.1\r\nX: \xC2\xA0v\xC2\xA0\r\nY: v\xA0\r\n"
        "\xE3\x80\x80N\xE2\x80\xA8: \xE2\x80\x8Aw\r\n\r\n",
        {{"X", "v"}, {"Y", "v\xA0"}, {"N", "w"}}),
    get("a cut-short sequence stops the trimming",
        "GET / HTTP/1.1\r\nX: \xE2\x80 v \xE2\x80\r\n\r\n", {{"X", "\xE2\x80 v \xE2\x80"}}),

    // Content-Length.
    length_case("decimal length", "42"),
    length_case("signed length", "+42"),
    length_case("underscores skipped", "4_2"),
    length_case("hex length", "0x2a"),
    length_case("0d length", "0d42"),
    length_case("octal length", "0o52"),
    length_case("duodecimal length", "0z36"),
    length_case("binary length", "0b101010"),
    read("the same length twice", post("Content-Length: 3\r\ncontent-length: 0x3\r\n", "abc"),
         HTTP_Method::POST, "/t", {{"Content-Length", "3"}, {"content-length", "0x3"}}, "abc"),
    read("length 0 gives an empty body, the rest is the next request",
         post(length_header("0"), "GET"), HTTP_Method::POST, "/t", {{"Content-Length", "0"}}, "",
         post(length_header("0"), "").size()),
    read("bytes past the body are the next request", post(length_header("5"), "helloGET "),
         HTTP_Method::POST, "/t", {{"Content-Length", "5"}}, "hello",
         post(length_header("5"), "hello").size()),
    read("no framing: bytes after the head are the next request",
         "GET / HTTP/1.1\r\n\r\n5\r\nhello", HTTP_Method::GET, "/", {}, "",
         head_of("GET / HTTP/1.1\r\n\r\n")),
    read("the largest body", post(length_header("64"), sixty_four), HTTP_Method::POST, "/t",
         {{"Content-Length", "64"}}, sixty_four),
    rejected("too large, refused before the body", post(length_header("65"), ""),
             HTTP_Status::Payload_Too_Large),
    invalid_length("exponent", "1e3"),
    invalid_length("upper-case prefix", "0X2A"),
    invalid_length("trailing words", "42 bytes"),
    invalid_length("fraction", "4.2"),
    invalid_length("prefix alone", "0x"),
    invalid_length("a list", "12, 12"),
    invalid_length("negative", "-5"),
    invalid_length("empty", ""),
    invalid_length("overflowing", "18446744073709551621"),
    rejected("differing lengths", post("content-length: 3\r\nContent-Length: 5\r\n", "abcde")),

    // Transfer-Encoding.
    chunked_case("one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"),
    chunked_case("extensions, trailers, upper-case hex, leading zeros",
                 "3;name=v\r\nabc\r\n2 ; x=\"y\"\r\nde\r\n00A\r\n0123456789\r\n"
                 "0;last\r\nT: x\r\nU: y\r\n\r\n",
                 "abcde0123456789"),
    chunked_case("bare LF ends size and trailer lines", "5\nhello\r\n0\nT: x\n\n", "hello"),
    chunked_case("empty chunked body, then the next request", "0\r\n\r\n", "",
                 "GET / HTTP/1.1\r\n\r\n"),
    chunked_case(
        "the largest chunked body",
        "20\r\n" + sixty_four.substr(32) + "\r\n20\r\n" + sixty_four.substr(32) + "\r\n0\r\n\r\n",
        sixty_four),
    read("codings are trimmed, case-insensitive, empty elements skipped",
         post("Transfer-Encoding: , ChUnKeD \r\n", "2\r\nhi\r\n0\r\n\r\n"), HTTP_Method::POST, "/t",
         {{"Transfer-Encoding", ", ChUnKeD"}}, "hi"),
    read("a name equal only by Unicode folding is no framing header",
         post(long_s_coding + ": chunked\r\n", "5\r\nhello"), HTTP_Method::POST, "/t",
         {{long_s_coding, "chunked"}}, "", post(long_s_coding + ": chunked\r\n", "").size()),
    coding_case("with Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
                HTTP_Status::Bad_Request),
    coding_case("gzip", "Transfer-Encoding: gzip\r\n", HTTP_Status::Not_Implemented),
    coding_case("chunked under gzip", "Transfer-Encoding: chunked, gzip\r\n",
                HTTP_Status::Not_Implemented),
    coding_case("gzip under chunked", "Transfer-Encoding: gzip, chunked\r\n",
                HTTP_Status::Not_Implemented),
    coding_case("identity", "Transfer-Encoding: identity\r\n", HTTP_Status::Not_Implemented),
    coding_case("chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                HTTP_Status::Not_Implemented),
    chunked_failure("bad hex", "5x\r\nhello\r\n0\r\n\r\n"),
    chunked_failure("no size", "\r\nhello\r\n0\r\n\r\n"),
    chunked_failure("text after the size", "5 x\r\nhello\r\n0\r\n\r\n"),
    chunked_failure("CR without LF in the size line", "5\rhello\r\n0\r\n\r\n"),
    chunked_failure("data longer than its size", "5\r\nhelloX\n0\r\n\r\n"),
    chunked_failure("data's CR without LF", "5\r\nhello\rX0\r\n\r\n"),
    chunked_failure("data ended by a bare LF", "5\r\nhello\n0\r\n\r\n"),
    chunked_failure("final blank line with CR but no LF", "0\r\n\rX"),
    chunked_failure("overflowing size", "8000000000000000\r\n"),
    chunked_failure("a chunk above the largest body", "41\r\n", HTTP_Status::Payload_Too_Large),
    chunked_failure("chunks that add up above the largest body",
                    "40\r\n" + sixty_four + "\r\n1\r\n", HTTP_Status::Payload_Too_Large),
    chunked_failure("framing far larger than the body", "1;" + std::string(9000, 'e'),
                    HTTP_Status::Payload_Too_Large),

    // The head's size limit.
    get("a head of 8192 bytes", head_of_size(8192), {{"P", std::string(8192 - 23, 'x')}}),
    refused("a head of 8193 bytes", head_of_size(8193)),
};

void expect_request(const HTTP_Request& got, const Case& c) {
  EXPECT_EQ(got.method, c.method);
  EXPECT_EQ(got.path, c.path);
  EXPECT_EQ(got.version, c.version);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const HTTP_Header& h : got.headers) headers.emplace_back(h.name, h.value);
  EXPECT_EQ(headers, c.headers);
  EXPECT_EQ(got.body, c.body);
}

class Reader_Test : public testing::TestWithParam<Case> {
 protected:
  Parse_Result parse(std::string_view input, Parse_State* state, HTTP_Request* out) {
    return parse_request(input, state, &arena_, config_, out);
  }
  Request_Arena arena_;
  Server_Config config_ = test_config();
};

TEST_P(Reader_Test, ReadsWhole) {
  const Case& c = GetParam();
  // The request must own its bytes: the input is wiped before it is checked.
  std::string input = c.input;
  Parse_State state;
  HTTP_Request request;
  const Parse_Result r = parse(input, &state, &request);
  std::fill(input.begin(), input.end(), '\0');

  ASSERT_EQ(r.status, c.status);
  if (c.status == Parse_Status::Rejected) {
    EXPECT_EQ(r.error_status, c.error_status);
    EXPECT_FALSE(r.error.empty());
  }
  if (c.status != Parse_Status::Complete) return;
  EXPECT_EQ(r.consumed, c.consumed == whole ? c.input.size() : c.consumed);
  expect_request(request, c);
}

// Every cut-off prefix of the request is Incomplete, never Refused or a
// request made of part of it.
TEST_P(Reader_Test, PrefixesAreIncomplete) {
  const Case& c = GetParam();
  if (c.status != Parse_Status::Complete) return;
  const size_t end = c.consumed == whole ? c.input.size() : c.consumed;
  for (size_t n = 0; n < end; ++n) {
    Parse_State state;
    HTTP_Request request;
    ASSERT_EQ(parse(std::string_view(c.input).substr(0, n), &state, &request).status,
              Parse_Status::Incomplete)
        << "prefix of " << n << " bytes";
    EXPECT_TRUE(request.headers.empty());
  }
}

// Fed one byte more each time with the same state, and the arena reset after
// every Incomplete as the connection does, the input is decided once, with
// the same outcome as whole; a request is Complete exactly at its last byte.
TEST_P(Reader_Test, ByteByByteMatchesWhole) {
  const Case& c = GetParam();
  Parse_State state;
  HTTP_Request request;
  Parse_Result r;
  size_t n = 0;
  while (n < c.input.size()) {
    arena_.reset();
    r = parse(std::string_view(c.input).substr(0, ++n), &state, &request);
    if (r.status != Parse_Status::Incomplete) break;
  }
  ASSERT_EQ(r.status, c.status) << "after " << n << " bytes";
  if (c.status == Parse_Status::Rejected) {
    EXPECT_EQ(r.error_status, c.error_status);
  }
  if (c.status != Parse_Status::Complete) return;
  const size_t end = c.consumed == whole ? c.input.size() : c.consumed;
  EXPECT_EQ(n, end);
  EXPECT_EQ(r.consumed, end);
  expect_request(request, c);
}

INSTANTIATE_TEST_SUITE_P(Table, Reader_Test, testing::ValuesIn(cases));

// Requests sent back to back are read one after the other from what is left
// past `consumed`, the last one still arriving.
TEST(Reader_Pipelining, ReadsRequestsBackToBack) {
  const std::string first = post("Content-Length: 5\r\n", "hello");
  const std::string second = chunked("3\r\nabc\r\n0\r\nT: 1\r\n\r\n");
  const std::string third = "GET /third HTTP/1.1\r\n\r\n";
  const std::string input = first + second + third + "GET /fourth HT";
  Request_Arena arena;
  const Server_Config config = test_config();

  std::string_view rest = input;
  std::vector<std::pair<std::string, std::string>> seen;  // path and body of each request
  for (size_t expected : {first.size(), second.size(), third.size()}) {
    Parse_State state;
    HTTP_Request request;
    const Parse_Result r = parse_request(rest, &state, &arena, config, &request);
    ASSERT_EQ(r.status, Parse_Status::Complete);
    EXPECT_EQ(r.consumed, expected);
    seen.emplace_back(request.path, request.body);
    rest.remove_prefix(r.consumed);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"/t", "hello"}, {"/t", "abc"}, {"/third", ""}}));
  Parse_State state;
  HTTP_Request request;
  EXPECT_EQ(parse_request(rest, &state, &arena, config, &request).status, Parse_Status::Incomplete);
}

// The default limit of 100 MiB: exactly that much is read, one byte more is
// refused as soon as the head is there.
TEST(Reader_Body_Limit, DefaultLimitIsInclusive) {
  const Server_Config config = default_server_config();
  Request_Arena arena;
  const std::string head = post("Content-Length: 104857600\r\n", "");
  std::string input = head + std::string(104857600, 'z');
  Parse_State state;
  HTTP_Request request;
  Parse_Result r = parse_request(std::string_view(input).substr(0, head.size()), &state, &arena,
                                 config, &request);
  ASSERT_EQ(r.status, Parse_Status::Incomplete);
  r = parse_request(input, &state, &arena, config, &request);
  ASSERT_EQ(r.status, Parse_Status::Complete);
  EXPECT_EQ(r.consumed, input.size());
  EXPECT_EQ(request.body.size(), 104857600u);

  Parse_State over_state;
  r = parse_request(post("Content-Length: 104857601\r\n", ""), &over_state, &arena, config,
                    &request);
  EXPECT_EQ(r.status, Parse_Status::Rejected);
  EXPECT_EQ(r.error_status, HTTP_Status::Payload_Too_Large);
}

}  // namespace
