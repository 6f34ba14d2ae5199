// Range bounds from the key encodings, and the snapshot iterator over them.
//
// Every bound is a store key or the key just above a set of them: the
// smallest key after k is k · 0x00 (nothing sorts between k and it), and the
// smallest key after every key that starts with p is p with its trailing
// 0xFF bytes dropped and its last byte raised by one. Because each encoded
// key value ends by itself, an item key is never a proper prefix of another
// item key of the same table, so "k · 0x00" stands for "just after the item
// at k" and "key_prefix_end(k)" for "after every item whose key starts with
// k".
#include "engine/scan.h"

#include <cstring>

#include "engine/indexes.h"
#include "engine/keys.h"
#include "model/key_codec.h"

namespace {

// 0x02 · id · hash, the start of an item key.
void items_prefix_append(std::pmr::string* out, uint64_t table_id, uint32_t hash) {
  out->push_back(static_cast<char>(Key_Space::Items));
  key_append_u64(out, table_id);
  key_append_u32(out, hash);
}

void items_table_append(std::pmr::string* out, uint64_t table_id) {
  out->push_back(static_cast<char>(Key_Space::Items));
  key_append_u64(out, table_id);
}

// The first hash of segment s of n: floor(s · 2^32 / n), exact in 64 bits
// because s < n <= 10^6.
uint64_t segment_first_hash(uint32_t segment, uint32_t total_segments) {
  return (uint64_t{segment} * segment_hash_space) / total_segments;
}

bool key_less(std::string_view a, std::string_view b) { return a.compare(b) < 0; }

}  // namespace

Key_Range table_items_range(uint64_t table_id, std::pmr::memory_resource* alloc) {
  Key_Range range{std::pmr::string(alloc), std::pmr::string(alloc)};
  items_table_append(&range.begin, table_id);
  items_table_append(&range.end, table_id + 1);
  return range;
}

