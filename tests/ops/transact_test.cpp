// TransactWriteItems and TransactGetItems through the front door, on a real
// store: the refusals made before anything is read (limits, shapes,
// duplicates, sizes, expressions) with DynamoDB's messages; each
// cancellation reason, in order, with the message that lists them and the
// old item for ALL_OLD, and nothing written; a transaction over two tables
// and its capacity; reads of a transaction; and ClientRequestToken: a repeat
// changes nothing, another request under the token is refused, a cancelled
// attempt leaves the token free, the token outlives a restart, expires after
// ten minutes and is swept afterwards.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "model/attribute_value.h"
#include "support/case_text.h"
#include "support/engine_store.h"

namespace {

using Reply = support::Call_Reply;

// "things" (pk S, sk N) and "plain" (pk S), with one item in "plain":
// {pk: "have", v: 5}.
class Transact_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.open());
    ASSERT_TRUE(store_.create_table("things", Attr_Type::S, Attr_Type::N));
    ASSERT_TRUE(store_.create_table("plain", Attr_Type::S));
    ASSERT_EQ(call("PutItem", R"J({"TableName":"plain","Item":{"pk":{"S":"have"},"v":{"N":"5"}}})J")
                  .status,
              200);
  }

  Reply call(std::string_view operation, std::string_view body) {
    return store_.call(operation, body);
  }

  int64_t item_count(std::string_view table) {
    const Table_Ref t = catalog_find(store_.catalog(), table);
    int64_t items = -1, bytes = 0;
    EXPECT_EQ(engine_table_stats(store_.engine(), t->id, &items, &bytes), Error::None);
    return items;
  }

  std::string get_plain(std::string_view pk) {
    return call("GetItem", R"J({"TableName":"plain","ConsistentRead":true,"Key":{"pk":{"S":")J" +
                               std::string(pk) + R"J("}}})J")
        .body;
  }

  support::Engine_Store store_;
};

// A member of a reply body: its text when it is a string, else its JSON.
std::string body_field(const std::string& body, std::string_view field) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(simdjson::padded_string(body)).get(doc) != simdjson::SUCCESS) return "";
  simdjson::dom::element value;
  if (doc[field].get(value) != simdjson::SUCCESS) return "";
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) return std::string(text);
  return simdjson::minify(value);
}

// `count` Puts of "plain" items n0, n1, ..., each with attribute f = fill.
std::string puts(int count, std::string_view fill = "") {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += std::string(i > 0 ? "," : "") + R"J({"Put":{"TableName":"plain","Item":{"pk":{"S":"n)J" +
           std::to_string(i) + R"J("},"f":{"S":")J" + std::string(fill) + R"J("}}}})J";
  }
  return out;
}

std::string write(std::string_view items, std::string_view extra = "") {
  return R"J({"TransactItems":[)J" + std::string(items) + "]" + std::string(extra) + "}";
}

struct Refusal {
  std::string note;
  std::string operation;
  std::string body;
  std::string type;     // the end of __type
  std::string message;  // exact; '*' stands for any text
};

