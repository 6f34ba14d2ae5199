// The write-ahead log reader and the open it explains, on logs RocksDB
// wrote: a log cut off anywhere (as a crash leaves it) or followed by
// preallocated zeros is whole and opens; a log damaged before its end is
// found, at the right record, and refused unless recovered on purpose.
#include "storage/wal_scan.h"

#include <gtest/gtest.h>
#include <rocksdb/c.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "storage/db.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

constexpr int logged_writes = 200;  // one put of 1000 bytes each, one batch each

// A store whose log holds logged_writes batches: RocksDB closes without
// flushing what its log already holds.
std::string write_logged_store(const std::string& dir) {
  rocksdb_options_t* options = rocksdb_options_create();
  rocksdb_options_set_create_if_missing(options, 1);
  char* err = nullptr;
  rocksdb_t* db = rocksdb_open(options, dir.c_str(), &err);
  if (err != nullptr) {
    std::string text = err;
    rocksdb_free(err);
    rocksdb_options_destroy(options);
    return text;
  }
  rocksdb_writeoptions_t* write = rocksdb_writeoptions_create();
  const std::string value(1000, 'v');
  for (int i = 0; i < logged_writes && err == nullptr; i++) {
    const std::string key = "key" + std::to_string(1000 + i);
    rocksdb_put(db, write, key.data(), key.size(), value.data(), value.size(), &err);
  }
  rocksdb_writeoptions_destroy(write);
  rocksdb_close(db);
  rocksdb_options_destroy(options);
  if (err != nullptr) {
    std::string text = err;
    rocksdb_free(err);
    return text;
  }
  return "";
}

std::string only_log(const std::string& dir) {
  std::string found;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".log" && fs::file_size(entry.path()) > 0) {
      found = entry.path();
    }
  }
  return found;
}

TEST(WAL_CRC32C, KnownValue) {
  EXPECT_EQ(wal_crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(wal_crc32c("6789", wal_crc32c("12345")), 0xE3069283u);
}

struct Case {
  const char* note;
  void (*change)(const std::string& log);
  bool damaged;
};

const Case cases[] = {
    {"whole", [](const std::string&) {}, false},
    {"cut inside its last records",
     [](const std::string& log) { fs::resize_file(log, fs::file_size(log) * 2 / 3); }, false},
    {"cut just after a block's first header",
     [](const std::string& log) { fs::resize_file(log, 32768 * 3 + 9); }, false},
    {"preallocated zeros after it",
     [](const std::string& log) {
       std::ofstream(log, std::ios::binary | std::ios::app) << std::string(40000, '\0');
     },
     false},
    {"16 bytes flipped in its middle",
     [](const std::string& log) {
       std::fstream f(log, std::ios::binary | std::ios::in | std::ios::out);
       f.seekp(static_cast<std::streamoff>(fs::file_size(log) / 2));
       f << std::string(16, '\x5a');
     },
     true},
};

TEST(WAL_Scan, CutOffEndsAreWholeDamageBeforeTheEndIsRefused) {
  for (const Case& c : cases) {
    support::Temp_Dir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(write_logged_store(dir.path()), "") << c.note;
    const std::string log = only_log(dir.path());
    ASSERT_FALSE(log.empty()) << c.note << ": no log left";
    c.change(log);

    const WAL_Damage damage = wal_scan_dir(dir.path());
    EXPECT_EQ(damage.found, c.damaged) << c.note << ": " << damage.what << " at " << damage.offset;
    DB_Open_Result opened = db_open(dir.path(), false);
    EXPECT_EQ(opened.error == Error::None, !c.damaged) << c.note << ": " << opened.reason;
    if (opened.error == Error::None) db_close(opened.db);
    if (!c.damaged) continue;

    EXPECT_EQ(damage.file, fs::path(log).filename()) << c.note;
    EXPECT_EQ(damage.what, "checksum mismatch") << c.note;
    // The damaged record holds the middle byte. The later ones are counted,
    // but for those in the rest of its block when the damage hit a header
    // (a block of 32 KiB holds 31 of these batches).
    EXPECT_LE(damage.offset, fs::file_size(log) / 2) << c.note;
    EXPECT_GT(damage.offset + 1100, fs::file_size(log) / 2) << c.note;
    EXPECT_GT(damage.batches_after, uint64_t(logged_writes / 2 - 32)) << c.note;
    EXPECT_LT(damage.batches_after, uint64_t(logged_writes / 2)) << c.note;
    EXPECT_EQ(damage.writes_after, damage.batches_after) << c.note;
    EXPECT_TRUE(opened.wal_damaged) << c.note;
    EXPECT_NE(opened.reason.find(log + " is damaged at byte " + std::to_string(damage.offset)),
              std::string::npos)
        << opened.reason;

    DB_Open_Result recovered = db_open(dir.path(), false, true);
    ASSERT_EQ(recovered.error, Error::None) << c.note << ": " << recovered.reason;
    EXPECT_NE(recovered.recovery_note.find("opened at the last consistent point"),
              std::string::npos)
        << recovered.recovery_note;
    db_close(recovered.db);
    // The recovery flushed what it kept: the next open finds no damage.
    EXPECT_FALSE(wal_scan_dir(dir.path()).found) << c.note;
    DB_Open_Result again = db_open(dir.path(), false);
    EXPECT_EQ(again.error, Error::None) << c.note << ": " << again.reason;
    if (again.error == Error::None) db_close(again.db);
  }
}

}  // namespace
