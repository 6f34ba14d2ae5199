// TransactWriteItems and TransactGetItems: up to 100 actions on distinct
// items of several tables, carried out as one step.
//
// A write transaction reads and checks its whole request first (shapes,
// expressions, tables, keys, duplicates, size); what is wrong there is
// answered as a plain error. Then it takes the locks of every item it names
// (and of its ClientRequestToken), reads the old items, checks every
// condition and works out every new item; an action that fails cancels the
// whole transaction with one reason per action. When all pass, every write,
// with its counters and index entries, and the token's record go to the
// store in one RocksDB batch, so after a crash either all of it is there or
// none of it. The single-item writes take the same item locks, so they
// and the transactions on their items are serialised; readers see a batch
// whole or not at all.
//
// A ClientRequestToken's record (layout.md, "idempotency") holds the time
// of the transaction and a SHA-256 digest of its TransactItems. For ten
// minutes a repeat with the same digest succeeds without writing anything,
// and one with another digest is refused; after that the token is free. A
// queue of the records by time lets each transaction that writes a token
// remove a few expired ones afterwards.
//
// A read transaction reads every item under one snapshot.
#include "ops/transact.h"

#include <openssl/evp.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "engine/keys.h"
#include "engine/reads.h"
#include "engine/scan.h"
#include "model/item_codec.h"
#include "model/item_size.h"
#include "ops/item_support.h"
#include "ops/ops.h"
#include "ops/read_page.h"
#include "ops/table_description.h"
#include "ops/write_path.h"

namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

constexpr size_t max_actions = 100;                        // actions of one transaction
constexpr size_t max_transaction_bytes = size_t{4} << 20;  // items of one transaction
constexpr size_t max_token_length = 36;                    // ClientRequestToken
constexpr uint64_t token_lifetime_ms = 10 * 60 * 1000;     // a token's idempotency window
constexpr size_t token_sweep_limit = 16;  // expired tokens one transaction removes afterwards

constexpr std::string_view multiple_operations =
    "Transaction request cannot include multiple operations on one item";
constexpr std::string_view condition_failed_text = "The conditional request failed";

Api_Error internal(Error error) {
  return api_error(Api_Error_Type::Internal_Server_Error, error_name(error));
}

template <class T>
T* arena_new(std::pmr::memory_resource* alloc) {
  return new (alloc->allocate(sizeof(T), alignof(T))) T();
}

std::pmr::string* arena_string(std::pmr::memory_resource* alloc) {
  return new (alloc->allocate(sizeof(std::pmr::string), alignof(std::pmr::string)))
      std::pmr::string(alloc);
}

// ---- the digest of a token's request: SHA-256 by OpenSSL ----

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::string_view data) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// ---- token records (layout.md, "idempotency") ----

constexpr char token_record_tag = 't';  // 0x06 · 't' · token -> time (8) · digest (32)
constexpr char token_queue_tag = 'q';   // 0x06 · 'q' · time (8) · token -> empty
constexpr char token_sweep_tag = 's';   // 0x06 · 's' -> the time the sweep has reached (8)

std::string_view token_key(std::pmr::memory_resource* alloc, char tag, std::string_view token,
                           std::optional<uint64_t> time_ms = std::nullopt) {
  std::pmr::string* key = arena_string(alloc);
  key->push_back(static_cast<char>(Key_Space::Idempotency));
  key->push_back(tag);
  if (time_ms) key_append_u64(key, *time_ms);
  key->append(token);
  return *key;
}

// The number at the front of a stored value, 0 for one too short to hold
// it (which only a damaged store has).
uint64_t read_u64(std::string_view bytes) {
  return bytes.size() >= 8 ? key_read_u64(bytes.data()) : 0;
}

std::string_view u64_bytes(std::pmr::memory_resource* alloc, uint64_t v) {
  std::pmr::string* text = arena_string(alloc);
  key_append_u64(text, v);
  return *text;
}

uint64_t now_ms(const Op_Context* ctx) { return static_cast<uint64_t>(ctx->now * 1000.0); }

