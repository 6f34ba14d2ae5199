// The storage handle: a RocksDB database opened with the server's tuning,
// together with the option objects that belong to it.
//
// Conventions: db_open either fills all five handles and returns None, or
// leaves all five null, has released everything it made, and returns the
// reason. Only a DB that db_open filled is closed, and only once. Batches,
// iterators and snapshots are made and released by their owners below; a
// write or read returns its failure as an Error.
#pragma once

#include <rocksdb/c.h>

#include <concepts>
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

inline constexpr uint64_t db_default_block_cache_bytes = 268435456;  // 256 MiB

// The length of the key prefix the table files' filters also hold: a key
// space's byte, a table id (8) and a partition hash (4) (engine/layout.md).
inline constexpr size_t db_key_prefix_bytes = 13;

struct DB {
  rocksdb_t* handle = nullptr;
  rocksdb_options_t* options = nullptr;
  rocksdb_writeoptions_t* write_options = nullptr;
  rocksdb_readoptions_t* read_options = nullptr;
  // The default column family, the only one, where everything lives: the
  // calls that take a family (the batched multi-key read) name it by this.
  rocksdb_column_family_handle_t* default_family = nullptr;
};

struct DB_Open_Result {
  DB db;
  Error error = Error::None;
  // Why the open failed, in one line: the store check's text, or RocksDB's
  // (after the damaged log's name and place when that is the cause).
  std::string reason;
  bool wal_damaged = false;   // the failure is a write-ahead log damaged before its end
  std::string recovery_note;  // with recover_wal, once open: what the recovery dropped
};

// Opens or creates (create_if_missing) the store at `path`. On failure opens
// nothing and says why. Close it only after the server has stopped.
//
// A directory holding store files but no CURRENT that names one of its
// manifests is refused without a write, whatever create_if_missing says: a
// new store is only ever made where no store's files are. A write-ahead log
// damaged before its end is refused (one cut off at its end is normal after
// a crash); with recover_wal the store opens at the last consistent point
// before the damage instead, dropping what follows, and recovery_note says
// how much. Damaged table files and manifests are refused either way.
//
// The memtables get a quarter of the free space of path's file system (at
// most 512 MiB), the block cache block_cache_bytes. On a full disk writes
// fail and reads go on; writing resumes by itself once a write buffer and
// what the flush and compaction after it write fit again.
DB_Open_Result db_open(std::string_view path, bool create_if_missing, bool recover_wal = false,
                       uint64_t block_cache_bytes = db_default_block_cache_bytes);

// The bytes an unprivileged writer may still use on the file system that
// holds `path`, or of its nearest existing parent when the store is yet to
// be made; 0 when none can be asked.
uint64_t db_free_bytes(std::string path);

// The memtable budget db_open gives a store with `free_bytes` free: a
// quarter of it, within [4 MiB, 512 MiB]; the whole 512 MiB when the free
// space is unknown (0). Each write buffer is a quarter of the budget.
uint64_t db_memtable_budget(uint64_t free_bytes);

// Hands the write-ahead log's buffer to the OS, then flushes the memtables
// (so the next open replays no log), then releases read options, write
// options, the database, then its options.
void db_close(DB& db);

// ---- the write-ahead log ----
// The store is opened with RocksDB's manual WAL flush: a write puts its log
// record in RocksDB's WAL buffer and returns; only db_wal_flush (or a full
// buffer, or a memtable switch) hands the buffer to the OS (write(2), no
// fsync). So a write survives the process being killed only once a flush has
// followed it. Writers that answer nobody flush after each write
// (db_write does, through db_wal_after_write); the server's event loops
// instead hold the replies of a round and flush once before they leave
// (engine_wal_flush_to).

// Hands what the WAL buffer holds to the OS; the error when that failed.
Error db_wal_flush(DB* db);

// Marks the calling thread as one that flushes before its replies leave (an
// event loop), or no longer.
void db_wal_hold_on_this_thread(bool hold);
bool db_wal_held_on_this_thread();

// To be called after every successful write: flushes at once (db_wal_flush),
// unless the calling thread holds its replies. On a failed flush the write is
// in the store but may not survive a crash: report it as failed.
Error db_wal_after_write(DB* db);

// ---- writes ----
// Every write of the store goes through db_write, which applies the log's
// rule above, so that no writer can leave it out.

// Owns a write batch: empty when made, released with the owner.
class DB_Batch {
 public:
  DB_Batch() = default;
  ~DB_Batch() { rocksdb_writebatch_destroy(batch_); }
  DB_Batch(const DB_Batch&) = delete;
  DB_Batch& operator=(const DB_Batch&) = delete;
  rocksdb_writebatch_t* get() const { return batch_; }
  void put(std::string_view key, std::string_view value) {
    rocksdb_writebatch_put(batch_, key.data(), key.size(), value.data(), value.size());
  }
  void remove(std::string_view key) { rocksdb_writebatch_delete(batch_, key.data(), key.size()); }
  // Removes every key in [begin, end).
  void remove_range(std::string_view begin, std::string_view end) {
    rocksdb_writebatch_delete_range(batch_, begin.data(), begin.size(), end.data(), end.size());
  }
  int count() const { return rocksdb_writebatch_count(batch_); }

