// Kinesis streaming destinations: EnableKinesisStreamingDestination,
// DisableKinesisStreamingDestination, DescribeKinesisStreamingDestination,
// UpdateKinesisStreamingDestination, and the delivery (kinesis.h).
//
// A destination is kept in its table's definition (Table_Features). A
// change of status is complete when its reply is sent: the reply says
// ENABLING, DISABLING or UPDATING, every later request ACTIVE or DISABLED.
#include "ops/kinesis.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "api/attribute_json.h"
#include "engine/kinesis_queue.h"
#include "ops/table_support.h"

using simdjson::dom::object;

namespace {

constexpr std::string_view precisions[] = {"MILLISECOND", "MICROSECOND"};
constexpr size_t stream_arn_min = 37;
constexpr size_t stream_arn_max = 1024;
constexpr std::string_view no_endpoint =
    "No Kinesis endpoint is configured (KELMAR_KINESIS_ENDPOINT): changes are not delivered";

// What delivery knows of each destination, for DescribeKinesisStreamingDestination
// and its own back-off: the last failure, and when to try again.
struct Delivery_State {
  std::string failure;
  double retry_at = 0;
  double backoff = 0;
};

std::mutex state_mutex;
std::map<std::pair<uint64_t, uint32_t>, Delivery_State> delivery_states;
std::atomic<bool> delivery_running{false};

bool active(const Kinesis_Def& k) {
  return k.status == "ACTIVE" || k.status == "ENABLING" || k.status == "UPDATING";
}

std::string status_description(const Table_Def& def, const Kinesis_Def& k) {
  if (!active(k)) return {};
  if (!delivery_running.load()) return std::string(no_endpoint);
  std::lock_guard lock(state_mutex);
  const auto it = delivery_states.find({def.id, k.id});
  if (it == delivery_states.end() || it->second.failure.empty()) return {};
  return "Delivery is being retried after: " + it->second.failure;
}

struct Destination_Input {
  std::optional<std::string_view> name;
  std::optional<std::string_view> arn;
  std::optional<std::string_view> precision;
};

Api_Error read_destination(Op_Context* ctx, object request, std::string_view config_member,
                           std::string_view config_path, Destination_Input* in) {
  Request_Reader r = request_reader_init(ctx->alloc);
  in->name = read_table_name(&r, request);
  in->arn = request_string(&r, request, "StreamArn");
  if (!in->arn) {
    shape_error_add_null(&r.shape, "streamArn");
  } else {
    shape_check_length(&r.shape, *in->arn, "streamArn", stream_arn_min, stream_arn_max);
  }
  if (!config_member.empty()) {
    if (const std::optional<object> c = request_object(&r, request, config_member)) {
      in->precision = request_string(&r, *c, "ApproximateCreationDateTimePrecision");
      if (in->precision) {
        shape_check_enum(&r.shape, *in->precision,
                         join_path(ctx->alloc, config_path, "approximateCreationDateTimePrecision"),
                         precisions);
      }
    }
  }
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  Kinesis_Stream_Name parsed;
  if (!kinesis_stream_arn_parse(*in->arn, &parsed)) {
    return validation_error(
        api_message(ctx->alloc, {"Invalid StreamArn: ", *in->arn,
                                 " is not the ARN of a Kinesis data stream"}));
  }
  return {};
}

Kinesis_Def* destination_find(Table_Def* def, std::string_view arn, bool only_active) {
  for (Kinesis_Def& k : def->features.kinesis) {
    if (k.stream_arn == arn && (!only_active || active(k))) return &k;
  }
  return nullptr;
}

Api_Error not_streaming(Op_Context* ctx, std::string_view table, std::string_view arn) {
  return validation_error(api_message(
      ctx->alloc,
      {"Table ", table, " is not streaming to the Kinesis data stream ", arn}));
}

void destination_reply(Json_Writer* reply, const Table_Def& def, std::string_view arn,
                       std::string_view status, std::string_view config_member,
                       std::string_view precision) {
  json_object_begin(reply);
  json_key(reply, "TableName");
  json_string(reply, def.name);
  json_key(reply, "StreamArn");
  json_string(reply, arn);
  json_key(reply, "DestinationStatus");
  json_string(reply, status);
  if (!config_member.empty()) {
    json_key(reply, config_member);
    json_object_begin(reply);
    json_key(reply, "ApproximateCreationDateTimePrecision");
    json_string(reply, precision);
    json_object_end(reply);
  }
  json_object_end(reply);
}

// ---- the record format DynamoDB sends to Kinesis ----

uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The event's id: the same for a record sent again, so a consumer can tell
// a repeat from a new change.
std::string event_id(uint64_t table_id, uint32_t destination, uint64_t sequence) {
  char text[48];
  const uint64_t a = fnv1a(std::string_view(reinterpret_cast<const char*>(&table_id), 8)) ^ destination;
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>((sequence >> 48) & 0xffff),
                static_cast<unsigned long long>(sequence & 0xffffffffffffull));
  return text;
}