// Removes up to token_sweep_limit records whose ten minutes are over, with
// their queue entries, in a batch of its own. A record written again since
// its queue entry (a token used anew after it expired) is newer than the
// entry and stays. Each record is checked under its token's lock, so a
// transaction writing the token at the same moment is not undone.
void token_sweep(Op_Context* ctx) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  const uint64_t now = now_ms(ctx);
  if (now < token_lifetime_ms) return;
  const uint64_t cutoff = now - token_lifetime_ms;
  const std::string_view sweep_key = token_key(alloc, token_sweep_tag, {});
  std::string_view position;
  bool found = false;
  if (engine_get(ctx->engine, sweep_key, alloc, &position, &found) != Error::None) return;
  const uint64_t from = found ? read_u64(position) : 0;

  Key_Range range{std::pmr::string(token_key(alloc, token_queue_tag, {}, from), alloc),
                  std::pmr::string(token_key(alloc, token_queue_tag, {}, cutoff), alloc)};
  struct Entry {
    std::string_view queue_key;
    std::string_view record_key;
    uint64_t time;
  };
  std::pmr::vector<Entry> entries(alloc);
  {
    Range_Scan scan(ctx->engine, range, Scan_Direction::Forward);
    for (; scan.valid() && entries.size() < token_sweep_limit; scan.next()) {
      const std::string_view key = scan.key();
      if (key.size() < 10) continue;
      std::pmr::string* copy = arena_string(alloc);
      copy->assign(key);
      const std::string_view token = std::string_view(*copy).substr(10);
      entries.push_back(
          Entry{*copy, token_key(alloc, token_record_tag, token), read_u64(key.substr(2, 8))});
    }
    if (scan.error() != Error::None) return;
  }
  if (entries.empty()) return;

  std::pmr::vector<std::string_view> locked(alloc);
  for (const Entry& e : entries) locked.push_back(e.record_key);
  const Item_Lock lock(ctx->engine, locked);
  std::pmr::vector<Engine_Read> records(entries.size(), alloc);
  if (engine_read_keys(ctx->engine, nullptr, locked, alloc, records.data()) != Error::None) return;
  std::pmr::vector<Engine_Change> changes(alloc);
  for (size_t i = 0; i < entries.size(); ++i) {
    changes.push_back(Engine_Change{entries[i].queue_key, {}, true});
    if (records[i].found && read_u64(records[i].value) <= cutoff) {
      changes.push_back(Engine_Change{entries[i].record_key, {}, true});
    }
  }
  changes.push_back(Engine_Change{sweep_key, u64_bytes(alloc, entries.back().time)});
  engine_write(ctx->engine, changes, {});
}

// ---- reading the actions ----

using Action_Kind = Transact_Action_Kind;
using Write_Action = Transact_Write_Action;
using Get_Action = Transact_Get_Action;

constexpr std::string_view action_members[] = {"ConditionCheck", "Put", "Delete", "Update"};
constexpr std::string_view action_paths[] = {"conditionCheck", "put", "delete", "update"};

// What happened to one action once the items were read.
struct Outcome {
  std::string_view code = "None";
  std::string_view message;
  const Item* item = nullptr;  // the old item, for ALL_OLD
  Item new_item;               // Put and Update
  bool writes = false;
  const Item* old_item = nullptr;
  std::string_view old_encoded;
  size_t old_bytes = 0;
};

// "transactItems.<index + 1>.member": an action as a whole, null.
std::string_view element_path(std::pmr::memory_resource* alloc, size_t index) {
  const std::string digits = std::to_string(index + 1);
  return api_message(alloc, {"transactItems.", digits, ".member"});
}

std::string_view member_path(std::pmr::memory_resource* alloc, size_t index,
                             std::string_view action) {
  const std::string digits = std::to_string(index + 1);
  return api_message(alloc, {"transactItems.", digits, ".member.", action});
}

// TransactItems as a list of 1 to 100 members, the shape error otherwise.
std::optional<array> read_transact_items(Request_Reader* r, object request,
                                         std::string_view element_type) {
  const std::optional<array> items = request_array(r, request, "TransactItems");
  if (!items) {
    shape_error_add_null(&r->shape, "transactItems");
  } else if (items->size() == 0) {
    shape_error_add(&r->shape, "'[]'", "transactItems",
                    "Member must have length greater than or equal to 1");
  } else if (items->size() > max_actions) {
    shape_error_add(
        &r->shape,
        api_message(r->alloc, {"'", java_list_value(r->alloc, element_type, *items), "'"}),
        "transactItems", "Member must have length less than or equal to 100");
  }
  return items;
}

