// Global tables. Every region reaches the one namespace of tables, so a
// replica in another region is the table itself, read and written with
// strong consistency from anywhere; what a global table adds is its
// replication group, kept in the table's definition (Table_Features) and
// described: version 2019.11.21 through UpdateTable's ReplicaUpdates and
// DescribeTable's Replicas, version 2017.11.29 through the *GlobalTable*
// operations, and the replicas' auto scaling settings (validated, stored
// and described; nothing is throttled here, so nothing scales).
//
// Conventions: as in table_support.h.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "api/api_error.h"
#include "api/json_writer.h"
#include "api/request.h"
#include "engine/catalog.h"
#include "ops/ops.h"

// A replica region an UpdateTable changed, with the status its reply shows.
struct Replica_Transition {
  std::string region;
  std::string_view status;  // CREATING, UPDATING or DELETING
};

// One element of UpdateTable's ReplicaUpdates.
struct Replica_Update_Input {
  enum class Kind : uint8_t { None, Create, Update, Delete } kind = Kind::None;
  size_t actions = 0;  // of Create, Update, Delete given
  std::optional<std::string_view> region;
  std::optional<int64_t> read_override;  // ProvisionedThroughputOverride.ReadCapacityUnits
  std::vector<std::pair<std::string_view, std::optional<int64_t>>> index_overrides;
  std::optional<std::string_view> table_class;  // TableClassOverride
};

// Reads UpdateTable's ReplicaUpdates (shape errors into `r`).
void replica_updates_read(Request_Reader* r, simdjson::dom::array list,
                          std::vector<Replica_Update_Input>* out);

// Checks the replica updates against the live definition `table` and applies
// them to `def`, its successor. A table without a stream gets one of view
// NEW_AND_OLD_IMAGES, as DynamoDB turns it on for its replication;
// `*stream_opens` then says its descriptor must be stored with `def`.
Api_Error replica_updates_apply(Op_Context* ctx, const Table_Def& table,
                                const std::vector<Replica_Update_Input>& updates, Table_Def* def,
                                bool* stream_opens, std::vector<Replica_Transition>* transitions);

// DescribeTable's Replicas (the group's regions but the caller's own),
// GlobalTableVersion and MultiRegionConsistency, for a table of version
// 2019.11.21; nothing for another.
void replicas_describe(Op_Context* ctx, const Table_Def& def,
                       const std::vector<Replica_Transition>* transitions, Json_Writer* w);
