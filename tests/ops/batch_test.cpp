// BatchGetItem and BatchWriteItem through the front door, on a real store
// with two tables: the refusals (limits, duplicates, shapes, keys) with
// DynamoDB's messages, a refused batch writing nothing, the replies of
// batches over both tables with projections and consumed capacity, the
// counters after a batch, and a BatchGetItem cut at 16 MB whose
// UnprocessedKeys read the rest.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "model/attribute_value.h"
#include "support/case_text.h"
#include "support/engine_store.h"

namespace {

using Reply = support::Call_Reply;

// A store with "things" (pk S, sk N) and "plain" (pk S).
class Batch_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.open());
    ASSERT_TRUE(store_.create_table("things", Attr_Type::S, Attr_Type::N));
    ASSERT_TRUE(store_.create_table("plain", Attr_Type::S));
  }

  Reply call(std::string_view operation, std::string_view body) {
    return store_.call(operation, body);
  }

  void stats(std::string_view table, int64_t* items, int64_t* bytes) {
    const Table_Ref t = catalog_find(store_.catalog(), table);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(engine_table_stats(store_.engine(), t->id, items, bytes), Error::None);
  }

  support::Engine_Store store_;
};

std::string plain_key(int i) { return R"({"pk":{"S":"k)" + std::to_string(i) + R"("}})"; }

// `count` keys of "plain" from k<first> on, as a JSON list's members.
std::string plain_keys(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) out += (i > first ? "," : "") + plain_key(i);
  return out;
}

std::string plain_puts(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    out += std::string(i > first ? "," : "") + R"({"PutRequest":{"Item":)" + plain_key(i) + "}}";
  }
  return out;
}

struct Case {
  std::string note;
  std::string operation;
  std::string body;
  std::string type;     // the end of __type
  std::string message;  // exact; a '*' stands for any text
};