// The action's TableName, checked, with its path for the messages.
std::string_view read_action_table(Request_Reader* r, object action, std::string_view path) {
  const std::optional<std::string_view> name = request_string(r, action, "TableName");
  const std::string_view name_path = api_message(r->alloc, {path, ".tableName"});
  if (!name) {
    shape_error_add_null(&r->shape, name_path);
    return {};
  }
  table_name_check(&r->shape, *name, name_path, true, Length_Unit::Character);
  return *name;
}

// Reads TransactItems of TransactWriteItems: the shape of every action
// (reported together with the request's other member errors), then each
// action's item or key and expressions in request order.
Api_Error read_write_actions(Op_Context* ctx, Request_Reader* r, std::optional<array> items,
                             std::pmr::vector<Write_Action>* actions) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  if (!items || items->size() == 0 || items->size() > max_actions) return request_result(r);
  bool one_each = true;
  size_t index = 0;
  for (element e : *items) {
    const std::optional<object> entry = request_as_object(r, e, Json_Slot::Element);
    const size_t i = index++;
    if (e.is_null()) shape_error_add_null(&r->shape, element_path(alloc, i));
    if (!entry) continue;
    int given = 0;
    Write_Action a;
    for (int k = 0; k < 4; ++k) {
      if (const std::optional<object> action = request_object(r, *entry, action_members[k])) {
        ++given;
        a.kind = static_cast<Action_Kind>(k);
        a.json = *action;
        a.path = member_path(alloc, i, action_paths[k]);
      }
    }
    if (given != 1) {
      one_each = false;
      continue;
    }
    a.table_name = read_action_table(r, a.json, a.path);
    const bool put = a.kind == Action_Kind::Put;
    if (!request_object(r, a.json, put ? "Item" : "Key")) {
      shape_error_add_null(&r->shape, api_message(alloc, {a.path, put ? ".item" : ".key"}));
    }
    if (a.kind == Action_Kind::Update && !request_string(r, a.json, "UpdateExpression")) {
      shape_error_add_null(&r->shape, api_message(alloc, {a.path, ".updateExpression"}));
    }
    if (a.kind == Action_Kind::Condition_Check &&
        !request_string(r, a.json, "ConditionExpression")) {
      shape_error_add_null(&r->shape, api_message(alloc, {a.path, ".conditionExpression"}));
    }
    if (const std::optional<std::string_view> on_failure =
            request_string(r, a.json, "ReturnValuesOnConditionCheckFailure")) {
      static constexpr std::string_view allowed[] = {"ALL_OLD", "NONE"};
      a.return_old = *on_failure == "ALL_OLD";
      if (!a.return_old && *on_failure != "NONE") {
        shape_check_enum(&r->shape, *on_failure,
                         api_message(alloc, {a.path, ".returnValuesOnConditionCheckFailure"}),
                         allowed);
      }
    }
    actions->push_back(a);
  }
  Api_Error error = request_result(r);
  if (!api_ok(error)) return error;
  if (!one_each) {
    return validation_error("TransactItems can only contain one of Check, Put, Update or Delete");
  }

  for (Write_Action& a : *actions) {
    const object body = *request_object(r, a.json, a.kind == Action_Kind::Put ? "Item" : "Key");
    error = a.kind == Action_Kind::Put ? item_from_json(body, alloc, &a.item)
                                       : attribute_map_from_json(body, alloc, &a.key);
    // An item nested too deep is refused after its action's expressions
    // have parsed, and before the next action is read.
    const Api_Error too_deep = attribute_error_too_deep(error) ? error : Api_Error{};
    if (attribute_error_empty_name(error)) return validation_error("Empty attribute name");
    if (!api_ok(error) && api_ok(too_deep)) return error;
    const std::optional<std::string_view> condition =
        request_string(r, a.json, "ConditionExpression");
    const std::optional<std::string_view> update = request_string(r, a.json, "UpdateExpression");
    Expr_Placeholders placeholders;
    error = read_placeholders(ctx, r, a.json, condition.has_value() || update.has_value(),
                              &placeholders);
    if (!api_ok(error)) return error;
    if (a.kind == Action_Kind::Update) {
      const Update_Parse parsed = expr_parse_update(*update, &placeholders, alloc);
      if (!parsed.error.empty()) return validation_error(parsed.error);
      a.update = parsed.update;
    }
    if (condition) {
      const Condition_Parse parsed =
          expr_parse_condition(*condition, Expr_Kind::Condition, &placeholders, alloc);
      if (!parsed.error.empty()) return validation_error(parsed.error);
      a.condition = parsed.root;
    }
    const std::string_view unused = expr_placeholders_unused(placeholders, alloc);
    if (!unused.empty()) return validation_error(unused);
    if (!api_ok(too_deep)) return too_deep;
  }
  return {};
}

