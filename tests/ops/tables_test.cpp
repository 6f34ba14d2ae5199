// The table operations driven directly over an engine on a fresh store: the
// refusals of CreateTable with DynamoDB's texts, a table's life from creation
// to deletion (describe, list with paging, update, tags, TTL), two creators
// of one name, and the tables found again after the store is reopened.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory_resource>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/request.h"
#include "engine/engine.h"
#include "ops/ops.h"
#include "ops/table_description.h"
#include "support/case_text.h"
#include "support/engine_store.h"
#include "support/op_call.h"

namespace {

using Call_Result = support::Op_Reply;
using support::call_op;

// A reply parsed for reading members.
struct Reply {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  explicit Reply(const std::string& body) {
    EXPECT_EQ(parser.parse(body).get(root), simdjson::SUCCESS) << body;
  }
  simdjson::dom::element operator[](std::string_view pointer) {
    simdjson::dom::element e;
    EXPECT_EQ(root.at_pointer(pointer).get(e), simdjson::SUCCESS) << pointer;
    return e;
  }
  bool has(std::string_view pointer) {
    simdjson::dom::element e;
    return root.at_pointer(pointer).get(e) == simdjson::SUCCESS;
  }
  std::string text(std::string_view pointer) {
    std::string_view s;
    EXPECT_EQ((*this)[pointer].get(s), simdjson::SUCCESS) << pointer;
    return std::string(s);
  }
  int64_t number(std::string_view pointer) {
    int64_t v = 0;
    EXPECT_EQ((*this)[pointer].get(v), simdjson::SUCCESS) << pointer;
    return v;
  }
};

// 8-4-4-4-12 lowercase hex digits, version 4, variant 10xx.
bool is_uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(id[i]))) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

std::string simple_table(const std::string& name, const std::string& extra = "") {
  return R"({"TableName":")" + name +
         R"(","AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],)"
         R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
         R"("ProvisionedThroughput":{"ReadCapacityUnits":5,"WriteCapacityUnits":5})" +
         extra + "}";
}

class Tables_Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.open()); }

  Call_Result run(Op_Handler op, const std::string& json, double now = support::op_test_now) {
    return call_op(store_.engine(), op, json, now);
  }
  // Runs a call that must succeed and returns its reply.
  std::string ok(Op_Handler op, const std::string& json, double now = support::op_test_now) {
    Call_Result r = run(op, json, now);
    EXPECT_EQ(r.type, Api_Error_Type::None) << json << " -> " << r.message;
    return r.body;
  }

  support::Engine_Store store_;
};

// ---- CreateTable refusals ----

struct Case {
  const char* note;
  std::string request;
  Api_Error_Type type;
  std::string message;
};

const std::string defs_pk =
    R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}])";
const std::string defs_pk_sk =
    R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"sk","AttributeType":"N"}])";
const std::string key_pk = R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}])";
const std::string key_pk_sk =
    R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}])";
const std::string units =
    R"("ProvisionedThroughput":{"ReadCapacityUnits":5,"WriteCapacityUnits":5})";

std::string body(std::initializer_list<std::string> members) {
  std::string text = "{";
  for (const std::string& m : members) {
    if (text.size() > 1) text += ",";
    text += m;
  }
  return text + "}";
}

const std::string invalid = "One or more parameter values were invalid: ";

// A table keyed on pk with one global index on `key` (written as
// "a HASH, b RANGE"), every attribute named there defined as S unless it is
// in `undefined`.
std::string gsi_table(std::string_view key, std::string_view undefined = "") {
  std::string defs = R"({"AttributeName":"pk","AttributeType":"S"})";
  std::string schema;
  std::vector<std::string> defined = {"pk"};
  size_t at = 0;
  while (at < key.size()) {
    size_t end = key.find(", ", at);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view element = key.substr(at, end - at);
    const std::string name(element.substr(0, element.find(' ')));
    const std::string type(element.substr(element.find(' ') + 1));
    if (!schema.empty()) schema += ",";
    schema += R"({"AttributeName":")" + name + R"(","KeyType":")" + type + R"("})";
    if (std::find(defined.begin(), defined.end(), name) == defined.end() && name != undefined) {
      defined.push_back(name);
      defs += R"(,{"AttributeName":")" + name + R"(","AttributeType":"S"})";
    }
    at = end == key.size() ? end : end + 2;
  }
  return body({R"("TableName":"tab1")", R"("AttributeDefinitions":[)" + defs + "]", key_pk,
               R"("BillingMode":"PAY_PER_REQUEST")",
               R"("GlobalSecondaryIndexes":[{"IndexName":"gsi1","KeySchema":[)" + schema +
                   R"(],"Projection":{"ProjectionType":"ALL"}}])"});
}

