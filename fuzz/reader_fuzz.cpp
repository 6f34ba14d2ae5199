// Fuzzes parse_request over arbitrary bytes taken as what a connection has
// received, possibly several pipelined requests.
//
// Each request is parsed three ways: the whole input at once, one byte more
// per call, and in pieces whose sizes come from a generator seeded by the
// input's last bytes; the two piecewise runs keep one Parse_State and free
// every allocation after each Incomplete, which the reader allows. Checked:
// - the three runs agree (status, consumed, error, the request itself);
// - consumed never exceeds the input, and a Complete request consumes bytes,
//   so parsing the pipelined rest always makes progress;
// - a Complete request's body matches its framing: empty without one, the
//   announced bytes for Content-Length, the decoded chunks for chunked, and
//   consumed ends exactly where that framing ends;
// - its texts are copies (not views into the input) without line ends, and
//   anything but Complete leaves the zero request.
// The limits are small so that the fuzzer reaches them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "fuzz_support.h"
#include "http/http.h"
#include "http/reader.h"

namespace {

constexpr int64_t fuzz_head_limit = 1024;  // read_buffer_size: heads up to this many bytes
constexpr int64_t fuzz_body_limit = 2048;  // max_body_size: bodies up to this many bytes
constexpr int max_pipelined = 64;          // requests parsed from one input

Server_Config fuzz_config() {
  Server_Config config = default_server_config();
  config.read_buffer_size = fuzz_head_limit;
  config.max_body_size = fuzz_body_limit;
  return config;
}

// Everything a result says, copied out of the arena.
struct Outcome {
  Parse_Status status = Parse_Status::Incomplete;
  size_t consumed = 0;
  HTTP_Status error_status = HTTP_Status::Bad_Request;
  std::string error;
  HTTP_Method method = HTTP_Method::GET;
  HTTP_Version version = HTTP_Version::HTTP_1_1;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t head_size = 0;
  Body_Framing framing = Body_Framing::None;

  bool operator==(const Outcome&) const = default;
};

const char* status_name(Parse_Status s) {
  switch (s) {
    case Parse_Status::Complete:
      return "Complete";
    case Parse_Status::Incomplete:
      return "Incomplete";
    case Parse_Status::Refused:
      return "Refused";
    case Parse_Status::Rejected:
      return "Rejected";
  }
  return "?";
}

bool points_into(std::string_view text, std::string_view input) {
  if (text.empty()) return false;
  const auto p = reinterpret_cast<uintptr_t>(text.data());
  const auto lo = reinterpret_cast<uintptr_t>(input.data());
  return p >= lo && p < lo + input.size();
}

bool is_zero_request(const HTTP_Request& r) {
  return r.method == HTTP_Method::GET && r.path.empty() && r.headers.empty() && r.body.empty();
}

Outcome snapshot(const Parse_Result& r, const Parse_State& state, const HTTP_Request& req,
                 std::string_view input) {
  Outcome o;
  o.status = r.status;
  o.consumed = r.consumed;
  FUZZ_CHECK(r.consumed <= input.size(), "consumed %zu of an input of %zu bytes", r.consumed,
             input.size());
  if (r.status != Parse_Status::Complete) {
    FUZZ_CHECK(is_zero_request(req), "%s left a request behind", status_name(r.status));
    if (r.status != Parse_Status::Incomplete) o.error = std::string(r.error);
    if (r.status == Parse_Status::Rejected) o.error_status = r.error_status;
    return o;
  }
  FUZZ_CHECK(r.consumed > 0, "a Complete request consumed nothing");
  FUZZ_CHECK(state.head_size > 0 && state.head_size <= r.consumed,
             "head of %zu bytes in a request of %zu", state.head_size, r.consumed);
  FUZZ_CHECK(state.head_size <= static_cast<size_t>(fuzz_head_limit),
             "a head of %zu bytes was read past the limit", state.head_size);
  FUZZ_CHECK(!points_into(req.path, input), "the path is a view into the input");
  FUZZ_CHECK(!points_into(req.body, input), "the body is a view into the input");
  FUZZ_CHECK(req.path.find_first_of(" \n") == std::string_view::npos,
             "path holds a space or line feed");
  o.method = req.method;
  o.version = req.version;
  o.path = std::string(req.path);
  for (const HTTP_Header& h : req.headers) {
    FUZZ_CHECK(!points_into(h.name, input) && !points_into(h.value, input),
               "a header is a view into the input");
    FUZZ_CHECK(
        h.name.find('\n') == std::string_view::npos && h.value.find('\n') == std::string_view::npos,
        "a header holds a line feed");
    o.headers.emplace_back(h.name, h.value);
  }
  o.body = std::string(req.body);
  o.head_size = state.head_size;
  o.framing = state.framing;
  return o;
}

// The chunked body from `from`: its decoded bytes and where it ends, or
// nullopt when it is not well formed. Lenient on purpose (extensions, bare
// LF), so that whatever the reader accepts must decode here too.
std::optional<std::pair<std::string, size_t>> decode_chunked(std::string_view in, size_t pos) {
  std::string data;
  for (;;) {
    uint64_t size = 0;
    size_t digits = 0;
    for (; pos < in.size(); ++pos, ++digits) {
      const char c = in[pos];
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) break;
      if (size > (UINT64_MAX >> 4)) return std::nullopt;
      size = size * 16 + static_cast<uint64_t>(v);
    }
    if (digits == 0) return std::nullopt;
    const size_t eol = in.find('\n', pos);
    if (eol == std::string_view::npos) return std::nullopt;
    pos = eol + 1;
    if (size == 0) break;
    if (size > in.size() - pos) return std::nullopt;
    data.append(in.substr(pos, size));
    pos += size;
    if (in.substr(pos, 2) == "\r\n")
      pos += 2;
    else if (in.substr(pos, 1) == "\n")
      pos += 1;
    else
      return std::nullopt;
  }
  for (;;) {  // trailer lines up to the empty one
    const size_t eol = in.find('\n', pos);
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view line = in.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty() || line == "\r") return std::make_pair(std::move(data), pos);
  }
}