// Looks up each action's table and checks its key: an empty key value is
// refused outright; a key that does not fit the table (or an item whose
// index keys do not) makes the action's ValidationError.
Api_Error check_write_actions(Op_Context* ctx, std::pmr::vector<Write_Action>* actions) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  for (Write_Action& a : *actions) {
    Api_Error error = table_lookup(ctx, a.table_name, &a.table);
    if (!api_ok(error)) return error;
  }
  size_t total_bytes = 0;
  for (Write_Action& a : *actions) {
    const Table_Def& table = *a.table;
    const Table_Key schema = table_key(table);
    const bool put = a.kind == Action_Kind::Put;
    Api_Error error = key_check_empty_values(put ? a.item : a.key, schema, alloc);
    if (!api_ok(error)) return error;
    if (a.kind == Action_Kind::Update) {
      std::string_view key_names[2] = {table.key.partition.name, {}};
      size_t key_count = 1;
      if (table.key.sort) key_names[key_count++] = table.key.sort->name;
      const std::string_view key_error =
          expr_update_check_keys(a.update, {key_names, key_count}, alloc);
      if (!key_error.empty()) {
        return validation_error(
            api_message(alloc, {"One or more parameter values were invalid: ", key_error}));
      }
    }
    error = put ? item_check_key(a.item, schema, alloc) : key_check(a.key, schema, alloc);
    if (api_ok(error) && put) error = write_check_index_keys(ctx, table, a.item);
    if (error.type == Api_Error_Type::Validation) {
      a.invalid = error.message;
      continue;
    }
    if (!api_ok(error)) return error;
    if (put) {
      a.key = item_key_only(table, a.item, alloc);
      a.new_bytes = item_size(a.item);
      total_bytes += a.new_bytes;
    } else {
      total_bytes += item_size(a.key);
    }
    std::pmr::string* key = arena_string(alloc);
    item_storage_key(table, a.key, key);
    a.storage_key = *key;
  }
  std::pmr::vector<std::string_view> keys(alloc);
  for (const Write_Action& a : *actions) {
    if (!a.storage_key.empty()) keys.push_back(a.storage_key);
  }
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
    return validation_error(multiple_operations);
  }
  if (total_bytes > max_transaction_bytes) {
    return validation_error(
        "Transaction request size has exceeded the maximum allowed size of 4 MB");
  }
  return {};
}

// TransactionCanceledException with one reason per action, in order.
Api_Error transaction_canceled(Op_Context* ctx, std::span<const Outcome> outcomes) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  std::pmr::string* message = arena_string(alloc);
  message->append(
      "Transaction cancelled, please refer cancellation reasons for specific reasons [");
  std::pmr::string* extra = arena_string(alloc);
  Json_Writer w = json_writer_init(extra);
  w.comma_due = true;
  json_key(&w, "CancellationReasons");
  json_array_begin(&w);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& o = outcomes[i];
    if (i > 0) message->append(", ");
    message->append(o.code);
    json_object_begin(&w);
    json_key(&w, "Code");
    json_string(&w, o.code);
    if (!o.message.empty()) {
      json_key(&w, "Message");
      json_string(&w, o.message);
    }
    if (o.item != nullptr) {
      json_key(&w, "Item");
      json_item(&w, *o.item);
    }
    json_object_end(&w);
  }
  json_array_end(&w);
  message->push_back(']');
  Api_Error error = api_error(Api_Error_Type::Transaction_Canceled, *message);
  error.extra = *extra;
  return error;
}

