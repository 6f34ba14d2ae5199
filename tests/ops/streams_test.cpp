// The DynamoDB Streams operations over a real store: the refusals of each
// request with DynamoDB's texts, ListStreams paging, DescribeStream's shard,
// iterators that are altered, expired or point at trimmed records, and the
// end of a closed shard. Streams are put straight into the registry, so the
// positions and states a consumer meets can be set up exactly.
#include "engine/streams.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/request.h"
#include "engine/engine.h"
#include "model/item_codec.h"
#include "ops/ops.h"
#include "support/engine_store.h"
#include "support/op_call.h"

namespace {

constexpr double test_now = support::op_test_now;
constexpr std::string_view arn_base = "arn:aws:dynamodb:us-east-1:420719365812:table/";

using Call_Result = support::Op_Reply;
using support::call_op;

std::string member(const std::string& body, std::string_view pointer) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string_view text;
  EXPECT_EQ(parser.parse(body).get(root), simdjson::SUCCESS) << body;
  if (root.at_pointer(pointer).get(text) != simdjson::SUCCESS) return "<absent>";
  return std::string(text);
}

std::string stream_arn(std::string_view table, std::string_view label) {
  return std::string(arn_base) + std::string(table) + "/stream/" + std::string(label);
}

class Streams_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.open());
    ASSERT_TRUE(store_.create_table("things", Attr_Type::S, Attr_Type::N));
  }

  // Puts a stream into the registry, keeping its order (table, then id).
  Stream_Def& add_stream(std::string table, std::string label, uint32_t id = 1) {
    auto def = std::make_shared<Stream_Def>();
    def->table_id = 7;
    def->stream_id = id;
    def->table_name = std::move(table);
    def->label = std::move(label);
    def->view = Stream_View::New_And_Old_Images;
    def->key.partition = {"pk", Attr_Type::S};
    def->key.sort = Key_Element{"sk", Attr_Type::N};
    def->created = 1766494862.345;
    def->shard_id = "shardId-00000001766494862345-1a2b3c4d";
    def->first_sequence = 100;
    Stream_Registry& registry = store_.engine()->streams;
    std::unique_lock lock(registry.mutex);
    auto at = registry.streams.begin();
    while (at != registry.streams.end() &&
           std::tie((*at)->table_name, (*at)->stream_id) < std::tie(def->table_name, id)) {
      ++at;
    }
    Stream_Def& out = *def;
    registry.streams.insert(at, std::move(def));
    return out;
  }

  // Replaces the registered stream of that label with a changed copy, as
  // the registry publishes a change.
  template <class Change>
  void change_stream(std::string_view label, Change change) {
    Stream_Registry& registry = store_.engine()->streams;
    std::unique_lock lock(registry.mutex);
    for (Stream_Ref& s : registry.streams) {
      if (s->label != label) continue;
      auto copy = std::make_shared<Stream_Def>(*s);
      change(copy.get());
      s = std::move(copy);
    }
  }

  Call_Result iterator(std::string_view label, std::string_view type, std::string sequence = "",
                       double now = test_now) {
    std::string body =
        R"({"StreamArn":")" + stream_arn("things", label) +
        R"(","ShardId":"shardId-00000001766494862345-1a2b3c4d","ShardIteratorType":")" +
        std::string(type) + "\"";
    if (!sequence.empty()) body += R"(,"SequenceNumber":")" + sequence + "\"";
    return call_op(store_.engine(), op_get_shard_iterator, body + "}", now);
  }

  Call_Result records(const std::string& iterator, double now = test_now) {
    return call_op(store_.engine(), op_get_records, R"({"ShardIterator":")" + iterator + "\"}",
                   now);
  }

  support::Engine_Store store_;
};

// ---- refusals ----

struct Refusal_Case {
  const char* note;
  Op_Handler op;
  const char* body;
  Api_Error_Type type;
  const char* message;
};

constexpr const char* label_open = "2026-12-23T13:01:02.345";