std::pmr::string key_prefix_end(std::string_view prefix, std::pmr::memory_resource* alloc) {
  std::pmr::string end(prefix, alloc);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

namespace {

// The keys under `partition` whose next key value meets the sort condition.
// With `exact`, the sort key value ends the key (an item), so the key just
// above the one with value v is key(v) · 0x00; otherwise (an index entry,
// the table's key follows) it is above every key that starts with key(v).
Key_Range partition_range(const std::pmr::string& partition, const Sort_Condition& sort, bool exact,
                          std::pmr::memory_resource* alloc) {
  Key_Range range{std::pmr::string(alloc), std::pmr::string(alloc)};
  const auto at = [&](std::string_view sk) {  // the first key with this sort key
    std::pmr::string key(partition, alloc);
    key.append(sk);
    return key;
  };
  const auto after = [&](std::string_view sk) {  // the first key above those with it
    std::pmr::string key = at(sk);
    if (!exact) return key_prefix_end(key, alloc);
    key.push_back('\0');
    return key;
  };
  switch (sort.bound) {
    case Sort_Bound::All:
      range.begin = partition;
      range.end = key_prefix_end(partition, alloc);
      break;
    case Sort_Bound::Eq:
      range.begin = at(sort.first);
      range.end = after(sort.first);
      break;
    case Sort_Bound::Lt:
      range.begin = partition;
      range.end = at(sort.first);
      break;
    case Sort_Bound::Le:
      range.begin = partition;
      range.end = after(sort.first);
      break;
    case Sort_Bound::Gt:
      range.begin = after(sort.first);
      range.end = key_prefix_end(partition, alloc);
      break;
    case Sort_Bound::Ge:
      range.begin = at(sort.first);
      range.end = key_prefix_end(partition, alloc);
      break;
    case Sort_Bound::Between:
      range.begin = at(sort.first);
      range.end = after(sort.second);
      break;
    case Sort_Bound::Begins_With:
      // The escaped prefix without its end marker starts exactly the
      // encodings of the values that begin with it.
      range.begin = at(sort.first);
      range.end = key_prefix_end(range.begin, alloc);
      break;
  }
  return range;
}

}  // namespace

Key_Range query_range(uint64_t table_id, std::string_view encoded_pk, const Sort_Condition& sort,
                      std::pmr::memory_resource* alloc) {
  std::pmr::string partition(alloc);
  partition.reserve(13 + encoded_pk.size() + sort.first.size() + 1);
  items_prefix_append(&partition, table_id, partition_hash(encoded_pk));
  partition.append(encoded_pk);
  return partition_range(partition, sort, true, alloc);
}

Key_Range segment_range(uint64_t table_id, uint32_t segment, uint32_t total_segments,
                        std::pmr::memory_resource* alloc) {
  Key_Range range{std::pmr::string(alloc), std::pmr::string(alloc)};
  items_prefix_append(&range.begin, table_id,
                      static_cast<uint32_t>(segment_first_hash(segment, total_segments)));
  if (segment + 1 == total_segments) {
    items_table_append(&range.end, table_id + 1);  // hash 2^32 does not fit in four bytes
  } else {
    items_prefix_append(&range.end, table_id,
                        static_cast<uint32_t>(segment_first_hash(segment + 1, total_segments)));
  }
  return range;
}

Key_Range index_items_range(uint64_t table_id, uint8_t index_id, std::pmr::memory_resource* alloc) {
  Key_Range range{std::pmr::string(alloc), std::pmr::string(alloc)};
  index_entries_range(table_id, index_id, &range.begin, &range.end);
  return range;
}

Key_Range index_query_range(uint64_t table_id, uint8_t index_id, std::string_view encoded_index_pk,
                            const Sort_Condition& sort, std::pmr::memory_resource* alloc) {
  std::pmr::string partition(alloc);
  partition.reserve(index_entry_head_bytes + encoded_index_pk.size() + sort.prefix.size() +
                    sort.first.size() + 1);
  index_prefix_append(&partition, table_id, index_id);
  key_append_u32(&partition, partition_hash(encoded_index_pk));
  partition.append(encoded_index_pk);
  partition.append(sort.prefix);
  return partition_range(partition, sort, false, alloc);
}

Key_Range index_segment_range(uint64_t table_id, uint8_t index_id, uint32_t segment,
                              uint32_t total_segments, std::pmr::memory_resource* alloc) {
  Key_Range range = index_items_range(table_id, index_id, alloc);
  if (segment > 0) {
    range.begin.clear();
    index_prefix_append(&range.begin, table_id, index_id);
    key_append_u32(&range.begin,
                   static_cast<uint32_t>(segment_first_hash(segment, total_segments)));
  }
  if (segment + 1 < total_segments) {
    range.end.clear();
    index_prefix_append(&range.end, table_id, index_id);
    key_append_u32(&range.end,
                   static_cast<uint32_t>(segment_first_hash(segment + 1, total_segments)));
  }
  return range;
}

bool segment_contains(uint32_t segment, uint32_t total_segments, uint32_t hash) {
  return hash >= segment_first_hash(segment, total_segments) &&
         hash < segment_first_hash(segment + 1, total_segments);
}

bool key_range_contains(const Key_Range& range, std::string_view key) {
  return !key_less(key, range.begin) && key_less(key, range.end);
}

void key_range_resume(Key_Range* range, std::string_view start, Scan_Direction direction) {
  if (direction == Scan_Direction::Forward) {
    std::pmr::string after(start, range->begin.get_allocator());
    after.push_back('\0');
    if (key_less(range->begin, after)) range->begin = std::move(after);
  } else if (key_less(start, range->end)) {
    range->end.assign(start);
  }
}

bool item_key_parts(std::string_view key, Attr_Type partition_type,
                    std::optional<Attr_Type> sort_type, std::string_view* pk,
                    std::string_view* sk) {
  constexpr size_t head = 1 + 8 + 4;  // space, table id, hash
  if (key.size() < head || key[0] != static_cast<char>(Key_Space::Items)) return false;
  std::string_view rest = key.substr(head);
  if (!key_split(&rest, partition_type, pk)) return false;
  *sk = {};
  if (sort_type && !key_split(&rest, *sort_type, sk)) return false;
  return rest.empty();
}

Range_Scan::Range_Scan(Engine* engine, const Key_Range& range, Scan_Direction direction,
                       bool point_reads)
    : engine_(engine), direction_(direction), point_reads_(point_reads) {
  engine_thread_counting_off();
  if (!key_less(range.begin, range.end)) return;  // an empty range reads nothing
  // An explicit snapshot (the store's mutex, twice) only where a point read
  // must see what the iterator sees.
  if (point_reads_) snapshot_.emplace(engine_->db);
  iterator_.emplace(engine_->db, DB_Read_Range{.lower = range.begin,
                                               .upper = range.end,
                                               .snapshot = snapshot_ ? &*snapshot_ : nullptr});
  if (direction_ == Scan_Direction::Forward) {
    iterator_->seek(range.begin);
  } else {
    iterator_->seek_for_prev(range.end);
    // The end is excluded; SeekForPrev may stand on it.
    if (iterator_->valid() && !key_less(key(), range.end)) iterator_->prev();
  }
  settle();
}

Error Range_Scan::get(std::string_view key, std::pmr::memory_resource* alloc,
                      std::string_view* value, bool* found) const {
  *found = false;
  *value = {};
  if (!point_reads_) return Error::InvalidArgument;
  if (!snapshot_) return engine_get(engine_, key, alloc, value, found);
  // The point read shares the scan's snapshot but not its bounds.
  char* err = nullptr;
  size_t length = 0;
  char* bytes =
      rocksdb_get(engine_->db->handle, snapshot_->options(), key.data(), key.size(), &length, &err);
  if (err != nullptr) {
    rocksdb_free(err);
    return Error::ReadFailed;
  }
  if (bytes == nullptr) return Error::None;
  char* copy = static_cast<char*>(alloc->allocate(length == 0 ? 1 : length, 1));
  std::memcpy(copy, bytes, length);
  rocksdb_free(bytes);
  *value = std::string_view(copy, length);
  *found = true;
  return Error::None;
}

std::string_view Range_Scan::key() const { return iterator_->key(); }

std::string_view Range_Scan::value() const { return iterator_->value(); }

void Range_Scan::next() {
  if (!valid_) return;
  if (direction_ == Scan_Direction::Forward) {
    iterator_->next();
  } else {
    iterator_->prev();
  }
  settle();
}

// Decides whether the iterator stands on a key of the range, and records the
// store's failure when it stopped for one. The bound it reads towards is
// checked here as well as by RocksDB, so the range never depends on how the
// iterator honours it; the one it starts from needs no check, since the seek
// put it on the right side and every step moves away from it.
void Range_Scan::settle() {
  valid_ = false;
  if (iterator_->valid()) {
    const std::string_view k = key();
    valid_ = direction_ == Scan_Direction::Forward ? key_less(k, iterator_->upper())
                                                   : !key_less(k, iterator_->lower());
    return;
  }
  if (Error e = iterator_->error(); e != Error::None) error_ = e;
}