const Case create_cases[] = {
    {"no table name", body({defs_pk, key_pk, units}), Api_Error_Type::Validation,
     "The parameter 'TableName' is required but was not present in the request"},
    {"no table name, beside another fault",
     body({defs_pk, key_pk, units, R"("BillingMode":"BOGUS")"}), Api_Error_Type::Validation,
     "The parameter 'TableName' is required but was not present in the request"},
    {"empty name: the length alone", body({R"("TableName":"")", defs_pk, key_pk, units}),
     Api_Error_Type::Validation,
     "1 validation error detected: Value '' at 'tableName' failed to satisfy constraint: Member "
     "must have length greater than or equal to 3"},
    {"short name", body({R"("TableName":"ab")", defs_pk, key_pk, units}),
     Api_Error_Type::Validation,
     "1 validation error detected: Value 'ab' at 'tableName' failed to satisfy constraint: Member "
     "must have length greater than or equal to 3"},
    {"short name outside the pattern", body({R"("TableName":"a;")", defs_pk, key_pk, units}),
     Api_Error_Type::Validation,
     "2 validation errors detected: Value 'a;' at 'tableName' failed to satisfy constraint: "
     "Member must satisfy regular expression pattern: [a-zA-Z0-9_.-]+; Value 'a;' at 'tableName' "
     "failed to satisfy constraint: Member must have length greater than or equal to 3"},
    {"long name", body({R"("TableName":")" + std::string(256, 'x') + "\"", defs_pk, key_pk, units}),
     Api_Error_Type::Validation,
     "1 validation error detected: Value '" + std::string(256, 'x') +
         "' at 'tableName' failed to satisfy constraint: Member must have length less than or "
         "equal to 255"},
    {"empty key schema", body({R"("TableName":"tab1")", defs_pk, R"("KeySchema":[])", units}),
     Api_Error_Type::Validation,
     "1 validation error detected: Value '[]' at 'keySchema' failed to satisfy constraint: Member "
     "must have length greater than or equal to 1"},
    {"bad enums, in member order",
     body({R"("TableName":"tab1")",
           R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"X"}])",
           R"("KeySchema":[{"AttributeName":"pk","KeyType":"FOO"}])", units}),
     Api_Error_Type::Validation,
     "2 validation errors detected: Value 'X' at 'attributeDefinitions.1.member.attributeType' "
     "failed to satisfy constraint: Member must satisfy enum value set: [B, N, S]; Value 'FOO' at "
     "'keySchema.1.member.keyType' failed to satisfy constraint: Member must satisfy enum value "
     "set: [HASH, RANGE]"},
    {"zero capacity",
     body({R"("TableName":"tab1")", defs_pk, key_pk,
           R"("ProvisionedThroughput":{"ReadCapacityUnits":0,"WriteCapacityUnits":5})"}),
     Api_Error_Type::Validation,
     "1 validation error detected: Value '0' at 'provisionedThroughput.readCapacityUnits' failed "
     "to satisfy constraint: Member must have value greater than or equal to 1"},
    {"name of the wrong JSON type", body({R"("TableName":5)", defs_pk, key_pk, units}),
     Api_Error_Type::Serialization, "NUMBER_VALUE cannot be converted to String"},
    {"no key schema", body({R"("TableName":"tab1")", defs_pk, units}), Api_Error_Type::Validation,
     "No defined key schema. A key schema containing at least a hash key must be defined for all "
     "tables"},
    {"range key first",
     body(
         {R"("TableName":"tab1")", defs_pk_sk,
          R"("KeySchema":[{"AttributeName":"sk","KeyType":"RANGE"},{"AttributeName":"pk","KeyType":"HASH"}])",
          units}),
     Api_Error_Type::Validation,
     "Invalid KeySchema: The first KeySchemaElement is not a HASH key type"},
    {"unused definition", body({R"("TableName":"tab1")", defs_pk_sk, key_pk, units}),
     Api_Error_Type::Validation,
     invalid + "Number of attributes in KeySchema does not exactly match number of attributes "
               "defined in AttributeDefinitions"},
    {"key without definition", body({R"("TableName":"tab1")", defs_pk, key_pk_sk, units}),
     Api_Error_Type::Validation, "Invalid KeySchema: Some index key attribute have no definition"},
    {"on demand with units",
     body({R"("TableName":"tab1")", defs_pk, key_pk, R"("BillingMode":"PAY_PER_REQUEST")", units}),
     Api_Error_Type::Validation,
     invalid + "Neither ReadCapacityUnits nor WriteCapacityUnits can be specified when "
               "BillingMode is PAY_PER_REQUEST"},
    {"provisioned without units", body({R"("TableName":"tab1")", defs_pk, key_pk}),
     Api_Error_Type::Validation,
     invalid + "ReadCapacityUnits and WriteCapacityUnits must both be specified when BillingMode "
               "is PROVISIONED"},
    {"local index on a table without sort key",
     body(
         {R"("TableName":"tab1")",
          R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"x","AttributeType":"S"}])",
          key_pk, units,
          R"("LocalSecondaryIndexes":[{"IndexName":"lsi1","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"x","KeyType":"RANGE"}],"Projection":{"ProjectionType":"ALL"}}])"}),
     Api_Error_Type::Validation,
     invalid + "Table KeySchema does not have a range key, which is required when specifying a "
               "LocalSecondaryIndex"},
    {"local index with another partition key",
     body(
         {R"("TableName":"tab1")",
          R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"sk","AttributeType":"N"},{"AttributeName":"x","AttributeType":"S"}])",
          key_pk_sk, units,
          R"("LocalSecondaryIndexes":[{"IndexName":"lsi1","KeySchema":[{"AttributeName":"x","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}],"Projection":{"ProjectionType":"ALL"}}])"}),
     Api_Error_Type::Validation,
     invalid + "Index KeySchema does not have the same leading hash key as table KeySchema for "
               "index: lsi1. index hash key: x, table hash key: pk"},
    {"global index without units on a provisioned table",
     body(
         {R"("TableName":"tab1")",
          R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"g","AttributeType":"S"}])",
          key_pk, units,
          R"("GlobalSecondaryIndexes":[{"IndexName":"gsi1","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],"Projection":{"ProjectionType":"KEYS_ONLY"}}])"}),
     Api_Error_Type::Validation,
     invalid + "ProvisionedThroughput is not specified for index: gsi1"},
    {"definitions unused by table and indexes",
     body(
         {R"("TableName":"tab1")",
          R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"g","AttributeType":"S"},{"AttributeName":"a","AttributeType":"N"}])",
          key_pk, R"("BillingMode":"PAY_PER_REQUEST")",
          R"("GlobalSecondaryIndexes":[{"IndexName":"gsi1","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL"}}])"}),
     Api_Error_Type::Validation,
     invalid + "Some AttributeDefinitions are not used. AttributeDefinitions: [a, g, pk], keys "
               "used: [g, pk]"},
    {"index names repeated",
     body(
         {R"("TableName":"tab1")",
          R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"g","AttributeType":"S"}])",
          key_pk, R"("BillingMode":"PAY_PER_REQUEST")",
          R"("GlobalSecondaryIndexes":[{"IndexName":"gsi1","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL"}},{"IndexName":"gsi1","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL"}}])"}),
     Api_Error_Type::Validation, invalid + "Duplicate index name: gsi1"},
    {"a global index of five HASH attributes", gsi_table("a HASH, b HASH, c HASH, d HASH, e HASH"),
     Api_Error_Type::Validation,
     invalid + "The KeySchema exceeds the maximum allowed number of HASH key attributes"},
    {"a global index of five RANGE attributes",
     gsi_table("a HASH, b RANGE, c RANGE, d RANGE, e RANGE, f RANGE"), Api_Error_Type::Validation,
     invalid + "The KeySchema exceeds the maximum allowed number of RANGE key attributes"},
    {"a global index with a HASH attribute after a RANGE one", gsi_table("a HASH, b RANGE, c HASH"),
     Api_Error_Type::Validation,
     invalid + "All HASH key attributes must precede RANGE key attributes in the KeySchema"},
    {"a global index naming one HASH attribute twice", gsi_table("a HASH, a HASH"),
     Api_Error_Type::Validation,
     "The KeySchema contains multiple key attributes with the same name"},
    {"a global index naming one RANGE attribute twice",
     gsi_table("a HASH, b RANGE, c RANGE, b RANGE"), Api_Error_Type::Validation,
     "The KeySchema contains multiple key attributes with the same name"},
    {"a global index with a HASH and a RANGE attribute of one name",
     gsi_table("a HASH, b HASH, a RANGE"), Api_Error_Type::Validation,
     "Both the Hash Key and the Range Key element in the KeySchema have the same name"},
    {"a global index with an undefined second HASH attribute", gsi_table("a HASH, b HASH", "b"),
     Api_Error_Type::Validation,
     invalid + "Some index key attributes are not defined in AttributeDefinitions. Keys: [a, b], "
               "AttributeDefinitions: [a, pk]"},
    {"a global index of nine attributes",
     gsi_table("a HASH, b HASH, c HASH, d HASH, e RANGE, f RANGE, g RANGE, h RANGE, i RANGE"),
     Api_Error_Type::Validation,
     "1 validation error detected: Value '[KeySchemaElement(attributeName=a, keyType=HASH), "
     "KeySchemaElement(attributeName=b, keyType=HASH), KeySchemaElement(attributeName=c, "
     "keyType=HASH), KeySchemaElement(attributeName=d, keyType=HASH), "
     "KeySchemaElement(attributeName=e, keyType=RANGE), KeySchemaElement(attributeName=f, "
     "keyType=RANGE), KeySchemaElement(attributeName=g, keyType=RANGE), "
     "KeySchemaElement(attributeName=h, keyType=RANGE), KeySchemaElement(attributeName=i, "
     "keyType=RANGE)]' at 'globalSecondaryIndexes.1.member.keySchema' failed to satisfy "
     "constraint: Member must have length less than or equal to 8"},
    {"a table key of two HASH attributes",
     body(
         {R"("TableName":"tab1")", defs_pk_sk,
          R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"HASH"}])",
          units}),
     Api_Error_Type::Validation,
     "Invalid KeySchema: The second KeySchemaElement is not a RANGE key type"},
    {"a local index of three attributes",
     body(
         {R"("TableName":"tab1")",
          R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"sk","AttributeType":"N"},{"AttributeName":"x","AttributeType":"S"}])",
          key_pk_sk, units,
          R"("LocalSecondaryIndexes":[{"IndexName":"lsi1","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"},{"AttributeName":"x","KeyType":"RANGE"}],"Projection":{"ProjectionType":"ALL"}}])"}),
     Api_Error_Type::Validation,
     "1 validation error detected: Value '[KeySchemaElement(attributeName=pk, keyType=HASH), "
     "KeySchemaElement(attributeName=sk, keyType=RANGE), KeySchemaElement(attributeName=x, "
     "keyType=RANGE)]' at 'localSecondaryIndexes.1.member.keySchema' failed to satisfy "
     "constraint: Member must have length less than or equal to 2"},
    {"non-key attributes without INCLUDE",
     body(
         {R"("TableName":"tab1")",
          R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"g","AttributeType":"S"}])",
          key_pk, R"("BillingMode":"PAY_PER_REQUEST")",
          R"("GlobalSecondaryIndexes":[{"IndexName":"gsi1","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL","NonKeyAttributes":["x"]}}])"}),
     Api_Error_Type::Validation,
     invalid + "ProjectionType is ALL, but NonKeyAttributes is specified"},
    {"stream without view type",
     body({R"("TableName":"tab1")", defs_pk, key_pk, units,
           R"("StreamSpecification":{"StreamEnabled":true})"}),
     Api_Error_Type::Validation,
     invalid + "You must specify a StreamViewType when enabling a stream"},
    {"tag key too long",
     body({R"("TableName":"tab1")", defs_pk, key_pk, units,
           R"("Tags":[{"Key":")" + std::string(129, 'k') + R"(","Value":"v"}])"}),
     Api_Error_Type::Validation,
     "1 validation error detected: Value '" + std::string(129, 'k') +
         "' at 'tags.1.member.key' failed to satisfy constraint: Member must have length less "
         "than or equal to 128"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.note; }