const Refusal_Case refusal_cases[] = {
    {"ListStreams limit below range", op_list_streams, R"({"Limit":0})", Api_Error_Type::Validation,
     "1 validation error detected: Value '0' at 'limit' failed to satisfy constraint: Member must "
     "have value greater than or equal to 1"},
    {"ListStreams limit above range and bad name", op_list_streams,
     R"({"Limit":101,"TableName":"a!"})", Api_Error_Type::Validation,
     "3 validation errors detected: Value 'a!' at 'tableName' failed to satisfy constraint: Member "
     "must satisfy regular expression pattern: [a-zA-Z0-9_.-]+; Value 'a!' at 'tableName' failed "
     "to satisfy constraint: Member must have length greater than or equal to 3; Value '101' at "
     "'limit' failed to satisfy constraint: Member must have value less than or equal to 100"},
    {"ListStreams start that is no stream ARN", op_list_streams,
     R"({"ExclusiveStartStreamArn":"arn:aws:dynamodb:us-east-1:420719365812:table/things"})",
     Api_Error_Type::Validation, "Invalid StreamArn"},
    {"ListStreams of an unknown table", op_list_streams, R"({"TableName":"nothing"})",
     Api_Error_Type::Resource_Not_Found, "Requested resource not found: Table: nothing not found"},
    {"ListStreams limit of the wrong type", op_list_streams, R"({"Limit":"x"})",
     Api_Error_Type::Serialization, "STRING_VALUE cannot be converted to Integer"},
    {"DescribeStream without an ARN", op_describe_stream, R"({})", Api_Error_Type::Validation,
     "1 validation error detected: Value null at 'streamArn' failed to satisfy constraint: Member "
     "must not be null"},
    {"DescribeStream ARN too short", op_describe_stream, R"({"StreamArn":"arn:aws:dynamodb"})",
     Api_Error_Type::Validation,
     "1 validation error detected: Value 'arn:aws:dynamodb' at 'streamArn' failed to satisfy "
     "constraint: Member must have length greater than or equal to 37"},
    {"DescribeStream of a table ARN", op_describe_stream,
     R"({"StreamArn":"arn:aws:dynamodb:us-east-1:420719365812:table/things"})",
     Api_Error_Type::Validation, "Invalid StreamArn"},
    {"DescribeStream of a stream ARN without a label", op_describe_stream,
     R"({"StreamArn":"arn:aws:dynamodb:us-east-1:420719365812:table/things/stream/"})",
     Api_Error_Type::Validation, "Invalid StreamArn"},
    {"DescribeStream of an unknown stream", op_describe_stream,
     R"({"StreamArn":"arn:aws:dynamodb:us-east-1:420719365812:table/things/stream/2026-01-01T00:00:00.000"})",
     Api_Error_Type::Resource_Not_Found,
     "Requested resource not found: Stream: "
     "arn:aws:dynamodb:us-east-1:420719365812:table/things/stream/2026-01-01T00:00:00.000 not "
     "found"},
    {"DescribeStream of another region's stream", op_describe_stream,
     R"({"StreamArn":"arn:aws:dynamodb:eu-west-1:420719365812:table/things/stream/2026-12-23T13:01:02.345"})",
     Api_Error_Type::Resource_Not_Found,
     "Requested resource not found: Stream: "
     "arn:aws:dynamodb:eu-west-1:420719365812:table/things/stream/2026-12-23T13:01:02.345 not "
     "found"},
    {"DescribeStream start shard too short", op_describe_stream,
     R"({"StreamArn":"arn:aws:dynamodb:us-east-1:420719365812:table/things/stream/2026-12-23T13:01:02.345","ExclusiveStartShardId":"shardId-1","Limit":0})",
     Api_Error_Type::Validation,
     "2 validation errors detected: Value '0' at 'limit' failed to satisfy constraint: Member must "
     "have value greater than or equal to 1; Value 'shardId-1' at 'exclusiveStartShardId' failed "
     "to satisfy constraint: Member must have length greater than or equal to 28"},
    {"GetShardIterator with nothing", op_get_shard_iterator, R"({})", Api_Error_Type::Validation,
     "3 validation errors detected: Value null at 'streamArn' failed to satisfy constraint: Member "
     "must not be null; Value null at 'shardId' failed to satisfy constraint: Member must not be "
     "null; Value null at 'shardIteratorType' failed to satisfy constraint: Member must not be "
     "null"},
    {"GetShardIterator of an unknown type", op_get_shard_iterator,
     R"({"StreamArn":"arn:aws:dynamodb:us-east-1:420719365812:table/things/stream/2026-12-23T13:01:02.345","ShardId":"shardId-00000001766494862345-1a2b3c4d","ShardIteratorType":"AT_TIMESTAMP","SequenceNumber":"12"})",
     Api_Error_Type::Validation,
     "2 validation errors detected: Value 'AT_TIMESTAMP' at 'shardIteratorType' failed to satisfy "
     "constraint: Member must satisfy enum value set: [TRIM_HORIZON, LATEST, AT_SEQUENCE_NUMBER, "
     "AFTER_SEQUENCE_NUMBER]; Value '12' at 'sequenceNumber' failed to satisfy constraint: Member "
     "must have length greater than or equal to 21"},
    {"GetShardIterator at a number without one", op_get_shard_iterator,
     R"({"StreamArn":"arn:aws:dynamodb:us-east-1:420719365812:table/things/stream/2026-12-23T13:01:02.345","ShardId":"shardId-00000001766494862345-1a2b3c4d","ShardIteratorType":"AT_SEQUENCE_NUMBER"})",
     Api_Error_Type::Validation,
     "Must provide SequenceNumber for ShardIteratorType AT_SEQUENCE_NUMBER"},
    {"GetShardIterator after a number that is not one", op_get_shard_iterator,
     R"({"StreamArn":"arn:aws:dynamodb:us-east-1:420719365812:table/things/stream/2026-12-23T13:01:02.345","ShardId":"shardId-00000001766494862345-1a2b3c4d","ShardIteratorType":"AFTER_SEQUENCE_NUMBER","SequenceNumber":"1000000000000000000x1"})",
     Api_Error_Type::Validation, "Invalid SequenceNumber: 1000000000000000000x1"},
    {"GetShardIterator of an unknown shard", op_get_shard_iterator,
     R"({"StreamArn":"arn:aws:dynamodb:us-east-1:420719365812:table/things/stream/2026-12-23T13:01:02.345","ShardId":"shardId-00000001766494862345-ffffffff","ShardIteratorType":"LATEST"})",
     Api_Error_Type::Resource_Not_Found, "Requested resource not found: Shard does not exist"},
    {"GetRecords without an iterator, limit too big", op_get_records, R"({"Limit":1001})",
     Api_Error_Type::Validation,
     "2 validation errors detected: Value null at 'shardIterator' failed to satisfy constraint: "
     "Member must not be null; Value '1001' at 'limit' failed to satisfy constraint: Member must "
     "have value less than or equal to 1000"},
    {"GetRecords with an empty iterator", op_get_records, R"({"ShardIterator":""})",
     Api_Error_Type::Validation,
     "1 validation error detected: Value '' at 'shardIterator' failed to satisfy constraint: "
     "Member must have length greater than or equal to 1"},
    {"GetRecords of a made-up iterator", op_get_records, R"({"ShardIterator":"AAAA|1|AAAA"})",
     Api_Error_Type::Validation, "Invalid ShardIterator"},
};

