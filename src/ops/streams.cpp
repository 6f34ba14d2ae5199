// The DynamoDB Streams API over the stream records the write path keeps:
// ListStreams, DescribeStream, GetShardIterator and GetRecords.
//
// Each stream has one shard, open while the stream is enabled and closed
// (with an EndingSequenceNumber) once it is disabled or its table deleted,
// so a consumer that walks the shards as it would walk DynamoDB's reads the
// open shard until caught up and a closed one to its end.
//
// A shard iterator is "<stream ARN>|1|<base64 payload>": the payload holds
// the next sequence number to read, the time the iterator was made and the
// shard's id, with a CRC-32 of the ARN and the payload so that an iterator
// that was cut or altered is refused rather than misread. It carries no
// secret: it only names a position a caller could ask GetShardIterator for.
#include "engine/streams.h"

#include <libdeflate.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/attribute_json.h"
#include "api/base64.h"
#include "api/request.h"
#include "engine/engine.h"
#include "ops/ops.h"
#include "ops/table_description.h"

namespace {

using simdjson::dom::object;

constexpr int64_t list_streams_max = 100;          // Limit of ListStreams, and its default
constexpr int64_t describe_shards_max = 100;       // Limit of DescribeStream, and its default
constexpr int64_t get_records_max = 1000;          // Limit of GetRecords, and its default
constexpr size_t get_records_max_bytes = 1 << 20;  // the records of one GetRecords reply
constexpr size_t stream_arn_min = 37;              // a StreamArn's length
constexpr size_t stream_arn_max = 1024;
constexpr size_t shard_id_min = 28;  // a ShardId's length
constexpr size_t shard_id_max = 65;
constexpr size_t sequence_text_min = 21;  // a SequenceNumber's length
constexpr size_t sequence_text_max = 40;
constexpr size_t shard_iterator_max = 2048;             // a ShardIterator's length
constexpr double iterator_lifetime_seconds = 15 * 60;   // a shard iterator's life
constexpr double iterator_slack_seconds = 60;           // how far ahead its time may be
constexpr std::string_view iterator_version = "|1|";    // between the ARN and the payload
constexpr size_t iterator_fixed_bytes = 8 + 8 + 1 + 4;  // position, time, id length, CRC

constexpr std::string_view iterator_types[] = {"TRIM_HORIZON", "LATEST", "AT_SEQUENCE_NUMBER",
                                               "AFTER_SEQUENCE_NUMBER"};

// ---- small helpers ----

Api_Error internal_error() {
  return api_error(Api_Error_Type::Internal_Server_Error, "Internal server error");
}

std::string_view event_name(Stream_Event event) {
  switch (event) {
    case Stream_Event::Insert:
      return "INSERT";
    case Stream_Event::Modify:
      return "MODIFY";
    case Stream_Event::Remove:
      return "REMOVE";
  }
  return "INSERT";
}

std::string_view sequence_view(std::pmr::memory_resource* alloc, uint64_t sequence) {
  return api_message(alloc, {stream_sequence_text(sequence)});
}

// ---- stream ARNs ----

enum class Arn_Kind : uint8_t {
  Ok,       // a stream ARN of this account and region
  Foreign,  // a stream ARN, of another partition, region or account
  Invalid,  // not a stream ARN
};

struct Stream_Name {
  std::string_view table;
  std::string_view label;
};

// Reads "arn:aws:dynamodb:<region>:<account>:table/<name>/stream/<label>".
// The label holds colons of its own ("...T13:01:02.345"), so only the first
// five colons split the ARN.
Arn_Kind stream_arn_parse(const Op_Context* ctx, std::string_view arn, Stream_Name* out) {
  std::string_view parts[5];
  std::string_view rest = arn;
  for (std::string_view& part : parts) {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return Arn_Kind::Invalid;
    part = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (parts[0] != "arn" || parts[1].empty() || parts[2] != "dynamodb" || parts[4].empty()) {
    return Arn_Kind::Invalid;
  }
  constexpr std::string_view table_prefix = "table/";
  constexpr std::string_view stream_infix = "/stream/";
  if (!rest.starts_with(table_prefix)) return Arn_Kind::Invalid;
  rest.remove_prefix(table_prefix.size());
  const size_t infix = rest.find(stream_infix);
  if (infix == 0 || infix == std::string_view::npos) return Arn_Kind::Invalid;
  out->table = rest.substr(0, infix);
  out->label = rest.substr(infix + stream_infix.size());
  if (out->label.empty() || out->label.find('/') != std::string_view::npos ||
      out->table.find('/') != std::string_view::npos) {
    return Arn_Kind::Invalid;
  }
  if (parts[1] != "aws" || parts[3] != ctx->region || parts[4] != ctx->engine->account_id) {
    return Arn_Kind::Foreign;
  }
  return Arn_Kind::Ok;
}

Api_Error stream_not_found(const Op_Context* ctx, std::string_view arn) {
  return api_error(
      Api_Error_Type::Resource_Not_Found,
      api_message(ctx->alloc, {"Requested resource not found: Stream: ", arn, " not found"}));
}

// The stream a StreamArn names: "Invalid StreamArn" for what is not a stream
// ARN, ResourceNotFoundException for a stream this server does not hold.
Api_Error stream_lookup(const Op_Context* ctx, std::string_view arn, Stream_Ref* out) {
  Stream_Name name;
  const Arn_Kind kind = stream_arn_parse(ctx, arn, &name);
  if (kind == Arn_Kind::Invalid) return validation_error("Invalid StreamArn");
  if (kind == Arn_Kind::Foreign) return stream_not_found(ctx, arn);
  *out = stream_find(ctx->engine, name.table, name.label);
  if (!*out) return stream_not_found(ctx, arn);
  return {};
}

Api_Error shard_not_found() {
  return api_error(Api_Error_Type::Resource_Not_Found,
                   "Requested resource not found: Shard does not exist");
}

Api_Error trimmed() {
  return api_error(Api_Error_Type::Trimmed_Data_Access,
                   "The operation attempted to read past the oldest stream record in a shard.");
}

// ---- shard iterators ----

struct Shard_Iterator {
  std::string_view arn;
  std::string_view shard_id;
  uint64_t position = 0;  // the next sequence number to read
  double created = 0;     // epoch seconds, to the millisecond
};

uint32_t iterator_crc(std::string_view arn, std::string_view payload) {
  const uint32_t crc = libdeflate_crc32(0, arn.data(), arn.size());
  return libdeflate_crc32(crc, payload.data(), payload.size());
}

std::string_view shard_iterator_encode(const Op_Context* ctx, const Shard_Iterator& it) {
  std::pmr::string payload(ctx->alloc);
  payload.reserve(iterator_fixed_bytes + it.shard_id.size());
  key_append_u64(&payload, it.position);
  key_append_u64(&payload, static_cast<uint64_t>(std::llround(it.created * 1000.0)));
  payload.push_back(static_cast<char>(it.shard_id.size()));
  payload.append(it.shard_id);
  key_append_u32(&payload, iterator_crc(it.arn, payload));
  std::pmr::string text(ctx->alloc);
  text.reserve(it.arn.size() + iterator_version.size() + base64_encoded_size(payload.size()));
  text.append(it.arn);
  text.append(iterator_version);
  base64_append(&text, payload);
  return api_message(ctx->alloc, {text});
}

// False for anything that is not an iterator this server made, unaltered.
bool shard_iterator_decode(const Op_Context* ctx, std::string_view text, Shard_Iterator* out) {
  const size_t bar = text.find('|');
  if (bar == std::string_view::npos ||
      text.substr(bar, iterator_version.size()) != iterator_version) {
    return false;
  }
  const std::string_view arn = text.substr(0, bar);
  const std::string_view encoded = text.substr(bar + iterator_version.size());
  const size_t capacity = base64_decoded_size(encoded);
  if (capacity < iterator_fixed_bytes || capacity > iterator_fixed_bytes + 255) return false;
  char buffer[iterator_fixed_bytes + 255];
  const Base64_Result decoded = base64_decode(encoded, buffer);
  if (decoded.error != Base64_Error::None || decoded.size < iterator_fixed_bytes) return false;
  const size_t id_size = static_cast<unsigned char>(buffer[16]);
  if (decoded.size != iterator_fixed_bytes + id_size) return false;
  const std::string_view payload(buffer, decoded.size - 4);
  if (key_read_u32(buffer + decoded.size - 4) != iterator_crc(arn, payload)) return false;
  // Base64 leaves bits unused in its last character; only the one spelling
  // this server writes is accepted, so that no altered text passes.
  std::pmr::string canonical(ctx->alloc);
  base64_append(&canonical, std::string_view(buffer, decoded.size));
  if (canonical != encoded) return false;
  out->arn = arn;
  out->position = key_read_u64(buffer);
  out->created = static_cast<double>(key_read_u64(buffer + 8)) / 1000.0;
  out->shard_id = api_message(ctx->alloc, {std::string_view(buffer + 17, id_size)});
  return true;
}

// The first number a reader from the trim horizon can still read.
uint64_t trim_horizon(const Stream_Def& stream) {
  return std::max(stream.first_sequence, stream.trimmed_through + 1);
}

bool shard_closed(const Stream_Def& stream) { return stream.disabled != 0; }

// ---- writing ----

void write_stream_summary(const Op_Context* ctx, const Stream_Def& stream, Json_Writer* w) {
  json_object_begin(w);
  json_key(w, "StreamArn");
  json_string(w, table_stream_arn(ctx, stream.table_name, stream.label));
  json_key(w, "TableName");
  json_string(w, stream.table_name);
  json_key(w, "StreamLabel");
  json_string(w, stream.label);
  json_object_end(w);
}

void write_shard(const Op_Context* ctx, const Stream_Def& stream, Json_Writer* w) {
  json_object_begin(w);
  json_key(w, "ShardId");
  json_string(w, stream.shard_id);
  json_key(w, "SequenceNumberRange");
  json_object_begin(w);
  json_key(w, "StartingSequenceNumber");
  json_string(w, sequence_view(ctx->alloc, stream.first_sequence));
  if (shard_closed(stream)) {
    // A shard closed before any record was written ends where it started.
    json_key(w, "EndingSequenceNumber");
    json_string(w,
                sequence_view(ctx->alloc, std::max(stream.last_sequence, stream.first_sequence)));
  }
  json_object_end(w);
  json_object_end(w);
}

// eventID: 32 hex digits, unique per record of the store.
std::string_view event_id(const Op_Context* ctx, const Stream_Def& stream, uint64_t sequence) {
  char text[40];
  std::snprintf(text, sizeof text, "%016" PRIx64 "%08" PRIx32 "%08" PRIx32, sequence,
                static_cast<uint32_t>(stream.table_id), stream.stream_id);
  return api_message(ctx->alloc, {std::string_view(text, 32)});
}

// One element of Records. False when a stored image does not decode.
bool write_record(const Op_Context* ctx, const Stream_Def& stream, const Stream_Record& record,
                  Json_Writer* w) {
  json_object_begin(w);
  json_key(w, "eventID");
  json_string(w, event_id(ctx, stream, record.sequence));
  json_key(w, "eventName");
  json_string(w, event_name(record.event));
  json_key(w, "eventVersion");
  json_string(w, "1.1");
  json_key(w, "eventSource");
  json_string(w, "aws:dynamodb");
  json_key(w, "awsRegion");
  json_string(w, ctx->region);
  json_key(w, "dynamodb");
  json_object_begin(w);
  json_key(w, "ApproximateCreationDateTime");
  // Whole seconds: DynamoDB rounds the time down to the second.
  json_int(w, static_cast<int64_t>(std::floor(record.created)));
  json_key(w, "Keys");
  if (!json_item_encoded(w, record.keys)) return false;
  if (!record.new_image.empty()) {
    json_key(w, "NewImage");
    if (!json_item_encoded(w, record.new_image)) return false;
  }
  if (!record.old_image.empty()) {
    json_key(w, "OldImage");
    if (!json_item_encoded(w, record.old_image)) return false;
  }
  json_key(w, "SequenceNumber");
  json_string(w, sequence_view(ctx->alloc, record.sequence));
  json_key(w, "SizeBytes");
  json_int(w, static_cast<int64_t>(record.size_bytes));
  json_key(w, "StreamViewType");
  json_string(w, stream_view_name(stream.view));
  json_object_end(w);
  if (record.by_service) {
    json_key(w, "userIdentity");
    json_object_begin(w);
    json_key(w, "PrincipalId");
    json_string(w, "dynamodb.amazonaws.com");
    json_key(w, "Type");
    json_string(w, "Service");
    json_object_end(w);
  }
  json_object_end(w);
  return true;
}

void stream_arn_check(Shape_Errors* errors, const std::optional<std::string_view>& arn,
                      std::string_view path, bool required) {
  if (!arn) {
    if (required) shape_error_add_null(errors, path);
    return;
  }
  shape_check_length(errors, *arn, path, stream_arn_min, stream_arn_max);
}

}  // namespace

Api_Error op_list_streams(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> table = request_string(&r, request, "TableName");
  if (table) table_name_check(&r.shape, *table, "tableName", false);
  const std::optional<int64_t> limit = request_integer(&r, request, "Limit");
  if (limit) shape_check_range(&r.shape, *limit, "limit", 1, list_streams_max);
  const std::optional<std::string_view> start =
      request_string(&r, request, "ExclusiveStartStreamArn");
  stream_arn_check(&r.shape, start, "exclusiveStartStreamArn", false);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;

  Stream_Name after;
  if (start && stream_arn_parse(ctx, *start, &after) == Arn_Kind::Invalid) {
    return validation_error("Invalid StreamArn");
  }
  const std::vector<Stream_Ref> streams = streams_list(ctx->engine, table.value_or(""));
  if (table && streams.empty() && !catalog_find(&ctx->engine->catalog, *table)) {
    return api_error(
        Api_Error_Type::Resource_Not_Found,
        api_message(ctx->alloc, {"Requested resource not found: Table: ", *table, " not found"}));
  }
  // The registry's order is table name, then stream id; labels are creation
  // times, so within a table they order as the ids do, and a page resumes
  // after the start ARN's place even once that stream is gone.
  size_t begin = 0;
  if (start) {
    using Place = std::pair<std::string_view, std::string_view>;
    while (begin < streams.size() && Place(streams[begin]->table_name, streams[begin]->label) <=
                                         Place(after.table, after.label)) {
      ++begin;
    }
  }
  const size_t page = static_cast<size_t>(limit.value_or(list_streams_max));
  const size_t end = std::min(streams.size(), begin + page);
  json_object_begin(reply);
  json_key(reply, "Streams");
  json_array_begin(reply);
  for (size_t i = begin; i < end; ++i) write_stream_summary(ctx, *streams[i], reply);
  json_array_end(reply);
  if (end < streams.size()) {
    json_key(reply, "LastEvaluatedStreamArn");
    json_string(reply,
                table_stream_arn(ctx, streams[end - 1]->table_name, streams[end - 1]->label));
  }
  json_object_end(reply);
  return {};
}

Api_Error op_describe_stream(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> arn = request_string(&r, request, "StreamArn");
  stream_arn_check(&r.shape, arn, "streamArn", true);
  const std::optional<int64_t> limit = request_integer(&r, request, "Limit");
  if (limit) shape_check_range(&r.shape, *limit, "limit", 1, describe_shards_max);
  const std::optional<std::string_view> start =
      request_string(&r, request, "ExclusiveStartShardId");
  if (start) {
    shape_check_length(&r.shape, *start, "exclusiveStartShardId", shard_id_min, shard_id_max);
  }
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;

  Stream_Ref stream;
  if (Api_Error e = stream_lookup(ctx, *arn, &stream); !api_ok(e)) return e;
  const Stream_Def& s = *stream;
  json_object_begin(reply);
  json_key(reply, "StreamDescription");
  json_object_begin(reply);
  json_key(reply, "StreamArn");
  json_string(reply, table_stream_arn(ctx, s.table_name, s.label));
  json_key(reply, "StreamLabel");
  json_string(reply, s.label);
  json_key(reply, "StreamStatus");
  json_string(reply, shard_closed(s) ? "DISABLED" : "ENABLED");
  json_key(reply, "StreamViewType");
  json_string(reply, stream_view_name(s.view));
  json_key(reply, "CreationRequestDateTime");
  json_epoch(reply, s.created);
  json_key(reply, "TableName");
  json_string(reply, s.table_name);
  key_schema_write(reply, s.key);
  json_key(reply, "Shards");
  json_array_begin(reply);
  // Shard ids begin with their creation time, so those after the start id
  // are the ones greater than it.
  if (!start || s.shard_id > *start) write_shard(ctx, s, reply);
  json_array_end(reply);
  json_object_end(reply);
  json_object_end(reply);
  return {};
}

Api_Error op_get_shard_iterator(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> arn = request_string(&r, request, "StreamArn");
  stream_arn_check(&r.shape, arn, "streamArn", true);
  const std::optional<std::string_view> shard_id = request_string(&r, request, "ShardId");
  if (!shard_id) {
    shape_error_add_null(&r.shape, "shardId");
  } else {
    shape_check_length(&r.shape, *shard_id, "shardId", shard_id_min, shard_id_max);
  }
  const std::optional<std::string_view> type = request_string(&r, request, "ShardIteratorType");
  if (!type) {
    shape_error_add_null(&r.shape, "shardIteratorType");
  } else {
    shape_check_enum(&r.shape, *type, "shardIteratorType", iterator_types);
  }
  const std::optional<std::string_view> sequence = request_string(&r, request, "SequenceNumber");
  if (sequence) {
    shape_check_length(&r.shape, *sequence, "sequenceNumber", sequence_text_min, sequence_text_max);
  }
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;

  const bool at = *type == "AT_SEQUENCE_NUMBER";
  const bool after = *type == "AFTER_SEQUENCE_NUMBER";
  uint64_t number = 0;
  if (at || after) {
    if (!sequence) {
      return validation_error(
          api_message(ctx->alloc, {"Must provide SequenceNumber for ShardIteratorType ", *type}));
    }
    if (!stream_sequence_parse(*sequence, &number) || (after && number == UINT64_MAX)) {
      return validation_error(api_message(ctx->alloc, {"Invalid SequenceNumber: ", *sequence}));
    }
  }
  Stream_Ref stream;
  if (Api_Error e = stream_lookup(ctx, *arn, &stream); !api_ok(e)) return e;
  if (*shard_id != stream->shard_id) return shard_not_found();

  Shard_Iterator it;
  it.arn = table_stream_arn(ctx, stream->table_name, stream->label);
  it.shard_id = stream->shard_id;
  it.created = ctx->now;
  if (*type == "TRIM_HORIZON") {
    it.position = trim_horizon(*stream);
  } else if (*type == "LATEST") {
    it.position = shard_closed(*stream)
                      ? std::max(stream->first_sequence, stream->last_sequence + 1)
                      : std::max(stream->first_sequence, stream_sequence_latest(ctx->engine));
  } else {
    it.position = after ? number + 1 : number;
    if (it.position <= stream->trimmed_through) return trimmed();
  }
  json_object_begin(reply);
  json_key(reply, "ShardIterator");
  json_string(reply, shard_iterator_encode(ctx, it));
  json_object_end(reply);
  return {};
}

Api_Error op_get_records(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> text = request_string(&r, request, "ShardIterator");
  if (!text) {
    shape_error_add_null(&r.shape, "shardIterator");
  } else {
    shape_check_length(&r.shape, *text, "shardIterator", 1, shard_iterator_max);
  }
  const std::optional<int64_t> limit = request_integer(&r, request, "Limit");
  if (limit) shape_check_range(&r.shape, *limit, "limit", 1, get_records_max);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;

  Shard_Iterator it;
  Stream_Name name;
  // An iterator from the future was not made here (the slack allows for a
  // step of the clock between two requests).
  if (!shard_iterator_decode(ctx, *text, &it) ||
      stream_arn_parse(ctx, it.arn, &name) == Arn_Kind::Invalid ||
      it.created > ctx->now + iterator_slack_seconds) {
    return validation_error("Invalid ShardIterator");
  }
  if (ctx->now - it.created > iterator_lifetime_seconds) {
    return api_error(Api_Error_Type::Expired_Iterator, "Shard iterator has expired");
  }
  Stream_Ref stream;
  if (Api_Error e = stream_lookup(ctx, it.arn, &stream); !api_ok(e)) return e;
  if (it.shard_id != stream->shard_id) return shard_not_found();
  if (it.position <= stream->trimmed_through) return trimmed();

  // Every number below `latest` is written or abandoned before the read
  // starts, so a read that reached the readable end has seen all of them.
  const uint64_t latest = stream_sequence_latest(ctx->engine);
  const size_t page = static_cast<size_t>(limit.value_or(get_records_max));
  std::pmr::vector<Stream_Record> records(ctx->alloc);
  // A record's JSON is larger than its stored bytes, so a read cut just
  // past a megabyte of them holds every record the reply can take, and a
  // page of large records no longer reads a thousand of them.
  bool complete = false;
  if (stream_read(ctx->engine, *stream, it.position, page, ctx->alloc, &records,
                  get_records_max_bytes, &complete) != Error::None) {
    return internal_error();
  }
  // A trim that ran during the read may have taken records from under it.
  if (Stream_Ref now = stream_find(ctx->engine, stream->table_name, stream->label);
      now && it.position <= now->trimmed_through) {
    return trimmed();
  }

  json_object_begin(reply);
  json_key(reply, "Records");
  json_array_begin(reply);
  const size_t records_begin = reply->out->size();
  size_t written = 0;
  for (const Stream_Record& record : records) {
    const size_t before = reply->out->size();
    const bool comma_due = reply->comma_due;
    if (!write_record(ctx, *stream, record, reply)) return internal_error();
    // At least one record, however large, so that a reader always moves on.
    if (written > 0 && reply->out->size() - records_begin > get_records_max_bytes) {
      reply->out->resize(before);
      reply->comma_due = comma_due;
      break;
    }
    ++written;
  }
  json_array_end(reply);
  uint64_t next = it.position;
  if (written > 0) next = records[written - 1].sequence + 1;
  if (written == records.size() && complete) next = std::max(next, latest);
  const bool ended = shard_closed(*stream) && next > stream->last_sequence;
  if (!ended) {
    Shard_Iterator following = it;
    following.position = next;
    following.created = ctx->now;
    json_key(reply, "NextShardIterator");
    json_string(reply, shard_iterator_encode(ctx, following));
  }
  json_object_end(reply);
  return {};
}