class Create_Refusal_Test : public Tables_Test, public ::testing::WithParamInterface<Case> {};

TEST_P(Create_Refusal_Test, AnswersDynamoDBsError) {
  const Case& c = GetParam();
  const Call_Result r = run(op_create_table, c.request);
  EXPECT_EQ(r.type, c.type) << c.note << ": " << r.message;
  EXPECT_EQ(r.message, c.message) << c.note;
  // A refused table does not exist afterwards.
  EXPECT_EQ(run(op_describe_table, R"({"TableName":"tab1"})").type,
            Api_Error_Type::Resource_Not_Found);
}

INSTANTIATE_TEST_SUITE_P(Cases, Create_Refusal_Test, ::testing::ValuesIn(create_cases),
                         [](const auto& info) { return support::case_name(info.param.note); });

// ---- the life of a table ----

const std::string indexed_table =
    R"({"TableName":"orders","BillingMode":"PROVISIONED",
        "AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"sk","AttributeType":"N"},
                                {"AttributeName":"l","AttributeType":"S"},{"AttributeName":"g","AttributeType":"B"}],
        "KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}],
        "ProvisionedThroughput":{"ReadCapacityUnits":5,"WriteCapacityUnits":7},
        "LocalSecondaryIndexes":[{"IndexName":"by_l","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"l","KeyType":"RANGE"}],
                                  "Projection":{"ProjectionType":"INCLUDE","NonKeyAttributes":["a","b"]}}],
        "GlobalSecondaryIndexes":[{"IndexName":"by_g","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],
                                   "Projection":{"ProjectionType":"KEYS_ONLY"},
                                   "ProvisionedThroughput":{"ReadCapacityUnits":2,"WriteCapacityUnits":3}}],
        "StreamSpecification":{"StreamEnabled":true,"StreamViewType":"NEW_IMAGE"},
        "Tags":[{"Key":"team","Value":"core"}],
        "TableClass":"STANDARD_INFREQUENT_ACCESS"})";

