// The storage handle: a RocksDB database opened with the server's tuning,
// together with the option objects that belong to it.
//
// Conventions: db_open either fills all four handles and returns None, or
// leaves all four null, has released everything it made, and returns the
// reason. Only a DB that db_open filled is closed, and only once.
#pragma once

#include <rocksdb/c.h>

#include <cstdint>
#include <string>
#include <string_view>

enum class Error : int64_t {
  None = 0,
  OpenFailed = 1,
  WriteFailed = 2,
  ReadFailed = 3,
  DeleteFailed = 4,
  InvalidArgument = 5,
  Corruption = 6,
  NotFound = 7,
  IOError = 8,
  Unknown = 9,
};

// The enumerator's name, as printed on the console ("OpenFailed").
std::string_view error_name(Error error);

inline constexpr uint64_t ROCKSDB_NO_COMPRESSION = 0;
inline constexpr uint64_t ROCKSDB_SNAPPY_COMPRESSION = 1;
inline constexpr uint64_t ROCKSDB_ZLIB_COMPRESSION = 2;
inline constexpr uint64_t ROCKSDB_BZIP2_COMPRESSION = 3;
inline constexpr uint64_t ROCKSDB_LZ4_COMPRESSION = 4;
inline constexpr uint64_t ROCKSDB_LZ4HC_COMPRESSION = 5;
inline constexpr uint64_t ROCKSDB_ZSTD_COMPRESSION = 7;

struct DB {
  rocksdb_t* handle = nullptr;
  rocksdb_options_t* options = nullptr;
  rocksdb_writeoptions_t* write_options = nullptr;
  rocksdb_readoptions_t* read_options = nullptr;
};

struct DB_Open_Result {
  DB db;
  Error error = Error::None;
  std::string reason;  // RocksDB's own error text when it gave one; empty otherwise
};

// Opens or creates (create_if_missing) the store at `path`. On failure opens
// nothing and says why in the Error. Close it only after the server has stopped.
// The memtables get a quarter of the free space of path's file system (at
// most 512 MiB), the block cache 256 MiB. On a full disk writes fail and
// reads go on; writing resumes by itself once a write buffer's worth of
// space is free again.
DB_Open_Result db_open(std::string_view path, bool create_if_missing);

// The bytes an unprivileged writer may still use on the file system that
// holds `path`, or of its nearest existing parent when the store is yet to
// be made; 0 when none can be asked.
uint64_t db_free_bytes(std::string path);

// The memtable budget db_open gives a store with `free_bytes` free: a
// quarter of it, within [4 MiB, 512 MiB]; the whole 512 MiB when the free
// space is unknown (0). Each write buffer is a quarter of the budget.
uint64_t db_memtable_budget(uint64_t free_bytes);

// Flushes the memtables (so the next open replays no log), then releases
// read options, write options, the database, then its options.
void db_close(DB& db);

// Owns an open DB and closes it when it goes out of scope.
class DB_Owner {
 public:
  explicit DB_Owner(DB db) : db_(db) {}
  ~DB_Owner() { db_close(db_); }
  DB_Owner(const DB_Owner&) = delete;
  DB_Owner& operator=(const DB_Owner&) = delete;
  DB* get() { return &db_; }

 private:
  DB db_;
};