// Checks one action against its old item (null: none) and works out its
// new item.
Outcome action_evaluate(Op_Context* ctx, const Write_Action& a, const Item* old_item,
                        size_t old_bytes) {
  Outcome o;
  o.old_item = old_item;
  o.old_bytes = old_bytes;
  if (!a.invalid.empty()) {
    o.code = "ValidationError";
    o.message = a.invalid;
    return o;
  }
  switch (a.existence) {
    case Item_Existence::Any:
      break;
    case Item_Existence::Must_Exist:
      if (old_item == nullptr) {
        o.code = "ConditionalCheckFailed";
        o.message = condition_failed_text;
        return o;
      }
      break;
    case Item_Existence::Must_Not_Exist:
      if (old_item != nullptr) {
        o.code = "DuplicateItem";
        o.message = "Duplicate primary key exists in table";
        if (a.return_old) o.item = old_item;
        return o;
      }
      break;
    case Item_Existence::Skip_Missing:
      // A statement's DELETE of a missing item: nothing to check or remove.
      if (old_item == nullptr) return o;
      break;
  }
  if (a.condition != nullptr && !expr_condition_holds(a.condition, old_item)) {
    o.code = "ConditionalCheckFailed";
    o.message = condition_failed_text;
    if (a.return_old) o.item = old_item;
    return o;
  }
  switch (a.kind) {
    case Action_Kind::Condition_Check:
      break;
    case Action_Kind::Put:
      o.new_item = a.item;
      o.writes = true;
      break;
    case Action_Kind::Delete:
      o.writes = old_item != nullptr;
      break;
    case Action_Kind::Update: {
      // A missing item is updated from its key alone, as UpdateItem does.
      const Item base =
          old_item != nullptr ? *old_item : item_key_only(*a.table, a.key, ctx->alloc);
      Update_Result result;
      if (a.update.size > 0) {
        result = expr_update_apply(a.update, &base, ctx->alloc);
      } else {
        result.item = base;
      }
      if (!result.error.empty()) {
        o.code = "ValidationError";
        o.message = result.error;
        return o;
      }
      if (item_size(result.item) > max_item_bytes) {
        o.code = "ValidationError";
        o.message = "Item size to update has exceeded the maximum allowed size";
        return o;
      }
      const Api_Error error =
          write_check_index_keys(ctx, *a.table, result.item, Index_Key_Source::Update);
      if (!api_ok(error)) {
        o.code = "ValidationError";
        o.message = error.message;
        return o;
      }
      o.new_item = result.item;
      o.writes = true;
      break;
    }
  }
  return o;
}

void json_metrics(Json_Writer* w, std::span<const Write_Action> actions) {
  bool any = false;
  for (const Write_Action& a : actions) any |= !a.table->local_indexes.empty();
  if (!any) return;
  json_key(w, "ItemCollectionMetrics");
  json_object_begin(w);
  for (size_t i = 0; i < actions.size(); ++i) {
    const Table_Def& table = *actions[i].table;
    if (table.local_indexes.empty()) continue;
    bool first = true;  // each table once, at its first action
    for (size_t j = 0; j < i; ++j) first &= actions[j].table->id != table.id;
    if (!first) continue;
    json_key(w, actions[i].table_name);
    json_array_begin(w);
    for (size_t j = i; j < actions.size(); ++j) {
      if (actions[j].table->id == table.id && actions[j].kind != Action_Kind::Condition_Check) {
        json_item_collection_entry(w, table, actions[j].key);
      }
    }
    json_array_end(w);
  }
  json_object_end(w);
}

// ---- TransactGetItems ----

