// JSON null where a structure, a list element, a map value or an
// AttributeValue belongs, in every operation that reads one. A null
// structure member reads as absent, as DynamoDB reads it; a null that stands
// for a whole element or value is refused with a ValidationException, never
// read as nothing: each of these once answered 200 while writing (or
// reading) nothing it was asked to. The store keeps its one item throughout.
#include <gtest/gtest.h>

#include <string>

#include "support/case_text.h"
#include "support/engine_store.h"

namespace {

constexpr std::string_view empty_value =
    "Supplied AttributeValue is empty, must contain exactly one of the supported datatypes";

std::string not_null(std::string_view path) {
  return "1 validation error detected: Value null at '" + std::string(path) +
         "' failed to satisfy constraint: Member must not be null";
}

struct Null_Case {
  const char* note;
  const char* operation;
  const char* body;
  std::string message;
};

void PrintTo(const Null_Case& c, std::ostream* os) { *os << c.note; }

const Null_Case null_cases[] = {
    {"transaction action", "TransactWriteItems", R"({"TransactItems":[null]})",
     not_null("transactItems.1.member")},
    {"second transaction action", "TransactWriteItems",
     R"({"TransactItems":[{"Put":{"TableName":"things","Item":{"pk":{"S":"n"}}}},null]})",
     not_null("transactItems.2.member")},
    {"transaction get", "TransactGetItems", R"({"TransactItems":[null]})",
     not_null("transactItems.1.member")},
    {"write request", "BatchWriteItem", R"({"RequestItems":{"things":[null]}})",
     not_null("requestItems.things.member.1.member")},
    {"table's write requests", "BatchWriteItem", R"({"RequestItems":{"things":null}})",
     not_null("requestItems.things.member")},
    {"table's keys and attributes", "BatchGetItem", R"({"RequestItems":{"things":null}})",
     not_null("requestItems.things.member")},
    {"batch statement", "BatchExecuteStatement", R"({"Statements":[null]})",
     not_null("statements.1.member")},
    {"transaction statement", "ExecuteTransaction", R"({"TransactStatements":[null]})",
     not_null("transactStatements.1.member")},
    {"scan attribute to get", "Scan", R"({"TableName":"things","AttributesToGet":["pk",null]})",
     not_null("attributesToGet.2.member")},
    {"get attribute to get", "GetItem",
     R"({"TableName":"things","Key":{"pk":{"S":"a"}},"AttributesToGet":[null]})",
     not_null("attributesToGet.1.member")},
    {"item attribute", "PutItem", R"({"TableName":"things","Item":{"pk":{"S":"n"},"v":null}})",
     std::string(empty_value)},
    {"attribute in a map", "PutItem",
     R"({"TableName":"things","Item":{"pk":{"S":"n"},"v":{"M":{"x":null}}}})",
     std::string(empty_value)},
    {"batch put attribute", "BatchWriteItem",
     R"({"RequestItems":{"things":[{"PutRequest":{"Item":{"pk":{"S":"n"},"v":null}}}]}})",
     std::string(empty_value)},
    {"transaction put attribute", "TransactWriteItems",
     R"({"TransactItems":[{"Put":{"TableName":"things","Item":{"pk":{"S":"n"},"v":null}}}]})",
     std::string(empty_value)},
    {"expression value", "UpdateItem",
     R"({"TableName":"things","Key":{"pk":{"S":"a"}},"UpdateExpression":"SET v = :v",)"
     R"("ExpressionAttributeValues":{":v":{"S":"x"},":w":null}})",
     "ExpressionAttributeValues contains invalid value: " + std::string(empty_value) +
         " for key :w"},
};

class Null_Members : public ::testing::TestWithParam<Null_Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.open());
    ASSERT_TRUE(store_.create_table("things", Attr_Type::S));
    ASSERT_EQ(store_.call("PutItem", R"({"TableName":"things","Item":{"pk":{"S":"a"}}})").status,
              200);
  }
  support::Engine_Store store_;
};

TEST_P(Null_Members, AreRefusedAndChangeNothing) {
  const Null_Case& c = GetParam();
  const support::Call_Reply reply = store_.call(c.operation, c.body);
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(reply.body, R"({"__type":"com.amazon.coral.validate#ValidationException","message":")" +
                            c.message + "\"}");
  const support::Call_Reply scan = store_.call("Scan", R"({"TableName":"things"})");
  EXPECT_EQ(scan.body, R"({"Items":[{"pk":{"S":"a"}}],"Count":1,"ScannedCount":1})");
}

INSTANTIATE_TEST_SUITE_P(Cases, Null_Members, ::testing::ValuesIn(null_cases),
                         [](const auto& info) { return support::case_name(info.param.note); });

}  // namespace
