// History records, write stamps, the hold of every writer, the reading of a
// table as of a cut and the trim of what no moment of the window needs.
#include "engine/history.h"

#include <chrono>
#include <cstring>

#include "engine/backups.h"
#include "engine/engine.h"
#include "engine/keys.h"

namespace {

constexpr size_t table_prefix_bytes = 1 + 8;  // space byte · table id

int64_t clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

uint64_t history_stamp_take(Engine* engine) {
  const uint64_t candidate = static_cast<uint64_t>(clock_ms()) << stamp_shift;
  uint64_t last = engine->last_stamp.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t next = candidate > last ? candidate : last + 1;
    if (engine->last_stamp.compare_exchange_weak(last, next, std::memory_order_relaxed)) {
      return next;
    }
  }
}

void history_stamp_floor(Engine* engine, uint64_t floor) {
  uint64_t last = engine->last_stamp.load();
  while (last < floor && !engine->last_stamp.compare_exchange_weak(last, floor)) {
  }
}

Writers_Hold::Writers_Hold(Engine* engine) : engine_(engine) {
  for (std::mutex& m : engine_->item_locks) m.lock();
}

Writers_Hold::~Writers_Hold() {
  for (size_t i = item_lock_stripes; i-- > 0;) engine_->item_locks[i].unlock();
}

void history_key_append(std::pmr::string* out, std::string_view item_key) {
  out->push_back(static_cast<char>(Key_Space::Table_History));
  out->append(item_key.substr(1));
  out->append(history_stamp_bytes, '\0');
}

void history_key_set_stamp(char* key_end, uint64_t stamp) {
  for (int i = 0; i < 8; ++i) key_end[-1 - i] = static_cast<char>(stamp >> (8 * i));
}

Error history_delete(Engine* engine, uint64_t table_id) {
  DB_Batch batch;
  table_space_delete(&batch, Key_Space::Table_History, table_id);
  return db_write(engine->db, batch.get());
}

History_Reader::History_Reader(Engine* engine, uint64_t table_id, uint64_t cut,
                               std::string_view start_after)
    : table_id_(table_id), cut_(cut), snapshot_(engine->db) {
  table_range(Key_Space::Items, table_id, &item_begin_, &item_end_);
  table_range(Key_Space::Table_History, table_id, &history_begin_, &history_end_);
  items_.emplace(engine->db, DB_Read_Range{.upper = item_end_, .snapshot = &snapshot_});
  history_.emplace(engine->db, DB_Read_Range{.upper = history_end_, .snapshot = &snapshot_});
  // Both start just after `start_after`: the item key · 0x00, and past the
  // history run of that key.
  seek_ = item_begin_;
  if (!start_after.empty()) {
    seek_.append(start_after);
    seek_.push_back('\0');
  }
  items_->seek(seek_);
  seek_ = history_begin_;
  if (!start_after.empty()) {
    seek_.append(start_after);
    seek_.append(history_stamp_bytes, '\xff');
    seek_.push_back('\0');
  }
  history_->seek(seek_);
}

