// Opening and closing the store on fresh directories: creation, reopening,
// the failure paths that must leave nothing behind, and the tuning RocksDB
// records in its OPTIONS file.
#include "storage/db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/process.h"

namespace {

class DB_Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  support::Temp_Dir dir_;
};

void expect_all_null(const DB& db) {
  EXPECT_EQ(db.handle, nullptr);
  EXPECT_EQ(db.options, nullptr);
  EXPECT_EQ(db.write_options, nullptr);
  EXPECT_EQ(db.read_options, nullptr);
  EXPECT_EQ(db.default_family, nullptr);
}

void expect_all_set(const DB& db) {
  EXPECT_NE(db.handle, nullptr);
  EXPECT_NE(db.options, nullptr);
  EXPECT_NE(db.write_options, nullptr);
  EXPECT_NE(db.read_options, nullptr);
  EXPECT_NE(db.default_family, nullptr);
}

TEST_F(DB_Test, CreatesThenReopensAfterClose) {
  DB_Open_Result created = db_open(dir_.path(), true);
  ASSERT_EQ(created.error, Error::None) << created.reason;
  expect_all_set(created.db);
  EXPECT_TRUE(created.reason.empty());
  db_close(created.db);
  EXPECT_TRUE(std::filesystem::exists(path("CURRENT")));

  // The lock is released by close, so a second open of the same store works.
  DB_Open_Result reopened = db_open(dir_.path(), false);
  ASSERT_EQ(reopened.error, Error::None) << reopened.reason;
  expect_all_set(reopened.db);
  db_close(reopened.db);
}

// RocksDB's plain open, as earlier builds opened the store.
rocksdb_t* plain_open(const std::string& dir, rocksdb_options_t* options) {
  char* err = nullptr;
  rocksdb_t* db = rocksdb_open(options, dir.c_str(), &err);
  EXPECT_EQ(err, nullptr) << err;
  rocksdb_free(err);
  return db;
}

std::optional<std::string> plain_get(rocksdb_t* db, rocksdb_readoptions_t* read,
                                     std::string_view key) {
  char* err = nullptr;
  size_t length = 0;
  char* value = rocksdb_get(db, read, key.data(), key.size(), &length, &err);
  EXPECT_EQ(err, nullptr) << err;
  rocksdb_free(err);
  if (value == nullptr) return std::nullopt;
  std::string text(value, length);
  rocksdb_free(value);
  return text;
}

TEST_F(DB_Test, OpensByTheDefaultFamilyAStoreOfAPlainOpenAndBack) {
  rocksdb_options_t* options = rocksdb_options_create();
  rocksdb_options_set_create_if_missing(options, 1);
  rocksdb_writeoptions_t* write = rocksdb_writeoptions_create();
  rocksdb_readoptions_t* read = rocksdb_readoptions_create();
  char* err = nullptr;
  rocksdb_t* plain = plain_open(dir_.path(), options);
  ASSERT_NE(plain, nullptr);
  // One key in a table file, one only in the log.
  rocksdb_put(plain, write, "in-table", 8, "t", 1, &err);
  rocksdb_flushoptions_t* flush = rocksdb_flushoptions_create();
  rocksdb_flushoptions_set_wait(flush, 1);
  rocksdb_flush(plain, flush, &err);
  rocksdb_flushoptions_destroy(flush);
  rocksdb_put(plain, write, "in-log", 6, "l", 1, &err);
  ASSERT_EQ(err, nullptr) << err;
  rocksdb_close(plain);

  DB_Open_Result r = db_open(dir_.path(), false);
  ASSERT_EQ(r.error, Error::None) << r.reason;
  expect_all_set(r.db);
  for (auto [key, value] : {std::pair{"in-table", "t"}, {"in-log", "l"}}) {
    EXPECT_EQ(plain_get(r.db.handle, r.db.read_options, key), value) << key;
    size_t length = 0;
    rocksdb_pinnableslice_t* pinned = rocksdb_get_pinned_cf(
        r.db.handle, r.db.read_options, r.db.default_family, key, strlen(key), &err);
    ASSERT_NE(pinned, nullptr) << key << " through the family's handle";
    EXPECT_EQ(std::string_view(rocksdb_pinnableslice_value(pinned, &length), 1), value);
    rocksdb_pinnableslice_destroy(pinned);
  }
  DB_Batch batch;
  batch.put("written-after", "w");
  ASSERT_EQ(db_write(&r.db, batch.get()), Error::None);
  db_close(r.db);

  // An earlier build's plain open finds everything, the new key too.
  rocksdb_options_set_create_if_missing(options, 0);
  plain = plain_open(dir_.path(), options);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain_get(plain, read, "in-table"), "t");
  EXPECT_EQ(plain_get(plain, read, "in-log"), "l");
  EXPECT_EQ(plain_get(plain, read, "written-after"), "w");
  rocksdb_close(plain);
  rocksdb_readoptions_destroy(read);
  rocksdb_writeoptions_destroy(write);
  rocksdb_options_destroy(options);
}