Api_Error read_get_actions(Op_Context* ctx, Request_Reader* r, std::optional<array> items,
                           std::pmr::vector<Get_Action>* actions) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  if (!items || items->size() == 0 || items->size() > max_actions) return request_result(r);
  size_t index = 0;
  for (element e : *items) {
    const std::optional<object> entry = request_as_object(r, e, Json_Slot::Element);
    const size_t i = index++;
    if (e.is_null()) shape_error_add_null(&r->shape, element_path(alloc, i));
    if (!entry) continue;
    Get_Action a;
    a.path = member_path(alloc, i, "get");
    const std::optional<object> get = request_object(r, *entry, "Get");
    if (!get) {
      shape_error_add_null(&r->shape, a.path);
      continue;
    }
    a.json = *get;
    a.table_name = read_action_table(r, a.json, a.path);
    if (!request_object(r, a.json, "Key")) {
      shape_error_add_null(&r->shape, api_message(alloc, {a.path, ".key"}));
    }
    actions->push_back(a);
  }
  Api_Error error = request_result(r);
  if (!api_ok(error)) return error;
  for (Get_Action& a : *actions) {
    error = attribute_map_from_json(*request_object(r, a.json, "Key"), alloc, &a.key);
    if (!api_ok(error)) return error;
    const std::optional<std::string_view> projection =
        request_string(r, a.json, "ProjectionExpression");
    Expr_Placeholders placeholders;
    error = read_placeholders(ctx, r, a.json, projection.has_value(), &placeholders);
    if (!api_ok(error)) return error;
    if (projection) {
      const Projection_Parse parsed = expr_parse_projection(*projection, &placeholders, alloc);
      if (!parsed.error.empty()) return validation_error(parsed.error);
      a.projection = parsed.projection;
      a.projected = true;
    }
    const std::string_view unused = expr_placeholders_unused(placeholders, alloc);
    if (!unused.empty()) return validation_error(unused);
  }
  return {};
}

}  // namespace

Api_Error op_transact_write_items(Op_Context* ctx, object request, Json_Writer* reply) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  Request_Reader r = request_reader_init(alloc);
  const std::optional<array> items = read_transact_items(&r, request, "TransactWriteItem");
  const std::optional<std::string_view> token = request_string(&r, request, "ClientRequestToken");
  if (token) shape_check_length(&r.shape, *token, "clientRequestToken", 1, max_token_length);
  const Return_Capacity capacity = read_return_capacity(&r, request);
  const bool metrics = read_return_metrics(&r, request);
  std::pmr::vector<Write_Action> actions(alloc);
  Api_Error error = read_write_actions(ctx, &r, items, &actions);
  if (!api_ok(error)) return error;
  error = check_write_actions(ctx, &actions);
  if (!api_ok(error)) return error;
  Transact_Write_Options options;
  options.token = token;
  const std::string digest_source = simdjson::minify(*items);
  options.digest_source = digest_source;
  options.capacity = capacity;
  options.metrics = metrics;
  return transact_write_run(ctx, actions, options, reply);
}

Api_Error transact_write_check(Op_Context* ctx, std::pmr::vector<Transact_Write_Action>* actions) {
  return check_write_actions(ctx, actions);
}