std::vector<Refusal> refusals() {
  const std::string big(max_item_bytes, 'x');
  const std::string large(max_item_bytes - 20, 'x');
  std::string gets;
  for (int i = 0; i < 101; ++i) {
    gets += std::string(i > 0 ? "," : "") + R"J({"Get":{"TableName":"plain","Key":{"pk":{"S":"g)J" +
            std::to_string(i) + R"J("}}}})J";
  }
  const std::string check_have =
      R"J({"ConditionCheck":{"TableName":"plain","Key":{"pk":{"S":"have"}},)J"
      R"J("ConditionExpression":"attribute_exists(pk)"}})J";
  const std::string empty_key =
      "One or more parameter values are not valid. The AttributeValue for a key attribute "
      "cannot contain an empty string value. Key: pk";
  return {
      {"empty TransactItems", "TransactWriteItems", R"J({"TransactItems":[]})J",
       "ValidationException",
       "1 validation error detected: Value '[]' at 'transactItems' failed to satisfy constraint: "
       "Member must have length greater than or equal to 1"},
      {"101 actions", "TransactWriteItems", write(puts(101)), "ValidationException",
       "1 validation error detected: Value '[com.amazonaws.dynamodb.v20120810.TransactWriteItem@*"
       "]' at 'transactItems' failed to satisfy constraint: Member must have length less than or "
       "equal to 100"},
      {"101 gets", "TransactGetItems", write(gets), "ValidationException",
       "1 validation error detected: Value '[com.amazonaws.dynamodb.v20120810.TransactGetItem@*]' "
       "at 'transactItems' failed to satisfy constraint: Member must have length less than or "
       "equal to 100"},
      {"a token over 36 characters with an unknown capacity mode", "TransactWriteItems",
       write(puts(1), R"J(,"ClientRequestToken":")J" + std::string(37, 't') +
                          R"J(","ReturnConsumedCapacity":"BOGUS")J"),
       "ValidationException",
       "2 validation errors detected: Value '" + std::string(37, 't') +
           "' at 'clientRequestToken' failed to satisfy constraint: Member must have length less "
           "than or equal to 36; Value 'BOGUS' at 'returnConsumedCapacity' failed to satisfy "
           "constraint: Member must satisfy enum value set: [INDEXES, TOTAL, NONE]"},
      {"two kinds in one action", "TransactWriteItems",
       write(R"J({"Put":{"TableName":"plain","Item":{"pk":{"S":"a"}}},)J"
             R"J("Delete":{"TableName":"plain","Key":{"pk":{"S":"a"}}}})J"),
       "ValidationException", "TransactItems can only contain one of Check, Put, Update or Delete"},
      {"no kind in an action", "TransactWriteItems", write(puts(1) + ",{}"), "ValidationException",
       "TransactItems can only contain one of Check, Put, Update or Delete"},
      {"a check without its condition", "TransactWriteItems",
       write(R"J({"ConditionCheck":{"TableName":"plain","Key":{"pk":{"S":"have"}}}})J"),
       "ValidationException",
       "1 validation error detected: Value null at "
       "'transactItems.1.member.conditionCheck.conditionExpression' failed to satisfy "
       "constraint: Member must not be null"},
      {"two actions on one item", "TransactWriteItems",
       write(R"J({"Put":{"TableName":"plain","Item":{"pk":{"S":"have"}}}},)J" + check_have),
       "ValidationException", "Transaction request cannot include multiple operations on one item"},
      {"two gets of one item", "TransactGetItems",
       write(R"J({"Get":{"TableName":"plain","Key":{"pk":{"S":"have"}}}},)J"
             R"J({"Get":{"TableName":"plain","Key":{"pk":{"S":"have"}}}})J"),
       "ValidationException", "Transaction request cannot include multiple operations on one item"},
      {"unknown table", "TransactWriteItems",
       write(R"J({"Put":{"TableName":"nope","Item":{"pk":{"S":"a"}}}})J"),
       "ResourceNotFoundException", "Requested resource not found"},
      {"a bad condition on a later action ahead of an unknown table", "TransactWriteItems",
       write(R"J({"Put":{"TableName":"nope","Item":{"pk":{"S":"a"}}}},)J"
             R"J({"ConditionCheck":{"TableName":"plain","Key":{"pk":{"S":"have"}},)J"
             R"J("ConditionExpression":"attribute_not_exists("}})J"),
       "ValidationException",
       "Invalid ConditionExpression: Syntax error; token: \"<EOF>\", near: \"(\""},
      {"an unused value ahead of a duplicate", "TransactWriteItems",
       write(
           R"J({"Put":{"TableName":"plain","Item":{"pk":{"S":"have"}}}},)J"
           R"J({"ConditionCheck":{"TableName":"plain","Key":{"pk":{"S":"have"}},)J"
           R"J("ConditionExpression":"attribute_exists(pk)","ExpressionAttributeValues":{":v":{"S":"x"}}}})J"),
       "ValidationException",
       "Value provided in ExpressionAttributeValues unused in expressions: keys: {:v}"},
      {"an empty key value", "TransactWriteItems",
       write(R"J({"Put":{"TableName":"plain","Item":{"pk":{"S":""}}}})J"), "ValidationException",
       empty_key},
      {"an update of a key attribute", "TransactWriteItems",
       write(
           R"J({"Update":{"TableName":"plain","Key":{"pk":{"S":"have"}},)J"
           R"J("UpdateExpression":"SET pk = :x","ExpressionAttributeValues":{":x":{"S":"y"}}}})J"),
       "ValidationException",
       "One or more parameter values were invalid: Cannot update attribute pk. This attribute "
       "is part of the key"},
      {"a put over 400 KB", "TransactWriteItems", write(puts(1, big)), "ValidationException",
       "Item size has exceeded the maximum allowed size"},
      {"more than 4 MB of items", "TransactWriteItems", write(puts(11, large)),
       "ValidationException",
       "Transaction request size has exceeded the maximum allowed size of 4 MB"},
      {"a get with a bad projection", "TransactGetItems",
       write(
           R"J({"Get":{"TableName":"plain","Key":{"pk":{"S":"have"}},"ProjectionExpression":"!!!"}})J"),
       "ValidationException",
       "Invalid ProjectionExpression: Syntax error; token: \"!\", near: \"!!\""},
      {"a get with an empty key value", "TransactGetItems",
       write(R"J({"Get":{"TableName":"plain","Key":{"pk":{"S":""}}}})J"), "ValidationException",
       empty_key},
  };
}

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.note; }

