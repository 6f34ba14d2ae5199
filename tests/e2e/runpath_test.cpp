// The executable looks for librocksdb in its own directory first, so a
// library shipped beside it wins over the system's.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// The "name => path" line of librocksdb in ldd's output for `binary`.
std::optional<std::pair<std::string, std::string>> rocksdb_resolution(const std::string& binary) {
  std::string out = run("ldd '" + binary + "'");
  size_t at = out.find("librocksdb");
  if (at == std::string::npos) return std::nullopt;
  size_t arrow = out.find(" => ", at);
  size_t end = out.find(" (", arrow);
  if (arrow == std::string::npos || end == std::string::npos) return std::nullopt;
  return std::make_pair(out.substr(at, arrow - at), out.substr(arrow + 4, end - arrow - 4));
}

TEST(Runpath, LibraryBesideTheBinaryComesFirst) {
  std::optional<std::pair<std::string, std::string>> system = rocksdb_resolution(support::kelmardb_binary());
  ASSERT_TRUE(system) << "kelmardb does not link librocksdb";
  const auto& [soname, system_path] = *system;

  support::Temp_Dir dir;
  ASSERT_FALSE(dir.path().empty());
  fs::path binary = fs::path(dir.path()) / "kelmardb";
  fs::copy_file(support::kelmardb_binary(), binary);
  fs::copy_file(fs::canonical(system_path), fs::path(dir.path()) / soname);

  std::optional<std::pair<std::string, std::string>> moved = rocksdb_resolution(binary.string());
  ASSERT_TRUE(moved);
  EXPECT_EQ(fs::path(moved->second).parent_path(), fs::path(dir.path()));
}

}  // namespace