std::vector<Case> refusals() {
  const std::string big(max_item_bytes, 'x');
  return {
      {"get: no RequestItems", "BatchGetItem", "{}", "ValidationException",
       "1 validation error detected: Value null at 'requestItems' failed to satisfy constraint: "
       "Member must not be null"},
      {"get: empty RequestItems", "BatchGetItem", R"({"RequestItems":{}})", "ValidationException",
       "The requestItems parameter is required for BatchGetItem"},
      {"get: empty Keys", "BatchGetItem", R"({"RequestItems":{"plain":{"Keys":[]}}})",
       "ValidationException",
       "1 validation error detected: Value '[]' at 'requestItems.plain.member.keys' failed to "
       "satisfy constraint: Member must have length greater than or equal to 1"},
      {"get: 101 keys of one table", "BatchGetItem",
       R"({"RequestItems":{"plain":{"Keys":[)" + plain_keys(0, 101) + "]}}}", "ValidationException",
       "1 validation error detected: Value at 'RequestItems.plain.member.Keys' failed to satisfy "
       "constraint: Member must have length less than or equal to 100"},
      {"get: 101 keys over two tables", "BatchGetItem",
       R"({"RequestItems":{"plain":{"Keys":[)" + plain_keys(0, 100) +
           R"(]},"things":{"Keys":[{"pk":{"S":"a"},"sk":{"N":"1"}}]}}})",
       "ValidationException", "Too many items requested for the BatchGetItem call"},
      {"get: a key twice", "BatchGetItem",
       R"({"RequestItems":{"plain":{"Keys":[)" + plain_keys(0, 3) + "," + plain_key(1) + "]}}}",
       "ValidationException", "Provided list of item keys contains duplicates"},
      {"get: one number written two ways", "BatchGetItem",
       R"({"RequestItems":{"things":{"Keys":[{"pk":{"S":"a"},"sk":{"N":"1.50"}},{"sk":{"N":"15E-1"},"pk":{"S":"a"}}]}}})",
       "ValidationException", "Provided list of item keys contains duplicates"},
      {"get: unknown table", "BatchGetItem",
       R"({"RequestItems":{"plain":{"Keys":[{"pk":{"S":"a"}}]},"nope":{"Keys":[{"pk":{"S":"a"}}]}}})",
       "ResourceNotFoundException", "Requested resource not found"},
      {"get: a key of the wrong shape", "BatchGetItem",
       R"({"RequestItems":{"things":{"Keys":[{"pk":{"S":"a"}}]}}})", "ValidationException",
       "The provided key element does not match the schema"},
      {"get: bad table name and capacity mode together", "BatchGetItem",
       R"({"RequestItems":{"bad!name":{"Keys":[{"pk":{"S":"a"}}]}},"ReturnConsumedCapacity":"BOGUS"})",
       "ValidationException",
       R"(2 validation errors detected: Value '{"bad!name":{"Keys":[{"pk":{"S":"a"}}]}}' at )"
       "'requestItems' failed to satisfy constraint: Map keys must satisfy constraint: [Member "
       "must have length less than or equal to 255, Member must have length greater than or "
       "equal to 3, Member must satisfy regular expression pattern: [a-zA-Z0-9_.-]+]; Value "
       "'BOGUS' at 'returnConsumedCapacity' failed to satisfy constraint: Member must satisfy "
       "enum value set: [INDEXES, TOTAL, NONE]"},
      {"get: both projection forms in one table", "BatchGetItem",
       R"({"RequestItems":{"plain":{"Keys":[{"pk":{"S":"a"}}],"AttributesToGet":["pk"],"ProjectionExpression":"pk"}}})",
       "ValidationException",
       "Can not use both expression and non-expression parameters in the same request: "
       "Non-expression parameters: {AttributesToGet} Expression parameters: "
       "{ProjectionExpression}"},
      {"get: the two projection forms on two tables", "BatchGetItem",
       R"({"RequestItems":{"plain":{"Keys":[{"pk":{"S":"a"}}],"AttributesToGet":["pk"]},)"
       R"("things":{"Keys":[{"pk":{"S":"a"},"sk":{"N":"1"}}],"ProjectionExpression":"pk"}}})",
       "ValidationException",
       "Can not use both expression and non-expression parameters in the same request: "
       "Non-expression parameters: {AttributesToGet} Expression parameters: "
       "{ProjectionExpression}"},
      {"get: an unused name", "BatchGetItem",
       R"({"RequestItems":{"plain":{"Keys":[{"pk":{"S":"a"}}],"ProjectionExpression":"pk","ExpressionAttributeNames":{"#x":"x"}}}})",
       "ValidationException",
       "Value provided in ExpressionAttributeNames unused in expressions: keys: {#x}"},
      {"write: no RequestItems", "BatchWriteItem", R"({"RequestItems":{}})", "ValidationException",
       "The requestItems parameter is required for BatchWriteItem"},
      {"write: an empty list", "BatchWriteItem", R"({"RequestItems":{"plain":[]}})",
       "ValidationException",
       "1 validation error detected: Value '{plain=[]}' at 'requestItems' failed to satisfy "
       "constraint: Map value must satisfy constraint: [Member must have length less than or "
       "equal to 25, Member must have length greater than or equal to 1]"},
      {"write: 26 requests of one table", "BatchWriteItem",
       R"({"RequestItems":{"plain":[)" + plain_puts(0, 26) + "]}}", "ValidationException",
       "1 validation error detected: Value '{plain=[com.amazonaws.dynamodb.v20120810.WriteRequest@*"
       ", com.amazonaws.dynamodb.v20120810.WriteRequest@*]}' at 'requestItems' failed to satisfy "
       "constraint: Map value must satisfy constraint: [Member must have length less than or "
       "equal to 25, Member must have length greater than or equal to 1]"},
      {"write: 26 requests over two tables", "BatchWriteItem",
       R"({"RequestItems":{"plain":[)" + plain_puts(0, 25) +
           R"(],"things":[{"DeleteRequest":{"Key":{"pk":{"S":"a"},"sk":{"N":"1"}}}}]}})",
       "ValidationException", "Too many items requested for the BatchWriteItem call"},
      {"write: put and delete of one item", "BatchWriteItem",
       R"({"RequestItems":{"plain":[{"PutRequest":{"Item":{"pk":{"S":"d"}}}},{"DeleteRequest":{"Key":{"pk":{"S":"d"}}}}]}})",
       "ValidationException", "Provided list of item keys contains duplicates"},
      {"write: a put whose key has the wrong type", "BatchWriteItem",
       R"({"RequestItems":{"plain":[{"PutRequest":{"Item":{"pk":{"N":"5"}}}}]}})",
       "ValidationException", "The provided key element does not match the schema"},
      {"write: a put without its key", "BatchWriteItem",
       R"({"RequestItems":{"plain":[{"PutRequest":{"Item":{"other":{"S":"x"}}}}]}})",
       "ValidationException", "The provided key element does not match the schema"},
      {"write: an empty key value", "BatchWriteItem",
       R"({"RequestItems":{"plain":[{"DeleteRequest":{"Key":{"pk":{"S":""}}}}]}})",
       "ValidationException",
       "One or more parameter values are not valid. The AttributeValue for a key attribute "
       "cannot contain an empty string value. Key: pk"},
      {"write: an item over 400 KB", "BatchWriteItem",
       R"({"RequestItems":{"plain":[{"PutRequest":{"Item":{"pk":{"S":"a"},"v":{"S":")" + big +
           R"("}}}}]}})",
       "ValidationException", "Item size has exceeded the maximum allowed size"},
      {"write: a put without its item", "BatchWriteItem",
       R"({"RequestItems":{"plain":[{"PutRequest":{}}]}})", "ValidationException",
       "1 validation error detected: Value null at 'requestItems.plain.member.putRequest.item' "
       "failed to satisfy constraint: Member must not be null"},
      {"write: unknown table", "BatchWriteItem",
       R"({"RequestItems":{"nope":[{"PutRequest":{"Item":{"pk":{"S":"a"}}}}]}})",
       "ResourceNotFoundException", "Requested resource not found"},
      {"write: the capacity mode ahead of a bad table name", "BatchWriteItem",
       R"({"RequestItems":{"bad!name":[{"PutRequest":{"Item":{"pk":{"S":"a"}}}}]},"ReturnConsumedCapacity":"BOGUS"})",
       "ValidationException",
       "1 validation error detected: Value 'BOGUS' at 'returnConsumedCapacity' failed to satisfy "
       "constraint: Member must satisfy enum value set: [INDEXES, TOTAL, NONE]"},
      {"write: a bad table name", "BatchWriteItem",
       R"({"RequestItems":{"bad!name":[{"PutRequest":{"Item":{"pk":{"S":"a"}}}}]}})",
       "ValidationException",
       "1 validation error detected: Value '{bad!name=[com.amazonaws.dynamodb.v20120810."
       "WriteRequest@*]}' at 'requestItems' failed to satisfy constraint: Map keys must satisfy "
       "constraint: [Member must have length less than or equal to 255, Member must have length "
       "greater than or equal to 3, Member must satisfy regular expression pattern: "
       "[a-zA-Z0-9_.-]+]"},
  };
}