class Transact_Refusal : public Transact_Test, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Transact_Refusal, AnswersDynamoDBsErrorAndWritesNothing) {
  const Refusal& c = GetParam();
  const Reply reply = call(c.operation, c.body);
  EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 500);
  const std::string type = body_field(reply.body, "__type");
  EXPECT_EQ(type.substr(type.find('#') + 1), c.type);
  const std::string message = body_field(reply.body, "message");
  EXPECT_TRUE(support::text_matches(message, c.message)) << message.substr(0, 500);
  EXPECT_EQ(item_count("plain"), 1);
  EXPECT_EQ(get_plain("have"), R"J({"Item":{"pk":{"S":"have"},"v":{"N":"5"}}})J");
}

INSTANTIATE_TEST_SUITE_P(Cases, Transact_Refusal, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return support::case_name(info.param.note); });

struct Cancellation {
  std::string note;
  std::string operation;
  std::string items;    // the members of TransactItems
  std::string codes;    // the codes the message lists
  std::string reasons;  // CancellationReasons, exact
};

std::vector<Cancellation> cancellations() {
  const std::string put_new = R"J({"Put":{"TableName":"plain","Item":{"pk":{"S":"new"}}}})J";
  const std::string none = R"J({"Code":"None"})J";
  const std::string failed =
      R"J({"Code":"ConditionalCheckFailed","Message":"The conditional request failed"})J";
  const std::string half(max_item_bytes / 2, 'h');
  return {
      {"a failed condition with ALL_OLD", "TransactWriteItems",
       put_new +
           R"J(,{"Update":{"TableName":"plain","Key":{"pk":{"S":"have"}},"UpdateExpression":"SET v = :one",)J"
           R"J("ConditionExpression":"v > :ten","ExpressionAttributeValues":{":one":{"N":"1"},":ten":{"N":"10"}},)J"
           R"J("ReturnValuesOnConditionCheckFailure":"ALL_OLD"}})J",
       "None, ConditionalCheckFailed",
       "[" + none +
           R"J(,{"Code":"ConditionalCheckFailed","Message":"The conditional request failed",)J"
           R"J("Item":{"pk":{"S":"have"},"v":{"N":"5"}}}])J"},
      {"a failed condition without ALL_OLD", "TransactWriteItems",
       R"J({"Delete":{"TableName":"plain","Key":{"pk":{"S":"have"}},)J"
       R"J("ConditionExpression":"attribute_not_exists(v)"}},)J" +
           put_new,
       "ConditionalCheckFailed, None", "[" + failed + "," + none + "]"},
      {"a failed check of a missing item", "TransactWriteItems",
       put_new +
           R"J(,{"ConditionCheck":{"TableName":"things","Key":{"pk":{"S":"gone"},"sk":{"N":"1"}},)J"
           R"J("ConditionExpression":"attribute_exists(pk)","ReturnValuesOnConditionCheckFailure":"ALL_OLD"}})J",
       "None, ConditionalCheckFailed", "[" + none + "," + failed + "]"},
      {"a put whose key has the wrong type", "TransactWriteItems",
       put_new + R"J(,{"Put":{"TableName":"plain","Item":{"pk":{"N":"5"}}}})J",
       "None, ValidationError",
       "[" + none +
           R"J(,{"Code":"ValidationError","Message":"One or more parameter values were invalid: )J"
           R"J(Type mismatch for key pk expected: S actual: N"}])J"},
      {"a delete whose key has the wrong shape", "TransactWriteItems",
       R"J({"Delete":{"TableName":"things","Key":{"pk":{"S":"a"}}}},)J" + put_new,
       "ValidationError, None",
       R"J([{"Code":"ValidationError","Message":"The provided key element does not match the schema"},)J" +
           none + "]"},
      {"an update whose operand has the wrong type", "TransactWriteItems",
       R"J({"Update":{"TableName":"plain","Key":{"pk":{"S":"have"}},"UpdateExpression":"SET v = pk + :one",)J"
       R"J("ExpressionAttributeValues":{":one":{"N":"1"}}}},)J" +
           put_new,
       "ValidationError, None",
       R"J([{"Code":"ValidationError","Message":"An operand in the update expression has an incorrect data type"},)J" +
           none + "]"},
      {"an update that makes the item too large", "TransactWriteItems",
       R"J({"Update":{"TableName":"plain","Key":{"pk":{"S":"have"}},"UpdateExpression":"SET a = :h, b = :h",)J"
       R"J("ExpressionAttributeValues":{":h":{"S":")J" +
           half + R"J("}}}})J",
       "ValidationError",
       R"J([{"Code":"ValidationError","Message":"Item size to update has exceeded the maximum allowed size"}])J"},
      {"two failures, both reported", "TransactWriteItems",
       R"J({"ConditionCheck":{"TableName":"plain","Key":{"pk":{"S":"have"}},"ConditionExpression":"v = :six",)J"
       R"J("ExpressionAttributeValues":{":six":{"N":"6"}}}},)J" +
           put_new + R"J(,{"Put":{"TableName":"things","Item":{"pk":{"S":"a"},"sk":{"S":"1"}}}})J",
       "ConditionalCheckFailed, None, ValidationError",
       "[" + failed + "," + none +
           R"J(,{"Code":"ValidationError","Message":"One or more parameter values were invalid: )J"
           R"J(Type mismatch for key sk expected: N actual: S"}])J"},
      {"a get whose key has the wrong shape", "TransactGetItems",
       R"J({"Get":{"TableName":"plain","Key":{"pk":{"S":"have"}}}},{"Get":{"TableName":"plain","Key":{}}})J",
       "None, ValidationError",
       "[" + none +
           R"J(,{"Code":"ValidationError","Message":"The provided key element does not match the schema"}])J"},
  };
}