TEST_F(DB_Test, OpenFailsAndHoldsNothing) {
  std::ofstream(path("file")) << "not a store";
  std::filesystem::create_directory(path("empty"));

  struct Case {
    const char* note;
    std::string path;
    bool create_if_missing;
  };
  const Case cases[] = {
      {"empty directory without create_if_missing", path("empty"), false},
      {"regular file", path("file"), true},
      {"missing parent", path("no/such/parent"), true},
  };
  for (const Case& c : cases) {
    DB_Open_Result r = db_open(c.path, c.create_if_missing);
    EXPECT_EQ(r.error, Error::OpenFailed) << c.note;
    expect_all_null(r.db);
    EXPECT_FALSE(r.reason.empty()) << c.note << ": RocksDB's text is kept";
  }
  EXPECT_FALSE(std::filesystem::exists(path("empty/CURRENT")));
}

// The names in a directory with their sizes: a refused open changes none.
std::map<std::string, uintmax_t> listing(const std::string& dir) {
  std::map<std::string, uintmax_t> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files[entry.path().filename()] = entry.file_size();
  }
  return files;
}

TEST_F(DB_Test, NewStoreOnlyWhereNoStoreFilesAre) {
  struct Case {
    const char* note;
    void (*change)(const std::string& dir);  // on a closed store, or on an empty directory
    bool from_store;
    const char* refusal;  // in the reason; nullptr: it opens
  };
  namespace fs = std::filesystem;
  const Case cases[] = {
      {"CURRENT removed", [](const std::string& d) { fs::remove(d + "/CURRENT"); }, true,
       "but no CURRENT file"},
      {"CURRENT of garbage",
       [](const std::string& d) { std::ofstream(d + "/CURRENT") << "junk\n"; }, true,
       "CURRENT does not name a manifest"},
      {"CURRENT naming a missing manifest",
       [](const std::string& d) { std::ofstream(d + "/CURRENT") << "MANIFEST-999999\n"; }, true,
       "which is missing"},
      {"only a table file", [](const std::string& d) { std::ofstream(d + "/000009.sst") << "x"; },
       false, "but no CURRENT file"},
      {"what a creation cut short leaves (LOCK, LOG, IDENTITY)",
       [](const std::string& d) {
         for (const char* name : {"LOCK", "LOG", "IDENTITY"}) std::ofstream(d + "/" + name);
       },
       false, nullptr},
      {"files of someone else",
       [](const std::string& d) {
         for (const char* name : {"notes.txt", "app.log", "MANIFEST-draft"}) {
           std::ofstream(d + "/" + name);
         }
       },
       false, nullptr},
  };
  for (const Case& c : cases) {
    support::Temp_Dir dir;
    ASSERT_FALSE(dir.path().empty());
    if (c.from_store) {
      DB_Open_Result made = db_open(dir.path(), true);
      ASSERT_EQ(made.error, Error::None) << made.reason;
      db_close(made.db);
    }
    c.change(dir.path());
    const auto before = listing(dir.path());
    DB_Open_Result r = db_open(dir.path(), true);
    if (c.refusal == nullptr) {
      EXPECT_EQ(r.error, Error::None) << c.note << ": " << r.reason;
      if (r.error == Error::None) db_close(r.db);
      continue;
    }
    EXPECT_EQ(r.error, Error::OpenFailed) << c.note;
    expect_all_null(r.db);
    EXPECT_NE(r.reason.find(c.refusal), std::string::npos) << c.note << ": " << r.reason;
    EXPECT_EQ(listing(dir.path()), before) << c.note << ": the refusal changed the directory";
  }
}

TEST_F(DB_Test, OldInfoLogsAreFew) {
  for (int i = 0; i < 8; i++) {
    DB_Open_Result r = db_open(dir_.path(), true);
    ASSERT_EQ(r.error, Error::None) << r.reason;
    db_close(r.db);
  }
  int old_logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    old_logs += entry.path().filename().string().starts_with("LOG.old.");
  }
  EXPECT_LE(old_logs, 3);
}

