// The Time to Live sweep. A pass walks each table with TTL enabled in
// batches: a batch reads the next items after the table's position under one
// snapshot, without locks, and keeps the keys of those whose TTL attribute has
// passed (found in the stored encoding, nothing decoded). Once the snapshot
// is released each such item is deleted on its own, as DeleteItem deletes:
// under its lock, read again, checked again against the table's live
// definition, and written through the write path. A write between the walk
// and the deletion that gave the item a later TTL, or removed the attribute,
// keeps the item; so does TTL being disabled meanwhile.
#include "ops/ttl.h"

#include <algorithm>
#include <cmath>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "engine/catalog.h"
#include "engine/scan.h"
#include "model/item_codec.h"
#include "model/number.h"
#include "ops/item_support.h"
#include "ops/ops.h"
#include "ops/write_path.h"

namespace {

constexpr size_t walk_batch = 256;  // items one snapshot of the walk reads before their deletions

// A Number as a double: exact enough for a moment in seconds, and every
// valid Number (at most 9.99E+125, at least 1E-130) is in a double's range.
double number_seconds(const Number& n) {
  const double magnitude = static_cast<double>(n.coefficient) * std::pow(10.0, n.exponent);
  return n.negative ? -magnitude : magnitude;
}

bool number_expired(const Number& n, double now) {
  const double at = number_seconds(n);
  return at < now && at >= now - ttl_max_past_seconds;
}

bool type_is_container(Attr_Type type) {
  return type == Attr_Type::SS || type == Attr_Type::NS || type == Attr_Type::BS ||
         type == Attr_Type::M || type == Attr_Type::L;
}

// Whether the stored item's top-level attribute `name` is an expired N.
bool encoded_expired(std::string_view encoded, std::string_view name, double now) {
  Encoded_Reader reader = encoded_reader_item(encoded);
  Encoded_Value value;
  for (;;) {
    switch (encoded_reader_next(&reader, &value)) {
      case Encoded_Step::Value:
        if (value.name == name) {
          if (value.type != Attr_Type::N) return false;
          const Number_Result parsed = number_parse(value.text);
          return parsed.error == Number_Error::None && number_expired(parsed.value, now);
        }
        // Only top-level attributes count: a nested one of the same name is
        // passed over with its container.
        if (type_is_container(value.type) &&
            encoded_reader_skip(&reader) == Encoded_Step::Malformed) {
          return false;
        }
        break;
      case Encoded_Step::End:
        break;
      case Encoded_Step::Done:
      case Encoded_Step::Malformed:
        return false;
    }
  }
}

// Deletes the item at `key` when, read again under its lock, it is still
// expired by its table's live definition. *deleted tells whether it was.
bool expired_delete(Engine* engine, const Table_Def& walked, std::string_view key, double now,
                    bool* deleted, std::string* reason) {
  *deleted = false;
  std::pmr::monotonic_buffer_resource memory;
  Op_Context ctx;
  ctx.engine = engine;
  ctx.alloc = &memory;
  ctx.now = now;
  Item_Lock lock(engine, key);
  const Table_Ref table = catalog_find(&engine->catalog, walked.name);
  if (table == nullptr || table->id != walked.id || !table->ttl_enabled) return true;
  std::string_view stored;
  bool found = false;
  const Error e = engine_get(engine, key, &memory, &stored, &found);
  if (e != Error::None) {
    *reason = error_name(e);
    return false;
  }
  if (!found) return true;
  Item item;
  size_t bytes = 0;
  // An item that does not decode cannot be judged; it is left alone rather
  // than holding up the walk at it pass after pass.
  Api_Error error = stored_item_decode(&ctx, stored, &item, &bytes);
  if (!api_ok(error)) return true;
  const Attribute_Value* ttl = item_find(item, table->ttl_attribute);
  if (ttl == nullptr || !ttl_value_expired(*ttl, now)) return true;

  Item_Change change{key, &item, bytes, nullptr, 0};
  change.old_encoded = stored;
  change.expired = true;
  Write_Plan plan = write_plan_init(&memory);
  error = write_plan_add(&ctx, *table, change, &plan);
  if (api_ok(error)) error = write_plan_commit(&ctx, &plan);
  if (!api_ok(error)) {
    *reason = error.message;
    return false;
  }
  *deleted = true;
  return true;
}

enum class Walk_End : uint8_t { Table_End, Budget, Stopped, Failed };

// Walks one table from its position, `*left` items at most, deleting what
// has expired.
Walk_End table_sweep(Engine* engine, const Table_Def& table, std::string* position, double now,
                     size_t* left, const std::atomic<bool>* stop, Ttl_Pass* done,
                     std::string* reason) {
  while (*left > 0) {
    if (stop != nullptr && stop->load(std::memory_order_acquire)) return Walk_End::Stopped;
    std::pmr::monotonic_buffer_resource memory;
    std::pmr::vector<std::pmr::string> expired(&memory);
    const std::string before = *position;
    const size_t limit = std::min(*left, walk_batch);
    bool ended = false;
    {
      Key_Range range = table_items_range(table.id, &memory);
      if (!position->empty()) key_range_resume(&range, *position, Scan_Direction::Forward);
      Range_Scan scan(engine, range, Scan_Direction::Forward);
      size_t read = 0;
      for (; scan.valid() && read < limit; scan.next(), ++read) {
        if (encoded_expired(scan.value(), table.ttl_attribute, now)) {
          expired.emplace_back(scan.key());
        }
        position->assign(scan.key());
      }
      if (scan.error() != Error::None) {
        *position = before;
        *reason = error_name(scan.error());
        return Walk_End::Failed;
      }
      ended = !scan.valid();
      *left -= read;
      done->read += read;
    }
    for (size_t i = 0; i < expired.size(); ++i) {
      // Cut short, the walk goes on next time from the first item not dealt
      // with: its position goes back to the one before it.
      const bool stopping = stop != nullptr && stop->load(std::memory_order_acquire);
      bool deleted = false;
      if (stopping || !expired_delete(engine, table, expired[i], now, &deleted, reason)) {
        if (i == 0) {
          *position = before;
        } else {
          position->assign(expired[i - 1]);
        }
        return stopping ? Walk_End::Stopped : Walk_End::Failed;
      }
      if (deleted) ++done->deleted;
    }
    if (ended) return Walk_End::Table_End;
  }
  return Walk_End::Budget;
}

}  // namespace