void PrintTo(const Cancellation& c, std::ostream* os) { *os << c.note; }

class Transact_Cancellation : public Transact_Test,
                              public ::testing::WithParamInterface<Cancellation> {};

TEST_P(Transact_Cancellation, ListsEveryActionsReasonAndWritesNothing) {
  const Cancellation& c = GetParam();
  const Reply reply = call(c.operation, write(c.items));
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(body_field(reply.body, "__type"),
            "com.amazonaws.dynamodb.v20120810#TransactionCanceledException");
  EXPECT_EQ(body_field(reply.body, "Message"),
            "Transaction cancelled, please refer cancellation reasons for specific reasons [" +
                c.codes + "]");
  EXPECT_EQ(body_field(reply.body, "CancellationReasons"), c.reasons);
  EXPECT_EQ(item_count("plain"), 1);
  EXPECT_EQ(item_count("things"), 0);
  EXPECT_EQ(get_plain("have"), R"J({"Item":{"pk":{"S":"have"},"v":{"N":"5"}}})J");
}

INSTANTIATE_TEST_SUITE_P(Cases, Transact_Cancellation, ::testing::ValuesIn(cancellations()),
                         [](const auto& info) { return support::case_name(info.param.note); });

TEST_F(Transact_Test, AllActionsOverTwoTablesAndTheirCapacity) {
  const std::string items =
      R"J({"Put":{"TableName":"things","Item":{"pk":{"S":"a"},"sk":{"N":"1"},"w":{"S":"x"}},)J"
      R"J("ConditionExpression":"attribute_not_exists(pk)"}},)J"
      R"J({"Update":{"TableName":"plain","Key":{"pk":{"S":"have"}},"UpdateExpression":"ADD v :d",)J"
      R"J("ConditionExpression":"v >= :d","ExpressionAttributeValues":{":d":{"N":"-2"}}}},)J"
      R"J({"Update":{"TableName":"plain","Key":{"pk":{"S":"made"}},"UpdateExpression":"SET n = :n",)J"
      R"J("ExpressionAttributeValues":{":n":{"N":"1"}}}},)J"
      R"J({"Delete":{"TableName":"things","Key":{"pk":{"S":"never"},"sk":{"N":"2"}}}},)J"
      R"J({"ConditionCheck":{"TableName":"plain","Key":{"pk":{"S":"absent"}},)J"
      R"J("ConditionExpression":"attribute_not_exists(pk)"}})J";
  const Reply reply =
      call("TransactWriteItems", write(items, R"J(,"ReturnConsumedCapacity":"TOTAL")J"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Each write is twice its units (1 KB units, at least 1), each check
  // twice a strongly consistent read.
  EXPECT_EQ(
      reply.body,
      R"J({"ConsumedCapacity":[{"TableName":"things","CapacityUnits":4,"WriteCapacityUnits":4},)J"
      R"J({"TableName":"plain","CapacityUnits":6,"ReadCapacityUnits":2,"WriteCapacityUnits":4}]})J");
  EXPECT_EQ(get_plain("have"), R"J({"Item":{"pk":{"S":"have"},"v":{"N":"3"}}})J");
  EXPECT_EQ(get_plain("made"), R"J({"Item":{"pk":{"S":"made"},"n":{"N":"1"}}})J");
  EXPECT_EQ(item_count("plain"), 2);
  EXPECT_EQ(item_count("things"), 1);

  const Reply read =
      call("TransactGetItems",
           write(R"J({"Get":{"TableName":"things","Key":{"pk":{"S":"a"},"sk":{"N":"1"}},)J"
                 R"J("ProjectionExpression":"#w","ExpressionAttributeNames":{"#w":"w"}}},)J"
                 R"J({"Get":{"TableName":"plain","Key":{"pk":{"S":"absent"}}}},)J"
                 R"J({"Get":{"TableName":"plain","Key":{"pk":{"S":"have"}}}})J",
                 R"J(,"ReturnConsumedCapacity":"TOTAL")J"));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(
      read.body,
      R"J({"Responses":[{"Item":{"w":{"S":"x"}}},{},{"Item":{"pk":{"S":"have"},"v":{"N":"3"}}}],)J"
      R"J("ConsumedCapacity":[{"TableName":"things","CapacityUnits":2,"ReadCapacityUnits":2},)J"
      R"J({"TableName":"plain","CapacityUnits":4,"ReadCapacityUnits":4}]})J");
}

// A transaction keeps a global index current with its table, its index
// writes cost twice too, and an update that would give the index key the
// wrong type cancels it.
TEST_F(Transact_Test, KeepsAnIndexCurrent) {
  ASSERT_EQ(
      call(
          "CreateTable",
          R"J({"TableName":"indexed","BillingMode":"PAY_PER_REQUEST",)J"
          R"J("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)J"
          R"J("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"g","AttributeType":"S"}],)J"
          R"J("GlobalSecondaryIndexes":[{"IndexName":"by_g","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],)J"
          R"J("Projection":{"ProjectionType":"KEYS_ONLY"}}]})J")
          .status,
      200);
  ASSERT_EQ(
      call("PutItem", R"J({"TableName":"indexed","Item":{"pk":{"S":"b"},"g":{"S":"y"}}})J").status,
      200);
  const Reply reply = call(
      "TransactWriteItems",
      write(
          R"J({"Put":{"TableName":"indexed","Item":{"pk":{"S":"a"},"g":{"S":"x"}}}},)J"
          R"J({"Update":{"TableName":"indexed","Key":{"pk":{"S":"b"}},"UpdateExpression":"SET g = :x",)J"
          R"J("ExpressionAttributeValues":{":x":{"S":"x"}}}})J",
          R"J(,"ReturnConsumedCapacity":"INDEXES")J"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The put writes one entry; the update moves b's (a removal and a put).
  EXPECT_EQ(
      reply.body,
      R"J({"ConsumedCapacity":[{"TableName":"indexed","CapacityUnits":10,"WriteCapacityUnits":10,)J"
      R"J("Table":{"CapacityUnits":4,"WriteCapacityUnits":4},)J"
      R"J("GlobalSecondaryIndexes":{"by_g":{"CapacityUnits":6,"WriteCapacityUnits":6}}}]})J");
  const std::string query =
      R"J({"TableName":"indexed","IndexName":"by_g","KeyConditionExpression":"g = :x",)J"
      R"J("ExpressionAttributeValues":{":x":{"S":"x"}}})J";
  const std::string both =
      R"J({"Items":[{"pk":{"S":"a"},"g":{"S":"x"}},{"pk":{"S":"b"},"g":{"S":"x"}}],"Count":2,"ScannedCount":2})J";
  // Equal index keys list in table-key order.
  const Reply found = call("Query", query);
  EXPECT_EQ(found.body, both);

  const Reply refused = call(
      "TransactWriteItems",
      write(
          R"J({"Delete":{"TableName":"indexed","Key":{"pk":{"S":"a"}}}},)J"
          R"J({"Update":{"TableName":"indexed","Key":{"pk":{"S":"b"}},"UpdateExpression":"SET g = :n",)J"
          R"J("ExpressionAttributeValues":{":n":{"N":"1"}}}})J"));
  EXPECT_EQ(
      body_field(refused.body, "CancellationReasons"),
      R"J([{"Code":"None"},{"Code":"ValidationError","Message":"One or more parameter values were )J"
      R"J(invalid: Type mismatch for Index Key g Expected: S Actual: N IndexName: by_g"}])J");
  EXPECT_EQ(call("Query", query).body, found.body);
}