 private:
  rocksdb_writebatch_t* batch_ = rocksdb_writebatch_create();
};

namespace db_detail {
Error db_write(DB* db, rocksdb_writebatch_t* batch, void (*stored)(void*), void* context,
               std::string* reason);
}  // namespace db_detail

// Writes `batch` in one atomic write with the write-ahead log, then
// db_wal_after_write. WriteFailed when RocksDB refused the batch (nothing of
// it is in the store) or when the log's flush failed (all of it is in the
// store and seen by reads, but may not survive a crash: report it as failed
// all the same). On a failure `reason`, when given, says which, in RocksDB's
// words where it has them. The batch stays the caller's.
inline Error db_write(DB* db, rocksdb_writebatch_t* batch, std::string* reason = nullptr) {
  return db_detail::db_write(db, batch, nullptr, nullptr, reason);
}

// The same, running `stored()` once the batch is in the store and before the
// log's flush: for what must follow the write whatever the flush gives (the
// totals held in memory), and may stop holding up others before it (a lock).
template <std::invocable Stored>
Error db_write(DB* db, rocksdb_writebatch_t* batch, Stored stored, std::string* reason = nullptr) {
  return db_detail::db_write(
      db, batch, [](void* f) { (*static_cast<Stored*>(f))(); }, &stored, reason);
}

// ---- snapshots ----

// Owns a snapshot and read options bound to it: one consistent view of the
// store for the owner's lifetime. Every read made with options(), and every
// iterator made with it, sees the writes that were complete when it was
// taken, each write batch whole or not at all, and nothing later. Taking one
// locks the store's mutex, and so does releasing it.
class DB_Snapshot {
 public:
  explicit DB_Snapshot(DB* db)
      : db_(db),
        snapshot_(rocksdb_create_snapshot(db->handle)),
        options_(rocksdb_readoptions_create()) {
    rocksdb_readoptions_set_snapshot(options_, snapshot_);
  }
  ~DB_Snapshot() {
    rocksdb_readoptions_destroy(options_);
    rocksdb_release_snapshot(db_->handle, snapshot_);
  }
  DB_Snapshot(const DB_Snapshot&) = delete;
  DB_Snapshot& operator=(const DB_Snapshot&) = delete;
  const rocksdb_snapshot_t* get() const { return snapshot_; }
  const rocksdb_readoptions_t* options() const { return options_; }

 private:
  DB* db_;
  const rocksdb_snapshot_t* snapshot_;
  rocksdb_readoptions_t* options_;
};

// ---- iterators ----

// What an iterator reads: keys in [lower, upper), an empty bound being none,
// as of `snapshot` (the latest state when null). The views need live only
// while the iterator is made; the snapshot stays the caller's and must
// outlive the iterator.
struct DB_Read_Range {
  std::string_view lower = {};
  std::string_view upper = {};
  const DB_Snapshot* snapshot = nullptr;
};

// Owns an iterator and what it reads with: its read options and copies of
// its bounds (RocksDB keeps only pointers to them). Made unpositioned; key()
// and value() are views that die at the next move.
class DB_Iterator {
 public:
  explicit DB_Iterator(DB* db, const DB_Read_Range& range = {});
  ~DB_Iterator();
  DB_Iterator(const DB_Iterator&) = delete;
  DB_Iterator& operator=(const DB_Iterator&) = delete;

  void seek(std::string_view key) { rocksdb_iter_seek(it_, key.data(), key.size()); }
  void seek_for_prev(std::string_view key) {
    rocksdb_iter_seek_for_prev(it_, key.data(), key.size());
  }
  bool valid() const { return rocksdb_iter_valid(it_) != 0; }
  void next() { rocksdb_iter_next(it_); }
  void prev() { rocksdb_iter_prev(it_); }
  std::string_view key() const {
    size_t length = 0;
    const char* k = rocksdb_iter_key(it_, &length);
    return {k, length};
  }
  std::string_view value() const {
    size_t length = 0;
    const char* v = rocksdb_iter_value(it_, &length);
    return {v, length};
  }
  // ReadFailed when the iterator stopped on a failure rather than at the end
  // of its range, with RocksDB's text in `reason` when given; else None.
  Error error(std::string* reason = nullptr) const;
  // The bounds it was made with (empty: none), as its own copies.
  std::string_view lower() const { return lower_; }
  std::string_view upper() const { return upper_; }

 private:
  rocksdb_readoptions_t* options_ = nullptr;  // null: the store's own read options
  rocksdb_iterator_t* it_ = nullptr;
  std::string lower_, upper_;
};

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
