// The settings of a table that belong to the API families around its data:
// contributor insights, resource-based policies, global table replicas and
// their auto scaling, and Kinesis streaming destinations. They are part of
// the table's definition (catalog.h), stored in its JSON under "features",
// so they change with it under the catalog's rules and go with the table.
//
// Conventions: plain values; empty vectors and texts for a table that never
// used a feature, which is also how a definition stored before a feature
// existed reads.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Json_Writer;

// Contributor insights of the table (index empty) or of one global index.
struct Insights_Def {
  std::string index;
  bool enabled = false;
  std::string mode;     // ACCESSED_AND_THROTTLED_KEYS or THROTTLED_KEYS
  double updated = 0;   // epoch seconds of the last change of status
  int64_t rule_ms = 0;  // the enabling's milliseconds, part of the rule names
};

// A resource-based policy on the table (resource empty) or on one of its
// streams (resource is the stream's label).
struct Policy_Def {
  std::string resource;
  std::string text;
  std::string revision;
};

// A replica of a global table: a region whose requests reach this table.
struct Replica_Def {
  std::string region;
  std::string status;       // ReplicaStatus as last set
  std::string table_class;  // empty: the table's own
  int64_t read_override = 0;                                  // 0: none
  std::vector<std::pair<std::string, int64_t>> index_reads;   // per-index read overrides
  std::string auto_scaling;  // the replica's auto scaling settings as JSON, or empty
};

// A Kinesis data stream the table's changes are delivered to.
struct Kinesis_Def {
  uint32_t id = 0;              // its queue in the Kinesis key space, from 1
  std::string stream_arn;
  std::string status;           // ENABLING, ACTIVE, DISABLING, DISABLED, ENABLE_FAILED, UPDATING
  std::string precision;        // MILLISECOND or MICROSECOND
  std::string region;           // the awsRegion of its records: the enabling request's
  std::string status_description;
};

struct Table_Features {
  std::vector<Insights_Def> insights;
  std::vector<Policy_Def> policies;
  std::string global_version;  // "", "2017.11.29" or "2019.11.21"
  double global_created = 0;   // epoch seconds the table became a global table
  std::vector<Replica_Def> replicas;  // every region of the global table, the table's own included
  std::string auto_scaling;    // the table's own replica auto scaling settings as JSON, or empty
  std::vector<Kinesis_Def> kinesis;
  uint32_t next_kinesis_id = 1;
};

// Writes the "features" member of a stored definition (nothing when every
// feature is unused).
void table_features_encode(Json_Writer* w, const Table_Features& f);
// Reads the "features" member of a stored definition; absent reads as unused.
Table_Features table_features_decode(simdjson::dom::object definition);
