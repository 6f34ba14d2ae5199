// Point reads of several keys as one moment of the store: a snapshot, and
// the values of a list of keys read under it. BatchGetItem and
// TransactGetItems read their items this way, and the multi-item writes read
// their old items this way while they hold the items' locks.
//
// Conventions: values are copied into the caller's memory resource (the
// request arena) and live as long as it. A snapshot is a DB_Snapshot
// (storage/db.h), released by its owner. Failures return an Error (only the
// server's log shows RocksDB's text); after a failure the results are
// unspecified.
#pragma once

#include <memory_resource>
#include <span>
#include <string_view>

#include "engine/engine.h"
#include "storage/db.h"

// The outcome of reading one key.
struct Engine_Read {
  std::string_view value;  // the stored bytes; empty when not found
  bool found = false;
};

// Reads keys[i] into results[i] (keys.size() of them) under `snapshot`, or
// under a snapshot of its own when it is null, so the values are always of
// one moment.
Error engine_read_keys(Engine* engine, const DB_Snapshot* snapshot,
                       std::span<const std::string_view> keys, std::pmr::memory_resource* alloc,
                       Engine_Read* results);

// The outcome of reading one stored item's size.
struct Engine_Item_Size {
  size_t bytes = 0;  // DynamoDB's size of the item (model/item_size.h); 0 when not found
  bool found = false;
};

// The size of the item stored at each of `keys` into results[i], read from
// RocksDB's own copy of the value without copying it: for a write that
// needs no more of its old items. No snapshot: the caller holds the items'
// locks, so none of them changes between the reads. Error::Corruption when
// a stored value is not an item's encoding.
Error engine_read_item_sizes(Engine* engine, std::span<const std::string_view> keys,
                             Engine_Item_Size* results);
