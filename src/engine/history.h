// History: what a table with point-in-time recovery (or a job reading it as
// of a past cut) keeps of every change, and the reading of a table as of a
// moment (layout.md, "write stamps" and "history").
//
// Conventions: everything here is safe to call from several threads at
// once. A History_Reader owns its snapshot and iterators and
// releases them in its destructor; the views it hands out die at its next
// call. Failures of the store come back as an Error.
#pragma once

#include <rocksdb/c.h>

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "engine/catalog.h"
#include "storage/db.h"

struct Engine;

inline constexpr int stamp_shift = 20;  // a stamp is milliseconds << 20 plus a count within it
inline constexpr size_t history_stamp_bytes = 8;

// The stamp of a write, taken under its item locks just before its batch:
// strictly increasing for the store, its milliseconds (stamp >> 20) the
// clock's unless more than 2^20 writes share one.
uint64_t history_stamp_take(Engine* engine);

// The largest stamp of millisecond `ms`: every write acknowledged at or
// before that millisecond has a stamp at or below it.
inline uint64_t stamp_of_ms(int64_t ms) {
  return ((static_cast<uint64_t>(ms) + 1) << stamp_shift) - 1;
}
inline int64_t stamp_ms(uint64_t stamp) { return static_cast<int64_t>(stamp >> stamp_shift); }

// Makes the counter give out stamps above `floor` from now on (start-up,
// from the stamps the store holds).
void history_stamp_floor(Engine* engine, uint64_t floor);

// Whether writes to the table must leave history records: its
// point-in-time recovery is on, or a job pins it (backups.h).
bool history_kept(Engine* engine, const Table_Def& def);

// Holds every item-lock stripe, so that no write is under way while it is
// held: a cut, and a definition published under it, is seen by every write
// that follows.
class Writers_Hold {
 public:
  explicit Writers_Hold(Engine* engine);
  ~Writers_Hold();
  Writers_Hold(const Writers_Hold&) = delete;
  Writers_Hold& operator=(const Writers_Hold&) = delete;

 private:
  Engine* engine_;
};

// The history key of an item key (0x02 · id · rest → 0x08 · id · rest ·
// stamp), the stamp left 0 for history_key_set_stamp, appended to `out`.
void history_key_append(std::pmr::string* out, std::string_view item_key);
// Writes the stamp into the last 8 bytes of a key history_key_append made.
void history_key_set_stamp(char* key_end, uint64_t stamp);

// Range-deletes the table's history alone (table_data_delete, catalog.h,
// deletes all its data).
Error history_delete(Engine* engine, uint64_t table_id);

// A table's items as they were at a cut: for each item key, in key order,
// the old image of its first history record stamped above the cut, or, when
// it has none, the item stored now. Items that did not exist at the cut are
// skipped. Reads under one snapshot taken at open.
class History_Reader {
 public:
  // Reads the items whose key (after the space byte and the table id: hash ·
  // key(pk) · key(sk)) is above `start_after` (from the first when empty).
  History_Reader(Engine* engine, uint64_t table_id, uint64_t cut, std::string_view start_after);
  History_Reader(const History_Reader&) = delete;
  History_Reader& operator=(const History_Reader&) = delete;

  // Moves to the next item that existed at the cut; false at the end or on a
  // failure (error() then says which).
  bool next();
  std::string_view key_suffix() const { return suffix_; }  // hash · key(pk) · key(sk)
  std::string_view value() const { return value_; }        // the item's encoding
  Error error() const { return error_; }

 private:
  uint64_t table_id_;
  uint64_t cut_;
  DB_Snapshot snapshot_;                        // released after the iterators
  std::optional<DB_Iterator> items_, history_;  // made once the bounds are known
  std::string item_begin_, item_end_, history_begin_, history_end_;
  std::string suffix_, value_, seek_;
  Error error_ = Error::None;
};

// One pass of the history trim over every table that keeps history: deletes
// at most `budget` records stamped at or below what the table still needs
// (its earliest restorable moment and its jobs' cuts, `now_ms` the clock),
// walking on from where the last pass stopped. Returns the records deleted.
Error history_trim(Engine* engine, int64_t now_ms, size_t budget, size_t* trimmed);

// The earliest moment (milliseconds) a table with point-in-time recovery
// can be restored to at `now_ms`.
int64_t pitr_earliest_ms(const Table_Def& def, int64_t now_ms);
