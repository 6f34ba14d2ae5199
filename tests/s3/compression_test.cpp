// Lines read back through each compression: lines that cross the reader's
// chunks, several gzip members, the last line without its newline, and
// damaged or cut-short data refused rather than read as fewer lines.
#include "s3/compression.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

namespace {

std::string gzip(std::string_view text) {
  Gzip_Writer_Ptr w = gzip_writer_open();
  std::string out;
  gzip_writer_add(w.get(), text, &out);
  gzip_writer_finish(w.get(), &out);
  return out;
}

std::string zstd(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

std::vector<std::string> read_lines(Compression c, std::string_view data, bool* ok,
                                    std::string* error) {
  std::vector<std::string> lines;
  *ok = lines_decompress(
      c, data, size_t{4} << 20,
      [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
      },
      error);
  return lines;
}

// Three lines, one longer than a chunk, the last without a newline.
const std::string text = "first\r\n" + std::string(3 << 20, 'x') + "\nlast";

TEST(Compression, LinesComeBackWholeThroughEachCompression) {
  for (const auto& [c, data] :
       {std::pair{Compression::None, text}, std::pair{Compression::Gzip, gzip(text)},
        std::pair{Compression::Zstd, zstd(text)}}) {
    bool ok = false;
    std::string error;
    const std::vector<std::string> lines = read_lines(c, data, &ok, &error);
    ASSERT_TRUE(ok) << error;
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1].size(), size_t{3} << 20);
    EXPECT_EQ(lines[2], "last");
  }
}

TEST(Compression, GzipMembersOneAfterAnotherAreOneText) {
  bool ok = false;
  std::string error;
  const auto lines = read_lines(Compression::Gzip, gzip("a\nb\n") + gzip("c\n"), &ok, &error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Compression, DamagedOrCutShortDataFails) {
  const std::string g = gzip(text);
  const std::string z = zstd(text);
  std::string damaged = g;
  damaged[damaged.size() / 2] ^= 0x55;
  for (const auto& [c, data] : {std::pair{Compression::Gzip, g.substr(0, g.size() / 2)},
                                std::pair{Compression::Zstd, z.substr(0, z.size() - 3)},
                                std::pair{Compression::Gzip, damaged},
                                std::pair{Compression::Gzip, std::string("plain")}}) {
    bool ok = true;
    std::string error;
    read_lines(c, data, &ok, &error);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.empty());
  }
}

TEST(Compression, OverlongLinesFail) {
  bool ok = true;
  std::string error;
  std::vector<std::string> lines;
  ok = lines_decompress(
      Compression::None, std::string(100, 'y'), 10,
      [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
      },
      &error);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
