// Snapshot reads of several keys.
//
// The keys are read one by one with rocksdb_get_pinned under one snapshot.
// RocksDB 7.8's C interface offers two multi-key reads: rocksdb_multi_get,
// the old per-key MultiGet that copies every value into a malloc'ed buffer,
// and rocksdb_batched_multi_get_cf, which needs the handle of the default
// column family, which this version's C interface cannot give for a store
// opened without column families. Measured on 200,000 flushed and compacted
// keys, 100 random keys a read (a tenth of them absent), each read with keys
// of its own: with 200-byte values both ways take 440 us; with 4 KB values
// the loop takes 550 us and rocksdb_multi_get 600 us; with 100 KB values the
// loop takes 1.3 ms and rocksdb_multi_get 2.5 ms, its extra copy showing. So
// the loop is used; the snapshot gives it the consistency a multi-key read
// would have had.
#include "engine/reads.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "model/item_size.h"

namespace {

// Reads `key` and hands its bytes to `use` while RocksDB pins them; *found
// false (and `use` not called) when there is none.
template <class Use>
Error pinned_read(Engine* engine, const rocksdb_readoptions_t* options, std::string_view key,
                  bool* found, Use use) {
  *found = false;
  char* err = nullptr;
  rocksdb_pinnableslice_t* slice =
      rocksdb_get_pinned(engine->db->handle, options, key.data(), key.size(), &err);
  if (err != nullptr) {
    rocksdb_free(err);
    return Error::ReadFailed;
  }
  if (slice == nullptr) return Error::None;
  size_t length = 0;
  const char* bytes = rocksdb_pinnableslice_value(slice, &length);
  const Error e = use(std::string_view(bytes, length));
  rocksdb_pinnableslice_destroy(slice);
  *found = e == Error::None;
  return e;
}

constexpr size_t batched_keys = 32;  // keys of one batched read

// Reads every key of `keys` (the latest state: the caller holds their items'
// locks) with RocksDB's batched multi-key read, batched_keys at a time in
// ascending order, and hands each found key's bytes to use(i, bytes) while
// RocksDB pins them; the first failure, of a read or of `use`, is returned.
template <class Use>
Error batched_read(Engine* engine, std::span<const std::string_view> keys, Use use) {
  Error error = Error::None;
  for (size_t first = 0; first < keys.size(); first += batched_keys) {
    const size_t n = std::min(batched_keys, keys.size() - first);
    // The read wants its keys in the store's (bytewise) order.
    uint32_t order[batched_keys];
    for (size_t j = 0; j < n; ++j) order[j] = static_cast<uint32_t>(first + j);
    std::sort(order, order + n, [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    const char* key_bytes[batched_keys];
    size_t key_sizes[batched_keys];
    for (size_t j = 0; j < n; ++j) {
      key_bytes[j] = keys[order[j]].data();
      key_sizes[j] = keys[order[j]].size();
    }
    rocksdb_pinnableslice_t* values[batched_keys];
    char* errors[batched_keys];
    rocksdb_batched_multi_get_cf(engine->db->handle, engine->db->read_options,
                                 engine->db->default_family, n, key_bytes, key_sizes, values,
                                 errors, true);
    // Every value and error text is released, whatever failed.
    for (size_t j = 0; j < n; ++j) {
      if (errors[j] != nullptr) {
        rocksdb_free(errors[j]);
        if (error == Error::None) error = Error::ReadFailed;
      }
      if (values[j] == nullptr) continue;
      if (error == Error::None) {
        size_t length = 0;
        const char* bytes = rocksdb_pinnableslice_value(values[j], &length);
        error = use(order[j], std::string_view(bytes, length));
      }
      rocksdb_pinnableslice_destroy(values[j]);
    }
    if (error != Error::None) return error;
  }
  return Error::None;
}

}  // namespace

Error engine_read_keys(Engine* engine, const DB_Snapshot* snapshot,
                       std::span<const std::string_view> keys, std::pmr::memory_resource* alloc,
                       Engine_Read* results) {
  engine_thread_counting_off();
  if (snapshot == nullptr && keys.size() > 1) {
    const DB_Snapshot own(engine->db);
    return engine_read_keys(engine, &own, keys, alloc, results);
  }
  const rocksdb_readoptions_t* options =
      snapshot != nullptr ? snapshot->options() : engine->db->read_options;
  for (size_t i = 0; i < keys.size(); ++i) {
    results[i] = Engine_Read{};
    const Error e =
        pinned_read(engine, options, keys[i], &results[i].found, [&](std::string_view v) {
          char* copy = static_cast<char*>(alloc->allocate(v.empty() ? 1 : v.size(), 1));
          std::memcpy(copy, v.data(), v.size());
          results[i].value = std::string_view(copy, v.size());
          return Error::None;
        });
    if (e != Error::None) return e;
  }
  return Error::None;
}

Error engine_read_item_sizes(Engine* engine, std::span<const std::string_view> keys,
                             Engine_Item_Size* results) {
  engine_thread_counting_off();
  for (size_t i = 0; i < keys.size(); ++i) results[i] = Engine_Item_Size{};
  if (keys.size() == 1) {
    return pinned_read(engine, engine->db->read_options, keys[0], &results[0].found,
                       [&](std::string_view v) {
                         return encoded_item_size(v, &results[0].bytes) ? Error::None
                                                                        : Error::Corruption;
                       });
  }
  return batched_read(engine, keys, [&](size_t i, std::string_view v) {
    if (!encoded_item_size(v, &results[i].bytes)) return Error::Corruption;
    results[i].found = true;
    return Error::None;
  });
}