TEST_F(DB_Test, SecondOpenWhileOpenFails) {
  DB_Open_Result first = db_open(dir_.path(), true);
  ASSERT_EQ(first.error, Error::None) << first.reason;
  DB_Open_Result second = db_open(dir_.path(), true);
  EXPECT_EQ(second.error, Error::OpenFailed);
  expect_all_null(second.db);
  EXPECT_NE(second.reason.find("lock"), std::string::npos) << second.reason;
  db_close(first.db);
}

TEST_F(DB_Test, PathWithNulByteIsNotTruncated) {
  // "<dir>\0x" must not open "<dir>".
  std::string with_nul = dir_.path() + std::string("\0x", 2);
  DB_Open_Result r = db_open(with_nul, true);
  EXPECT_EQ(r.error, Error::OpenFailed);
  expect_all_null(r.db);
  EXPECT_FALSE(std::filesystem::exists(path("CURRENT")));
}

TEST_F(DB_Test, OwnerClosesSoTheStoreCanBeReopened) {
  {
    DB_Open_Result r = db_open(dir_.path(), true);
    ASSERT_EQ(r.error, Error::None) << r.reason;
    DB_Owner owner(r.db);
    EXPECT_EQ(owner.get()->handle, r.db.handle);
  }
  DB_Open_Result again = db_open(dir_.path(), false);
  ASSERT_EQ(again.error, Error::None) << again.reason;
  db_close(again.db);
}

TEST_F(DB_Test, TuningIsRecordedInOptionsFile) {
  // The budget follows the free space, which other writers on the disk move:
  // the open's is the one seen just before it or just after.
  const uint64_t budget_before = db_memtable_budget(db_free_bytes(dir_.path()));
  DB_Open_Result r = db_open(dir_.path(), true);
  ASSERT_EQ(r.error, Error::None) << r.reason;
  db_close(r.db);
  const uint64_t budget_after = db_memtable_budget(db_free_bytes(dir_.path()));

  std::string options_text;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().rfind("OPTIONS-", 0) == 0) {
      std::ifstream in(entry.path());
      std::stringstream ss;
      ss << in.rdbuf();
      options_text = ss.str();
    }
  }
  ASSERT_FALSE(options_text.empty()) << "no OPTIONS file in " << dir_.path();
  // LZ4, parallelism 4, a bloom filter in each memtable, the filters' key
  // prefix, and the level-style budget the free space gives (a quarter of it
  // per memtable, all of it for level 1).
  const std::string lines[] = {"compression=kLZ4Compression", "max_background_jobs=4",
                               "create_if_missing=true", "memtable_whole_key_filtering=true",
                               "memtable_prefix_bloom_size_ratio=0.020000",
                               "prefix_extractor=rocksdb.FixedPrefix." +
                                   std::to_string(db_key_prefix_bytes)};
  for (const std::string& line : lines) {
    EXPECT_NE(options_text.find("  " + line + "\n"), std::string::npos) << line;
  }
  bool budget_found = false;
  for (uint64_t budget : {budget_before, budget_after}) {
    budget_found |=
        options_text.find("  write_buffer_size=" + std::to_string(budget / 4) + "\n") !=
            std::string::npos &&
        options_text.find("  max_bytes_for_level_base=" + std::to_string(budget) + "\n") !=
            std::string::npos;
  }
  EXPECT_TRUE(budget_found) << "budget " << budget_before << " or " << budget_after << " in\n"
                            << options_text;
}

// The bytes of the store's write-ahead logs that the OS holds.
uint64_t wal_bytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    total += entry.path().extension() == ".log" ? entry.file_size() : 0;
  }
  return total;
}

bool stored(DB* db, std::string_view key) {
  char* err = nullptr;
  size_t length = 0;
  char* value = rocksdb_get(db->handle, db->read_options, key.data(), key.size(), &length, &err);
  EXPECT_EQ(err, nullptr);
  rocksdb_free(value);
  return value != nullptr;
}

TEST_F(DB_Test, WriteHandsTheLogToTheOSUnlessTheThreadHoldsIt) {
  DB_Open_Result r = db_open(dir_.path(), true);
  ASSERT_EQ(r.error, Error::None) << r.reason;
  DB_Owner owner(r.db);
  DB* db = owner.get();
  const std::string value(100, 'v');
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "not held");
    const std::string key = held ? "held" : "free";
    const uint64_t before = wal_bytes(dir_.path());
    std::thread writer([&] {
      db_wal_hold_on_this_thread(held);
      DB_Batch batch;
      batch.put(key, value);
      bool seen_before_flush = false;
      EXPECT_EQ(db_write(db, batch.get(),
                         [&] {
                           // In the store, not yet in the OS's hands.
                           seen_before_flush =
                               stored(db, key) && wal_bytes(dir_.path()) == before;
                         }),
                Error::None);
      EXPECT_TRUE(seen_before_flush);
    });
    writer.join();
    EXPECT_TRUE(stored(db, key));
    if (held) {
      EXPECT_EQ(wal_bytes(dir_.path()), before) << "a held write went to the OS at once";
      ASSERT_EQ(db_wal_flush(db), Error::None);
    } else {
      EXPECT_GE(wal_bytes(dir_.path()), before + value.size());
    }
  }
}

