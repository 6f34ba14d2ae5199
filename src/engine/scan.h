// Range reads of the item space: the bounds of the ranges a Query and a Scan
// read, computed from the key encodings (layout.md, "range reads"), and an
// iterator that reads one such range under one snapshot, forwards or
// backwards.
//
// Conventions:
// - A Key_Range is half-open, [begin, end), in RocksDB's bytewise order; a
//   range whose begin is not below its end is empty. Its strings come from
//   the caller's memory resource (the request arena).
// - Encoded key values are those of model/key_codec.h (key_append); a
//   begins_with prefix is key_append_bytes_prefix's escaped bytes.
// - A Range_Scan owns its snapshot, read options and iterator, and releases
//   them in its destructor. The views it hands out point into the
//   iterator's memory and die at the next call to next() or with the scan.
//   Failures of the store show as valid() false with error() set.
#pragma once

#include <rocksdb/c.h>

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "model/attribute_value.h"

inline constexpr uint64_t segment_hash_space = uint64_t{1}
                                               << 32;   // partition hashes a table spreads over
inline constexpr int64_t max_total_segments = 1000000;  // TotalSegments of a parallel scan

enum class Scan_Direction : uint8_t { Forward, Backward };

struct Key_Range {
  std::pmr::string begin;  // the first key of the range
  std::pmr::string end;    // the first key past it
};

// ---- bounds ----

// The condition on the sort key that narrows a partition's range.
enum class Sort_Bound : uint8_t { All, Eq, Lt, Le, Gt, Ge, Between, Begins_With };

struct Sort_Condition {
  Sort_Bound bound = Sort_Bound::All;
  std::string_view first;   // the encoded value (Begins_With: the escaped prefix)
  std::string_view second;  // Between: the encoded upper bound
  // A multi-attribute index sort key: the encoded values of the attributes
  // before the bound's, fixed by equality, which narrow the partition first.
  std::string_view prefix;
};

// Every item of a table: 0x02 · id up to 0x02 · id+1.
Key_Range table_items_range(uint64_t table_id, std::pmr::memory_resource* alloc);

// The items of one partition whose sort keys meet the condition, in
// sort-key order: 0x02 · id · hash · key(pk), then the condition's bounds
// on key(sk). A Between whose lower bound is above its upper one is empty.
Key_Range query_range(uint64_t table_id, std::string_view encoded_pk, const Sort_Condition& sort,
                      std::pmr::memory_resource* alloc);

// Segment s of n (0 <= s < n <= max_total_segments) of a table: the items
// whose partition hash is in [floor(s·2^32/n), floor((s+1)·2^32/n)). The
// segments of one n partition the table exactly.
Key_Range segment_range(uint64_t table_id, uint32_t segment, uint32_t total_segments,
                        std::pmr::memory_resource* alloc);
// The same ranges over the entries of one secondary index (layout.md, "index
// entries"): the whole index (its backfill marker left out); one index
// partition, its entries in index sort-key order and, for equal index keys,
// in table-key order, narrowed by the condition on the index sort key (the
// bounds hold every entry whose index sort key meets it, whatever table key
// or further sort-key attributes follow; a multi-attribute key's equalities
// come first, as the condition's prefix); and segment s of n by the hash of
// the index partition key.
Key_Range index_items_range(uint64_t table_id, uint8_t index_id, std::pmr::memory_resource* alloc);
Key_Range index_query_range(uint64_t table_id, uint8_t index_id, std::string_view encoded_index_pk,
                            const Sort_Condition& sort, std::pmr::memory_resource* alloc);
Key_Range index_segment_range(uint64_t table_id, uint8_t index_id, uint32_t segment,
                              uint32_t total_segments, std::pmr::memory_resource* alloc);

// Whether the partition hash falls in segment s of n.
bool segment_contains(uint32_t segment, uint32_t total_segments, uint32_t hash);

// Whether begin <= key < end.
bool key_range_contains(const Key_Range& range, std::string_view key);

// Narrows the range to the keys that follow `start` in the direction of
// reading (start itself excluded): forwards the range begins after it,
// backwards it ends at it. A start outside the range leaves the part of the
// range that lies beyond it, which may be empty.
void key_range_resume(Key_Range* range, std::string_view start, Scan_Direction direction);

// The smallest key above every key that starts with `prefix` (empty when
// there is none, for a prefix of 0xFF bytes only).
std::pmr::string key_prefix_end(std::string_view prefix, std::pmr::memory_resource* alloc);

// The encoded partition and sort keys of an item's store key (`sk` empty
// when the table has no sort key, `sort_type` nullopt). False when the key
// is not an item key of that shape.
bool item_key_parts(std::string_view key, Attr_Type partition_type,
                    std::optional<Attr_Type> sort_type, std::string_view* pk, std::string_view* sk);

// ---- reading ----

// Reads the keys of a range under a snapshot taken when it opens, so that
// everything it reads is one moment of the store: a concurrent write is
// seen whole or not at all. Forwards it seeks to the range's begin and
// stops at its end; backwards it seeks for the last key before the end
// (SeekForPrev) and steps back to the begin. RocksDB is told both bounds,
// so it reads no block beyond them.
class Range_Scan {
 public:
  // With `point_reads`, the scan holds a snapshot for get(); without, the
  // iterator's own consistent view is all it reads.
  Range_Scan(Engine* engine, const Key_Range& range, Scan_Direction direction,
             bool point_reads = false);
  Range_Scan(const Range_Scan&) = delete;
  Range_Scan& operator=(const Range_Scan&) = delete;

  // Whether the scan stands on a key of the range.
  bool valid() const { return valid_; }
  std::string_view key() const;
  std::string_view value() const;
  // Steps to the next key in the direction of reading.
  void next();
  // Reads the value at any key (inside the range or not) as of the scan's
  // snapshot, copied into `alloc`; *found false when there is none. For a
  // local index's entry, the table's item as it was when the entry was read.
  // Only on a scan made with point_reads (InvalidArgument otherwise).
  Error get(std::string_view key, std::pmr::memory_resource* alloc, std::string_view* value,
            bool* found) const;
  // None while reading and at the range's end; the store's failure when it
  // stopped the scan.
  Error error() const { return error_; }

 private:
  void settle();

  Engine* engine_;
  std::optional<DB_Snapshot> snapshot_;  // with point_reads; released after the iterator
  std::optional<DB_Iterator> iterator_;  // none for an empty range; holds the bounds
  Scan_Direction direction_;
  bool point_reads_ = false;
  bool valid_ = false;
  Error error_ = Error::None;
};
