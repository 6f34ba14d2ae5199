// The item operations through the front door, on a real store: each case is
// a request body and the exact reply (or the error type and message) that
// DynamoDB gives for it, run in order against one table, so later cases see
// what earlier ones wrote.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/engine.h"
#include "support/engine_store.h"

namespace {

using Reply = support::Call_Reply;

class Items_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.open());
    ASSERT_TRUE(store_.create_table("things", Attr_Type::S, Attr_Type::N));
  }

  Reply call(std::string_view operation, std::string_view body) {
    return store_.call(operation, body);
  }

  support::Engine_Store store_;
};

struct Case {
  const char* note;
  const char* operation;
  const char* body;
  int status;
  const char* reply;      // the exact body for 200; for errors, the exact message
  const char* type = "";  // the error type for errors
};

// In order: later cases depend on what earlier ones wrote.
const Case cases[] = {
    {"put of every type", "PutItem",
     R"J({"TableName":"things","Item":{"pk":{"S":"a"},"sk":{"N":"01.50"},"s":{"S":""},"n":{"N":"1e2"},)J"
     R"J("b":{"B":"AAEC"},"ss":{"SS":["x","y"]},"ns":{"NS":["1","2.0"]},"bs":{"BS":["AQ=="]},)J"
     R"J("m":{"M":{"in":{"L":[{"NULL":true},{"BOOL":false}]}}}}})J",
     200, "{}"},
    {"get normalises numbers", "GetItem",
     R"J({"TableName":"things","Key":{"pk":{"S":"a"},"sk":{"N":"1.5"}}})J", 200,
     R"J({"Item":{"pk":{"S":"a"},"sk":{"N":"1.5"},"s":{"S":""},"n":{"N":"100"},"b":{"B":"AAEC"},)J"
     R"J("ss":{"SS":["x","y"]},"ns":{"NS":["1","2"]},"bs":{"BS":["AQ=="]},)J"
     R"J("m":{"M":{"in":{"L":[{"NULL":true},{"BOOL":false}]}}}}})J"},
    {"projection of nested paths", "GetItem",
     R"J({"TableName":"things","Key":{"pk":{"S":"a"},"sk":{"N":"1.5"}},"ProjectionExpression":"#m.#i[1], n",)J"
     R"J("ExpressionAttributeNames":{"#m":"m","#i":"in"}})J",
     200, R"J({"Item":{"m":{"M":{"in":{"L":[{"BOOL":false}]}}},"n":{"N":"100"}}})J"},
    {"missing item has no Item", "GetItem",
     R"J({"TableName":"things","Key":{"pk":{"S":"zz"},"sk":{"N":"1"}}})J", 200, "{}"},
    {"failed condition returns the old item", "PutItem",
     R"J({"TableName":"things","Item":{"pk":{"S":"a"},"sk":{"N":"1.5"}},"ConditionExpression":"attribute_not_exists(pk)",)J"
     R"J("ReturnValuesOnConditionCheckFailure":"ALL_OLD","ReturnValues":"NONE"})J",
     400, "The conditional request failed", "ConditionalCheckFailedException"},
    {"update creates, exact arithmetic", "UpdateItem",
     R"J({"TableName":"things","Key":{"pk":{"S":"c"},"sk":{"N":"1"}},"UpdateExpression":"SET v = :a + :b",)J"
     R"J("ExpressionAttributeValues":{":a":{"N":"0.1"},":b":{"N":"0.2"}},"ReturnValues":"ALL_NEW"})J",
     200, R"J({"Attributes":{"pk":{"S":"c"},"sk":{"N":"1"},"v":{"N":"0.3"}}})J"},
    {"updated old and new", "UpdateItem",
     R"J({"TableName":"things","Key":{"pk":{"S":"c"},"sk":{"N":"1"}},"UpdateExpression":"ADD v :one, w :one",)J"
     R"J("ExpressionAttributeValues":{":one":{"N":"1"}},"ReturnValues":"UPDATED_OLD"})J",
     200, R"J({"Attributes":{"v":{"N":"0.3"}}})J"},
    {"key attributes cannot be updated", "UpdateItem",
     R"J({"TableName":"things","Key":{"pk":{"S":"c"},"sk":{"N":"1"}},"UpdateExpression":"SET pk = :x",)J"
     R"J("ExpressionAttributeValues":{":x":{"S":"d"}}})J",
     400,
     "One or more parameter values were invalid: Cannot update attribute pk. This attribute is "
     "part of the key",
     "ValidationException"},
    {"delete returns the old item", "DeleteItem",
     R"J({"TableName":"things","Key":{"pk":{"S":"c"},"sk":{"N":"1"}},"ReturnValues":"ALL_OLD"})J",
     200, R"J({"Attributes":{"pk":{"S":"c"},"sk":{"N":"1"},"v":{"N":"1.3"},"w":{"N":"1"}}})J"},
    {"unknown table", "GetItem", R"J({"TableName":"nope","Key":{"pk":{"S":"a"}}})J", 400,
     "Requested resource not found", "ResourceNotFoundException"},
    {"key of the wrong type", "GetItem",
     R"J({"TableName":"things","Key":{"pk":{"N":"1"},"sk":{"N":"1"}}})J", 400,
     "The provided key element does not match the schema", "ValidationException"},
    {"unused value", "PutItem",
     R"J({"TableName":"things","Item":{"pk":{"S":"a"},"sk":{"N":"2"}},"ConditionExpression":"attribute_exists(x)",)J"
     R"J("ExpressionAttributeValues":{":u":{"S":"x"}}})J",
     400, "Value provided in ExpressionAttributeValues unused in expressions: keys: {:u}",
     "ValidationException"},
    {"legacy and expression mixed", "PutItem",
     R"J({"TableName":"things","Item":{"pk":{"S":"a"},"sk":{"N":"2"}},"ConditionExpression":"attribute_exists(x)",)J"
     R"J("Expected":{"x":{"Exists":false}}})J",
     400,
     "Can not use both expression and non-expression parameters in the same request: "
     "Non-expression parameters: {Expected} Expression parameters: {ConditionExpression}",
     "ValidationException"},
    {"legacy expected and attribute updates", "UpdateItem",
     R"J({"TableName":"things","Key":{"pk":{"S":"a"},"sk":{"N":"1.5"}},"Expected":{"n":{"Value":{"N":"100"}}},)J"
     R"J("AttributeUpdates":{"n":{"Action":"ADD","Value":{"N":"-1"}},"s":{"Action":"DELETE"}},"ReturnValues":"UPDATED_NEW"})J",
     200, R"J({"Attributes":{"n":{"N":"99"}}})J"},
    {"attributes to get", "GetItem",
     R"J({"TableName":"things","Key":{"pk":{"S":"a"},"sk":{"N":"1.5"}},"AttributesToGet":["n","s","pk"]})J",
     200, R"J({"Item":{"n":{"N":"99"},"pk":{"S":"a"}}})J"},
    {"consumed capacity", "GetItem",
     R"J({"TableName":"things","Key":{"pk":{"S":"a"},"sk":{"N":"1.5"}},"ProjectionExpression":"pk","ReturnConsumedCapacity":"TOTAL"})J",
     200,
     R"J({"Item":{"pk":{"S":"a"}},"ConsumedCapacity":{"TableName":"things","CapacityUnits":0.5,"ReadCapacityUnits":0.5}})J"},
    // String and binary sets keep their members in byte order.
    {"a set written out of order", "PutItem",
     R"J({"TableName":"things","Item":{"pk":{"S":"set"},"sk":{"N":"1"},"ss":{"SS":["b","a"]}}})J",
     200, "{}"},
    {"an ADD to a set keeps byte order", "UpdateItem",
     R"J({"TableName":"things","Key":{"pk":{"S":"set"},"sk":{"N":"1"}},"UpdateExpression":"ADD ss :e",)J"
     R"J("ExpressionAttributeValues":{":e":{"SS":[""]}},"ReturnValues":"UPDATED_NEW"})J",
     200, R"J({"Attributes":{"ss":{"SS":["","a","b"]}}})J"},
    {"the set reads back in byte order", "GetItem",
     R"J({"TableName":"things","Key":{"pk":{"S":"set"},"sk":{"N":"1"}}})J", 200,
     R"J({"Item":{"pk":{"S":"set"},"sk":{"N":"1"},"ss":{"SS":["","a","b"]}}})J"},
    // Each operation names its missing members in an order of its own.
    {"get without members: table name, key", "GetItem", "{}", 400,
     "2 validation errors detected: Value null at 'tableName' failed to satisfy constraint: "
     "Member must not be null; Value null at 'key' failed to satisfy constraint: Member must not "
     "be null",
     "ValidationException"},
    {"put without members: item, table name", "PutItem", "{}", 400,
     "2 validation errors detected: Value null at 'item' failed to satisfy constraint: Member "
     "must not be null; Value null at 'tableName' failed to satisfy constraint: Member must not "
     "be null",
     "ValidationException"},
    {"delete without members: key, table name", "DeleteItem", "{}", 400,
     "2 validation errors detected: Value null at 'key' failed to satisfy constraint: Member must "
     "not be null; Value null at 'tableName' failed to satisfy constraint: Member must not be null",
     "ValidationException"},
    {"an empty table name gets the length error alone", "GetItem",
     R"J({"TableName":"","Key":{"pk":{"S":"a"}}})J", 400,
     "1 validation error detected: Value '' at 'tableName' failed to satisfy constraint: Member "
     "must have length greater than or equal to 3",
     "ValidationException"},
};