Api_Error transact_write_run(Op_Context* ctx, std::span<Transact_Write_Action> actions,
                             const Transact_Write_Options& options, Json_Writer* reply) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  const std::optional<std::string_view> token = options.token;
  const Return_Capacity capacity = options.capacity;
  Api_Error error;

  // The token's record and queue entry, and the digest they compare by.
  std::string_view record_key;
  std::string_view record;
  const uint64_t now = now_ms(ctx);
  if (token) {
    record_key = token_key(alloc, token_record_tag, *token);
    const Digest digest = sha256(options.digest_source);
    std::pmr::string* text = arena_string(alloc);
    key_append_u64(text, now);
    text->append(reinterpret_cast<const char*>(digest.data()), digest.size());
    record = *text;
  }

  // Every item's lock, and the token's, so that two requests with one token
  // are decided one after the other.
  std::pmr::vector<std::string_view> read_keys(alloc);
  for (const Write_Action& a : actions) {
    if (!a.storage_key.empty()) read_keys.push_back(a.storage_key);
  }
  std::pmr::vector<std::string_view> locked(read_keys.begin(), read_keys.end(), alloc);
  if (token) locked.push_back(record_key);

  std::pmr::vector<Table_Capacity> consumed(alloc);
  std::pmr::vector<Index_Capacity> index_consumed(alloc);
  std::pmr::vector<Vector_Write_Bytes> vector_consumed(alloc);
  std::pmr::vector<Outcome> outcomes(alloc);
  bool replayed = false;
  {
    const Item_Lock lock(ctx->engine, locked);
    if (token) {
      std::string_view stored;
      bool found = false;
      const Error e = engine_get(ctx->engine, record_key, alloc, &stored, &found);
      if (e != Error::None) return internal(e);
      if (found && stored.size() == record.size() && read_u64(stored) + token_lifetime_ms > now) {
        if (stored.substr(8) != record.substr(8)) {
          return api_error(Api_Error_Type::Idempotent_Parameter_Mismatch,
                           "Specified ClientRequestToken was used with different request "
                           "parameters");
        }
        replayed = true;
      }
    }
    std::pmr::vector<Engine_Read> stored(read_keys.size(), alloc);
    const Error e = engine_read_keys(ctx->engine, nullptr, read_keys, alloc, stored.data());
    if (e != Error::None) return internal(e);

    size_t next = 0;
    bool canceled = false;
    for (const Write_Action& a : actions) {
      const Item* old_item = nullptr;
      size_t old_bytes = 0;
      if (!a.storage_key.empty() && stored[next++].found) {
        Item* item = arena_new<Item>(alloc);
        error = stored_item_decode(ctx, stored[next - 1].value, item, &old_bytes);
        if (!api_ok(error)) return error;
        old_item = item;
      }
      if (replayed) {
        // A repeat reads the items and writes nothing.
        capacity_add(&consumed, *a.table, 2 * read_units(old_bytes, true), 0);
        continue;
      }
      outcomes.push_back(action_evaluate(ctx, a, old_item, old_bytes));
      if (old_item != nullptr) outcomes.back().old_encoded = stored[next - 1].value;
      canceled |= outcomes.back().code != "None";
    }
    if (canceled) return transaction_canceled(ctx, outcomes);

    if (!replayed) {
      Write_Plan plan = write_plan_init(alloc);
      for (size_t i = 0; i < actions.size(); ++i) {
        const Write_Action& a = actions[i];
        const Outcome& o = outcomes[i];
        if (a.kind == Action_Kind::Condition_Check) {
          capacity_add(&consumed, *a.table, 2 * read_units(o.old_bytes, true), 0);
          continue;
        }
        const bool removes = a.kind == Action_Kind::Delete;
        const size_t new_bytes = removes ? 0 : item_size(o.new_item);
        if (o.writes) {
          const Item_Change change{a.storage_key, o.old_item,
                                   o.old_bytes,   removes ? nullptr : &o.new_item,
                                   new_bytes,     o.old_encoded};
          error = write_plan_add(ctx, *a.table, change, &plan);
          if (!api_ok(error)) return error;
        }
        capacity_add(&consumed, *a.table, 0, 2 * write_units(o.old_bytes, new_bytes));
      }
      if (token) {
        plan.changes.push_back(Engine_Change{record_key, record});
        plan.changes.push_back(
            Engine_Change{token_key(alloc, token_queue_tag, *token, now), std::string_view()});
      }
      error = write_plan_commit(ctx, &plan);
      if (!api_ok(error)) return error;
      // A transaction's index writes cost twice, as its table writes do.
      for (const Index_Units& u : plan.index_units) {
        index_consumed.push_back(Index_Capacity{u.table_id, u.index_name, u.global, 2 * u.units});
      }
      vector_consumed.insert(vector_consumed.end(), plan.vector_bytes.begin(),
                             plan.vector_bytes.end());
    }
  }
  if (token && !replayed) token_sweep(ctx);

  json_object_begin(reply);
  if (options.statements) {
    json_key(reply, "Responses");
    json_array_begin(reply);
    json_array_end(reply);
  }
  json_consumed_capacity_list(reply, consumed, capacity, index_consumed, vector_consumed);
  if (options.metrics && !replayed) json_metrics(reply, actions);
  json_object_end(reply);
  return {};
}