std::string error_message(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string_view text;
  if (parser.parse(simdjson::padded_string(body)).get(doc) != simdjson::SUCCESS) return "";
  if (doc["message"].get_string().get(text) != simdjson::SUCCESS) return "";
  return std::string(text);
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.note; }

class Batch_Refusal : public Batch_Test, public ::testing::WithParamInterface<Case> {};

TEST_P(Batch_Refusal, AnswersDynamoDBsErrorAndWritesNothing) {
  const Case& c = GetParam();
  const Reply reply = call(c.operation, c.body);
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_NE(reply.body.find("#" + c.type + "\""), std::string::npos) << reply.body;
  const std::string message = error_message(reply.body);
  EXPECT_TRUE(support::text_matches(message, c.message)) << message;
  int64_t items = 0, bytes = 0;
  stats("plain", &items, &bytes);
  EXPECT_EQ(items, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Batch_Refusal, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return support::case_name(info.param.note);
                         });

TEST_F(Batch_Test, ARefusedBatchWritesNoneOfItsRequests) {
  // The last request's key is of the wrong type: the puts before it are not
  // written either.
  const Reply reply =
      call("BatchWriteItem",
           R"({"RequestItems":{"plain":[)" + plain_puts(0, 5) +
               R"(],"things":[{"PutRequest":{"Item":{"pk":{"S":"a"},"sk":{"S":"1"}}}}]}})");
  ASSERT_EQ(reply.status, 400) << reply.body;
  const Reply read =
      call("BatchGetItem", R"({"RequestItems":{"plain":{"Keys":[)" + plain_keys(0, 5) + "]}}}");
  EXPECT_EQ(read.body, R"({"Responses":{"plain":[]},"UnprocessedKeys":{}})");
}