bool History_Reader::next() {
  for (;;) {
    const bool has_item = items_->valid();
    const bool has_history = history_->valid();
    if (!has_item || !has_history) {
      if ((error_ = items_->error()) != Error::None) return false;
      if ((error_ = history_->error()) != Error::None) return false;
    }
    if (!has_item && !has_history) return false;
    std::string_view item_suffix, run;
    if (has_item) item_suffix = items_->key().substr(table_prefix_bytes);
    if (has_history) {
      const std::string_view k = history_->key();
      if (k.size() < table_prefix_bytes + history_stamp_bytes) {
        error_ = Error::Corruption;
        return false;
      }
      run = k.substr(table_prefix_bytes, k.size() - table_prefix_bytes - history_stamp_bytes);
    }
    if (!has_history || (has_item && item_suffix < run)) {
      // No change since the cut: the item as stored.
      suffix_.assign(item_suffix);
      value_.assign(items_->value());
      items_->next();
      return true;
    }
    // The item's history decides: the first record above the cut holds it.
    suffix_.assign(run);
    const bool item_too = has_item && item_suffix == run;
    bool found = false;
    const std::string_view k = history_->key();
    const bool above = key_read_u64(k.data() + k.size() - history_stamp_bytes) > cut_;
    if (!above && cut_ != UINT64_MAX) {
      seek_ = history_begin_;
      seek_.append(suffix_);
      key_append_u64(&seek_, cut_ + 1);
      history_->seek(seek_);
    }
    if (!above && cut_ == UINT64_MAX) {
      // No stamp is above the largest cut: the item as stored.
    } else if (history_->valid()) {
      const std::string_view at = history_->key();
      if (at.size() == table_prefix_bytes + suffix_.size() + history_stamp_bytes &&
          at.substr(table_prefix_bytes, suffix_.size()) == suffix_) {
        value_.assign(history_->value());
        found = true;
      }
    } else if ((error_ = history_->error()) != Error::None) {
      return false;
    }
    if (!found && item_too) value_.assign(items_->value());
    const bool exists = found ? !value_.empty() : item_too;
    // Past the run, and past the item of that key.
    seek_ = history_begin_;
    seek_.append(suffix_);
    seek_.append(history_stamp_bytes, '\xff');
    seek_.push_back('\0');
    history_->seek(seek_);
    if (item_too) items_->next();
    if (exists) return true;
  }
}

bool history_kept(Engine* engine, const Table_Def& def) {
  return def.pitr || backup_pinned(engine, def.id);
}

int64_t pitr_earliest_ms(const Table_Def& def, int64_t now_ms) {
  const int64_t window = now_ms - def.pitr_days * 24 * 60 * 60 * 1000;
  return window > def.pitr_since ? window : def.pitr_since;
}

Error history_trim(Engine* engine, int64_t now_ms, size_t budget, size_t* trimmed) {
  *trimmed = 0;
  std::vector<Table_Ref> tables;
  {
    std::shared_lock lock(engine->catalog.mutex);
    for (const auto& [name, def] : engine->catalog.tables) {
      if (history_kept(engine, *def)) tables.push_back(def);
    }
  }
  std::lock_guard lock(engine->history_trim_mutex);
  for (const Table_Ref& def : tables) {
    if (*trimmed >= budget) break;
    // Everything at or below `keep` is needed by no moment still readable.
    uint64_t keep = def->pitr ? stamp_of_ms(pitr_earliest_ms(*def, now_ms)) : UINT64_MAX;
    const uint64_t pinned = backup_jobs_min_cut(engine, def->id);
    if (pinned < keep) keep = pinned;
    if (keep == UINT64_MAX) continue;  // pins only, whose cuts are not yet known
    std::string begin, end;
    table_range(Key_Space::Table_History, def->id, &begin, &end);
    std::string& position = engine->history_trim_positions[def->id];
    if (position.empty() || position < begin) position = begin;
    DB_Batch batch;
    size_t steps = 0, removed = 0;
    Error error = Error::None;
    {
      DB_Iterator it(engine->db, {.upper = end});
      it.seek(position);
      for (; it.valid() && steps < budget - *trimmed; it.next(), ++steps) {
        const std::string_view k = it.key();
        if (k.size() < begin.size() + history_stamp_bytes) continue;
        if (key_read_u64(k.data() + k.size() - history_stamp_bytes) > keep) continue;
        batch.remove(k);
        ++removed;
      }
      if (it.valid()) {
        position.assign(it.key());
      } else {
        error = it.error();
        position.clear();  // the end: the next pass starts the table again
      }
    }
    if (error == Error::None && removed != 0) error = db_write(engine->db, batch.get());
    if (error != Error::None) return error;
    *trimmed += steps;
  }
  return Error::None;
}