TEST_F(Tables_Test, CreateRepliesCreatingThenDescribesActive) {
  Reply created(ok(op_create_table, indexed_table, 1766496062.345));
  EXPECT_EQ(created.text("/TableDescription/TableStatus"), "CREATING");
  EXPECT_EQ(created.text("/TableDescription/TableArn"),
            "arn:aws:dynamodb:us-east-1:420719365812:table/orders");
  const std::string id = created.text("/TableDescription/TableId");
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  double created_at = 0;
  EXPECT_EQ(created["/TableDescription/CreationDateTime"].get(created_at), simdjson::SUCCESS);
  EXPECT_DOUBLE_EQ(created_at, 1766496062.345);
  EXPECT_EQ(created.text("/TableDescription/LocalSecondaryIndexes/0/IndexArn"),
            "arn:aws:dynamodb:us-east-1:420719365812:table/orders/index/by_l");
  EXPECT_EQ(created.text("/TableDescription/GlobalSecondaryIndexes/0/IndexStatus"), "CREATING");
  EXPECT_EQ(created.text("/TableDescription/LatestStreamLabel"), "2025-12-23T13:21:02.345");
  EXPECT_EQ(created.text("/TableDescription/LatestStreamArn"),
            "arn:aws:dynamodb:us-east-1:420719365812:table/orders/stream/2025-12-23T13:21:02.345");
  EXPECT_EQ(created.text("/TableDescription/TableClassSummary/TableClass"),
            "STANDARD_INFREQUENT_ACCESS");
  EXPECT_FALSE(created.has("/TableDescription/BillingModeSummary"));

  Reply described(ok(op_describe_table, R"({"TableName":"orders"})"));
  EXPECT_EQ(described.text("/Table/TableStatus"), "ACTIVE");
  EXPECT_EQ(described.text("/Table/TableId"), id);
  EXPECT_EQ(described.text("/Table/GlobalSecondaryIndexes/0/IndexStatus"), "ACTIVE");
  EXPECT_EQ(
      described.number("/Table/GlobalSecondaryIndexes/0/ProvisionedThroughput/WriteCapacityUnits"),
      3);
  EXPECT_EQ(described.text("/Table/LocalSecondaryIndexes/0/Projection/NonKeyAttributes/1"), "b");
  EXPECT_EQ(described.number("/Table/ProvisionedThroughput/ReadCapacityUnits"), 5);
  EXPECT_EQ(described.number("/Table/ItemCount"), 0);
  EXPECT_EQ(described.text("/Table/KeySchema/1/KeyType"), "RANGE");
  EXPECT_EQ(described.text("/Table/AttributeDefinitions/3/AttributeType"), "B");
  // The ARN names the table as well as its name does.
  Reply by_arn(ok(op_describe_table,
                  R"({"TableName":"arn:aws:dynamodb:us-east-1:420719365812:table/orders"})"));
  EXPECT_EQ(by_arn.text("/Table/TableName"), "orders");

  // The index ids are given out across the table's indexes.
  const Table_Ref def = catalog_find(store_.catalog(), "orders");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->local_indexes[0].id, 1);
  EXPECT_EQ(def->global_indexes[0].id, 2);

  const Call_Result again = run(op_create_table, indexed_table);
  EXPECT_EQ(again.type, Api_Error_Type::Resource_In_Use);
  EXPECT_EQ(again.message, "Table already exists: orders");

  const Call_Result missing = run(op_describe_table, R"({"TableName":"nothing"})");
  EXPECT_EQ(missing.type, Api_Error_Type::Resource_Not_Found);
  EXPECT_EQ(missing.message, "Requested resource not found: Table: nothing not found");
}

