// The catalog: every table's definition, kept in the store's catalog space and
// in memory for lookups on every request.
//
// Conventions: definitions are immutable once published; a change makes a
// new Table_Def and replaces the old one, so a request holding a
// std::shared_ptr<const Table_Def> keeps a consistent view while another
// request changes the table. Failures return an Error (storage) or false.
//
// Every request looks its table up, on every event loop at once: a lookup
// that took the catalog's lock and copied the published reference wrote
// both shared cache lines on every request. Each thread keeps the
// references it found, valid while the catalog's version is unchanged, and
// hands out copies that count on a control block of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/keys.h"
#include "engine/table_features.h"
#include "model/attribute_value.h"
#include "storage/db.h"

struct Key_Element {
  std::string name;
  Attr_Type type = Attr_Type::S;  // S, N or B
};

// A partition key and an optional sort key. A global index's key may have up
// to four attributes on each side (a multi-attribute key): `partition` and
// `sort` are then its first HASH and first RANGE attribute, and the others
// follow in schema order in `more_partition` and `more_sort`.
struct Key_Schema {
  Key_Element partition;
  std::optional<Key_Element> sort;
  std::vector<Key_Element> more_partition;
  std::vector<Key_Element> more_sort;  // only with `sort`
};

inline constexpr size_t max_key_attributes = 4;  // HASH (or RANGE) attributes of one index key

// The key's HASH attributes, then its RANGE attributes, by position in
// schema order.
inline size_t key_partition_count(const Key_Schema& k) { return 1 + k.more_partition.size(); }
inline const Key_Element& key_partition_at(const Key_Schema& k, size_t i) {
  return i == 0 ? k.partition : k.more_partition[i - 1];
}
inline size_t key_sort_count(const Key_Schema& k) { return k.sort ? 1 + k.more_sort.size() : 0; }
inline const Key_Element& key_sort_at(const Key_Schema& k, size_t i) {
  return i == 0 ? *k.sort : k.more_sort[i - 1];
}
// Whether the key has more than one attribute on a side.
inline bool key_schema_multi(const Key_Schema& k) {
  return !k.more_partition.empty() || !k.more_sort.empty();
}
// Whether `name` is one of the key's attributes.
bool key_schema_has(const Key_Schema& k, std::string_view name);

enum class Projection_Type : uint8_t { All = 0, Keys_Only = 1, Include = 2 };

struct Projection {
  Projection_Type type = Projection_Type::All;
  std::vector<std::string> non_key_attributes;  // Include only
};

struct Throughput {
  int64_t read = 0;  // capacity units; 0 for on-demand tables
  int64_t write = 0;
  double last_increase = 0;  // epoch seconds, 0 when never
  double last_decrease = 0;
  int64_t decreases_today = 0;
};

struct Index_Def {
  std::string name;
  uint8_t id = 0;  // the index's id in the index-entry key space, from 1
  bool global = false;
  Key_Schema key;
  Projection projection;
  Throughput throughput;  // global indexes of provisioned tables
};

enum class Vector_Distance : uint8_t { Cosine = 0, Euclidean = 1, Dot_Product = 2 };

// A vector index: the items' embeddings in one attribute, searched by
// similarity (engine/vectors.h). Its id shares the table's index-id space
// with the global indexes.
struct Vector_Index_Def {
  std::string name;
  uint8_t id = 0;
  std::string vector_attribute;
  uint32_t dimensions = 0;
  Vector_Distance distance = Vector_Distance::Cosine;
  // The SearchSchema in its given order: at most one partition key (HASH)
  // and inline filters, each with its AttributeDefinitions type.
  std::vector<Key_Element> search_schema;
  std::vector<bool> search_hash;  // search_hash[i]: element i is the HASH key
  Projection projection;
};