bool record_json(const Table_Def& def, const Kinesis_Def& k, const Stream_Record& record,
                 std::pmr::string* out) {
  Json_Writer w = json_writer_init(out);
  json_object_begin(&w);
  json_key(&w, "awsRegion");
  json_string(&w, k.region);
  json_key(&w, "eventID");
  json_string(&w, event_id(def.id, k.id, record.sequence));
  json_key(&w, "eventName");
  json_string(&w, record.event == Stream_Event::Insert   ? "INSERT"
                  : record.event == Stream_Event::Modify ? "MODIFY"
                                                         : "REMOVE");
  json_key(&w, "userIdentity");
  if (record.by_service) {
    json_object_begin(&w);
    json_key(&w, "type");
    json_string(&w, "Service");
    json_key(&w, "principalId");
    json_string(&w, "dynamodb.amazonaws.com");
    json_object_end(&w);
  } else {
    json_null(&w);
  }
  json_key(&w, "recordFormat");
  json_string(&w, "application/json");
  json_key(&w, "tableName");
  json_string(&w, def.name);
  json_key(&w, "dynamodb");
  json_object_begin(&w);
  const bool micro = k.precision == "MICROSECOND";
  json_key(&w, "ApproximateCreationDateTime");
  const int64_t millis = static_cast<int64_t>(record.created * 1000 + 0.5);
  json_int(&w, micro ? millis * 1000 : millis);
  json_key(&w, "ApproximateCreationDateTimePrecision");
  json_string(&w, micro ? "MICROSECOND" : "MILLISECOND");
  json_key(&w, "Keys");
  if (!json_item_encoded(&w, record.keys)) return false;
  if (!record.new_image.empty()) {
    json_key(&w, "NewImage");
    if (!json_item_encoded(&w, record.new_image)) return false;
  }
  if (!record.old_image.empty()) {
    json_key(&w, "OldImage");
    if (!json_item_encoded(&w, record.old_image)) return false;
  }
  json_key(&w, "SizeBytes");
  json_int(&w, static_cast<int64_t>(record.size_bytes));
  json_object_end(&w);
  json_key(&w, "eventSource");
  json_string(&w, "aws:dynamodb");
  json_object_end(&w);
  return true;
}

// Sends one batch of the destination's queue; the records delivered.
size_t queue_deliver(Kinesis_Delivery* d, const Table_Def& def, const Kinesis_Def& k, double now,
                     bool* more) {
  *more = false;
  Kinesis_Stream_Name stream;
  if (!kinesis_stream_arn_parse(k.stream_arn, &stream)) return 0;
  std::pmr::monotonic_buffer_resource arena;
  std::pmr::vector<Stream_Record> records(&arena);
  // A failure waits out the back-off, which doubles while nothing gets
  // through and starts over when some records did (a throttled shard).
  auto fail = [&](std::string why, bool progressed = false) {
    std::lock_guard lock(state_mutex);
    Delivery_State& s = delivery_states[{def.id, k.id}];
    s.failure = std::move(why);
    s.backoff = s.backoff == 0 || progressed ? kinesis_backoff_first
                                             : std::min(s.backoff * 2, kinesis_backoff_max);
    s.retry_at = now + s.backoff;
  };
  if (kinesis_queue_read(d->engine, def.id, k.id, kinesis_batch_records, kinesis_batch_bytes,
                         &arena, &records) != Error::None) {
    fail("the delivery queue could not be read");
    return 0;
  }
  if (records.empty()) return 0;
  // One change of each item per PutRecords: the next change of an item goes
  // only after the endpoint took the one before it.
  std::vector<std::string_view> seen;
  std::vector<std::pmr::string> data;
  std::vector<std::string> keys;
  size_t count = 0;
  for (const Stream_Record& r : records) {
    if (std::find(seen.begin(), seen.end(), r.keys) != seen.end()) break;
    seen.push_back(r.keys);
    data.emplace_back(&arena);
    if (!record_json(def, k, r, &data.back())) {
      fail("a queued change could not be read");
      return 0;
    }
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(fnv1a(r.keys)));
    keys.emplace_back(key);
    ++count;
  }
  std::vector<Kinesis_Entry> entries;
  for (size_t i = 0; i < count; ++i) entries.push_back(Kinesis_Entry{data[i], keys[i]});
  const Kinesis_Put_Result result = kinesis_put_records(d->config, stream, entries, &d->stopping);
  if (!result.sent) {
    fail(result.error);
    return 0;
  }
  std::vector<uint64_t> taken;
  for (size_t i = 0; i < count; ++i) {
    if (!result.failed[i]) taken.push_back(records[i].sequence);
  }
  if (kinesis_queue_remove(d->engine, def.id, k.id, taken) != Error::None) {
    fail("delivered changes could not be removed from the queue");
    return taken.size();
  }
  if (taken.size() != count) {
    fail(result.error, !taken.empty());
    return taken.size();
  }
  {
    std::lock_guard lock(state_mutex);
    delivery_states.erase({def.id, k.id});
  }
  *more = count == records.size() ? records.size() == kinesis_batch_records : true;
  return taken.size();
}