class Refusals : public Streams_Test, public ::testing::WithParamInterface<Refusal_Case> {};

TEST_P(Refusals, AnswersWithDynamoDBsText) {
  add_stream("things", label_open);
  const Refusal_Case& c = GetParam();
  const Call_Result result = call_op(store_.engine(), c.op, c.body);
  EXPECT_EQ(result.type, c.type) << c.note << ": " << result.body;
  EXPECT_EQ(result.message, c.message) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Streams, Refusals, ::testing::ValuesIn(refusal_cases));

// ---- ListStreams ----

TEST_F(Streams_Test, ListStreamsPagesThroughEveryStreamInOrder) {
  add_stream("alpha", "2026-12-20T00:00:00.000", 1);
  add_stream("alpha", "2026-12-21T00:00:00.000", 2);
  add_stream("gone", "2026-12-22T00:00:00.000", 1);  // its table was deleted
  add_stream("things", "2026-12-22T10:00:00.000", 1);
  add_stream("things", label_open, 2);
  std::vector<std::string> seen;
  std::string start;
  int pages = 0;
  for (;;) {
    std::string body = R"({"Limit":2)";
    if (!start.empty()) body += R"(,"ExclusiveStartStreamArn":")" + start + "\"";
    const Call_Result page = call_op(store_.engine(), op_list_streams, body + "}");
    ASSERT_EQ(page.type, Api_Error_Type::None) << page.message;
    ++pages;
    for (int i = 0; i < 2; ++i) {
      const std::string arn = member(page.body, "/Streams/" + std::to_string(i) + "/StreamArn");
      if (arn != "<absent>") seen.push_back(arn);
    }
    start = member(page.body, "/LastEvaluatedStreamArn");
    if (start == "<absent>") break;
    ASSERT_LT(pages, 5);
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{stream_arn("alpha", "2026-12-20T00:00:00.000"),
                                            stream_arn("alpha", "2026-12-21T00:00:00.000"),
                                            stream_arn("gone", "2026-12-22T00:00:00.000"),
                                            stream_arn("things", "2026-12-22T10:00:00.000"),
                                            stream_arn("things", label_open)}));

  // One table's, with the summary's members; a stream that outlived its table.
  const Call_Result things = call_op(store_.engine(), op_list_streams, R"({"TableName":"things"})");
  EXPECT_EQ(things.body,
            R"({"Streams":[{"StreamArn":")" + stream_arn("things", "2026-12-22T10:00:00.000") +
                R"(","TableName":"things","StreamLabel":"2026-12-22T10:00:00.000"},)"
                R"({"StreamArn":")" +
                stream_arn("things", label_open) +
                R"(","TableName":"things","StreamLabel":"2026-12-23T13:01:02.345"}]})");
  const Call_Result gone = call_op(store_.engine(), op_list_streams, R"({"TableName":"gone"})");
  EXPECT_EQ(member(gone.body, "/Streams/0/TableName"), "gone");

  // A start whose stream has gone since resumes after its place.
  const Call_Result after = call_op(
      store_.engine(), op_list_streams,
      R"({"ExclusiveStartStreamArn":")" + stream_arn("beta", "2026-01-01T00:00:00.000") + "\"}");
  EXPECT_EQ(member(after.body, "/Streams/0/TableName"), "gone");
  EXPECT_EQ(member(after.body, "/LastEvaluatedStreamArn"), "<absent>");
}

TEST_F(Streams_Test, ListStreamsOfATableWithoutStreamsIsEmpty) {
  const Call_Result result = call_op(store_.engine(), op_list_streams, R"({"TableName":"things"})");
  EXPECT_EQ(result.body, R"({"Streams":[]})");
}

// ---- DescribeStream ----

