// The engine over the store: the layout check at start-up, point reads, the
// one-batch writes with their statistics, and the striped item locks.
#include "engine/engine.h"

#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/keys.h"
#include "engine/vector_memory.h"

namespace {

Error take_error(char* err, Error kind) {
  if (err == nullptr) return Error::None;
  rocksdb_free(err);
  return kind;
}

uint16_t stripe_of(std::string_view key) {
  return static_cast<uint16_t>(libdeflate_crc32(0x9e3779b9, key.data(), key.size()) %
                               item_lock_stripes);
}

}  // namespace

Error engine_open(Engine* engine, DB* db, std::string* reason) {
  engine->db = db;
  vector_memory_reset(engine);  // copies of another engine's indexes at this address
  stats_reset(engine);          // totals of another store at this address
  const std::string key = meta_key("layout");
  char* err = nullptr;
  size_t length = 0;
  char* value = rocksdb_get(db->handle, db->read_options, key.data(), key.size(), &length, &err);
  if (err != nullptr) {
    *reason = err;
    return take_error(err, Error::ReadFailed);
  }
  std::string stored;
  if (value != nullptr) {
    stored.assign(value, length);
    rocksdb_free(value);
  }
  // A new store gets the version; one of layout 1 has its merged counters
  // moved into slot totals in the batch that writes the version.
  if (value == nullptr || stored == layout_version_merged_stats) {
    DB_Batch batch;
    if (value != nullptr) {
      if (Error e = stats_upgrade_merged(db, batch.get()); e != Error::None) {
        *reason = "cannot read the table statistics to upgrade them";
        return e;
      }
    }
    batch.put(key, layout_version);
    if (Error e = db_write(db, batch.get(), reason); e != Error::None) return e;
  } else if (stored != layout_version) {
    *reason = "the store has layout version " + stored + ", this server reads version " +
              std::string(layout_version);
    return Error::Corruption;
  }
  Error error = catalog_load(&engine->catalog, db, reason);
  if (error != Error::None) return error;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  error = streams_load(engine, now, reason);
  if (error != Error::None) return error;
  error = backups_load(engine, reason);
  if (error != Error::None) return error;
  // What was replayed and what the loads wrote is in the OS's hands already.
  engine->wal_flushed.store(rocksdb_get_latest_sequence_number(db->handle),
                            std::memory_order_release);
  return Error::None;
}

void engine_thread_counting_off() {
  static thread_local bool off = false;
  if (off) return;
  rocksdb_set_perf_level(rocksdb_disable);
  off = true;
}

Error engine_get(Engine* engine, std::string_view key, std::pmr::memory_resource* alloc,
                 std::string_view* value, bool* found) {
  engine_thread_counting_off();
  char* err = nullptr;
  rocksdb_pinnableslice_t* slice = rocksdb_get_pinned(engine->db->handle, engine->db->read_options,
                                                      key.data(), key.size(), &err);
  *found = false;
  *value = {};
  if (err != nullptr) return take_error(err, Error::ReadFailed);
  if (slice == nullptr) return Error::None;
  size_t length = 0;
  const char* bytes = rocksdb_pinnableslice_value(slice, &length);
  char* copy = static_cast<char*>(alloc->allocate(length == 0 ? 1 : length, 1));
  std::memcpy(copy, bytes, length);
  rocksdb_pinnableslice_destroy(slice);
  *value = std::string_view(copy, length);
  *found = true;
  return Error::None;
}

namespace {

constexpr size_t kept_batch_bytes = size_t{1} << 20;  // a thread's batch kept for the next write

// The calling thread's write batch, kept between its writes: its buffer
// keeps the size the last write grew it to, where a batch made afresh grows
// from nothing (a 25-item BatchWriteItem of 1 KB items grew one 15 times,
// copying it each time). One that grew past kept_batch_bytes is released
// after its write.
struct Thread_Batch {
  rocksdb_writebatch_t* batch = nullptr;
  ~Thread_Batch() {
    if (batch != nullptr) rocksdb_writebatch_destroy(batch);
  }
};

thread_local Thread_Batch kept_batch;

// The thread's batch, empty.
rocksdb_writebatch_t* thread_batch_take() {
  if (kept_batch.batch == nullptr) {
    kept_batch.batch = rocksdb_writebatch_create();
  } else {
    rocksdb_writebatch_clear(kept_batch.batch);
  }
  return kept_batch.batch;
}

void thread_batch_done() {
  size_t size = 0;
  rocksdb_writebatch_data(kept_batch.batch, &size);
  if (size <= kept_batch_bytes) return;
  rocksdb_writebatch_destroy(kept_batch.batch);
  kept_batch.batch = nullptr;
}

}  // namespace

Error engine_write(Engine* engine, std::span<const Engine_Change> changes,
                   std::span<const Stats_Delta> deltas) {
  rocksdb_writebatch_t* batch = thread_batch_take();
  for (const Engine_Change& c : changes) {
    if (c.remove) {
      rocksdb_writebatch_delete(batch, c.key.data(), c.key.size());
    } else {
      rocksdb_writebatch_put(batch, c.key.data(), c.key.size(), c.value.data(), c.value.size());
    }
  }
  const Error e = stats_write(engine, batch, deltas, {});
  thread_batch_done();
  return e;
}

uint64_t engine_wal_unflushed(Engine* engine) {
  const uint64_t latest = rocksdb_get_latest_sequence_number(engine->db->handle);
  return latest > engine->wal_flushed.load(std::memory_order_acquire) ? latest : 0;
}

bool engine_wal_flush_to(Engine* engine, uint64_t target) {
  if (engine->wal_flushed.load(std::memory_order_acquire) >= target) return true;
  std::lock_guard lock(engine->wal_flush_mutex);
  if (engine->wal_flushed.load(std::memory_order_acquire) >= target) return true;
  // Taken before the flush: every write published by now has its record in
  // the buffer that the flush hands over.
  const uint64_t covered = rocksdb_get_latest_sequence_number(engine->db->handle);
  if (engine->wal_flush_fault.load(std::memory_order_relaxed)) return false;
  if (db_wal_flush(engine->db) != Error::None) return false;
  engine->wal_flushed.store(covered, std::memory_order_release);
  return true;
}

Error engine_table_stats(Engine* engine, uint64_t table_id, int64_t* items, int64_t* bytes) {
  return stats_read_table(engine, table_id, items, bytes);
}

Item_Lock::Item_Lock(Engine* engine, std::span<const std::string_view> keys) : engine_(engine) {
  if (keys.size() == 1) {
    one_ = stripe_of(keys[0]);
    engine_->item_locks[one_].lock();
    return;
  }
  single_ = false;
  many_.reserve(keys.size());
  for (std::string_view k : keys) many_.push_back(stripe_of(k));
  std::sort(many_.begin(), many_.end());
  many_.erase(std::unique(many_.begin(), many_.end()), many_.end());
  for (uint16_t s : many_) engine_->item_locks[s].lock();
}

Item_Lock::~Item_Lock() {
  if (single_) {
    engine_->item_locks[one_].unlock();
    return;
  }
  for (auto it = many_.rbegin(); it != many_.rend(); ++it) engine_->item_locks[*it].unlock();
}