TEST_F(Tables_Test, OnDemandTableHasBillingSummaryAndZeroUnits) {
  Reply created(ok(op_create_table,
                   R"({"TableName":"ondemand",)" + defs_pk + "," + key_pk +
                       R"(,"BillingMode":"PAY_PER_REQUEST"})",
                   1766496000.25));
  EXPECT_EQ(created.text("/TableDescription/BillingModeSummary/BillingMode"), "PAY_PER_REQUEST");
  double switched = 0;
  EXPECT_EQ(created["/TableDescription/BillingModeSummary/LastUpdateToPayPerRequestDateTime"].get(
                switched),
            simdjson::SUCCESS);
  EXPECT_DOUBLE_EQ(switched, 1766496000.25);
  EXPECT_EQ(created.number("/TableDescription/ProvisionedThroughput/ReadCapacityUnits"), 0);
  EXPECT_EQ(created.number("/TableDescription/ProvisionedThroughput/WriteCapacityUnits"), 0);
}

TEST_F(Tables_Test, ListTablesPagesInNameOrder) {
  for (const char* name : {"delta", "alpha", "echo", "charlie", "bravo"}) {
    ok(op_create_table, simple_table(name));
  }
  std::vector<std::string> seen;
  std::string start;
  int pages = 0;
  for (;;) {
    const std::string request = start.empty()
                                    ? R"({"Limit":2})"
                                    : R"({"Limit":2,"ExclusiveStartTableName":")" + start + "\"}";
    Reply page(ok(op_list_tables, request));
    simdjson::dom::array names;
    ASSERT_EQ(page["/TableNames"].get(names), simdjson::SUCCESS);
    for (simdjson::dom::element n : names) seen.emplace_back(std::string_view(n));
    ++pages;
    if (!page.has("/LastEvaluatedTableName")) break;
    start = page.text("/LastEvaluatedTableName");
    EXPECT_EQ(start, seen.back());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "bravo", "charlie", "delta", "echo"}));
  EXPECT_EQ(pages, 3);

  // A page that ends exactly at the last name says nothing follows.
  Reply all(ok(op_list_tables, R"({"Limit":5})"));
  EXPECT_FALSE(all.has("/LastEvaluatedTableName"));

  const Call_Result bad = run(op_list_tables, R"({"Limit":0,"ExclusiveStartTableName":"x"})");
  EXPECT_EQ(bad.message,
            "2 validation errors detected: Value 'x' at 'exclusiveStartTableName' failed to "
            "satisfy constraint: Member must have length greater than or equal to 3; Value '0' at "
            "'limit' failed to satisfy constraint: Member must have value greater than or equal "
            "to 1");
}