TEST_F(Streams_Test, DescribeStreamShowsOneShardOpenUntilDisabled) {
  add_stream("things", label_open);
  const std::string request = R"({"StreamArn":")" + stream_arn("things", label_open) + "\"}";
  const std::string head = R"({"StreamDescription":{"StreamArn":")" +
                           stream_arn("things", label_open) +
                           R"(","StreamLabel":"2026-12-23T13:01:02.345","StreamStatus":")";
  const std::string middle =
      R"(","StreamViewType":"NEW_AND_OLD_IMAGES","CreationRequestDateTime":1766494862.345,)"
      R"("TableName":"things","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},)"
      R"({"AttributeName":"sk","KeyType":"RANGE"}],"Shards":[{"ShardId":)"
      R"("shardId-00000001766494862345-1a2b3c4d","SequenceNumberRange":)"
      R"({"StartingSequenceNumber":"100000000000000000100")";
  EXPECT_EQ(call_op(store_.engine(), op_describe_stream, request).body,
            head + "ENABLED" + middle + "}}]}}");

  change_stream(label_open, [](Stream_Def* s) {
    s->disabled = test_now;
    s->last_sequence = 250;
  });
  EXPECT_EQ(call_op(store_.engine(), op_describe_stream, request).body,
            head + "DISABLED" + middle + R"(,"EndingSequenceNumber":"100000000000000000250"}}]}})");

  // Paging past the only shard leaves none.
  const Call_Result past = call_op(
      store_.engine(), op_describe_stream,
      R"({"StreamArn":")" + stream_arn("things", label_open) +
          R"(","ExclusiveStartShardId":"shardId-00000001766494862345-1a2b3c4d","Limit":1})");
  EXPECT_NE(past.body.find(R"("Shards":[]})"), std::string::npos) << past.body;
}

// ---- iterators ----

TEST_F(Streams_Test, IteratorsThatWereAlteredAreRefused) {
  add_stream("things", label_open);
  const Call_Result made = iterator(label_open, "TRIM_HORIZON");
  ASSERT_EQ(made.type, Api_Error_Type::None) << made.message;
  const std::string good = member(made.body, "/ShardIterator");
  ASSERT_EQ(records(good).type, Api_Error_Type::None);

  // Every cut-off prefix, and every single character changed.
  for (size_t n = 1; n < good.size(); ++n) {
    const Call_Result r = records(good.substr(0, n));
    ASSERT_EQ(r.type, Api_Error_Type::Validation) << n;
    ASSERT_EQ(r.message, "Invalid ShardIterator") << n;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    const Call_Result r = records(bad);
    ASSERT_EQ(r.type, Api_Error_Type::Validation) << i << ": " << bad;
  }
}

TEST_F(Streams_Test, IteratorsExpireAfterFifteenMinutes) {
  add_stream("things", label_open);
  const std::string it =
      member(iterator(label_open, "LATEST", "", test_now).body, "/ShardIterator");
  EXPECT_EQ(records(it, test_now + 899).type, Api_Error_Type::None);
  const Call_Result early = records(it, test_now - 61);
  EXPECT_EQ(early.type, Api_Error_Type::Validation);
  EXPECT_EQ(early.message, "Invalid ShardIterator");
  const Call_Result late = records(it, test_now + 901);
  EXPECT_EQ(late.type, Api_Error_Type::Expired_Iterator);
  EXPECT_EQ(late.message, "Shard iterator has expired");

  // A page's next iterator lives fifteen minutes from that page.
  const Call_Result page = records(it, test_now + 600);
  const std::string next = member(page.body, "/NextShardIterator");
  EXPECT_EQ(records(next, test_now + 1400).type, Api_Error_Type::None);
}

TEST_F(Streams_Test, TrimmedPositionsAreRefused) {
  add_stream("things", label_open);
  const std::string horizon = member(iterator(label_open, "TRIM_HORIZON").body, "/ShardIterator");
  change_stream(label_open, [](Stream_Def* s) { s->trimmed_through = 180; });

  // The iterator made before the trim now points at removed records.
  const Call_Result stale = records(horizon);
  EXPECT_EQ(stale.type, Api_Error_Type::Trimmed_Data_Access);
  EXPECT_EQ(iterator(label_open, "AT_SEQUENCE_NUMBER", stream_sequence_text(180)).type,
            Api_Error_Type::Trimmed_Data_Access);
  EXPECT_EQ(iterator(label_open, "AFTER_SEQUENCE_NUMBER", stream_sequence_text(150)).type,
            Api_Error_Type::Trimmed_Data_Access);
  EXPECT_EQ(iterator(label_open, "AT_SEQUENCE_NUMBER", stream_sequence_text(181)).type,
            Api_Error_Type::None);
  // After the last removed record is the first kept one.
  EXPECT_EQ(iterator(label_open, "AFTER_SEQUENCE_NUMBER", stream_sequence_text(180)).type,
            Api_Error_Type::None);
  // A new TRIM_HORIZON starts past the trim.
  const std::string fresh = member(iterator(label_open, "TRIM_HORIZON").body, "/ShardIterator");
  EXPECT_EQ(records(fresh).type, Api_Error_Type::None);
}

TEST_F(Streams_Test, AClosedShardEndsAndAnOpenOneGoesOn) {
  add_stream("things", label_open);
  const Call_Result open = records(member(iterator(label_open, "LATEST").body, "/ShardIterator"));
  EXPECT_EQ(member(open.body, "/Records/0/eventID"), "<absent>");
  EXPECT_NE(member(open.body, "/NextShardIterator"), "<absent>");
  const std::string held = member(open.body, "/NextShardIterator");

  // Disabled before any record: the shard is empty and closed.
  change_stream(label_open, [](Stream_Def* s) {
    s->disabled = test_now;
    s->last_sequence = 99;
  });
  for (const char* type : {"TRIM_HORIZON", "LATEST"}) {
    const Call_Result closed = records(member(iterator(label_open, type).body, "/ShardIterator"));
    ASSERT_EQ(closed.type, Api_Error_Type::None) << type;
    EXPECT_EQ(closed.body, R"({"Records":[]})") << type;
  }
  // An iterator taken while it was open reaches the end too.
  EXPECT_EQ(records(held).body, R"({"Records":[]})");
}