bool ttl_value_expired(const Attribute_Value& value, double now) {
  return value.type == Attr_Type::N && number_expired(value.number, now);
}

bool ttl_sweep_pass(Engine* engine, Ttl_Sweep* sweep, double now, size_t budget,
                    const std::atomic<bool>* stop, Ttl_Pass* done, std::string* reason) {
  *done = Ttl_Pass{};
  bool more = false;
  std::vector<Table_Ref> tables;
  for (const std::string& name : catalog_list(&engine->catalog, "", SIZE_MAX, &more)) {
    Table_Ref table = catalog_find(&engine->catalog, name);
    if (table != nullptr && table->ttl_enabled) tables.push_back(std::move(table));
  }
  // The places of tables deleted or with TTL disabled are forgotten, so a
  // table enabled again is walked from its start.
  std::erase_if(sweep->positions, [&](const auto& entry) {
    return std::none_of(tables.begin(), tables.end(),
                        [&](const Table_Ref& t) { return t->id == entry.first; });
  });
  if (tables.empty()) {
    sweep->next_table.clear();
    return true;
  }

  const size_t first = static_cast<size_t>(
      std::find_if(tables.begin(), tables.end(),
                   [&](const Table_Ref& t) { return t->name >= sweep->next_table; }) -
      tables.begin());
  size_t left = budget;
  for (size_t k = 0; k < tables.size(); ++k) {
    const Table_Def& table = *tables[(first + k) % tables.size()];
    std::string& position = sweep->positions[table.id];
    const Walk_End end = table_sweep(engine, table, &position, now, &left, stop, done, reason);
    if (end != Walk_End::Table_End) {
      // A stopped pass is taken up where it stopped; after one that used its
      // budget (or failed) the next table goes first, so that a large table
      // does not hold the others up until its walk ends. The cut table's
      // walk goes on from its place at its next turn.
      sweep->next_table =
          end == Walk_End::Stopped ? table.name : tables[(first + k + 1) % tables.size()]->name;
      return end != Walk_End::Failed;
    }
    sweep->positions.erase(table.id);
  }
  sweep->next_table.clear();
  return true;
}
