// Time to Live: the sweep that deletes the items of a table whose TTL
// attribute holds a moment (epoch seconds) that has passed. The background
// maintenance (ops/maintenance.h) runs a pass of it every period; each pass
// reads a bounded number of items, going on in every table from where the
// previous pass stopped, so a large table is covered over several passes and
// no pass holds anything up for long.
//
// Conventions: a Ttl_Sweep is the memory of one sweeper (the places its walks
// have reached) and is used by one thread at a time; the engine it sweeps is
// shared with the request threads. The walk reads under a snapshot and takes
// no lock; each deletion takes the item's lock, reads the item again and
// deletes it only if it is still expired, through the write path, so its
// indexes, counters and stream record follow as for a DeleteItem. A pass
// returns false on a failure and says why in `reason`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "engine/engine.h"
#include "model/attribute_value.h"

inline constexpr double ttl_max_past_seconds =
    5 * 365 * 24 * 60 * 60.0;  // how far back a TTL value may lie and still expire its item
inline constexpr size_t ttl_pass_budget = 20000;  // items one pass of the sweep reads, at most

// Whether an item whose TTL attribute has this value is expired at `now`: a
// Number (not a string, nor a set of numbers) of epoch seconds below `now`,
// and no more than five years below it (DynamoDB ignores older values, so a
// value in milliseconds or a small count is never taken for a moment long
// past). Fractions of a second count.
bool ttl_value_expired(const Attribute_Value& value, double now);

// Where the walk of each table has come to, by table id (the last key it
// read; absent: the table's start), and the table the next pass begins with:
// after a pass cut short by its budget, the table after the one it cut, so
// that the tables share the passes in turn and each walk goes on from its
// place at its table's turn.
struct Ttl_Sweep {
  std::unordered_map<uint64_t, std::string> positions;
  std::string next_table;  // empty: the first table in name order
};

// What one pass did.
struct Ttl_Pass {
  size_t read = 0;     // items looked at
  size_t deleted = 0;  // expired items deleted
};

// One pass over the tables with TTL enabled, in name order from
// sweep->next_table on, each at most once: reads at most `budget` items in
// all and deletes those expired at `now`. A table whose walk reaches its end
// starts from the beginning at its next turn. Returns early, keeping its
// place, once `*stop` is set (null: never). On a failure (of the store) the
// pass stops, false, with the store's text in `*reason`, and the table's walk
// goes on next time from the item that failed.
bool ttl_sweep_pass(Engine* engine, Ttl_Sweep* sweep, double now, size_t budget,
                    const std::atomic<bool>* stop, Ttl_Pass* done, std::string* reason);
