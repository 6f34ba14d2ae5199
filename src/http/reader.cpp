// The request reader: finds the head's blank line, reads the request line and
// the header lines, decides how the body is framed, and gathers the body.
//
// Repeated calls over a growing input stay linear: the blank line is searched
// for only in bytes not searched before (counting lines on the way, which
// sizes the header array); the head is read once it is whole, in one pass
// that copies it into the arena, cuts it into views of that copy and settles
// the framing (kept in Parse_State); a chunked body is checked as it arrives,
// each byte once, and decoded in one pass at the end. When the body comes
// after the head, what that first reading allocated is dropped with the
// Incomplete result and the head is read again at the end.
#include "http/reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "config.h"

namespace {

constexpr std::string_view head_terminator = "\r\n\r\n";

// Where the chunk scan stands, kept in Parse_State::chunk_phase.
enum Chunk_Phase : uint8_t {
  Size_Start,     // a chunk-size line begins: a hex digit must come
  Size_Digits,    // inside the hex digits
  Size_Space,     // after the digits: blanks, then ';' or the line end
  Extension,      // after ';': ignored up to the line end
  Size_LF,        // after a CR of the size line: LF must follow
  Data,           // chunk_remaining data bytes to go
  Data_CR,        // the CR that must end the data
  Data_LF,        // the LF that must end the data
  Trailer_Start,  // a trailer line, or the final blank line, begins
  Trailer_Line,   // inside a trailer line, ignored up to its LF
  Final_LF,       // after the CR of the final blank line
  Chunks_Done,
};

constexpr Parse_Result result(Parse_Status status, HTTP_Status error_status,
                              std::string_view error) {
  return Parse_Result{status, 0, error_status, error};
}

constexpr Parse_Result refused(std::string_view why) {
  return result(Parse_Status::Refused, HTTP_Status::Bad_Request, why);
}

constexpr Parse_Result rejected(HTTP_Status status, std::string_view why) {
  return result(Parse_Status::Rejected, status, why);
}

constexpr Parse_Result invalid_chunked = rejected(HTTP_Status::Bad_Request, "Invalid chunked body");
constexpr Parse_Result too_large = rejected(HTTP_Status::Payload_Too_Large, "Payload too large");

constexpr size_t to_size(int64_t v) { return v <= 0 ? 0 : static_cast<size_t>(v); }

// The ASCII white space: space, tab, LF, VT, FF, CR.
constexpr bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// Length of the white-space character above U+007F that `s` starts with, 0
// when it starts with none. They are matched by their UTF-8 bytes; a byte of
// a malformed sequence matches none of them, which is how it reads as U+FFFD
// and stops the trimming.
size_t wide_space_prefix(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (s.size() < 2) return 0;
  const auto c1 = static_cast<unsigned char>(s[1]);
  if (c == 0xC2) return c1 == 0x85 || c1 == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  const auto c2 = static_cast<unsigned char>(s[2]);
  switch (c) {
    case 0xE1:
      return c1 == 0x9A && c2 == 0x80 ? 3 : 0;  // U+1680
    case 0xE2:
      if (c1 == 0x80) {
        // U+2000 to U+200A, U+2028, U+2029, U+202F
        return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
      }
      return c1 == 0x81 && c2 == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:
      return c1 == 0x80 && c2 == 0x80 ? 3 : 0;  // U+3000
    default:
      return 0;
  }
}

// Length of the white-space character that `s` starts with, 0 when it starts
// with none. Nearly every name and value starts and ends with ASCII, settled
// here inline; only a byte of 0x80 or above goes to the multi-byte forms.
inline size_t space_prefix(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  return wide_space_prefix(s);
}

// Length of the white-space character that `s` ends with. Decoding the last
// character backwards stops at its lead byte, so it is white space exactly
// when the last 1, 2 or 3 bytes are one of the forms above.
inline size_t space_suffix(std::string_view s) {
  const auto c = static_cast<unsigned char>(s.back());
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  if (s.size() >= 2 && wide_space_prefix(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && wide_space_prefix(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const size_t n = space_prefix(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const size_t n = space_suffix(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

// Finds "\r\n\r\n" in s, hopping from LF to LF (one per line) and looking
// back from each at the three bytes before it, so a terminator that straddles
// two calls is found by its last LF. LFs before `start` were passed by an
// earlier call; each LF passed now is counted into *lines.
size_t find_head_end(std::string_view s, size_t start, size_t* lines) {
  const char* const p = s.data();
  for (size_t i = start; i < s.size(); ++i) {
    const void* lf = std::memchr(p + i, '\n', s.size() - i);
    if (lf == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(lf) - p);
    if (i >= 3 && p[i - 1] == '\r' && p[i - 2] == '\n' && p[i - 3] == '\r') return i - 3;
    ++*lines;
  }
  return std::string_view::npos;
}

// Framing header names are matched by ASCII case only. A name that only a
// Unicode fold makes equal ("Tranſfer-Encoding") is an ordinary header here,
// as it is to any proxy in front, so both frame the body alike.
bool ascii_equal_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower[i]) return false;
  }
  return true;
}

// Cuts the next line off `rest` at its LF and drops one trailing CR.
std::string_view next_line(std::string_view* rest) {
  const size_t lf = rest->find('\n');
  std::string_view line = rest->substr(0, lf);
  rest->remove_prefix(lf == std::string_view::npos ? rest->size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

struct Request_Line {
  std::string_view method, path, version;
};

// Fields are cut at single spaces and empty ones are kept; fewer than three
// fields is not a request line.
std::optional<Request_Line> split_request_line(std::string_view line) {
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const size_t third = line.find(' ', second + 1);
  return Request_Line{
      line.substr(0, first), line.substr(first + 1, second - first - 1),
      line.substr(second + 1,
                  third == std::string_view::npos ? std::string_view::npos : third - second - 1)};
}

// Reads a Transfer-Encoding value into the running tally of codings. Only a
// sole "chunked" is served: a coding under it (gzip, chunked) would reach the
// handler still encoded.
void count_codings(std::string_view value, size_t* codings, bool* only_chunked) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view coding = value.substr(0, comma);
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
      coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
      coding.remove_suffix(1);
    if (coding.empty()) continue;  // "a, , b": empty list elements do not count
    ++*codings;
    if (!ascii_equal_lower(coding, "chunked")) *only_chunked = false;
  }
}

char* allocate_bytes(std::pmr::memory_resource* alloc, size_t n) {
  return n == 0 ? nullptr : static_cast<char*>(alloc->allocate(n, 1));
}

// Reads the complete head (without its blank line) in one pass: copies it
// into `alloc` and fills *out with views into the copy, and settles the
// body's framing into *state. The header array is sized by the line count of
// the blank-line search, an upper bound, so it needs no count pass.
std::optional<Parse_Result> read_head(std::string_view section, const Server_Config& config,
                                      Parse_State* state, std::pmr::memory_resource* alloc,
                                      HTTP_Request* out) {
  char* copy = allocate_bytes(alloc, section.size());
  if (copy != nullptr) std::memcpy(copy, section.data(), section.size());
  std::string_view rest(copy, section.size());

  const std::optional<Request_Line> request_line = split_request_line(next_line(&rest));
  if (!request_line) return refused("Malformed request line");
  out->method = method_from_string(request_line->method);
  out->path = request_line->path;
  out->version =
      request_line->version == "HTTP/1.0" ? HTTP_Version::HTTP_1_0 : HTTP_Version::HTTP_1_1;

  HTTP_Header* headers = nullptr;
  if (state->head_lines > 0) {
    headers = static_cast<HTTP_Header*>(
        alloc->allocate(state->head_lines * sizeof(HTTP_Header), alignof(HTTP_Header)));
  }
  size_t count = 0;
  bool length_seen = false, length_invalid = false, length_conflict = false;
  int64_t length = 0;
  bool coding_seen = false, only_chunked = true;
  size_t codings = 0;
  while (!rest.empty()) {
    const std::string_view line = next_line(&rest);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    new (&headers[count++]) HTTP_Header{name, value};

    if (ascii_equal_lower(name, "content-length")) {
      const std::optional<int64_t> n = parse_integer(value);
      if (!n || *n < 0) {
        length_invalid = true;
      } else if (length_seen && *n != length) {
        length_conflict = true;
      } else {
        length = *n;
      }
      length_seen = true;
    } else if (ascii_equal_lower(name, "transfer-encoding")) {
      coding_seen = true;
      count_codings(value, &codings, &only_chunked);
    } else if (ascii_equal_lower(name, "expect")) {
      // An HTTP/1.0 client cannot read an interim reply.
      state->expects_continue =
          out->version == HTTP_Version::HTTP_1_1 && ascii_equal_lower(value, "100-continue");
    }
  }
  out->headers = std::span<const HTTP_Header>(headers, count);

  if (length_invalid) return rejected(HTTP_Status::Bad_Request, "Invalid Content-Length");
  if (length_conflict) return rejected(HTTP_Status::Bad_Request, "Conflicting Content-Length");
  if (coding_seen) {
    // Which of the two frames the body is where a proxy and this server may
    // disagree: refuse to pick one.
    if (length_seen)
      return rejected(HTTP_Status::Bad_Request, "Content-Length with Transfer-Encoding");
    if (codings != 1 || !only_chunked) {
      return rejected(HTTP_Status::Not_Implemented, "Unsupported Transfer-Encoding");
    }
    state->framing = Body_Framing::Chunked;
    return std::nullopt;
  }
  if (length > config.max_body_size) return too_large;
  if (length > 0) {
    state->framing = Body_Framing::Content_Length;
    state->content_length = length;
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Scan { More, Done, Invalid, Too_Large };

// Checks the chunked body in input[state->chunk_scanned, end) and moves the
// scan on. The declared sizes are summed into state->body_size as each size
// line's digits end, so an oversized body is refused before its data comes.
Scan scan_chunks(std::string_view input, size_t end, int64_t max_body, Parse_State* s) {
  size_t i = s->chunk_scanned;
  const auto end_size_line = [s] {
    s->chunk_phase = s->chunk_remaining == 0 ? Trailer_Start : Data;
  };
  while (i < end) {
    const char c = input[i];
    switch (s->chunk_phase) {
      case Size_Start:
      case Size_Digits: {
        const int digit = hex_value(c);
        if (digit >= 0) {
          if (s->chunk_remaining > (std::numeric_limits<int64_t>::max() >> 4)) return Scan::Invalid;
          s->chunk_remaining = s->chunk_remaining * 16 + digit;
          s->chunk_phase = Size_Digits;
          ++i;
          break;
        }
        if (s->chunk_phase == Size_Start) return Scan::Invalid;
        if (s->chunk_remaining > max_body - s->body_size) return Scan::Too_Large;
        s->body_size += s->chunk_remaining;
        s->chunk_phase = Size_Space;  // c is read again in that phase
        break;
      }
      case Size_Space:
        if (c == ' ' || c == '\t') {
          ++i;
        } else if (c == ';') {
          s->chunk_phase = Extension;
          ++i;
        } else if (c == '\r') {
          s->chunk_phase = Size_LF;
          ++i;
        } else if (c == '\n') {
          end_size_line();
          ++i;
        } else {
          return Scan::Invalid;
        }
        break;
      case Extension: {
        const char* from = input.data() + i;
        const char* stop =
            std::find_if(from, input.data() + end, [](char b) { return b == '\r' || b == '\n'; });
        i += static_cast<size_t>(stop - from);
        if (i < end) s->chunk_phase = Size_Space;  // the CR or LF ends the line there
        break;
      }
      case Size_LF:
        if (c != '\n') return Scan::Invalid;
        end_size_line();
        ++i;
        break;
      case Data: {
        const size_t take = std::min(to_size(s->chunk_remaining), end - i);
        i += take;
        s->chunk_remaining -= static_cast<int64_t>(take);
        if (s->chunk_remaining == 0) s->chunk_phase = Data_CR;
        break;
      }
      case Data_CR:
        if (c != '\r') return Scan::Invalid;
        s->chunk_phase = Data_LF;
        ++i;
        break;
      case Data_LF:
        if (c != '\n') return Scan::Invalid;
        s->chunk_phase = Size_Start;
        ++i;
        break;
      case Trailer_Start:
        s->chunk_phase = c == '\n' ? Chunks_Done : c == '\r' ? Final_LF : Trailer_Line;
        ++i;
        break;
      case Trailer_Line: {
        const size_t lf = input.substr(0, end).find('\n', i);
        if (lf == std::string_view::npos) {
          i = end;
        } else {
          s->chunk_phase = Trailer_Start;
          i = lf + 1;
        }
        break;
      }
      case Final_LF:
        if (c != '\n') return Scan::Invalid;
        s->chunk_phase = Chunks_Done;
        ++i;
        break;
      default:
        break;
    }
    if (s->chunk_phase == Chunks_Done) {
      s->chunk_scanned = i;
      return Scan::Done;
    }
  }
  s->chunk_scanned = i;
  return Scan::More;
}

// The connection holds the whole message, so the framing (size lines,
// extensions, trailers) may not make it much larger than the largest body:
// the chunked bytes are bounded by twice max_body_size plus one head's worth.
size_t chunked_wire_limit(const Server_Config& config) {
  constexpr size_t cap = std::numeric_limits<size_t>::max() / 4;  // keeps the sum from wrapping
  return std::min(to_size(config.max_body_size), cap) * 2 +
         std::min(to_size(config.read_buffer_size), cap);
}

// Copies the data of a chunked body that scan_chunks has accepted whole.
void decode_chunks(std::string_view wire, char* out) {
  size_t i = 0;
  for (;;) {
    size_t size = 0;
    for (int digit; (digit = hex_value(wire[i])) >= 0; ++i)
      size = size * 16 + static_cast<size_t>(digit);
    i = wire.find('\n', i) + 1;  // the rest of the size line was checked
    if (size == 0) return;
    std::memcpy(out, wire.data() + i, size);
    out += size;
    i += size + 2;  // the data and its CR LF
  }
}

}  // namespace

Parse_Result parse_request(std::string_view input, Parse_State* state,
                           std::pmr::memory_resource* alloc, const Server_Config& config,
                           HTTP_Request* out) {
  *out = HTTP_Request{};
  const size_t head_limit = to_size(config.read_buffer_size);

  // The head is read as soon as it is whole, also when the body is still to
  // come: a request that arrives whole is then read in one pass. Otherwise
  // that reading is thrown away and done once more at the end.
  bool head_read = false;
  if (state->head_size == 0) {
    const std::string_view window = input.substr(0, std::min(input.size(), head_limit));
    const size_t at = find_head_end(window, state->head_scanned, &state->head_lines);
    if (at == std::string_view::npos) {
      state->head_scanned = window.size();
      if (window.size() >= head_limit) return refused("Request head too large");
      return Parse_Result{};
    }
    state->head_size = at + head_terminator.size();
    if (auto failure = read_head(input.substr(0, at), config, state, alloc, out)) {
      *out = HTTP_Request{};
      return *failure;
    }
    head_read = true;
  }

  size_t end = state->head_size;
  switch (state->framing) {
    case Body_Framing::None:
      break;
    case Body_Framing::Content_Length:
      end += to_size(state->content_length);
      if (input.size() < end) {
        *out = HTTP_Request{};
        return Parse_Result{};
      }
      break;
    case Body_Framing::Chunked: {
      if (state->chunk_scanned < state->head_size) state->chunk_scanned = state->head_size;
      const size_t wire_limit = chunked_wire_limit(config);
      const size_t scan_end =
          state->head_size + std::min(input.size() - state->head_size, wire_limit);
      Scan scan = scan_chunks(input, scan_end, std::max<int64_t>(config.max_body_size, 0), state);
      if (scan == Scan::More && scan_end - state->head_size >= wire_limit) scan = Scan::Too_Large;
      if (scan != Scan::Done) {
        *out = HTTP_Request{};
        if (scan == Scan::Invalid) return invalid_chunked;
        if (scan == Scan::Too_Large) return too_large;
        return Parse_Result{};
      }
      end = state->chunk_scanned;
      break;
    }
  }

  // The head was accepted when it came, so reading it again cannot fail.
  if (!head_read)
    read_head(input.substr(0, state->head_size - head_terminator.size()), config, state, alloc,
              out);
  if (state->framing == Body_Framing::Content_Length) {
    char* body = allocate_bytes(alloc, to_size(state->content_length));
    std::memcpy(body, input.data() + state->head_size, to_size(state->content_length));
    out->body = std::string_view(body, to_size(state->content_length));
  } else if (state->framing == Body_Framing::Chunked && state->body_size > 0) {
    char* body = allocate_bytes(alloc, to_size(state->body_size));
    decode_chunks(input.substr(state->head_size, end - state->head_size), body);
    out->body = std::string_view(body, to_size(state->body_size));
  }
  return Parse_Result{Parse_Status::Complete, end, HTTP_Status::Bad_Request, {}};
}