void delivery_run(Kinesis_Delivery* d) {
  using namespace std::chrono;
  while (!d->stopping.load()) {
    const double now = duration<double>(system_clock::now().time_since_epoch()).count();
    const size_t delivered = kinesis_delivery_round(d, now);
    std::unique_lock lock(d->mutex);
    if (d->stopping.load()) break;
    // A round that delivered goes on at once; an idle one waits a little.
    d->wake.wait_for(lock, delivered > 0 ? milliseconds(0) : milliseconds(50));
  }
}

}  // namespace

Kinesis_Delivery::~Kinesis_Delivery() { kinesis_delivery_stop(this); }

void kinesis_delivery_start(Kinesis_Delivery* d, Engine* engine, Kinesis_Config config) {
  d->engine = engine;
  d->config = std::move(config);
  d->stopping.store(false);
  engine->kinesis_delivery = true;
  delivery_running.store(true);
  d->thread = std::thread(delivery_run, d);
}

void kinesis_delivery_stop(Kinesis_Delivery* d) {
  if (!d->thread.joinable()) return;
  {
    std::lock_guard lock(d->mutex);
    d->stopping.store(true);
  }
  d->wake.notify_all();
  d->thread.join();
  delivery_running.store(false);
}

size_t kinesis_delivery_round(Kinesis_Delivery* d, double now) {
  std::map<uint64_t, Table_Ref> tables;
  bool names_left = true;
  std::string after;
  while (names_left) {
    for (const std::string& n : catalog_list(&d->engine->catalog, after, 1000, &names_left)) {
      after = n;
      if (Table_Ref t = catalog_find(&d->engine->catalog, n)) tables[t->id] = t;
    }
  }
  size_t delivered = 0;
  std::vector<std::pair<uint64_t, uint32_t>> queues;
  if (kinesis_queues_list(d->engine, &queues) != Error::None) return 0;
  for (const auto& [table_id, destination] : queues) {
    if (d->stopping.load()) break;
    const auto it = tables.find(table_id);
    const Kinesis_Def* k = nullptr;
    if (it != tables.end()) {
      for (const Kinesis_Def& candidate : it->second->features.kinesis) {
        if (candidate.id == destination && active(candidate)) k = &candidate;
      }
    }
    if (k == nullptr) {
      // Its destination was disabled or its table deleted: nothing is owed.
      (void)kinesis_queue_drop(d->engine, table_id, destination);
      std::lock_guard lock(state_mutex);
      delivery_states.erase({table_id, destination});
      continue;
    }
    {
      std::lock_guard lock(state_mutex);
      const auto s = delivery_states.find({table_id, destination});
      if (s != delivery_states.end() && s->second.retry_at > now) continue;
    }
    bool more = true;
    for (int batches = 0; more && batches < 8 && !d->stopping.load(); ++batches) {
      delivered += queue_deliver(d, *it->second, *k, now, &more);
    }
  }
  return delivered;
}

// ---- the operations ----

Api_Error op_enable_kinesis_streaming_destination(Op_Context* ctx, object request,
                                                  Json_Writer* reply) {
  Destination_Input in;
  if (Api_Error e = read_destination(ctx, request, "EnableKinesisStreamingConfiguration",
                                     "enableKinesisStreamingConfiguration", &in);
      !api_ok(e)) {
    return e;
  }
  std::lock_guard lock(table_change_mutex);
  Table_Ref table;
  if (Api_Error e = table_find_or_error_naming(ctx, *in.name, &table); !api_ok(e)) return e;
  Table_Def def = *table;
  // A table streams to one Kinesis data stream at a time.
  for (const Kinesis_Def& k : def.features.kinesis) {
    if (!active(k)) continue;
    return validation_error(api_message(
        ctx->alloc, {"Table ", def.name, k.stream_arn == *in.arn ? " is already streaming to the "
                                                                   "Kinesis data stream "
                                                                 : " already streams to the Kinesis "
                                                                   "data stream ",
                     k.stream_arn, "; a table streams to one Kinesis data stream at a time"}));
  }
  std::erase_if(def.features.kinesis, [&](const Kinesis_Def& k) { return k.stream_arn == *in.arn; });
  Kinesis_Def k;
  k.id = def.features.next_kinesis_id++;
  k.stream_arn = std::string(*in.arn);
  k.status = "ACTIVE";
  k.precision = std::string(in.precision.value_or("MILLISECOND"));
  k.region = std::string(ctx->region);
  def.features.kinesis.push_back(k);
  Table_Ref replaced;
  if (Api_Error e = definition_replace(ctx, std::move(def), *in.name, &replaced); !api_ok(e)) {
    return e;
  }
  destination_reply(reply, *replaced, *in.arn, "ENABLING", "EnableKinesisStreamingConfiguration",
                    k.precision);
  return {};
}