TEST_F(Batch_Test, WritesAndReadsOverTwoTables) {
  Reply reply = call(
      "BatchWriteItem",
      R"({"RequestItems":{"things":[{"PutRequest":{"Item":{"pk":{"S":"a"},"sk":{"N":"1"},"v":{"S":"one"},"m":{"M":{"x":{"N":"1"},"y":{"N":"2"}}}}}},)"
      R"({"PutRequest":{"Item":{"pk":{"S":"a"},"sk":{"N":"2"},"v":{"S":"two"}}}}],)"
      R"("plain":[{"PutRequest":{"Item":{"pk":{"S":"p"},"v":{"S":"plain"}}}},{"PutRequest":{"Item":{"pk":{"S":"q"}}}}]}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"UnprocessedItems":{}})");

  // Overwrite one, delete one, delete one that never was.
  reply = call(
      "BatchWriteItem",
      R"({"RequestItems":{"plain":[{"PutRequest":{"Item":{"pk":{"S":"p"},"v":{"S":"again"}}}},)"
      R"({"DeleteRequest":{"Key":{"pk":{"S":"q"}}}},{"DeleteRequest":{"Key":{"pk":{"S":"never"}}}}]}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  int64_t items = 0, bytes = 0;
  stats("plain", &items, &bytes);
  EXPECT_EQ(items, 1);
  EXPECT_EQ(bytes, 3 + 6);  // pk "p" and v "again"
  stats("things", &items, &bytes);
  EXPECT_EQ(items, 2);

  // Items in the order of the keys, missing ones left out, each table with
  // its own projection.
  reply = call(
      "BatchGetItem",
      R"({"RequestItems":{"things":{"Keys":[{"pk":{"S":"a"},"sk":{"N":"2"}},{"pk":{"S":"zz"},"sk":{"N":"1"}},)"
      R"({"pk":{"S":"a"},"sk":{"N":"1"}}],"ProjectionExpression":"#v, m.y","ExpressionAttributeNames":{"#v":"v"}},)"
      R"("plain":{"Keys":[{"pk":{"S":"p"}},{"pk":{"S":"q"}}],"ConsistentRead":true}}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(
      reply.body,
      R"({"Responses":{"things":[{"v":{"S":"two"}},{"v":{"S":"one"},"m":{"M":{"y":{"N":"2"}}}}],)"
      R"("plain":[{"pk":{"S":"p"},"v":{"S":"again"}}]},"UnprocessedKeys":{}})");

  reply = call(
      "BatchGetItem",
      R"({"RequestItems":{"plain":{"Keys":[{"pk":{"S":"p"}}],"AttributesToGet":["v","nope"]}}})");
  EXPECT_EQ(reply.body, R"({"Responses":{"plain":[{"v":{"S":"again"}}]},"UnprocessedKeys":{}})");
}

TEST_F(Batch_Test, ConsumedCapacityPerTable) {
  // A 5 KB item costs 5 write units and 2 read units (1 eventually
  // consistent); a missing item still costs the least a read can.
  const std::string body5k(5 * 1024 - 4, 'x');
  Reply reply = call(
      "BatchWriteItem",
      R"({"RequestItems":{"plain":[{"PutRequest":{"Item":{"pk":{"S":"a"},"v":{"S":")" + body5k +
          R"("}}}},{"PutRequest":{"Item":{"pk":{"S":"b"}}}}],)"
          R"("things":[{"DeleteRequest":{"Key":{"pk":{"S":"a"},"sk":{"N":"1"}}}}]},"ReturnConsumedCapacity":"TOTAL"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"UnprocessedItems":{},"ConsumedCapacity":[)"
                        R"({"TableName":"plain","CapacityUnits":6,"WriteCapacityUnits":6},)"
                        R"({"TableName":"things","CapacityUnits":1,"WriteCapacityUnits":1}]})");

  reply = call(
      "BatchGetItem",
      R"({"RequestItems":{"plain":{"Keys":[{"pk":{"S":"a"}},{"pk":{"S":"b"}}],"ProjectionExpression":"pk"},)"
      R"("things":{"Keys":[{"pk":{"S":"a"},"sk":{"N":"1"}}],"ConsistentRead":true}},"ReturnConsumedCapacity":"INDEXES"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(
      reply.body,
      R"({"Responses":{"plain":[{"pk":{"S":"a"}},{"pk":{"S":"b"}}],"things":[]},"UnprocessedKeys":{},)"
      R"("ConsumedCapacity":[{"TableName":"plain","CapacityUnits":1.5,"ReadCapacityUnits":1.5,)"
      R"("Table":{"CapacityUnits":1.5,"ReadCapacityUnits":1.5}},)"
      R"({"TableName":"things","CapacityUnits":1,"ReadCapacityUnits":1,)"
      R"("Table":{"CapacityUnits":1,"ReadCapacityUnits":1}}]})");
}