TEST_F(Items_Test, CasesInOrder) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const Reply reply = call(c.operation, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.reply);
    } else {
      EXPECT_NE(reply.body.find(c.type), std::string::npos) << reply.body;
      EXPECT_NE(reply.body.find(std::string("\"message\":\"") + c.reply + "\""), std::string::npos)
          << reply.body;
    }
  }
}

TEST_F(Items_Test, FailedConditionCarriesTheOldItem) {
  ASSERT_EQ(
      call("PutItem",
           R"J({"TableName":"things","Item":{"pk":{"S":"k"},"sk":{"N":"1"},"v":{"S":"old"}}})J")
          .status,
      200);
  const Reply reply =
      call("DeleteItem",
           R"J({"TableName":"things","Key":{"pk":{"S":"k"},"sk":{"N":"1"}},)J"
           R"J("ConditionExpression":"v = :x","ExpressionAttributeValues":{":x":{"S":"new"}},)J"
           R"J("ReturnValuesOnConditionCheckFailure":"ALL_OLD"})J");
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find(R"J("Item":{"pk":{"S":"k"},"sk":{"N":"1"},"v":{"S":"old"}})J"),
            std::string::npos)
      << reply.body;
}

TEST_F(Items_Test, CountersFollowPutsAndDeletes) {
  for (int i = 0; i < 5; ++i) {
    const std::string body = R"J({"TableName":"things","Item":{"pk":{"S":"p"},"sk":{"N":")J" +
                             std::to_string(i + 1) + R"J("},"x":{"S":"abcdefghij"}}})J";
    ASSERT_EQ(call("PutItem", body).status, 200);
  }
  // Overwriting keeps the count; deleting a missing item changes nothing.
  ASSERT_EQ(
      call("PutItem", R"J({"TableName":"things","Item":{"pk":{"S":"p"},"sk":{"N":"1"}}})J").status,
      200);
  ASSERT_EQ(call("DeleteItem", R"J({"TableName":"things","Key":{"pk":{"S":"p"},"sk":{"N":"9"}}})J")
                .status,
            200);
  ASSERT_EQ(call("DeleteItem", R"J({"TableName":"things","Key":{"pk":{"S":"p"},"sk":{"N":"2"}}})J")
                .status,
            200);
  const Table_Ref t = catalog_find(store_.catalog(), "things");
  int64_t items = 0, bytes = 0;
  ASSERT_EQ(engine_table_stats(store_.engine(), t->id, &items, &bytes), Error::None);
  EXPECT_EQ(items, 4);
  // pk "p" (2+1) and sk 1 digit (2+2) are 7 bytes; "x":"abcdefghij" adds 11.
  EXPECT_EQ(bytes, 7 + 3 * (7 + 11));
}