Api_Error op_disable_kinesis_streaming_destination(Op_Context* ctx, object request,
                                                   Json_Writer* reply) {
  Destination_Input in;
  if (request_member(request, "EnableKinesisStreamingConfiguration")) {
    return validation_error(api_message(
        ctx->alloc, {invalid, "EnableKinesisStreamingConfiguration cannot be given when disabling "
                              "a Kinesis streaming destination"}));
  }
  if (Api_Error e = read_destination(ctx, request, "EnableKinesisStreamingConfiguration",
                                     "enableKinesisStreamingConfiguration", &in);
      !api_ok(e)) {
    return e;
  }
  std::lock_guard lock(table_change_mutex);
  Table_Ref table;
  if (Api_Error e = table_find_or_error_naming(ctx, *in.name, &table); !api_ok(e)) return e;
  Table_Def def = *table;
  Kinesis_Def* k = destination_find(&def, *in.arn, true);
  if (k == nullptr) return not_streaming(ctx, def.name, *in.arn);
  k->status = "DISABLED";
  const std::string precision = k->precision;
  Table_Ref replaced;
  if (Api_Error e = definition_replace(ctx, std::move(def), *in.name, &replaced); !api_ok(e)) {
    return e;
  }
  destination_reply(reply, *replaced, *in.arn, "DISABLING", "EnableKinesisStreamingConfiguration",
                    precision);
  return {};
}

Api_Error op_update_kinesis_streaming_destination(Op_Context* ctx, object request,
                                                  Json_Writer* reply) {
  Destination_Input in;
  if (Api_Error e = read_destination(ctx, request, "UpdateKinesisStreamingConfiguration",
                                     "updateKinesisStreamingConfiguration", &in);
      !api_ok(e)) {
    return e;
  }
  if (!in.precision) {
    return validation_error(api_message(
        ctx->alloc, {invalid, "UpdateKinesisStreamingConfiguration must name an "
                              "ApproximateCreationDateTimePrecision"}));
  }
  std::lock_guard lock(table_change_mutex);
  Table_Ref table;
  if (Api_Error e = table_find_or_error_naming(ctx, *in.name, &table); !api_ok(e)) return e;
  Table_Def def = *table;
  Kinesis_Def* k = destination_find(&def, *in.arn, true);
  if (k == nullptr) return not_streaming(ctx, def.name, *in.arn);
  if (k->precision == *in.precision) {
    return validation_error(api_message(
        ctx->alloc, {invalid, "Precision is already set to the requested value ", *in.precision,
                     " for the Kinesis data stream ", *in.arn}));
  }
  k->precision = std::string(*in.precision);
  Table_Ref replaced;
  if (Api_Error e = definition_replace(ctx, std::move(def), *in.name, &replaced); !api_ok(e)) {
    return e;
  }
  destination_reply(reply, *replaced, *in.arn, "UPDATING", "UpdateKinesisStreamingConfiguration",
                    *in.precision);
  return {};
}

Api_Error op_describe_kinesis_streaming_destination(Op_Context* ctx, object request,
                                                    Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> name = read_table_name(&r, request);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  Table_Ref table;
  if (Api_Error e = table_find_or_error_naming(ctx, *name, &table); !api_ok(e)) return e;
  json_object_begin(reply);
  json_key(reply, "TableName");
  json_string(reply, table->name);
  json_key(reply, "KinesisDataStreamDestinations");
  json_array_begin(reply);
  for (const Kinesis_Def& k : table->features.kinesis) {
    json_object_begin(reply);
    json_key(reply, "StreamArn");
    json_string(reply, k.stream_arn);
    json_key(reply, "DestinationStatus");
    json_string(reply, k.status);
    const std::string description = status_description(*table, k);
    if (!description.empty()) {
      json_key(reply, "DestinationStatusDescription");
      json_string(reply, description);
    }
    // MILLISECOND is the default, which DynamoDB leaves out.
    if (k.precision != "MILLISECOND") {
      json_key(reply, "ApproximateCreationDateTimePrecision");
      json_string(reply, k.precision);
    }
    json_object_end(reply);
  }
  json_array_end(reply);
  json_object_end(reply);
  return {};
}