// ---- ClientRequestToken ----

const std::string add_one =
    R"J({"Update":{"TableName":"plain","Key":{"pk":{"S":"counter"}},"UpdateExpression":"ADD c :one",)J"
    R"J("ExpressionAttributeValues":{":one":{"N":"1"}}}})J";

std::string with_token(std::string_view items, std::string_view token,
                       std::string_view extra = "") {
  return write(items,
               R"J(,"ClientRequestToken":")J" + std::string(token) + "\"" + std::string(extra));
}

std::string record_key(std::string_view token) { return std::string("\x06t") + std::string(token); }

std::string counter_is(int n) {
  return R"J({"Item":{"pk":{"S":"counter"},"c":{"N":")J" + std::to_string(n) + R"J("}}})J";
}

TEST_F(Transact_Test, ARepeatOfATokenChangesNothing) {
  ASSERT_EQ(call("TransactWriteItems", with_token(add_one, "tok-1")).body, "{}");
  const Reply again = call("TransactWriteItems",
                           with_token(add_one, "tok-1", R"J(,"ReturnConsumedCapacity":"TOTAL")J"));
  ASSERT_EQ(again.status, 200) << again.body;
  // The repeat reads the item and writes nothing.
  EXPECT_EQ(
      again.body,
      R"J({"ConsumedCapacity":[{"TableName":"plain","CapacityUnits":2,"ReadCapacityUnits":2}]})J");
  EXPECT_EQ(get_plain("counter"), counter_is(1));

  // The same actions with other spacing are the same request.
  const std::string spaced =
      R"J({"TransactItems": [ )J" + add_one + R"J( ], "ClientRequestToken":"tok-1"})J";
  EXPECT_EQ(call("TransactWriteItems", spaced).status, 200);
  EXPECT_EQ(get_plain("counter"), counter_is(1));

  const Reply other = call("TransactWriteItems", with_token(puts(1), "tok-1"));
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(body_field(other.body, "__type"),
            "com.amazonaws.dynamodb.v20120810#IdempotentParameterMismatchException");
  EXPECT_EQ(item_count("plain"), 2);  // have and counter; n0 was not put

  // Another token is another transaction.
  ASSERT_EQ(call("TransactWriteItems", with_token(add_one, "tok-2")).status, 200);
  EXPECT_EQ(get_plain("counter"), counter_is(2));
}