// A put without a condition reads only the old item's size from its
// encoding: replacing an item of every type, by PutItem and by
// BatchWriteItem, leaves TableSizeBytes at exactly the new item's size.
TEST_F(Items_Test, ReplacingAnItemOfEveryTypeKeepsTheSizeExact) {
  const std::string every_type =
      R"J({"pk":{"S":"r"},"sk":{"N":"-0.00120"},"s":{"S":"héllo"},"n":{"N":"123456789012345678901234567890123456000"},)J"
      R"J("b":{"B":"AAEC"},"ss":{"SS":["x","yy"]},"ns":{"NS":["1","-2.50"]},"bs":{"BS":["AQ==","AgM="]},)J"
      R"J("m":{"M":{"in":{"L":[{"NULL":true},{"BOOL":false},{"N":"0.1"},{"M":{}}]}}}})J";
  const std::string small = R"J({"pk":{"S":"r"},"sk":{"N":"-0.0012"},"x":{"S":"abc"}})J";
  const Table_Ref t = catalog_find(store_.catalog(), "things");
  int64_t items = 0, bytes = 0, small_bytes = 0;
  ASSERT_EQ(call("PutItem", R"J({"TableName":"things","Item":)J" + small + "}").status, 200);
  ASSERT_EQ(engine_table_stats(store_.engine(), t->id, &items, &small_bytes), Error::None);
  const std::string writes[][2] = {
      {"PutItem", R"J({"TableName":"things","Item":)J" + small + "}"},
      {"BatchWriteItem", R"J({"RequestItems":{"things":[{"PutRequest":{"Item":)J" + small + "}}]}}"},
  };
  for (const auto& [operation, body] : writes) {
    SCOPED_TRACE(operation);
    ASSERT_EQ(call("PutItem", R"J({"TableName":"things","Item":)J" + every_type + "}").status, 200);
    ASSERT_EQ(call(operation, body).status, 200);
    ASSERT_EQ(engine_table_stats(store_.engine(), t->id, &items, &bytes), Error::None);
    EXPECT_EQ(items, 1);
    EXPECT_EQ(bytes, small_bytes);
  }
}

