// Streaming decompression into lines, and a gzip writer, over zlib and
// libzstd (Debian's; zlib's gzip is what S3 tooling reads and writes, and
// DynamoDB's imports also take zstd).
#include "s3/compression.h"

#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t chunk_bytes = size_t{1} << 20;  // decompressed text held at once

// Splits decompressed text into lines across chunk boundaries.
struct Line_Splitter {
  std::string pending;  // the start of a line not yet ended
  size_t max_line = 0;
  const std::function<bool(std::string_view)>* on_line = nullptr;
  bool stopped = false;
  bool too_long = false;

  // Feeds one chunk; false once on_line asked to stop or a line is too long.
  bool feed(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
      const size_t newline = text.find('\n', start);
      if (newline == std::string_view::npos) {
        pending.append(text.substr(start));
        if (pending.size() > max_line) {
          too_long = true;
          return false;
        }
        return true;
      }
      std::string_view line = text.substr(start, newline - start);
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > max_line) {
        too_long = true;
        return false;
      }
      if (!(*on_line)(line)) {
        stopped = true;
        return false;
      }
      pending.clear();
      start = newline + 1;
    }
    return true;
  }

  bool finish() {
    if (stopped || pending.empty()) return true;
    std::string_view line = pending;
    if (line.back() == '\r') line.remove_suffix(1);
    (*on_line)(line);
    return true;
  }
};

bool gzip_lines(std::string_view input, Line_Splitter* split, std::string* error) {
  std::vector<char> out(chunk_bytes);
  size_t offset = 0;
  while (offset < input.size()) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
      *error = "zlib could not start a gzip stream";
      return false;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + offset));
    z.avail_in = static_cast<uInt>(std::min<size_t>(input.size() - offset, UINT32_MAX));
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        inflateEnd(&z);
        *error = rc == Z_BUF_ERROR ? "the gzip data is cut short" : "the gzip data is damaged";
        return false;
      }
      if (!split->feed(std::string_view(out.data(), out.size() - z.avail_out))) {
        inflateEnd(&z);
        return !split->too_long;
      }
    }
    offset += z.total_in;
    inflateEnd(&z);
  }
  return true;
}

bool zstd_lines(std::string_view input, Line_Splitter* split, std::string* error) {
  ZSTD_DStream* d = ZSTD_createDStream();
  if (d == nullptr) {
    *error = "libzstd could not start a stream";
    return false;
  }
  std::vector<char> out(chunk_bytes);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  size_t last = 0;
  bool ok = true;
  bool full = false;  // the last call filled the output: more may be held
  while (in.pos < in.size || full) {
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    last = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(last)) {
      *error = std::string("the zstd data is damaged: ") + ZSTD_getErrorName(last);
      ok = false;
      break;
    }
    full = o.pos == o.size;
    if (!split->feed(std::string_view(out.data(), o.pos))) break;
  }
  ZSTD_freeDStream(d);
  if (ok && last != 0 && !split->stopped && !split->too_long) {
    *error = "the zstd data is cut short";
    ok = false;
  }
  return ok;
}

}  // namespace

bool lines_decompress(Compression compression, std::string_view input, size_t max_line,
                      const std::function<bool(std::string_view line)>& on_line,
                      std::string* error) {
  Line_Splitter split;
  split.max_line = max_line;
  split.on_line = &on_line;
  bool ok = true;
  switch (compression) {
    case Compression::None:
      for (size_t at = 0; at < input.size() && ok; at += chunk_bytes) {
        if (!split.feed(input.substr(at, chunk_bytes))) break;
      }
      break;
    case Compression::Gzip:
      ok = gzip_lines(input, &split, error);
      break;
    case Compression::Zstd:
      ok = zstd_lines(input, &split, error);
      break;
  }
  if (split.too_long) {
    *error = "a line is longer than " + std::to_string(max_line) + " bytes";
    return false;
  }
  if (!ok) return false;
  return split.finish();
}

struct Gzip_Writer {
  z_stream z{};
};

void Gzip_Writer_Deleter::operator()(Gzip_Writer* w) const {
  deflateEnd(&w->z);
  delete w;
}

Gzip_Writer_Ptr gzip_writer_open() {
  Gzip_Writer_Ptr w(new Gzip_Writer);
  deflateInit2(&w->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  return w;
}

namespace {
void gzip_run(Gzip_Writer* w, std::string_view bytes, int flush, std::string* out) {
  w->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  w->z.avail_in = static_cast<uInt>(bytes.size());
  char buffer[64 * 1024];
  do {
    w->z.next_out = reinterpret_cast<Bytef*>(buffer);
    w->z.avail_out = sizeof buffer;
    deflate(&w->z, flush);
    out->append(buffer, sizeof buffer - w->z.avail_out);
  } while (w->z.avail_out == 0);
}
}  // namespace

void gzip_writer_add(Gzip_Writer* w, std::string_view bytes, std::string* out) {
  gzip_run(w, bytes, Z_NO_FLUSH, out);
}

void gzip_writer_finish(Gzip_Writer* w, std::string* out) { gzip_run(w, {}, Z_FINISH, out); }