// A deletion by Time to Live, stored as the write path stores it, comes
// with the service as its user.
TEST_F(Streams_Test, ARecordIsWrittenInDynamoDBsShape) {
  Engine* engine = store_.engine();
  const uint64_t sequence = stream_sequences_take(engine, 1);
  Stream_Def& def = add_stream("things", label_open);
  def.first_sequence = sequence - 1;
  def.view = Stream_View::Old_Image;

  std::pmr::monotonic_buffer_resource arena;
  Attribute_Member pk{"pk", Attribute_Value{Attr_Type::S, false, 0, "t", {}, nullptr, nullptr}};
  std::pmr::string keys(&arena);
  ASSERT_TRUE(item_encode(Item{&pk, 1}, &keys));
  Stream_Record record;
  record.sequence = sequence;
  record.event = Stream_Event::Remove;
  record.created = 1766494999.75;
  record.by_service = true;
  record.keys = keys;
  record.old_image = keys;
  record.size_bytes = 6;
  std::pmr::string key(&arena);
  std::pmr::string value(&arena);
  stream_record_key_append(&key, def.table_id, def.stream_id, sequence);
  stream_record_encode(record, &value);
  const Engine_Change change{key, value};
  ASSERT_EQ(engine_write(engine, {&change, 1}, {}), Error::None);
  stream_sequences_release(engine, sequence);

  const Call_Result page =
      records(member(iterator(label_open, "TRIM_HORIZON").body, "/ShardIterator"));
  ASSERT_EQ(page.type, Api_Error_Type::None) << page.message;
  char id[40];
  std::snprintf(id, sizeof id, "%016llx0000000700000001",
                static_cast<unsigned long long>(sequence));
  EXPECT_EQ(page.body.substr(0, page.body.find(R"(,"NextShardIterator")")),
            std::string(R"({"Records":[{"eventID":")") + id +
                R"(","eventName":"REMOVE","eventVersion":"1.1","eventSource":"aws:dynamodb",)"
                R"("awsRegion":"us-east-1","dynamodb":{"ApproximateCreationDateTime":1766494999,)"
                R"("Keys":{"pk":{"S":"t"}},"OldImage":{"pk":{"S":"t"}},"SequenceNumber":")" +
                stream_sequence_text(sequence) +
                R"(","SizeBytes":6,"StreamViewType":"OLD_IMAGE"},"userIdentity":)"
                R"({"PrincipalId":"dynamodb.amazonaws.com","Type":"Service"}}])");
}

// ---- records of real writes ----

// A table with a stream of the given view, written through the front door.
class Stream_Records : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.open()); }

  support::Call_Reply data(std::string_view operation, const std::string& body) {
    support::Call_Reply reply = store_.call(operation, body);
    EXPECT_EQ(reply.status, 200) << operation << " " << body << ": " << reply.body;
    return reply;
  }
  support::Call_Reply streams(std::string_view operation, const std::string& body) {
    return store_.call_target("DynamoDBStreams_20120810." + std::string(operation), body);
  }

  void create(std::string_view view) {
    data("CreateTable", R"({"TableName":"log","BillingMode":"PAY_PER_REQUEST",)"
                        R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],)"
                        R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
                        R"("StreamSpecification":{"StreamEnabled":true,"StreamViewType":")" +
                            std::string(view) + "\"}}");
  }

  // The table's latest stream ARN and its shard.
  std::string arn() {
    return member(streams("ListStreams", R"({"TableName":"log"})").body, "/Streams/0/StreamArn");
  }
  std::string shard(const std::string& stream) {
    return member(streams("DescribeStream", R"({"StreamArn":")" + stream + "\"}").body,
                  "/StreamDescription/Shards/0/ShardId");
  }
  std::string iterator(const std::string& stream, std::string_view type,
                       const std::string& sequence = "") {
    std::string body = R"({"StreamArn":")" + stream + R"(","ShardId":")" + shard(stream) +
                       R"(","ShardIteratorType":")" + std::string(type) + "\"";
    if (!sequence.empty()) body += R"(,"SequenceNumber":")" + sequence + "\"";
    const support::Call_Reply reply = streams("GetShardIterator", body + "}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return member(reply.body, "/ShardIterator");
  }

  // One record as "EVENT keys new=... old=... #sequence".
  struct Page {
    std::vector<std::string> events;
    std::vector<std::string> sequences;
    std::string next;  // "<absent>" at the end of a closed shard
  };
  Page read(const std::string& it, int limit = 1000) {
    const support::Call_Reply reply = streams(
        "GetRecords", R"({"ShardIterator":")" + it + R"(","Limit":)" + std::to_string(limit) + "}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    Page page;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    EXPECT_EQ(parser.parse(reply.body).get(root), simdjson::SUCCESS) << reply.body;
    simdjson::dom::array list;
    EXPECT_EQ(root["Records"].get(list), simdjson::SUCCESS) << reply.body;
    for (simdjson::dom::element r : list) {
      std::string_view name, version, source, sequence, view;
      EXPECT_EQ(r["eventName"].get(name), simdjson::SUCCESS);
      EXPECT_EQ(r["eventVersion"].get(version), simdjson::SUCCESS);
      EXPECT_EQ(version, "1.1");
      EXPECT_EQ(r["eventSource"].get(source), simdjson::SUCCESS);
      EXPECT_EQ(source, "aws:dynamodb");
      simdjson::dom::element d = r["dynamodb"];
      EXPECT_EQ(d["SequenceNumber"].get(sequence), simdjson::SUCCESS);
      EXPECT_EQ(d["StreamViewType"].get(view), simdjson::SUCCESS);
      int64_t created = 0;
      EXPECT_EQ(d["ApproximateCreationDateTime"].get(created), simdjson::SUCCESS);
      EXPECT_GT(created, 1700000000);
      std::string event = std::string(name) + " " + simdjson::minify(d["Keys"]);
      simdjson::dom::element image;
      if (d["NewImage"].get(image) == simdjson::SUCCESS) event += " new=" + simdjson::minify(image);
      if (d["OldImage"].get(image) == simdjson::SUCCESS) event += " old=" + simdjson::minify(image);
      page.events.push_back(event);
      page.sequences.emplace_back(sequence);
    }
    page.next = member(reply.body, "/NextShardIterator");
    return page;
  }

  // Every record from `it` on, page by page, until a page comes back empty
  // (caught up) or the shard ends.
  Page read_all(std::string it, int limit = 1000) {
    Page all;
    for (int pages = 0; pages < 100; ++pages) {
      Page page = read(it, limit);
      all.events.insert(all.events.end(), page.events.begin(), page.events.end());
      all.sequences.insert(all.sequences.end(), page.sequences.begin(), page.sequences.end());
      all.next = page.next;
      if (page.events.empty() || page.next == "<absent>") break;
      it = page.next;
    }
    return all;
  }

  // Inserts a, b; modifies a; a put that changes nothing; removes b; a
  // delete of nothing.
  void write_mix() {
    data("PutItem", R"({"TableName":"log","Item":{"pk":{"S":"a"},"v":{"N":"1"}}})");
    data("PutItem", R"({"TableName":"log","Item":{"pk":{"S":"b"},"v":{"N":"2"}}})");
    data("UpdateItem",
         R"({"TableName":"log","Key":{"pk":{"S":"a"}},"UpdateExpression":"SET v = :v",)"
         R"("ExpressionAttributeValues":{":v":{"N":"3"}}})");
    data("PutItem", R"({"TableName":"log","Item":{"pk":{"S":"a"},"v":{"N":"3"}}})");
    data("DeleteItem", R"({"TableName":"log","Key":{"pk":{"S":"b"}}})");
    data("DeleteItem", R"({"TableName":"log","Key":{"pk":{"S":"zz"}}})");
  }

  support::Engine_Store store_;
};