TEST_F(Tables_Test, UpdateTableChangesSettingsAndRefusesNoChange) {
  ok(op_create_table, simple_table("tab1"));
  Reply updated(ok(
      op_update_table,
      R"({"TableName":"tab1","ProvisionedThroughput":{"ReadCapacityUnits":10,"WriteCapacityUnits":5}})",
      1766500000.5));
  EXPECT_EQ(updated.text("/TableDescription/TableStatus"), "UPDATING");
  EXPECT_EQ(updated.number("/TableDescription/ProvisionedThroughput/ReadCapacityUnits"), 10);
  EXPECT_TRUE(updated.has("/TableDescription/ProvisionedThroughput/LastIncreaseDateTime"));

  Reply decreased(ok(
      op_update_table,
      R"({"TableName":"tab1","ProvisionedThroughput":{"ReadCapacityUnits":1,"WriteCapacityUnits":5}})",
      1766500001.5));
  EXPECT_EQ(decreased.number("/TableDescription/ProvisionedThroughput/NumberOfDecreasesToday"), 1);

  const Call_Result same = run(
      op_update_table,
      R"({"TableName":"tab1","ProvisionedThroughput":{"ReadCapacityUnits":1,"WriteCapacityUnits":5}})");
  EXPECT_EQ(same.type, Api_Error_Type::Validation);
  EXPECT_EQ(same.message,
            "The provisioned throughput for the table will not change. The requested value equals "
            "the current value. Current ReadCapacityUnits provisioned for the table: 1. Requested "
            "ReadCapacityUnits: 1. Current WriteCapacityUnits provisioned for the table: 5. "
            "Requested WriteCapacityUnits: 5. Refer to the Amazon DynamoDB Developer Guide for "
            "current limits and how to request higher limits.");

  const Call_Result nothing = run(op_update_table, R"({"TableName":"tab1"})");
  EXPECT_EQ(nothing.type, Api_Error_Type::Validation);
  EXPECT_EQ(nothing.message,
            "At least one of ProvisionedThroughput, BillingMode, UpdateStreamEnabled, "
            "GlobalSecondaryIndexUpdates or SSESpecification or ReplicaUpdates is required");

  Reply on_demand(ok(op_update_table, R"({"TableName":"tab1","BillingMode":"PAY_PER_REQUEST"})"));
  EXPECT_EQ(on_demand.text("/TableDescription/BillingModeSummary/BillingMode"), "PAY_PER_REQUEST");
  EXPECT_EQ(on_demand.number("/TableDescription/ProvisionedThroughput/ReadCapacityUnits"), 0);
  const Call_Result back =
      run(op_update_table, R"({"TableName":"tab1","BillingMode":"PROVISIONED"})");
  EXPECT_EQ(back.message, invalid +
                              "ReadCapacityUnits and WriteCapacityUnits must both be "
                              "specified when BillingMode is PROVISIONED");

  ok(op_update_table,
     R"({"TableName":"tab1","StreamSpecification":{"StreamEnabled":true,"StreamViewType":"KEYS_ONLY"}})");
  const Call_Result twice = run(
      op_update_table,
      R"({"TableName":"tab1","StreamSpecification":{"StreamEnabled":true,"StreamViewType":"KEYS_ONLY"}})");
  EXPECT_EQ(twice.message, "Table already has an enabled stream: TableName: tab1");

  const Call_Result index_update =
      run(op_update_table, R"({"TableName":"tab1","GlobalSecondaryIndexUpdates":[]})");
  EXPECT_EQ(index_update.type, Api_Error_Type::Validation);

  const Call_Result missing =
      run(op_update_table, R"({"TableName":"tab2","BillingMode":"PROVISIONED"})");
  EXPECT_EQ(missing.type, Api_Error_Type::Resource_Not_Found);
  EXPECT_EQ(missing.message, "Requested resource not found: Table: tab2 not found");

  Reply described(ok(op_describe_table, R"({"TableName":"tab1"})"));
  EXPECT_EQ(described.text("/Table/StreamSpecification/StreamViewType"), "KEYS_ONLY");
  EXPECT_EQ(described.text("/Table/TableStatus"), "ACTIVE");
}