// A value of `wrappers` M levels around a string.
std::string nested_value(int wrappers) {
  std::string json = R"({"S":"x"})";
  for (int i = 0; i < wrappers; ++i) json = R"({"M":{"a":)" + json + "}}";
  return json;
}

// DynamoDB takes 31 wrappers inside an attribute and refuses 32, in an item
// and in ExpressionAttributeValues alike, and reports an expression's syntax
// error before a value's depth; a transaction reports its actions in order,
// and words an item's empty attribute name its own way.
TEST_F(Items_Test, NestingDepthAndWhichFaultComesFirst) {
  const std::string ok = nested_value(31), deep = nested_value(32);
  const std::string key = R"("Key":{"pk":{"S":"n"},"sk":{"N":"1"}})";
  const std::string too_deep =
      "Nesting Levels have exceeded supported limits: Attributes in the item have nested levels "
      "beyond supported limit";
  const std::string syntax = R"(Invalid ConditionExpression: Syntax error; token: \"<EOF>\", near: \"=\")";
  const struct {
    const char* note;
    const char* operation;
    std::string body;
    std::string message;  // empty: accepted
  } cases[] = {
      {"item at the limit", "PutItem",
       R"({"TableName":"things","Item":{"pk":{"S":"n"},"sk":{"N":"1"},"v":)" + ok + "}}", ""},
      {"item past it", "PutItem",
       R"({"TableName":"things","Item":{"pk":{"S":"n"},"sk":{"N":"2"},"v":)" + deep + "}}",
       too_deep},
      {"the condition's syntax first", "PutItem",
       R"({"TableName":"things","Item":{"pk":{"S":"n"},"sk":{"N":"2"},"v":)" + deep +
           R"(},"ConditionExpression":"v ="})",
       syntax},
      {"value at the limit", "UpdateItem",
       R"({"TableName":"things",)" + key + R"(,"UpdateExpression":"SET w = :v",)" +
           R"("ExpressionAttributeValues":{":v":)" + ok + "}}",
       ""},
      {"value past it in an update", "UpdateItem",
       R"({"TableName":"things",)" + key + R"(,"UpdateExpression":"SET w = :v",)" +
           R"("ExpressionAttributeValues":{":v":)" + deep + "}}",
       too_deep},
      {"the value before an unused one", "UpdateItem",
       R"({"TableName":"things",)" + key + R"(,"UpdateExpression":"SET w = :v",)" +
           R"("ExpressionAttributeValues":{":u":{"S":"u"},":v":)" + deep + "}}",
       too_deep},
      {"value past it in a condition", "DeleteItem",
       R"({"TableName":"things",)" + key + R"(,"ConditionExpression":"w = :v",)" +
           R"("ExpressionAttributeValues":{":v":)" + deep + "}}",
       too_deep},
      {"the syntax before the value", "DeleteItem",
       R"({"TableName":"things",)" + key + R"(,"ConditionExpression":"w =",)" +
           R"("ExpressionAttributeValues":{":v":)" + deep + "}}",
       syntax},
      {"value past it in a filter", "Scan",
       R"({"TableName":"things","FilterExpression":"w = :v","ExpressionAttributeValues":{":v":)" +
           deep + "}}",
       too_deep},
      {"value past it in a query", "Query",
       R"({"TableName":"things","KeyConditionExpression":"pk = :p","FilterExpression":"w = :v",)"
       R"("ExpressionAttributeValues":{":p":{"S":"n"},":v":)" +
           deep + "}}",
       too_deep},
      {"an earlier action's item first", "TransactWriteItems",
       R"({"TransactItems":[{"Put":{"TableName":"things","Item":{"pk":{"S":"n"},"sk":{"N":"3"},"v":)" +
           deep + R"(}}},{"ConditionCheck":{"TableName":"things",)" + key +
           R"(,"ConditionExpression":"v ="}}]})",
       too_deep},
      {"an empty attribute name in a transaction", "TransactWriteItems",
       R"({"TransactItems":[{"Put":{"TableName":"things","Item":{"pk":{"S":"n"},"sk":{"N":"3"},"":{"S":"x"}}}}]})",
       "Empty attribute name"},
      {"an earlier action's syntax first", "TransactWriteItems",
       R"({"TransactItems":[{"ConditionCheck":{"TableName":"things",)" + key +
           R"(,"ConditionExpression":"v ="}},{"Put":{"TableName":"things","Item":{"pk":{"S":"n"},"sk":{"N":"3"},"v":)" +
           deep + "}}}]}",
       syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const Reply reply = call(c.operation, c.body);
    if (c.message.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
    } else {
      EXPECT_EQ(reply.status, 400);
      EXPECT_NE(reply.body.find("ValidationException"), std::string::npos) << reply.body;
      EXPECT_NE(reply.body.find("\"message\":\"" + c.message + "\""), std::string::npos)
          << reply.body;
    }
  }
}

// A name of 128 emoji is 256 UTF-16 units but 128 characters: the table
// operations count units and find it too long, the item operations count
// characters and find only the characters wrong.
TEST_F(Items_Test, NameLengthsInUnitsOrCharacters) {
  std::string emoji;
  for (int i = 0; i < 128; ++i) emoji += "\xF0\x9F\x98\x80";
  const struct {
    const char* operation;
    std::string body;
    bool too_long;
  } cases[] = {
      {"DescribeTable", R"({"TableName":")" + emoji + R"("})", true},
      {"DeleteTable", R"({"TableName":")" + emoji + R"("})", true},
      {"GetItem", R"({"TableName":")" + emoji + R"(","Key":{"pk":{"S":"a"}}})", false},
      {"Scan", R"({"TableName":")" + emoji + R"("})", false},
      {"Query",
       R"({"TableName":"things","IndexName":")" + emoji +
           R"(","KeyConditionExpression":"pk = :p","ExpressionAttributeValues":{":p":{"S":"a"}}})",
       false},
      {"TransactGetItems",
       R"({"TransactItems":[{"Get":{"TableName":")" + emoji + R"(","Key":{"pk":{"S":"a"}}}}]})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    const Reply reply = call(c.operation, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("regular expression pattern"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("length less than or equal to 255") != std::string::npos,
              c.too_long)
        << reply.body;
  }
}

}  // namespace