struct View_Case {
  const char* view;
  std::vector<std::string> events;
};

constexpr const char* key_a = R"({"pk":{"S":"a"}})";
constexpr const char* key_b = R"({"pk":{"S":"b"}})";
constexpr const char* a1 = R"({"pk":{"S":"a"},"v":{"N":"1"}})";
constexpr const char* a3 = R"({"pk":{"S":"a"},"v":{"N":"3"}})";
constexpr const char* b2 = R"({"pk":{"S":"b"},"v":{"N":"2"}})";

std::string event(std::string name, const char* key, const char* new_image = nullptr,
                  const char* old_image = nullptr) {
  std::string text = name + " " + key;
  if (new_image) text += std::string(" new=") + new_image;
  if (old_image) text += std::string(" old=") + old_image;
  return text;
}

const View_Case view_cases[] = {
    {"KEYS_ONLY",
     {event("INSERT", key_a), event("INSERT", key_b), event("MODIFY", key_a),
      event("REMOVE", key_b)}},
    {"NEW_IMAGE",
     {event("INSERT", key_a, a1), event("INSERT", key_b, b2), event("MODIFY", key_a, a3),
      event("REMOVE", key_b)}},
    {"OLD_IMAGE",
     {event("INSERT", key_a), event("INSERT", key_b), event("MODIFY", key_a, nullptr, a1),
      event("REMOVE", key_b, nullptr, b2)}},
    {"NEW_AND_OLD_IMAGES",
     {event("INSERT", key_a, a1), event("INSERT", key_b, b2), event("MODIFY", key_a, a3, a1),
      event("REMOVE", key_b, nullptr, b2)}},
};

class Stream_Views : public Stream_Records, public ::testing::WithParamInterface<View_Case> {};

