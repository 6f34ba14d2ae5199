// The table statistics (layout.md, "table statistics"): each table's and
// each secondary index's item count and byte total, changed in the same
// write batch as the items they count.
//
// A writer thread owns one of a few slots at a time. The slot keeps, for
// every table and index it has written, the running totals of its own
// changes, and each write puts the slot's new totals into its batch: one
// plain put per table (and index) written, where a merge on one shared key
// made RocksDB walk that key's pending merges on every write. Only the
// holder of a slot's mutex writes the slot's keys, so the batches of one
// slot reach the store in the order of their totals, and the last one in
// the store, after a crash too, holds the sum of that slot's changes there.
// The totals in memory are those of the store's latest state: a slot reads
// its stored totals of a table or index on first use, and changes them only
// after its write succeeded. A count is the sum over the slots.
//
// Conventions: every function is safe to call from several threads at once.
// Failures return an Error; a failed write leaves the slot's totals as they
// were, as the store does.
#pragma once

#include <rocksdb/c.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>

#include "storage/db.h"

struct Engine;

inline constexpr size_t stats_slots = 8;  // counter keys a table (or index) spreads over

// What a write adds to a table's statistics.
struct Stats_Delta {
  uint64_t table_id = 0;
  int64_t items = 0;
  int64_t bytes = 0;
};

// What a write adds to one index's counters.
struct Index_Delta {
  uint64_t table_id = 0;
  uint8_t index_id = 0;
  int64_t items = 0;
  int64_t bytes = 0;
};

// One slot's totals of a table or index: by table id and `which`, 0 for the
// table itself and index id + 1 for an index.
struct Stats_Owner {
  uint64_t table_id = 0;
  uint16_t which = 0;
  bool operator==(const Stats_Owner&) const = default;
};
struct Stats_Owner_Hash {
  size_t operator()(const Stats_Owner& o) const {
    return o.table_id * 0x9e3779b97f4a7c15u ^ o.which;
  }
};
struct Stats_Totals {
  int64_t items = 0;
  int64_t bytes = 0;
};
// A cache line each: two writer threads on neighbouring slots would
// otherwise share one, each taking its mutex where the other reads.
struct alignas(64) Stats_Slot {
  std::mutex mutex;
  // Read from the store on the slot's first write or read of an owner.
  std::unordered_map<Stats_Owner, Stats_Totals, Stats_Owner_Hash> totals;
};
struct Stats_Slots {
  std::array<Stats_Slot, stats_slots> slots;
};

// Writes `batch` (with the write-ahead log, flushed as db_wal_after_write
// says) after adding to it the new totals of the calling thread's slot for
// every delta; the slot's totals change only once the write succeeded. Zero
// deltas write nothing.
Error stats_write(Engine* engine, rocksdb_writebatch_t* batch, std::span<const Stats_Delta> deltas,
                  std::span<const Index_Delta> index_deltas);

// A table's item count and byte total (0 for a table with none): the sum of
// the slots' totals, each read from the store the first time.
Error stats_read_table(Engine* engine, uint64_t table_id, int64_t* items, int64_t* bytes);
// The same of one index.
Error stats_read_index(Engine* engine, uint64_t table_id, uint8_t index_id, int64_t* items,
                       int64_t* bytes);

// Adds the removal of every counter of an index to `batch`. Once that batch
// is written, stats_forget_index drops the slots' totals of the index, so an
// index made later under the same id counts from zero. Only when no writer
// still works from a definition with the index (index_writers_drain).
void stats_index_delete(rocksdb_writebatch_t* batch, uint64_t table_id, uint8_t index_id);
void stats_forget_index(Engine* engine, uint64_t table_id, uint8_t index_id);

// Drops every slot's totals of a table whose counters the catalog's removal
// deleted with its data.
void stats_forget_table(Engine* engine, uint64_t table_id);

// Drops every slot's totals, for an engine (re)opened over a store.
void stats_reset(Engine* engine);

// Adds to `batch` the upgrade of a store of layout 1's merged counters
// (0x05 · table id · 'c' or 'b' [· index id]): each is removed and its value
// put as slot 0's totals, so the batch that also writes the new layout
// version moves every count at once. Reads the counters from `db`.
Error stats_upgrade_merged(DB* db, rocksdb_writebatch_t* batch);
