// The compressions of exported and imported objects: gzip (zlib) and zstd
// (libzstd), or none, read line by line and written in one stream.
//
// Conventions: a failure returns false and says why in *error; the reader
// holds at most one chunk of decompressed text beside the line it hands
// out, so its memory does not grow with the object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

enum class Compression : uint8_t { None, Gzip, Zstd };

// Calls on_line for every line of the decompressed `input` (without its
// "\n" or "\r\n"; a last line without one counts too), stopping early when
// on_line returns false. A gzip object may hold several members one after
// another. Lines longer than max_line fail.
bool lines_decompress(Compression compression, std::string_view input, size_t max_line,
                      const std::function<bool(std::string_view line)>& on_line,
                      std::string* error);

// A gzip stream written piece by piece; finish() ends it.
struct Gzip_Writer;
struct Gzip_Writer_Deleter {
  void operator()(Gzip_Writer* w) const;
};
using Gzip_Writer_Ptr = std::unique_ptr<Gzip_Writer, Gzip_Writer_Deleter>;

Gzip_Writer_Ptr gzip_writer_open();
// Appends the compressed form of `bytes` to *out.
void gzip_writer_add(Gzip_Writer* w, std::string_view bytes, std::string* out);
// Ends the stream, appending its last bytes to *out.
void gzip_writer_finish(Gzip_Writer* w, std::string* out);