TEST_F(Transact_Test, ACancelledAttemptLeavesTheTokenFree) {
  const std::string guarded =
      R"J({"Update":{"TableName":"plain","Key":{"pk":{"S":"have"}},"UpdateExpression":"SET v = :n",)J"
      R"J("ConditionExpression":"attribute_exists(ok)","ExpressionAttributeValues":{":n":{"N":"9"}}}})J";
  EXPECT_EQ(call("TransactWriteItems", with_token(guarded, "tok")).status, 400);
  ASSERT_EQ(
      call("PutItem",
           R"J({"TableName":"plain","Item":{"pk":{"S":"have"},"v":{"N":"5"},"ok":{"BOOL":true}}})J")
          .status,
      200);
  EXPECT_EQ(call("TransactWriteItems", with_token(guarded, "tok")).status, 200);
  EXPECT_EQ(get_plain("have"),
            R"J({"Item":{"pk":{"S":"have"},"v":{"N":"9"},"ok":{"BOOL":true}}})J");
}

TEST_F(Transact_Test, ATokenOutlivesARestart) {
  ASSERT_EQ(call("TransactWriteItems", with_token(add_one, "kept")).status, 200);
  store_.close();
  ASSERT_TRUE(store_.open());
  ASSERT_EQ(call("TransactWriteItems", with_token(add_one, "kept")).status, 200);
  EXPECT_EQ(get_plain("counter"), counter_is(1));
}

