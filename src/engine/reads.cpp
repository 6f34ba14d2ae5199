// Snapshot reads of several keys, and the old-item sizes of a multi-item
// write.
//
// Several keys are read with rocksdb_batched_multi_get_cf (the store is
// opened by its default family for its handle), which pins the values as
// rocksdb_get_pinned does, checks the memtables' filters for all its keys at
// once and searches each table file once for all of them: 25 keys of 1 KB
// items being overwritten, spread over the memtables and the table files,
// took 80 us against 108 us for a loop of rocksdb_get_pinned. (RocksDB's old
// rocksdb_multi_get copies every value into a malloc'ed buffer: with 100 KB
// values it took 2.5 ms for 100 keys where the loop took 1.3.) One key is
// read with rocksdb_get_pinned.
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

// Reads every key of `keys` with `options` by RocksDB's batched multi-key
// read, batched_keys at a time in ascending order, and hands each found key's
// bytes to use(i, bytes) while RocksDB pins them; the first failure, of a
// read or of `use`, is returned.
template <class Use>
Error batched_read(Engine* engine, const rocksdb_readoptions_t* options,
                   std::span<const std::string_view> keys, Use use) {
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
    rocksdb_batched_multi_get_cf(engine->db->handle, options, engine->db->default_family, n, key_bytes, key_sizes, values,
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
  for (size_t i = 0; i < keys.size(); ++i) results[i] = Engine_Read{};
  const auto keep = [&](size_t i, std::string_view v) {
    char* copy = static_cast<char*>(alloc->allocate(v.empty() ? 1 : v.size(), 1));
    std::memcpy(copy, v.data(), v.size());
    results[i].value = std::string_view(copy, v.size());
    results[i].found = true;
    return Error::None;
  };
  if (keys.size() == 1) {
    return pinned_read(engine, options, keys[0], &results[0].found,
                       [&](std::string_view v) { return keep(0, v); });
  }
  return batched_read(engine, options, keys, keep);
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
  return batched_read(engine, engine->db->read_options, keys, [&](size_t i, std::string_view v) {
    if (!encoded_item_size(v, &results[i].bytes)) return Error::Corruption;
    results[i].found = true;
    return Error::None;
  });
}