TEST_P(Stream_Views, RecordsTheChangesInOrderWithTheViewsImages) {
  create(GetParam().view);
  write_mix();
  const Page all = read_all(iterator(arn(), "TRIM_HORIZON"));
  EXPECT_EQ(all.events, GetParam().events);
  EXPECT_NE(all.next, "<absent>");  // the shard is open
  for (size_t i = 1; i < all.sequences.size(); ++i) {
    EXPECT_LT(all.sequences[i - 1], all.sequences[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Stream_Views, ::testing::ValuesIn(view_cases));

TEST_F(Stream_Records, IteratorTypesStartWhereTheySay) {
  create("KEYS_ONLY");
  write_mix();
  const std::string stream = arn();
  const Page all = read_all(iterator(stream, "TRIM_HORIZON"));
  ASSERT_EQ(all.sequences.size(), 4u);
  const std::vector<std::string> from_second(all.events.begin() + 1, all.events.end());
  const std::vector<std::string> from_third(all.events.begin() + 2, all.events.end());
  EXPECT_EQ(read_all(iterator(stream, "AT_SEQUENCE_NUMBER", all.sequences[1])).events, from_second);
  EXPECT_EQ(read_all(iterator(stream, "AFTER_SEQUENCE_NUMBER", all.sequences[1])).events,
            from_third);
  // One record a page reads the same records.
  EXPECT_EQ(read_all(iterator(stream, "TRIM_HORIZON"), 1).events, all.events);

  // LATEST sees only what is written after it, and its empty page's
  // iterator goes on to the next write.
  const Page latest = read(iterator(stream, "LATEST"));
  EXPECT_TRUE(latest.events.empty());
  ASSERT_NE(latest.next, "<absent>");
  data("PutItem", R"({"TableName":"log","Item":{"pk":{"S":"c"}}})");
  EXPECT_EQ(read_all(latest.next).events,
            std::vector<std::string>{event("INSERT", R"({"pk":{"S":"c"}})")});
}

TEST_F(Stream_Records, ADisabledStreamIsReadToItsEnd) {
  create("NEW_IMAGE");
  write_mix();
  const std::string first = arn();
  const std::string open_iterator = iterator(first, "LATEST");
  data("UpdateTable", R"({"TableName":"log","StreamSpecification":{"StreamEnabled":false}})");

  const support::Call_Reply described =
      streams("DescribeStream", R"({"StreamArn":")" + first + "\"}");
  EXPECT_EQ(member(described.body, "/StreamDescription/StreamStatus"), "DISABLED");
  const Page all = read_all(iterator(first, "TRIM_HORIZON"));
  EXPECT_EQ(all.events.size(), 4u);
  EXPECT_EQ(all.next, "<absent>");
  EXPECT_EQ(member(described.body,
                   "/StreamDescription/Shards/0/SequenceNumberRange/EndingSequenceNumber"),
            all.sequences.back());
  // An iterator taken while it was open ends there too.
  EXPECT_EQ(read(open_iterator).next, "<absent>");
  EXPECT_EQ(read(iterator(first, "LATEST")).next, "<absent>");

  // Enabled again: a second stream, while the first stays listed.
  data(
      "UpdateTable",
      R"({"TableName":"log","StreamSpecification":{"StreamEnabled":true,"StreamViewType":"KEYS_ONLY"}})");
  const support::Call_Reply listed = streams("ListStreams", R"({"TableName":"log"})");
  EXPECT_EQ(member(listed.body, "/Streams/0/StreamArn"), first);
  const std::string second = member(listed.body, "/Streams/1/StreamArn");
  ASSERT_NE(second, "<absent>");
  data("PutItem", R"({"TableName":"log","Item":{"pk":{"S":"d"}}})");
  EXPECT_EQ(read_all(iterator(second, "TRIM_HORIZON")).events,
            std::vector<std::string>{event("INSERT", R"({"pk":{"S":"d"}})")});
}

// A page holds at most 1 MB of records, and always at least one.
TEST_F(Stream_Records, APageStopsAtOneMegabyte) {
  create("NEW_AND_OLD_IMAGES");
  const std::string big(350000, 'x');
  for (const char* pk : {"a", "b", "c"}) {
    data("PutItem", std::string(R"({"TableName":"log","Item":{"pk":{"S":")") + pk +
                        R"("},"v":{"S":")" + big + "\"}}}");
  }
  const Page first = read(iterator(arn(), "TRIM_HORIZON"));
  ASSERT_EQ(first.events.size(), 2u);
  const Page second = read(first.next);
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.events[0].substr(0, 23), R"(INSERT {"pk":{"S":"c"}})");
  EXPECT_LT(first.sequences[1], second.sequences[0]);
  EXPECT_TRUE(read(second.next).events.empty());
}

// A stream's label is its ARN's last part, so each of a table's streams
// needs its own even when two are made in one millisecond (disabled and
// enabled again, or the table deleted and made again); and a label is the
// time cut to the millisecond, never a second early.
TEST(Stream_Labels, EveryStreamOfATableHasItsOwnLaterLabel) {
  support::Engine_Store store;
  ASSERT_TRUE(store.open());
  Engine* engine = store.engine();
  const double at = 1766496000.9996;  // 13:20:00.9996
  const std::string create =
      R"({"TableName":"quick","BillingMode":"PAY_PER_REQUEST",)"
      R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],)"
      R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
      R"("StreamSpecification":{"StreamEnabled":true,"StreamViewType":"KEYS_ONLY"}})";
  const std::string off = R"({"TableName":"quick","StreamSpecification":{"StreamEnabled":false}})";
  const std::string on =
      R"({"TableName":"quick","StreamSpecification":{"StreamEnabled":true,"StreamViewType":"KEYS_ONLY"}})";
  ASSERT_EQ(call_op(engine, op_create_table, create, at).type, Api_Error_Type::None);
  ASSERT_EQ(call_op(engine, op_update_table, off, at).type, Api_Error_Type::None);
  ASSERT_EQ(call_op(engine, op_update_table, on, at).type, Api_Error_Type::None);
  ASSERT_EQ(call_op(engine, op_delete_table, R"({"TableName":"quick"})", at).type,
            Api_Error_Type::None);
  ASSERT_EQ(call_op(engine, op_create_table, create, at).type, Api_Error_Type::None);

  const std::string listed = call_op(engine, op_list_streams, R"({"TableName":"quick"})", at).body;
  const char* labels[] = {"2025-12-23T13:20:00.999", "2025-12-23T13:20:01.000",
                          "2025-12-23T13:20:01.001"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string arn = stream_arn("quick", labels[i]);
    EXPECT_EQ(member(listed, "/Streams/" + std::to_string(i) + "/StreamArn"), arn) << listed;
    const std::string described =
        call_op(engine, op_describe_stream, R"({"StreamArn":")" + arn + "\"}", at).body;
    EXPECT_EQ(member(described, "/StreamDescription/StreamStatus"), i < 2 ? "DISABLED" : "ENABLED");
  }
}