// Ages a token's record by eleven minutes (its first 8 bytes are the time in
// milliseconds, big-endian) and queues it at that time, as layout.md says.
void age_token(Engine* engine, std::string_view token) {
  std::pmr::monotonic_buffer_resource arena;
  std::string_view stored;
  bool found = false;
  ASSERT_EQ(engine_get(engine, record_key(token), &arena, &stored, &found), Error::None);
  ASSERT_TRUE(found);
  ASSERT_EQ(stored.size(), 40u);
  uint64_t time = 0;
  for (int i = 0; i < 8; ++i) time = time << 8 | static_cast<unsigned char>(stored[i]);
  time -= 11 * 60 * 1000;
  std::string record(stored), queue("\x06q");
  for (int i = 0; i < 8; ++i) {
    record[i] = static_cast<char>(time >> (56 - 8 * i));
    queue.push_back(static_cast<char>(time >> (56 - 8 * i)));
  }
  queue.append(token);
  const std::string key = record_key(token);
  const Engine_Change changes[] = {{key, record}, {queue, ""}};
  ASSERT_EQ(engine_write(engine, changes, {}), Error::None);
}

bool has_record(Engine* engine, std::string_view token) {
  std::pmr::monotonic_buffer_resource arena;
  std::string_view stored;
  bool found = false;
  EXPECT_EQ(engine_get(engine, record_key(token), &arena, &stored, &found), Error::None);
  return found;
}

TEST_F(Transact_Test, ATokenExpiresAfterTenMinutesAndIsSwept) {
  ASSERT_EQ(call("TransactWriteItems", with_token(add_one, "old")).status, 200);
  age_token(store_.engine(), "old");
  // Expired: the repeat is a new transaction.
  ASSERT_EQ(call("TransactWriteItems", with_token(add_one, "old")).status, 200);
  EXPECT_EQ(get_plain("counter"), counter_is(2));

  // A token used once and left: the next transaction with a token removes
  // its record; the token used anew after it expired keeps its new one.
  ASSERT_EQ(call("TransactWriteItems", with_token(puts(1), "left")).status, 200);
  age_token(store_.engine(), "left");
  ASSERT_EQ(call("TransactWriteItems", with_token(add_one, "next")).status, 200);
  EXPECT_FALSE(has_record(store_.engine(), "left"));
  EXPECT_TRUE(has_record(store_.engine(), "old"));
  EXPECT_EQ(call("TransactWriteItems", with_token(puts(1), "old")).status, 400);
}

}  // namespace