TEST_F(Tables_Test, TagsByArn) {
  ok(op_create_table, simple_table("tagged", R"(,"Tags":[{"Key":"a","Value":"1"}])"));
  const std::string arn = "arn:aws:dynamodb:us-east-1:420719365812:table/tagged";
  ok(op_tag_resource, R"({"ResourceArn":")" + arn +
                          R"(","Tags":[{"Key":"b","Value":"2"},{"Key":"a","Value":"3"}]})");
  Reply listed(ok(op_list_tags_of_resource, R"({"ResourceArn":")" + arn + "\"}"));
  EXPECT_EQ(listed.text("/Tags/0/Key"), "a");
  EXPECT_EQ(listed.text("/Tags/0/Value"), "3");
  EXPECT_EQ(listed.text("/Tags/1/Key"), "b");
  ok(op_untag_resource, R"({"ResourceArn":")" + arn + R"(","TagKeys":["a","zz"]})");
  Reply after(ok(op_list_tags_of_resource, R"({"ResourceArn":")" + arn + "\"}"));
  EXPECT_EQ(after.text("/Tags/0/Key"), "b");
  EXPECT_FALSE(after.has("/Tags/1"));

  struct Arn_Case {
    std::string arn;
    Api_Error_Type type;
  };
  const Arn_Case cases[] = {
      {"tagged", Api_Error_Type::Validation},
      {"arn:aws:s3:us-east-1:420719365812:table/tagged", Api_Error_Type::Access_Denied},
      {"arn:aws:dynamodb:us-east-1:111111111111:table/tagged", Api_Error_Type::Access_Denied},
      {"arn:aws:dynamodb:us-east-1:000000000000:table/tagged", Api_Error_Type::Access_Denied},
      {"arn:aws:dynamodb:us-east-1:420719365812:table/tagged/index/x", Api_Error_Type::Validation},
      {"arn:aws:dynamodb:us-east-1:420719365812:table/absent", Api_Error_Type::Resource_Not_Found},
  };
  for (const Arn_Case& c : cases) {
    const Call_Result r = run(op_list_tags_of_resource, R"({"ResourceArn":")" + c.arn + "\"}");
    EXPECT_EQ(r.type, c.type) << c.arn << ": " << r.message;
  }
  EXPECT_EQ(run(op_list_tags_of_resource,
                R"({"ResourceArn":"arn:aws:dynamodb:us-east-1:420719365812:table/absent"})")
                .message,
            "Requested resource not found: ResourcArn: "
            "arn:aws:dynamodb:us-east-1:420719365812:table/absent not found");
}

// A TableName ARN of another account is refused as DynamoDB refuses a
// principal no resource policy admits, on table and item operations alike;
// the configured account makes the same ARN the server's own.
TEST_F(Tables_Test, AnotherAccountsTableArnIsRefused) {
  ok(op_create_table, simple_table("mine"));
  const std::string zero = "arn:aws:dynamodb:us-east-1:000000000000:table/mine";
  const std::string own = "arn:aws:dynamodb:us-east-1:420719365812:table/mine";
  struct Arn_Case {
    Op_Handler op;
    std::string request;
  };
  const Arn_Case cases[] = {
      {op_describe_table, R"({"TableName":")" + zero + R"("})"},
      {op_get_item, R"({"TableName":")" + zero + R"(","Key":{"pk":{"S":"a"}}})"},
      {op_batch_get_item,
       R"({"RequestItems":{")" + zero + R"(":{"Keys":[{"pk":{"S":"a"}}]}}})"},
  };
  for (const Arn_Case& c : cases) {
    const Call_Result r = run(c.op, c.request);
    EXPECT_EQ(r.type, Api_Error_Type::Access_Denied) << c.request << ": " << r.message;
    EXPECT_TRUE(r.message.starts_with("User: arn:aws:iam::420719365812:root is not authorized"))
        << r.message;
    EXPECT_NE(r.message.find("on resource: " + zero), std::string::npos) << r.message;
  }
  ok(op_get_item, R"({"TableName":")" + own + R"(","Key":{"pk":{"S":"a"}}})");
  store_.engine()->account_id = "000000000000";
  ok(op_get_item, R"({"TableName":")" + zero + R"(","Key":{"pk":{"S":"a"}}})");
  EXPECT_EQ(run(op_get_item, R"({"TableName":")" + own + R"(","Key":{"pk":{"S":"a"}}})").type,
            Api_Error_Type::Access_Denied);
}

TEST_F(Tables_Test, TimeToLiveSetting) {
  ok(op_create_table, simple_table("ttl"));
  Reply before(ok(op_describe_time_to_live, R"({"TableName":"ttl"})"));
  EXPECT_EQ(before.text("/TimeToLiveDescription/TimeToLiveStatus"), "DISABLED");
  Reply set(ok(
      op_update_time_to_live,
      R"({"TableName":"ttl","TimeToLiveSpecification":{"Enabled":true,"AttributeName":"expires"}})"));
  EXPECT_EQ(set.text("/TimeToLiveSpecification/AttributeName"), "expires");
  Reply after(ok(op_describe_time_to_live, R"({"TableName":"ttl"})"));
  EXPECT_EQ(after.text("/TimeToLiveDescription/TimeToLiveStatus"), "ENABLED");
  EXPECT_EQ(after.text("/TimeToLiveDescription/AttributeName"), "expires");
  EXPECT_EQ(
      run(op_update_time_to_live,
          R"({"TableName":"ttl","TimeToLiveSpecification":{"Enabled":true,"AttributeName":"expires"}})")
          .message,
      "TimeToLive is already enabled");
  ok(op_update_time_to_live,
     R"({"TableName":"ttl","TimeToLiveSpecification":{"Enabled":false,"AttributeName":"expires"}})");
  EXPECT_EQ(
      run(op_update_time_to_live,
          R"({"TableName":"ttl","TimeToLiveSpecification":{"Enabled":false,"AttributeName":"expires"}})")
          .message,
      "TimeToLive is already disabled");
  EXPECT_EQ(run(op_update_time_to_live, R"({"TableName":"ttl"})").message,
            "1 validation error detected: Value null at 'timeToLiveSpecification' failed to "
            "satisfy constraint: Member must not be null");
}