// Counts the bytes a request's arena takes from the system.
struct Counting_Resource : std::pmr::memory_resource {
  size_t taken = 0;
  void* do_allocate(size_t bytes, size_t align) override {
    taken += bytes;
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* p, size_t bytes, size_t align) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

// A GetRecords of the default Limit over records of 700 KB each once read
// all thousand into memory to answer with the first megabyte of them.
TEST_F(Stream_Records, APageOfLargeRecordsReadsOnlyWhatItAnswers) {
  create("NEW_AND_OLD_IMAGES");
  const std::string big(350000, 'x');
  for (int i = 0; i < 20; ++i) {
    for (const char* v : {"a", "b"}) {
      data("PutItem", R"({"TableName":"log","Item":{"pk":{"S":")" + std::to_string(i) +
                          R"("},"v":{"S":")" + big + v + "\"}}}");
    }
  }
  const std::string it = iterator(arn(), "TRIM_HORIZON");
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Counting_Resource counting;
  const Call_Result page = call_op(store_.engine(), op_get_records,
                                   R"({"ShardIterator":")" + it + "\"}", now, &counting);
  ASSERT_EQ(page.type, Api_Error_Type::None) << page.message;
  // Two INSERTs of 350 KB fill the page, the third would pass 1 MB.
  EXPECT_EQ(page.body.find(R"("eventName":"MODIFY")"), std::string::npos);
  EXPECT_LT(page.body.size(), size_t{1} << 20);
  EXPECT_LT(counting.taken, size_t{8} << 20);
}

// A reader polling while four writers write never passes a record that is
// still to appear: it ends with every write exactly once, each writer's in
// the order it made them.
TEST(Stream_Concurrency, AReaderKeepingUpMissesNothing) {
  support::Engine_Store store;
  ASSERT_TRUE(store.open());
  Engine* engine = store.engine();
  ASSERT_EQ(call_op(engine, op_create_table,
                    R"({"TableName":"busy","BillingMode":"PAY_PER_REQUEST",)"
                    R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],)"
                    R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
                    R"("StreamSpecification":{"StreamEnabled":true,"StreamViewType":"KEYS_ONLY"}})")
                .type,
            Api_Error_Type::None);
  const std::string arn =
      member(call_op(engine, op_list_streams, "{}").body, "/Streams/0/StreamArn");
  const std::string shard =
      member(call_op(engine, op_describe_stream, R"({"StreamArn":")" + arn + "\"}").body,
             "/StreamDescription/Shards/0/ShardId");
  std::string it = member(call_op(engine, op_get_shard_iterator,
                                  R"({"StreamArn":")" + arn + R"(","ShardId":")" + shard +
                                      R"(","ShardIteratorType":"TRIM_HORIZON"})")
                              .body,
                          "/ShardIterator");

  constexpr int writers = 4;
  constexpr int writes = 150;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < writes; ++i) {
        const std::string pk = std::to_string(w) + "-" + std::to_string(i);
        call_op(engine, op_put_item, R"({"TableName":"busy","Item":{"pk":{"S":")" + pk + "\"}}}");
      }
      done.fetch_add(1);
    });
  }
  std::vector<std::string> seen;
  bool caught_up_after_writers = false;
  for (int polls = 0; polls < 100000 && !caught_up_after_writers; ++polls) {
    const bool finished = done.load() == writers;  // before the read
    const Call_Result page =
        call_op(engine, op_get_records, R"({"ShardIterator":")" + it + R"(","Limit":7})");
    ASSERT_EQ(page.type, Api_Error_Type::None) << page.message;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(page.body).get(root), simdjson::SUCCESS);
    size_t count = 0;
    for (simdjson::dom::element r : root["Records"].get_array()) {
      std::string_view pk;
      ASSERT_EQ(r.at_pointer("/dynamodb/Keys/pk/S").get(pk), simdjson::SUCCESS);
      seen.emplace_back(pk);
      ++count;
    }
    std::string_view next;
    ASSERT_EQ(root["NextShardIterator"].get(next), simdjson::SUCCESS);
    it = std::string(next);
    caught_up_after_writers = finished && count == 0;
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(caught_up_after_writers);
  ASSERT_EQ(seen.size(), size_t{writers * writes});
  std::vector<int> next_of(writers, 0);
  for (const std::string& pk : seen) {
    const int w = pk[0] - '0';
    ASSERT_EQ(pk, std::to_string(w) + "-" + std::to_string(next_of[w])) << "out of order";
    ++next_of[w];
  }
}

}  // namespace