// 41 items of the largest size hold more than 16 MB: the reply carries the
// first 40 and leaves the last key, with its table's read options, in
// UnprocessedKeys; asking for those reads it.
TEST_F(Batch_Test, UnprocessedKeysPastSixteenMegabytes) {
  constexpr int count = 41;
  auto big_key = [](int i) { return "big-" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  // "pk" and "big-NN" are 8 bytes, the "p" name one more.
  const std::string fill(max_item_bytes - 9, 'f');
  for (int first = 0; first < count; first += 25) {
    std::string body = R"({"RequestItems":{"plain":[)";
    for (int i = first; i < std::min(count, first + 25); ++i) {
      body += std::string(i > first ? "," : "") + R"({"PutRequest":{"Item":{"pk":{"S":")" +
              big_key(i) + R"("},"p":{"S":")" + fill + R"("}}}})";
    }
    ASSERT_EQ(call("BatchWriteItem", body + "]}}").status, 200);
  }
  int64_t items = 0, bytes = 0;
  stats("plain", &items, &bytes);
  ASSERT_EQ(bytes, count * static_cast<int64_t>(max_item_bytes));

  std::string keys;
  for (int i = 0; i < count; ++i) {
    keys += std::string(i > 0 ? "," : "") + R"({"pk":{"S":")" + big_key(i) + R"("}})";
  }
  const Reply reply =
      call("BatchGetItem", R"({"RequestItems":{"plain":{"Keys":[)" + keys +
                               R"(],"ConsistentRead":true}},"ReturnConsumedCapacity":"TOTAL"})");
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(simdjson::padded_string(reply.body)).get(doc), simdjson::SUCCESS);
  simdjson::dom::array answered;
  ASSERT_EQ(doc.at_pointer("/Responses/plain").get_array().get(answered), simdjson::SUCCESS);
  EXPECT_EQ(answered.size(), size_t{count - 1});
  std::string_view last;
  ASSERT_EQ(doc.at_pointer("/Responses/plain/39/pk/S").get_string().get(last), simdjson::SUCCESS);
  EXPECT_EQ(last, big_key(39));
  const std::string unprocessed = simdjson::minify(doc["UnprocessedKeys"]);
  EXPECT_EQ(unprocessed, R"({"plain":{"Keys":[{"pk":{"S":"big-40"}}],"ConsistentRead":true}})");
  // 40 items of 100 units each (400 KB in 4 KB units, strongly consistent).
  double units = 0;
  ASSERT_EQ(doc.at_pointer("/ConsumedCapacity/0/CapacityUnits").get_double().get(units),
            simdjson::SUCCESS);
  EXPECT_EQ(units, 40 * 100.0);

  const Reply rest = call("BatchGetItem", R"({"RequestItems":)" + unprocessed + "}");
  ASSERT_EQ(rest.status, 200);
  ASSERT_EQ(parser.parse(simdjson::padded_string(rest.body)).get(doc), simdjson::SUCCESS);
  ASSERT_EQ(doc.at_pointer("/Responses/plain/0/pk/S").get_string().get(last), simdjson::SUCCESS);
  EXPECT_EQ(last, "big-40");
  EXPECT_EQ(simdjson::minify(doc["UnprocessedKeys"]), "{}");
}