Api_Error op_transact_get_items(Op_Context* ctx, object request, Json_Writer* reply) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  Request_Reader r = request_reader_init(alloc);
  const std::optional<array> items = read_transact_items(&r, request, "TransactGetItem");
  const Return_Capacity capacity = read_return_capacity(&r, request);
  std::pmr::vector<Get_Action> actions(alloc);
  const Api_Error error = read_get_actions(ctx, &r, items, &actions);
  if (!api_ok(error)) return error;
  return transact_get_run(ctx, actions, capacity, reply);
}

Api_Error transact_get_run(Op_Context* ctx, std::span<Transact_Get_Action> actions,
                           Return_Capacity capacity, Json_Writer* reply) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  Api_Error error;
  for (Get_Action& a : actions) {
    error = table_lookup(ctx, a.table_name, &a.table);
    if (!api_ok(error)) return error;
  }
  std::pmr::vector<std::string_view> keys(alloc);
  bool any_invalid = false;
  for (Get_Action& a : actions) {
    const Table_Key schema = table_key(*a.table);
    error = key_check_empty_values(a.key, schema, alloc);
    if (!api_ok(error)) return error;
    error = key_check(a.key, schema, alloc);
    if (error.type == Api_Error_Type::Validation) {
      a.invalid = error.message;
      any_invalid = true;
      continue;
    }
    if (!api_ok(error)) return error;
    std::pmr::string* key = arena_string(alloc);
    item_storage_key(*a.table, a.key, key);
    a.storage_key = *key;
    keys.push_back(a.storage_key);
  }
  {
    std::pmr::vector<std::string_view> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      return validation_error(multiple_operations);
    }
  }
  if (any_invalid) {
    std::pmr::vector<Outcome> outcomes(actions.size(), alloc);
    for (size_t i = 0; i < actions.size(); ++i) {
      if (actions[i].invalid.empty()) continue;
      outcomes[i].code = "ValidationError";
      outcomes[i].message = actions[i].invalid;
    }
    return transaction_canceled(ctx, outcomes);
  }

  // One snapshot for every item: a transaction's batch is seen whole or not
  // at all.
  std::pmr::vector<Engine_Read> stored(keys.size(), alloc);
  {
    const DB_Snapshot snapshot(ctx->engine->db);
    const Error e = engine_read_keys(ctx->engine, &snapshot, keys, alloc, stored.data());
    if (e != Error::None) return internal(e);
  }
  size_t total_bytes = 0;
  std::pmr::vector<size_t> sizes(keys.size(), 0, alloc);
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].found && !encoded_item_size(stored[i].value, &sizes[i])) {
      return api_error(Api_Error_Type::Internal_Server_Error, "stored item is unreadable");
    }
    total_bytes += sizes[i];
  }
  if (total_bytes > max_transaction_bytes) {
    return validation_error(
        "Transaction request size has exceeded the maximum allowed size of 4 MB");
  }

  std::pmr::vector<Table_Capacity> consumed(alloc);
  json_object_begin(reply);
  json_key(reply, "Responses");
  json_array_begin(reply);
  for (size_t i = 0; i < actions.size(); ++i) {
    const Get_Action& a = actions[i];
    capacity_add(&consumed, *a.table, 2 * read_units(sizes[i], true), 0);
    json_object_begin(reply);
    Item item;
    bool decoded = false;
    bool answered = stored[i].found;
    if (answered && a.filter != nullptr) {
      size_t bytes = 0;
      error = stored_item_decode(ctx, stored[i].value, &item, &bytes);
      if (!api_ok(error)) return error;
      decoded = true;
      answered = expr_condition_holds(a.filter, &item);
    }
    if (answered) {
      json_key(reply, "Item");
      if (!a.projected) {
        if (!json_item_encoded(reply, stored[i].value)) {
          return api_error(Api_Error_Type::Internal_Server_Error, "stored item is unreadable");
        }
      } else {
        size_t bytes = 0;
        if (!decoded) error = stored_item_decode(ctx, stored[i].value, &item, &bytes);
        if (!api_ok(error)) return error;
        json_item(reply, a.flat_projection
                             ? read_project_flat(item, a.projection, alloc)
                             : expr_project(item, {a.projection.paths, a.projection.size}, alloc));
      }
    }
    json_object_end(reply);
  }
  json_array_end(reply);
  json_consumed_capacity_list(reply, consumed, capacity);
  json_object_end(reply);
  return {};
}