// Framing headers are named in ASCII: a name equal only by Unicode folding
// ("Tran\u017Ffer-Encoding") frames nothing.
bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> header_values(const Outcome& o, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : o.headers)
    if (ascii_equal_ignore_case(n, name)) values.push_back(v);
  return values;
}

void check_framing(const Outcome& o, std::string_view input) {
  const auto lengths = header_values(o, "Content-Length");
  const auto codings = header_values(o, "Transfer-Encoding");
  switch (o.framing) {
    case Body_Framing::None:
      FUZZ_CHECK(codings.empty(), "a Transfer-Encoding request read without framing");
      for (std::string_view v : lengths)
        FUZZ_CHECK(parse_integer(v) == 0, "Content-Length '%.*s' read as no body", int(v.size()),
                   v.data());
      FUZZ_CHECK(o.body.empty(), "a body of %zu bytes without framing", o.body.size());
      FUZZ_CHECK(o.consumed == o.head_size, "consumed %zu past a head of %zu with no body",
                 o.consumed, o.head_size);
      break;
    case Body_Framing::Content_Length: {
      FUZZ_CHECK(codings.empty(), "Content-Length framing despite Transfer-Encoding");
      FUZZ_CHECK(!lengths.empty(), "Content-Length framing without the header");
      for (std::string_view v : lengths) {
        const auto n = parse_integer(v);
        FUZZ_CHECK(n && static_cast<size_t>(*n) == o.body.size(),
                   "Content-Length '%.*s' with a body of %zu bytes", int(v.size()), v.data(),
                   o.body.size());
      }
      FUZZ_CHECK(o.consumed == o.head_size + o.body.size(), "consumed %zu, head %zu + body %zu",
                 o.consumed, o.head_size, o.body.size());
      FUZZ_CHECK(input.substr(o.head_size, o.body.size()) == o.body,
                 "body differs from the bytes after the head");
      break;
    }
    case Body_Framing::Chunked: {
      FUZZ_CHECK(!codings.empty(), "chunked framing without Transfer-Encoding");
      FUZZ_CHECK(lengths.empty(), "chunked framing despite Content-Length");
      const auto decoded = decode_chunked(input, o.head_size);
      FUZZ_CHECK(decoded.has_value(), "accepted a chunked body that does not decode");
      FUZZ_CHECK(decoded->first == o.body, "decoded %zu chunk bytes, body has %zu",
                 decoded->first.size(), o.body.size());
      FUZZ_CHECK(decoded->second == o.consumed, "chunks end at %zu, consumed %zu", decoded->second,
                 o.consumed);
      break;
    }
  }
  FUZZ_CHECK(o.body.size() <= static_cast<size_t>(fuzz_body_limit),
             "a body of %zu bytes past the limit", o.body.size());
}

Outcome parse_whole(std::string_view input, const Server_Config& config) {
  Heap_Resource arena;
  Parse_State state;
  HTTP_Request req;
  const Parse_Result r = parse_request(input, &state, &arena, config, &req);
  return snapshot(r, state, req, input);
}

// Grows the input piece by piece with one state, as a connection would.
template <typename Next_Piece>
Outcome parse_in_pieces(std::string_view input, const Server_Config& config,
                        Next_Piece next_piece) {
  Heap_Resource arena;
  Parse_State state;
  size_t given = 0;
  for (;;) {
    given += next_piece();
    if (given > input.size()) given = input.size();
    const std::string_view prefix = input.substr(0, given);
    HTTP_Request req;
    const Parse_Result r = parse_request(prefix, &state, &arena, config, &req);
    Outcome o = snapshot(r, state, req, prefix);
    if (r.status != Parse_Status::Incomplete || given == input.size()) return o;
    FUZZ_CHECK(
        state.head_scanned <= given && state.head_size <= given && state.chunk_scanned <= given,
        "state offsets (%zu, %zu, %zu) past the %zu bytes given", state.head_scanned,
        state.head_size, state.chunk_scanned, given);
    arena.release_all();
  }
}

void expect_same(const Outcome& whole, const Outcome& pieces, const char* how) {
  FUZZ_CHECK(whole == pieces,
             "%s: whole input gave %s (consumed %zu, error '%s'), pieces gave %s (consumed %zu, "
             "error '%s')",
             how, status_name(whole.status), whole.consumed, whole.error.c_str(),
             status_name(pieces.status), pieces.consumed, pieces.error.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so a read past the input is caught.
  std::vector<char> copy(data, data + size);
  const std::string_view all(copy.data(), copy.size());
  const Server_Config config = fuzz_config();

  uint64_t seed = size;
  for (size_t i = size >= 4 ? size - 4 : 0; i < size; ++i) seed = seed << 8 | data[i];
  Split_Random random{seed};
  const uint64_t max_piece = uint64_t{1} << random.below(7);  // 1 to 64 bytes a piece

  size_t pos = 0;
  for (int n = 0; n < max_pipelined && pos < all.size(); ++n) {
    const std::string_view input = all.substr(pos);
    const Outcome whole = parse_whole(input, config);
    expect_same(whole, parse_in_pieces(input, config, [] { return size_t{1}; }), "byte by byte");
    expect_same(whole,
                parse_in_pieces(input, config, [&] { return size_t(1 + random.below(max_piece)); }),
                "random pieces");
    if (whole.status != Parse_Status::Complete) break;
    check_framing(whole, input);
    pos += whole.consumed;
  }
  return 0;
}