// A batch keeps a global index current with its table and counts the
// index's writes in its capacity; an item whose index key has the wrong
// type refuses the whole batch.
TEST_F(Batch_Test, KeepsAnIndexCurrent) {
  ASSERT_EQ(
      call(
          "CreateTable",
          R"J({"TableName":"indexed","BillingMode":"PAY_PER_REQUEST",)J"
          R"J("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)J"
          R"J("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"g","AttributeType":"S"}],)J"
          R"J("GlobalSecondaryIndexes":[{"IndexName":"by_g","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],)J"
          R"J("Projection":{"ProjectionType":"ALL"}}]})J")
          .status,
      200);
  Reply reply = call(
      "BatchWriteItem",
      R"J({"RequestItems":{"indexed":[{"PutRequest":{"Item":{"pk":{"S":"a"},"g":{"S":"x"}}}},)J"
      R"J({"PutRequest":{"Item":{"pk":{"S":"b"},"g":{"S":"x"}}}},{"PutRequest":{"Item":{"pk":{"S":"c"}}}}]},)J"
      R"J("ReturnConsumedCapacity":"INDEXES"})J");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(
      reply.body,
      R"J({"UnprocessedItems":{},"ConsumedCapacity":[{"TableName":"indexed","CapacityUnits":5,)J"
      R"J("WriteCapacityUnits":5,"Table":{"CapacityUnits":3,"WriteCapacityUnits":3},)J"
      R"J("GlobalSecondaryIndexes":{"by_g":{"CapacityUnits":2,"WriteCapacityUnits":2}}}]})J");
  // Move b out of the index, c into it, and delete a.
  reply = call(
      "BatchWriteItem",
      R"J({"RequestItems":{"indexed":[{"PutRequest":{"Item":{"pk":{"S":"b"}}}},)J"
      R"J({"PutRequest":{"Item":{"pk":{"S":"c"},"g":{"S":"x"}}}},{"DeleteRequest":{"Key":{"pk":{"S":"a"}}}}]}})J");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string query =
      R"J({"TableName":"indexed","IndexName":"by_g","KeyConditionExpression":"g = :x",)J"
      R"J("ExpressionAttributeValues":{":x":{"S":"x"}}})J";
  reply = call("Query", query);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            R"J({"Items":[{"pk":{"S":"c"},"g":{"S":"x"}}],"Count":1,"ScannedCount":1})J");

  reply = call(
      "BatchWriteItem",
      R"J({"RequestItems":{"indexed":[{"PutRequest":{"Item":{"pk":{"S":"d"},"g":{"S":"x"}}}},)J"
      R"J({"PutRequest":{"Item":{"pk":{"S":"e"},"g":{"N":"1"}}}}]}})J");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(error_message(reply.body),
            "One or more parameter values were invalid: Type mismatch for Index Key g Expected: S "
            "Actual: N IndexName: by_g");
  EXPECT_EQ(call("Query", query).body,
            R"J({"Items":[{"pk":{"S":"c"},"g":{"S":"x"}}],"Count":1,"ScannedCount":1})J");
}

}  // namespace
