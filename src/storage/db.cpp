// The storage handle over RocksDB's C interface: opening a store with the
// server's tuning, and releasing it again.
//
// db_open builds three option objects before the database; every failure path
// releases what it made so far in reverse order, so the caller never holds a
// half-built DB.
//
// A full disk: a write that cannot reach the write-ahead log (or a flush that
// cannot write its table file) puts RocksDB into its read-only error state,
// in which every write fails and reads go on. RocksDB's own space manager,
// which every open store has, polls the free space every 5 s and, once at
// least one write buffer's worth is free, tries to resume: a flush and the
// compaction due after it, which must find room for their table files too
// (up to about the store's size, as measured for the README); nothing here
// reopens the store, which the C interface could only do by closing it
// under every request that holds it. Two settings make that work: the write buffer is
// sized from the free space at open, so that the space a resume waits for is
// space a full disk can get back; and the info log is kept quiet, because this
// build of RocksDB aborts the process on the next line written to a LOG whose
// last append failed.
#include "storage/db.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "storage/wal_scan.h"

namespace {

constexpr int background_parallelism = 4;                  // RocksDB background threads
constexpr uint64_t max_memtable_budget_bytes = 536870912;  // 512 MiB for level-style compaction
constexpr uint64_t min_memtable_budget_bytes = 4194304;    // 4 MiB: 1 MiB write buffers
constexpr uint64_t memtable_budget_share_of_free = 4;      // the budget is free space / this
constexpr size_t max_successive_merges = 64;   // merges of one key kept before collapsing
constexpr double bloom_bits_per_key = 10;      // about 1% false positives
constexpr int block_based_format_version = 5;  // the full filter of RocksDB 6.6+
constexpr int info_log_level_fatal = 4;        // RocksDB's FATAL_LEVEL
constexpr size_t kept_old_info_logs = 3;       // LOG.old.* files beside the LOG
constexpr int wal_tolerate_cut_off_end = 0;    // kTolerateCorruptedTailRecords
constexpr int wal_point_in_time = 2;           // kPointInTimeRecovery
constexpr size_t files_named_at_most = 3;      // store files a refusal lists by name
// Each memtable's bloom filter of its keys, 2% of the write buffer: 20 bits a
// key for entries of 100 bytes, 170 for items of 1 KB.
constexpr const char* memtable_filter_options =
    "memtable_whole_key_filtering=true;memtable_prefix_bloom_size_ratio=0.02";

// Point reads find their block through index and filter blocks kept in one
// LRU cache with the data blocks, so the cache's size bounds all three; the
// bloom filter lets a GetItem skip every table file that cannot hold the
// key. Level 0's index and filter blocks stay pinned: every read consults
// them. The cache and the filter belong to the table factory once set.
void set_table_options(rocksdb_options_t* options, uint64_t block_cache_bytes) {
  rocksdb_block_based_table_options_t* table = rocksdb_block_based_options_create();
  rocksdb_cache_t* cache = rocksdb_cache_create_lru(block_cache_bytes);
  rocksdb_block_based_options_set_block_cache(table, cache);
  rocksdb_block_based_options_set_cache_index_and_filter_blocks(table, 1);
  rocksdb_block_based_options_set_cache_index_and_filter_blocks_with_high_priority(table, 1);
  rocksdb_block_based_options_set_pin_l0_filter_and_index_blocks_in_cache(table, 1);
  rocksdb_block_based_options_set_filter_policy(
      table, rocksdb_filterpolicy_create_bloom_full(bloom_bits_per_key));
  rocksdb_block_based_options_set_format_version(table, block_based_format_version);
  rocksdb_options_set_block_based_table_factory(options, table);
  // The filters also hold each key's first db_key_prefix_bytes, so that a
  // read within one prefix (a Query's partition) skips every table file that
  // has no key of it, without reading its index or a data block.
  rocksdb_options_set_prefix_extractor(
      options, rocksdb_slicetransform_create_fixed_prefix(db_key_prefix_bytes));
  // The factory holds its own reference to the cache and a copy of the rest.
  rocksdb_cache_destroy(cache);
  rocksdb_block_based_options_destroy(table);
}

// `options` with a bloom filter in every memtable, or null on failure; the
// given options are released either way. A point read (every write reads its
// old item's size) searches each memtable it passes, newest first, and
// sustained writes keep about three of them, each search a chain of cache
// misses down a skip list of 128 MiB; the filter lets it skip the memtables
// that cannot hold the key. Measured on a 25-put BatchWriteItem over 100,000
// items of 1 KB being overwritten: 680k instructions of old-size reads a
// request without it, 445k with it. RocksDB 7.8's C interface has no setter
// for whole-key filtering, so the two settings go through its option text.
rocksdb_options_t* with_memtable_filter(rocksdb_options_t* options) {
  rocksdb_options_t* tuned = rocksdb_options_create();
  char* err = nullptr;
  if (tuned != nullptr) {
    rocksdb_get_options_from_string(options, memtable_filter_options, tuned, &err);
  }
  rocksdb_options_destroy(options);
  if (tuned == nullptr || err != nullptr) {
    rocksdb_free(err);
    if (tuned != nullptr) rocksdb_options_destroy(tuned);
    return nullptr;
  }
  return tuned;
}

// Destroys the option objects in reverse order of creation; null ones are skipped.
void release_options(rocksdb_options_t* options, rocksdb_writeoptions_t* write_options,
                     rocksdb_readoptions_t* read_options) {
  if (read_options != nullptr) rocksdb_readoptions_destroy(read_options);
  if (write_options != nullptr) rocksdb_writeoptions_destroy(write_options);
  if (options != nullptr) rocksdb_options_destroy(options);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A file that holds a store's data or describes it, by RocksDB's names: a
// number with .sst, .ldb, .log, .blob or .dbtmp (a CURRENT being replaced),
// MANIFEST-<number>, OPTIONS-<number>. The LOG files, LOCK and IDENTITY hold
// nothing of the data, and a creation cut short leaves them; other names
// ("app.log") are someone else's.
bool is_store_file(std::string_view name) {
  for (std::string_view prefix : {"MANIFEST-", "OPTIONS-"}) {
    if (starts_with(name, prefix)) return all_digits(name.substr(prefix.size()));
  }
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || !all_digits(name.substr(0, dot))) return false;
  const std::string_view extension = name.substr(dot);
  return extension == ".sst" || extension == ".ldb" || extension == ".log" ||
         extension == ".blob" || extension == ".dbtmp";
}

// The number of a MANIFEST-<number> name; 0 for another name.
uint64_t manifest_number(std::string_view name) {
  if (!starts_with(name, "MANIFEST-") || name.size() == 9 || name.size() > 28) return 0;
  uint64_t n = 0;
  for (char c : name.substr(9)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Why the directory at `path` must not be handed to RocksDB, or empty when
// it may: it holds store files but no CURRENT naming one of its manifests.
// RocksDB would take such a directory for a new store (with
// create_if_missing) and, at the start after, delete the old files as
// obsolete. Refusing here, before RocksDB sees the directory, writes nothing
// in it. A directory that cannot be listed is left to RocksDB to judge.
std::string store_dir_problem(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return "";
  std::vector<std::string> store_files;
  bool has_current = false;
  std::string newest_manifest;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "CURRENT") has_current = true;
    if (!is_store_file(name)) continue;
    store_files.emplace_back(name);
    if (manifest_number(name) > manifest_number(newest_manifest)) newest_manifest = name;
  }
  closedir(dir);

  if (has_current) {
    // RocksDB's CURRENT is the manifest's name and a line feed.
    std::ifstream in(path + "/CURRENT", std::ios::binary);
    std::string text(64, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    const std::string name = ends_with(text, "\n") ? text.substr(0, text.size() - 1) : "";
    struct stat st {};
    if (manifest_number(name) != 0 && stat((path + "/" + name).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      return "";
    }
    std::string problem = path + "/CURRENT does not name a manifest of the store";
    if (manifest_number(name) != 0) problem += " (it names " + name + ", which is missing)";
    problem += ": refusing to open it, and nothing in the directory was changed";
    if (!newest_manifest.empty()) {
      problem += "; if " + newest_manifest +
                 " is the store's newest manifest, a CURRENT holding "
                 "that name and a line feed reopens it";
    }
    return problem;
  }
  if (store_files.empty()) return "";

  std::sort(store_files.begin(), store_files.end());
  std::string problem = path + " holds a store's files (";
  for (size_t i = 0; i < store_files.size() && i < files_named_at_most; i++) {
    if (i > 0) problem += ", ";
    problem += store_files[i];
  }
  if (store_files.size() > files_named_at_most) {
    problem += " and " + std::to_string(store_files.size() - files_named_at_most) + " more";
  }
  problem +=
      ") but no CURRENT file: refusing to start rather than create a new store over them, "
      "and nothing in the directory was changed";
  if (!newest_manifest.empty()) {
    problem += "; if " + newest_manifest +
               " is the store's newest manifest, a CURRENT holding "
               "that name and a line feed reopens it";
  }
  return problem;
}

// "<dir>/<log> is damaged at byte X of Y (what)", and what lies after it.
std::string wal_damage_text(const std::string& path, const WAL_Damage& damage) {
  std::string text = "write-ahead log " + path + "/" + damage.file + " is damaged";
  if (damage.size > 0) {
    text += " at byte " + std::to_string(damage.offset) + " of " + std::to_string(damage.size);
  }
  text += " (" + damage.what + "), with " + std::to_string(damage.batches_after) +
          " write batches (" + std::to_string(damage.writes_after) +
          " keys written) readable after it";
  return text;
}

}  // namespace

std::string_view error_name(Error error) {
  // Indexed by the enumerator's value, None (0) to Unknown (9).
  static constexpr std::string_view names[] = {
      "None",       "OpenFailed", "WriteFailed", "ReadFailed", "DeleteFailed", "InvalidArgument",
      "Corruption", "NotFound",   "IOError",     "Unknown",
  };
  auto index = static_cast<int64_t>(error);
  return index >= 0 && index < 10 ? names[index] : "Unknown";
}

uint64_t db_free_bytes(std::string path) {
  struct statvfs fs {};
  while (statvfs(path.c_str(), &fs) != 0) {
    if (path == "/" || path == ".") return 0;
    const size_t slash = path.find_last_of('/');
    path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  return uint64_t(fs.f_bavail) * fs.f_frsize;
}

// A quarter of the free space, within [4 MiB, 512 MiB]. RocksDB resumes
// after a full disk only once a write buffer (a quarter of the budget) is
// free again, and the flush it starts then needs about that much; with a budget of the whole
// 512 MiB a disk of 100 MB could fill and never resume. An unknown free space
// keeps the full budget.
uint64_t db_memtable_budget(uint64_t free_bytes) {
  if (free_bytes == 0) return max_memtable_budget_bytes;
  return std::clamp(free_bytes / memtable_budget_share_of_free, min_memtable_budget_bytes,
                    max_memtable_budget_bytes);
}

DB_Open_Result db_open(std::string_view path, bool create_if_missing, bool recover_wal,
                       uint64_t block_cache_bytes) {
  DB_Open_Result result;  // all five handles null until the open succeeds

  rocksdb_options_t* options = rocksdb_options_create();
  if (options == nullptr) {
    result.error = Error::Unknown;
    return result;
  }
  rocksdb_options_set_create_if_missing(options, create_if_missing ? 1 : 0);
  rocksdb_options_increase_parallelism(options, background_parallelism);
  rocksdb_options_optimize_level_style_compaction(
      options, db_memtable_budget(db_free_bytes(std::string(path))));
  set_table_options(options, block_cache_bytes);
  // Only the header at open and fatal errors reach the LOG beside the store:
  // once a LOG append fails on a full disk, the next line would abort.
  rocksdb_options_set_info_log_level(options, info_log_level_fatal);
  // Every open starts a new LOG and renames the old one; keep only the last few.
  rocksdb_options_set_keep_log_file_num(options, kept_old_info_logs);
  // A log may end inside a record (a write cut off by a crash); damage before
  // its end refuses the open, because replaying up to it would silently drop
  // every acknowledged write after it. Recovery on purpose opens at the last
  // consistent point instead.
  rocksdb_options_set_wal_recovery_mode(options,
                                        recover_wal ? wal_point_in_time : wal_tolerate_cut_off_end);
  rocksdb_options_set_compression(options, static_cast<int>(ROCKSDB_LZ4_COMPRESSION));
  // The table statistics of layout 1 were counters changed by merges in the
  // same batch as the items they count; a store that still holds such merges
  // needs this operator at every open (engine/layout.md).
  rocksdb_options_set_uint64add_merge_operator(options);
  // A counter read resolves every merge written since the last collapse of
  // its key: 100,000 item writes made one read of a table's count take 6.6 ms.
  // Collapsing after this many successive merges keeps the read at 2 us, for
  // 12% on a loop of one-item batches.
  rocksdb_options_set_max_successive_merges(options, max_successive_merges);
  // The log is handed to the OS by db_wal_flush, not by every write: the
  // server flushes once per event-loop round for all of that round's
  // writes (one write(2) instead of one per request), before any reply that
  // reports or shows one of them leaves.
  rocksdb_options_set_manual_wal_flush(options, 1);
  options = with_memtable_filter(options);
  if (options == nullptr) {
    result.error = Error::Unknown;
    return result;
  }

  rocksdb_writeoptions_t* write_options = rocksdb_writeoptions_create();
  if (write_options == nullptr) {
    release_options(options, nullptr, nullptr);
    result.error = Error::Unknown;
    return result;
  }
  rocksdb_readoptions_t* read_options = rocksdb_readoptions_create();
  if (read_options == nullptr) {
    release_options(options, write_options, nullptr);
    result.error = Error::Unknown;
    return result;
  }
  // An iterator reads in key order across prefixes unless it says otherwise.
  rocksdb_readoptions_set_total_order_seek(read_options, 1);

  // RocksDB takes a C string; a NUL inside the path would silently open a
  // shorter path, so such a path names no store.
  if (path.find('\0') != std::string_view::npos) {
    release_options(options, write_options, read_options);
    result.error = Error::OpenFailed;
    result.reason = "path contains a NUL byte";
    return result;
  }
  std::string path_copy(path);
  if (std::string problem = store_dir_problem(path_copy); !problem.empty()) {
    release_options(options, write_options, read_options);
    result.error = Error::OpenFailed;
    result.reason = std::move(problem);
    return result;
  }
  // What a recovery will drop can only be read before the open: once open,
  // RocksDB flushes what it replayed and deletes the logs.
  const WAL_Damage before_recovery = recover_wal ? wal_scan_dir(path_copy) : WAL_Damage{};

  // Opened by its one family, the default, so that its handle is ours:
  // RocksDB's plain open is this same open, and drops the handle. The store's
  // files are the same either way, and a store with other families is refused
  // either way.
  char* err = nullptr;
  const char* family_names[] = {"default"};
  const rocksdb_options_t* family_options[] = {options};
  rocksdb_column_family_handle_t* family = nullptr;
  rocksdb_t* handle = rocksdb_open_column_families(options, path_copy.c_str(), 1, family_names,
                                                   family_options, &family, &err);
  // No database without an error text is a failure too, never a null handle
  // handed out as open.
  if (err != nullptr || handle == nullptr || family == nullptr) {
    if (family != nullptr) rocksdb_column_family_handle_destroy(family);
    if (handle != nullptr) rocksdb_close(handle);
    release_options(options, write_options, read_options);
    if (err != nullptr) {
      result.reason = err;
      rocksdb_free(err);
    }
    // RocksDB's text for a damaged log names neither the file nor the place;
    // for a table file or a manifest it names the file.
    if (!recover_wal && starts_with(result.reason, "Corruption") &&
        result.reason.find(".sst") == std::string::npos &&
        result.reason.find("MANIFEST") == std::string::npos) {
      if (const WAL_Damage damage = wal_scan_dir(path_copy); damage.found) {
        result.reason = wal_damage_text(path_copy, damage) + " (" + result.reason + ")";
        result.wal_damaged = true;
      }
    }
    result.error = Error::OpenFailed;
    return result;
  }
  if (recover_wal) {
    result.recovery_note =
        before_recovery.found
            ? wal_damage_text(path_copy, before_recovery) +
                  ": opened at the last consistent point before the damage, without "
                  "them and without the writes the damage hit"
            : "every write-ahead log of " + path_copy + " is whole: nothing was dropped";
  }

  result.db = DB{handle, options, write_options, read_options, family};
  return result;
}

void db_close(DB& db) {
  // The database goes before its options: it reads them until it is closed.
  // Null handles (a DB that was never opened) are skipped.
  if (db.read_options != nullptr) rocksdb_readoptions_destroy(db.read_options);
  if (db.write_options != nullptr) rocksdb_writeoptions_destroy(db.write_options);
  if (db.handle != nullptr) {
    // Writes whose replies never left (a connection cut at shutdown) are in
    // the log's buffer still: they reach the OS before anything else.
    db_wal_flush(&db);
    // What the memtables hold goes to table files first: otherwise the next
    // start replays the whole write-ahead log (1.6 s after a 100 MB load,
    // against 24 ms on a flushed store). A failed flush loses nothing; the log
    // is still there.
    rocksdb_flushoptions_t* flush = rocksdb_flushoptions_create();
    rocksdb_flushoptions_set_wait(flush, 1);
    char* err = nullptr;
    rocksdb_flush(db.handle, flush, &err);
    if (err != nullptr) rocksdb_free(err);
    rocksdb_flushoptions_destroy(flush);
    // A family's handle goes before its database.
    if (db.default_family != nullptr) rocksdb_column_family_handle_destroy(db.default_family);
    rocksdb_close(db.handle);
  }
  if (db.options != nullptr) rocksdb_options_destroy(db.options);
}

namespace {

thread_local bool wal_held = false;  // the thread flushes before its replies leave

}  // namespace

Error db_wal_flush(DB* db) {
  char* err = nullptr;
  rocksdb_flush_wal(db->handle, 0, &err);
  if (err == nullptr) return Error::None;
  rocksdb_free(err);
  return Error::IOError;
}

void db_wal_hold_on_this_thread(bool hold) { wal_held = hold; }

bool db_wal_held_on_this_thread() { return wal_held; }

Error db_wal_after_write(DB* db) {
  if (wal_held) return Error::None;
  return db_wal_flush(db) == Error::None ? Error::None : Error::WriteFailed;
}

Error db_detail::db_write(DB* db, rocksdb_writebatch_t* batch, void (*stored)(void*),
                          void* context, std::string* reason) {
  char* err = nullptr;
  rocksdb_write(db->handle, db->write_options, batch, &err);
  if (err != nullptr) {
    if (reason != nullptr) *reason = err;
    rocksdb_free(err);
    return Error::WriteFailed;
  }
  if (stored != nullptr) stored(context);
  if (db_wal_after_write(db) != Error::None) {
    if (reason != nullptr) *reason = "the write-ahead log could not be written";
    return Error::WriteFailed;
  }
  return Error::None;
}

DB_Iterator::DB_Iterator(DB* db, const DB_Read_Range& range)
    : lower_(range.lower), upper_(range.upper) {
  if (!lower_.empty() || !upper_.empty() || range.snapshot != nullptr) {
    options_ = rocksdb_readoptions_create();
    if (!lower_.empty())
      rocksdb_readoptions_set_iterate_lower_bound(options_, lower_.data(), lower_.size());
    if (!upper_.empty())
      rocksdb_readoptions_set_iterate_upper_bound(options_, upper_.data(), upper_.size());
    if (range.snapshot != nullptr)
      rocksdb_readoptions_set_snapshot(options_, range.snapshot->get());
    // Only a range inside one prefix may use the filters' prefixes: every key
    // between two bounds that share their first db_key_prefix_bytes shares
    // them too, and RocksDB then skips the files without that prefix. Any
    // other range reads in total order.
    const bool one_prefix = lower_.size() >= db_key_prefix_bytes &&
                            upper_.size() >= db_key_prefix_bytes &&
                            lower_.compare(0, db_key_prefix_bytes, upper_, 0,
                                           db_key_prefix_bytes) == 0;
    if (!one_prefix) rocksdb_readoptions_set_total_order_seek(options_, 1);
  }
  it_ = rocksdb_create_iterator(db->handle, options_ != nullptr ? options_ : db->read_options);
}

DB_Iterator::~DB_Iterator() {
  // The iterator goes before the options that point at its bounds.
  rocksdb_iter_destroy(it_);
  if (options_ != nullptr) rocksdb_readoptions_destroy(options_);
}

Error DB_Iterator::error(std::string* reason) const {
  char* err = nullptr;
  rocksdb_iter_get_error(it_, &err);
  if (err == nullptr) return Error::None;
  if (reason != nullptr) *reason = err;
  rocksdb_free(err);
  return Error::ReadFailed;
}