TEST_F(Tables_Test, DeleteTableHonoursProtectionAndFreesTheName) {
  ok(op_create_table, simple_table("gone", R"(,"DeletionProtectionEnabled":true)"));
  const std::string first_id =
      Reply(ok(op_describe_table, R"({"TableName":"gone"})")).text("/Table/TableId");
  const Call_Result protected_delete = run(op_delete_table, R"({"TableName":"gone"})");
  EXPECT_EQ(protected_delete.type, Api_Error_Type::Validation);
  EXPECT_EQ(protected_delete.message,
            "Resource cannot be deleted as it is currently protected against deletion. Disable "
            "deletion protection first.");
  ok(op_update_table, R"({"TableName":"gone","DeletionProtectionEnabled":false})");
  Reply deleted(ok(op_delete_table, R"({"TableName":"gone"})"));
  EXPECT_EQ(deleted.text("/TableDescription/TableStatus"), "DELETING");
  EXPECT_EQ(run(op_describe_table, R"({"TableName":"gone"})").type,
            Api_Error_Type::Resource_Not_Found);
  EXPECT_EQ(run(op_delete_table, R"({"TableName":"gone"})").message,
            "Requested resource not found: Table: gone not found");
  // The name is free at once, for a new table with a new id.
  Reply again(ok(op_create_table, simple_table("gone")));
  EXPECT_NE(again.text("/TableDescription/TableId"), first_id);
}

TEST_F(Tables_Test, TwoCreatorsOfOneNameOneWins) {
  std::atomic<int> won{0}, in_use{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const Call_Result r = call_op(store_.engine(), op_create_table, simple_table("race"));
      if (r.type == Api_Error_Type::None) ++won;
      if (r.type == Api_Error_Type::Resource_In_Use) ++in_use;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(in_use.load(), 7);
}

TEST_F(Tables_Test, TablesAndSettingsSurviveReopen) {
  ok(op_create_table, indexed_table);
  ok(op_create_table, simple_table("plain"));
  ok(op_update_time_to_live,
     R"({"TableName":"plain","TimeToLiveSpecification":{"Enabled":true,"AttributeName":"exp"}})");
  const std::string before = ok(op_describe_table, R"({"TableName":"orders"})");
  store_.close();
  ASSERT_TRUE(store_.open());
  EXPECT_EQ(ok(op_describe_table, R"({"TableName":"orders"})"), before);
  Reply listed(ok(op_list_tables, "{}"));
  EXPECT_EQ(listed.text("/TableNames/0"), "orders");
  EXPECT_EQ(listed.text("/TableNames/1"), "plain");
  Reply ttl(ok(op_describe_time_to_live, R"({"TableName":"plain"})"));
  EXPECT_EQ(ttl.text("/TimeToLiveDescription/AttributeName"), "exp");
}

// A global index of four HASH and four RANGE attributes: DescribeTable
// gives its KeySchema as written, also after the store is opened again.
TEST_F(Tables_Test, MultiAttributeIndexKeyIsDescribedAsGiven) {
  const std::string key = "t HASH, r HASH, s HASH, u HASH, d RANGE, m RANGE, n RANGE, o RANGE";
  ok(op_create_table, gsi_table(key));
  for (int pass = 0; pass < 2; ++pass) {
    Reply described(ok(op_describe_table, R"({"TableName":"tab1"})"));
    std::string given;
    simdjson::dom::array schema;
    ASSERT_EQ(described["/Table/GlobalSecondaryIndexes/0/KeySchema"].get(schema),
              simdjson::SUCCESS);
    for (simdjson::dom::element e : schema) {
      std::string_view name, type;
      ASSERT_EQ(e["AttributeName"].get(name), simdjson::SUCCESS);
      ASSERT_EQ(e["KeyType"].get(type), simdjson::SUCCESS);
      given += (given.empty() ? "" : ", ") + std::string(name) + " " + std::string(type);
    }
    EXPECT_EQ(given, key);
    EXPECT_EQ(described["/Table/AttributeDefinitions"].get_array().size(), 9u);
    store_.close();
    ASSERT_TRUE(store_.open());
  }
}

TEST_F(Tables_Test, AccountDescriptions) {
  Reply limits(ok(op_describe_limits, "{}"));
  EXPECT_EQ(limits.number("/AccountMaxReadCapacityUnits"), 80000);
  EXPECT_EQ(limits.number("/TableMaxWriteCapacityUnits"), 40000);
  Reply endpoints(ok(op_describe_endpoints, "{}"));
  EXPECT_EQ(endpoints.number("/Endpoints/0/CachePeriodInMinutes"), 1440);
  ok(op_create_table, simple_table("backed"));
  Reply backups(ok(op_describe_continuous_backups, R"({"TableName":"backed"})"));
  EXPECT_EQ(backups.text("/ContinuousBackupsDescription/ContinuousBackupsStatus"), "ENABLED");
  EXPECT_EQ(
      backups.text(
          "/ContinuousBackupsDescription/PointInTimeRecoveryDescription/PointInTimeRecoveryStatus"),
      "DISABLED");
  EXPECT_EQ(run(op_describe_continuous_backups, R"({"TableName":"absent"})").message,
            "Table not found: absent");
}

}  // namespace