TEST_F(DB_Test, RefusedWriteSaysWhyAndStoresNothing) {
  DB_Open_Result r = db_open(dir_.path(), true);
  ASSERT_EQ(r.error, Error::None) << r.reason;
  DB_Owner owner(r.db);
  // Options RocksDB refuses (a synced write without the log) stand for any
  // write it turns down.
  DB refusing = *owner.get();
  refusing.write_options = rocksdb_writeoptions_create();
  rocksdb_writeoptions_set_sync(refusing.write_options, 1);
  rocksdb_writeoptions_disable_WAL(refusing.write_options, 1);
  DB_Batch batch;
  batch.put("k", "v");
  std::string reason;
  bool ran = false;
  EXPECT_EQ(db_write(&refusing, batch.get(), [&] { ran = true; }, &reason), Error::WriteFailed);
  EXPECT_FALSE(ran) << "the stored step ran for a batch that is not in the store";
  EXPECT_NE(reason.find("WAL"), std::string::npos) << reason;
  EXPECT_FALSE(stored(owner.get(), "k"));
  rocksdb_writeoptions_destroy(refusing.write_options);
}

// How many snapshots the store holds.
uint64_t snapshots_held(DB* db) {
  uint64_t n = 0;
  EXPECT_TRUE(rocksdb_property_int(db->handle, "rocksdb.num-snapshots", &n) == 0);
  return n;
}

TEST_F(DB_Test, IteratorKeepsItsBoundsAndSnapshot) {
  DB_Open_Result r = db_open(dir_.path(), true);
  ASSERT_EQ(r.error, Error::None) << r.reason;
  DB_Owner owner(r.db);
  DB* db = owner.get();
  DB_Batch batch;
  for (const char* key : {"a", "b", "c", "d"}) batch.put(key, key);
  ASSERT_EQ(db_write(db, batch.get()), Error::None);
  std::optional<DB_Snapshot> snapshot;
  snapshot.emplace(db);
  DB_Batch later;
  later.put("bb", "after the snapshot");
  ASSERT_EQ(db_write(db, later.get()), Error::None);

  struct Case {
    const char* note;
    bool bounded;
    bool at_snapshot;
    std::string keys;  // forwards from the first key, then backwards from the last
  };
  const Case cases[] = {
      {"whole store", false, false, "a b bb c d|d c bb b a"},
      {"[b, d), bounds made from temporaries", true, false, "b bb c|c bb b"},
      {"[b, d) at the snapshot", true, true, "b c|c b"},
  };
  for (const Case& c : cases) {
    // The bounds' own strings die before the first seek.
    std::optional<DB_Iterator> it;
    it.emplace(db, c.bounded ? DB_Read_Range{.lower = std::string("b"),
                                             .upper = std::string("d"),
                                             .snapshot = c.at_snapshot ? &*snapshot : nullptr}
                             : DB_Read_Range{});
    DB_Iterator& read = *it;
    std::string keys;
    for (read.seek(""); read.valid(); read.next()) keys += std::string(read.key()) + " ";
    keys.back() = '|';
    for (read.seek_for_prev("\xff"); read.valid(); read.prev()) {
      keys += std::string(read.key()) + " ";
    }
    keys.pop_back();
    EXPECT_EQ(keys, c.keys) << c.note;
    EXPECT_EQ(read.error(), Error::None) << c.note;
  }
  // A point read with the snapshot's options sees the same moment.
  char* err = nullptr;
  size_t length = 0;
  char* then = rocksdb_get(db->handle, snapshot->options(), "bb", 2, &length, &err);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(then, nullptr) << "a key written after the snapshot";
  rocksdb_free(then);
  EXPECT_EQ(snapshots_held(db), 1u);
  snapshot.reset();
  EXPECT_EQ(snapshots_held(db), 0u) << "the owner left its snapshot held";
}