struct Table_Def {
  std::string name;
  uint64_t id = 0;           // the table's id in the item key spaces; never reused
  std::string uuid;          // TableId
  double creation_time = 0;  // epoch seconds
  Key_Schema key;
  std::vector<Key_Element> attribute_definitions;
  bool on_demand = false;  // BillingMode PAY_PER_REQUEST
  double billing_mode_time = 0;
  Throughput throughput;
  std::vector<Index_Def> local_indexes;
  std::vector<Index_Def> global_indexes;
  std::vector<Vector_Index_Def> vector_indexes;
  bool stream_enabled = false;
  std::string stream_view_type;  // KEYS_ONLY, NEW_IMAGE, OLD_IMAGE, NEW_AND_OLD_IMAGES
  std::string stream_label;      // LatestStreamLabel, while a stream exists
  uint32_t stream_id = 0;        // the latest stream's id (streams.h), 0 when none
  bool ttl_enabled = false;
  std::string ttl_attribute;
  std::vector<std::pair<std::string, std::string>> tags;  // in the order added
  bool deletion_protection = false;
  std::string table_class = "STANDARD";
  Table_Features features;  // insights, policies, replicas, Kinesis destinations
  // Point-in-time recovery: on, its window in days, and the millisecond
  // from which every moment can be read (engine/history.h).
  bool pitr = false;
  int64_t pitr_days = 35;
  int64_t pitr_since = 0;
  // A restored table is CREATING until its restore job is done; the
  // RestoreSummary's source and moment stay with it.
  bool restoring = false;
  std::string restore_backup_arn;  // SourceBackupArn, or empty
  std::string restore_table_arn;   // SourceTableArn
  double restore_time = 0;         // RestoreDateTime, epoch seconds; 0: never restored
};

using Table_Ref = std::shared_ptr<const Table_Def>;

// A version no catalog state has had, from one process-wide sequence, so
// that no two catalogs (nor two states of one) share a version.
uint64_t catalog_version_next();

struct Catalog {
  DB* db = nullptr;
  mutable std::shared_mutex mutex;  // guards tables and next_id
  std::map<std::string, Table_Ref, std::less<>> tables;
  uint64_t next_id = 1;
  // Changed, under the lock, with every change of `tables`: the threads'
  // copies of older versions are not used again.
  std::atomic<uint64_t> version{catalog_version_next()};
};

// Reads every definition of the store into `catalog`. On failure the catalog
// is left empty and the reason is in `reason`.
Error catalog_load(Catalog* catalog, DB* db, std::string* reason);

// The table of that name, or null.
Table_Ref catalog_find(const Catalog* catalog, std::string_view name);

// Up to `limit` names in ascending byte order, starting after `start_after`
// (all when empty); `more` tells whether further names follow.
std::vector<std::string> catalog_list(const Catalog* catalog, std::string_view start_after,
                                      size_t limit, bool* more);

enum class Catalog_Result : uint8_t { Ok = 0, Exists, Missing, Store_Failed };

// Further keys to store in the batch that stores a definition (the
// descriptor of a stream it opens), made under the catalog's lock from the
// definition as it is stored, its table id given.
using Catalog_Extra_Keys =
    std::function<void(const Table_Def& def, std::vector<std::pair<std::string, std::string>>*)>;

// Gives `def` the next table id and stores it, with `extra`'s keys; Exists
// when the name is taken (exactly one of two concurrent creators of a name
// wins). On Ok the published definition is in `*created`.
Catalog_Result catalog_create(Catalog* catalog, Table_Def def, Table_Ref* created,
                              const Catalog_Extra_Keys& extra = {});

// Replaces the definition of def.name (its id must match the live one),
// storing `extra`'s keys in the same batch. A table whose restore has ended
// stays ACTIVE whatever `def.restoring` says (it was read before the end).
Catalog_Result catalog_replace(Catalog* catalog, Table_Def def, Table_Ref* replaced,
                               const Catalog_Extra_Keys& extra = {});

// Removes the table named `name` and, in the same write batch, every key of
// its item, index and statistics spaces. Its streams' records stay, to be
// read for as long as they are kept (streams.h). `*removed` is the last
// definition.
// Marks the restored table of that id ACTIVE (its `restoring` false),
// keeping the rest of its live definition.
Catalog_Result catalog_restore_finish(Catalog* catalog, std::string_view name, uint64_t id);

// With `keep_data` the item, index, statistics and history ranges stay for
// a job still reading the table (a SYSTEM backup's copy), which removes them;
// `extra`'s keys go in the same batch.
Catalog_Result catalog_remove(Catalog* catalog, std::string_view name, Table_Ref* removed,
                              bool keep_data = false, const Catalog_Extra_Keys& extra = {});

// Adds to `batch` the range delete of the table's keys in one key space.
void table_space_delete(DB_Batch* batch, Key_Space space, uint64_t table_id);
// Adds to `batch` the range deletes of every key the table has in the item,
// index, statistics and history spaces: all it has but its streams' records.
// catalog_remove puts them in DeleteTable's batch, or, where a job still
// reads the table, the batch that ends the last such job does (backups.h).
void table_data_delete(DB_Batch* batch, uint64_t table_id);

// The definition's stored JSON and its reading, exposed for tests.
std::string table_def_encode(const Table_Def& def);
std::optional<Table_Def> table_def_decode(std::string_view json);