// Each of three prefixes of db_key_prefix_bytes in a table file of its own,
// so a read that wrongly used the filters' prefixes for a range over several
// would skip the files without its lower bound's prefix and miss their keys.
TEST_F(DB_Test, IteratorReadsAcrossPrefixesInTableFiles) {
  DB_Open_Result r = db_open(dir_.path(), true);
  ASSERT_EQ(r.error, Error::None) << r.reason;
  DB_Owner owner(r.db);
  DB* db = owner.get();
  // Kept apart: a compaction would merge the files into one holding every prefix.
  const char* name = "disable_auto_compactions";
  const char* value = "true";
  char* err = nullptr;
  rocksdb_set_options(db->handle, 1, &name, &value, &err);
  ASSERT_EQ(err, nullptr) << err;
  const auto prefix = [](char c) { return std::string(db_key_prefix_bytes, c); };
  rocksdb_flushoptions_t* flush = rocksdb_flushoptions_create();
  rocksdb_flushoptions_set_wait(flush, 1);
  for (const std::string& key : {prefix('a') + "1", prefix('b') + "1", prefix('b') + "2",
                                 prefix('c') + "1", std::string("m")}) {
    DB_Batch batch;
    batch.put(key, key);
    ASSERT_EQ(db_write(db, batch.get()), Error::None);
    rocksdb_flush(db->handle, flush, &err);
    ASSERT_EQ(err, nullptr) << err;
  }
  rocksdb_flushoptions_destroy(flush);

  struct Case {
    std::string lower, upper;
    std::string keys;  // the last byte of each key, forwards, then backwards
  };
  const Case cases[] = {
      {prefix('a'), prefix('c'), "112|211"},         // two prefixes
      {prefix('a') + "1", prefix('b') + "2", "11|11"},
      {prefix('b'), prefix('b') + "\xff", "12|21"},  // one prefix
      {prefix('b') + "2", prefix('b') + "3", "2|2"},
      {prefix('a') + "2", prefix('a') + "3", "|"},    // one prefix, nothing in the range
      {prefix('b'), "", "121m|m121"},                // no upper bound
      {"", prefix('b') + "2", "11|11"},              // no lower bound
      {"b", "n", "121m|m121"},                       // bounds shorter than a prefix
  };
  for (const Case& c : cases) {
    DB_Iterator it(db, DB_Read_Range{.lower = c.lower, .upper = c.upper});
    std::string keys;
    for (it.seek(c.lower); it.valid(); it.next()) keys += it.key().back();
    keys += '|';
    for (it.seek_for_prev(c.upper.empty() ? std::string("\xff") : c.upper); it.valid();
         it.prev()) {
      if (it.key() != c.upper) keys += it.key().back();
    }
    EXPECT_EQ(keys, c.keys) << c.lower << " .. " << c.upper;
    EXPECT_EQ(it.error(), Error::None);
  }
}

TEST(DB_Memtable_Budget, QuarterOfTheFreeSpaceWithinBounds) {
  constexpr uint64_t mib = 1 << 20;
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 512 * mib},           // unknown: the whole budget
      {1 * mib, 4 * mib},       // a nearly full disk still gets 1 MiB buffers
      {100 * mib, 25 * mib},    // a small disk: room left for a resume
      {2048 * mib, 512 * mib},  // 2 GiB free and more: the whole budget
      {uint64_t{1} << 50, 512 * mib},
  };
  for (const auto& [free_bytes, budget] : cases) {
    EXPECT_EQ(db_memtable_budget(free_bytes), budget) << free_bytes;
  }
}

TEST(DB_Free_Bytes, AsksTheNearestExistingParent) {
  // The same file system, asked twice: other writers may move it a little.
  const double tmp = static_cast<double>(db_free_bytes("/tmp"));
  EXPECT_GT(tmp, 0);
  EXPECT_NEAR(static_cast<double>(db_free_bytes("/tmp/kelmar-no-such-dir/store")), tmp, 256 << 20);
}

TEST(ErrorName, NamesEveryEnumerator) {
  // These names are console output ("Failed to initialize storage: OpenFailed").
  const std::pair<Error, const char*> names[] = {
      {Error::None, "None"},
      {Error::OpenFailed, "OpenFailed"},
      {Error::WriteFailed, "WriteFailed"},
      {Error::ReadFailed, "ReadFailed"},
      {Error::DeleteFailed, "DeleteFailed"},
      {Error::InvalidArgument, "InvalidArgument"},
      {Error::Corruption, "Corruption"},
      {Error::NotFound, "NotFound"},
      {Error::IOError, "IOError"},
      {Error::Unknown, "Unknown"},
  };
  for (const auto& [error, name] : names) {
    EXPECT_EQ(error_name(error), name) << static_cast<int64_t>(error);
  }
}

}  // namespace
