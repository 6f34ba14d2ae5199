// Query and Scan through the front door, on a real store with small
// fixtures: every key condition on N, S and B sort keys in both directions,
// filters, projections and Select in both forms, the errors with DynamoDB's
// messages, pages cut by Limit and by 1 MB and resumed from their
// LastEvaluatedKey until every item has been read exactly once, the
// segments of parallel scans, and the capacity reckoned over a whole page.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dispatch.h"
#include "engine/engine.h"
#include "http/arena.h"
#include "support/process.h"

namespace {

struct Reply {
  int status = 0;
  std::string body;
};

// One page: its items (minified JSON, in order), counts and LastEvaluatedKey.
struct Page {
  std::vector<std::string> items;
  int64_t count = -1;
  int64_t scanned = -1;
  std::string last_key;  // minified JSON, empty when absent
};

Page page_of(const Reply& reply) {
  Page page;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  EXPECT_EQ(reply.status, 200) << reply.body;
  if (parser.parse(reply.body).get(root) != simdjson::SUCCESS) {
    ADD_FAILURE() << "reply is not JSON: " << reply.body;
    return page;
  }
  simdjson::dom::array items;
  if (root["Items"].get(items) == simdjson::SUCCESS) {
    for (simdjson::dom::element item : items) page.items.push_back(simdjson::minify(item));
  }
  if (root["Count"].get(page.count) != simdjson::SUCCESS) page.count = -1;
  if (root["ScannedCount"].get(page.scanned) != simdjson::SUCCESS) page.scanned = -1;
  simdjson::dom::element last;
  if (root["LastEvaluatedKey"].get(last) == simdjson::SUCCESS)
    page.last_key = simdjson::minify(last);
  return page;
}

class Query_Scan_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    DB_Open_Result opened = db_open(dir_.path() + "/store", true);
    ASSERT_EQ(opened.error, Error::None);
    db_ = opened.db;
    engine_ = std::make_unique<Engine>();
    std::string reason;
    ASSERT_EQ(engine_open(engine_.get(), &db_, &reason), Error::None);
    create("nums", Attr_Type::S, Attr_Type::N);
    create("strs", Attr_Type::S, Attr_Type::S);
    create("bins", Attr_Type::B, Attr_Type::B);
    create("hash", Attr_Type::S, std::nullopt);
  }
  void TearDown() override {
    engine_.reset();
    db_close(db_);
  }

  void create(const char* name, Attr_Type pk, std::optional<Attr_Type> sk) {
    Table_Def def;
    def.name = name;
    def.key.partition = {"pk", pk};
    def.attribute_definitions = {{"pk", pk}};
    if (sk) {
      def.key.sort = Key_Element{"sk", *sk};
      def.attribute_definitions.push_back({"sk", *sk});
    }
    def.on_demand = true;
    Table_Ref ref;
    ASSERT_EQ(catalog_create(&engine_->catalog, def, &ref), Catalog_Result::Ok);
  }

  Reply call(std::string_view operation, std::string_view body) {
    const std::string target = "DynamoDB_20120810." + std::string(operation);
    const HTTP_Header headers[] = {{"X-Amz-Target", target}};
    HTTP_Request request;
    request.method = HTTP_Method::POST;
    request.headers = headers;
    request.body = body;
    arena_.reset();
    const HTTP_Response response = handle_http_request(engine_.get(), &request, &arena_);
    return Reply{static_cast<int>(response.status), std::string(response.body)};
  }

  void put(const std::string& table, const std::string& item) {
    const Reply reply = call("PutItem", R"({"TableName":")" + table + R"(","Item":)" + item + "}");
    ASSERT_EQ(reply.status, 200) << item << " " << reply.body;
  }

  // Every page of a request, resumed from each LastEvaluatedKey until none
  // comes back; `body` is the request without its closing brace.
  std::vector<Page> pages(std::string_view operation, const std::string& body) {
    std::vector<Page> all;
    std::string start;
    for (int guard = 0; guard < 10000; ++guard) {
      const std::string request =
          body + (start.empty() ? "" : R"(,"ExclusiveStartKey":)" + start) + "}";
      all.push_back(page_of(call(operation, request)));
      start = all.back().last_key;
      if (start.empty()) break;
    }
    return all;
  }

  support::Temp_Dir dir_;
  DB db_;
  std::unique_ptr<Engine> engine_;
  Request_Arena arena_;
};

// ---- key conditions ----

// Stored sort keys per table, ascending, as the reply writes them.
const std::vector<std::string> number_keys = {
    "-10000000000", "-100", "-99.5", "-1", "-0.001", "0", "0.001", "1", "1.23", "1.5", "10", "100"};
const std::vector<std::string> string_keys = {
    "A", "a", "a\\u0000b", "aa", "ab", "b", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
// 00, 0000, 0001, 01, 7F, 80, FF, FF00, FFFF
const std::vector<std::string> binary_keys = {
    "AA==", "AAA=", "AAE=", "AQ==", "fw==", "gA==", "/w==", "/wA=", "//8="};

struct Table_Fixture {
  const char* table;
  const char* type;  // of sk
  const char* pk;    // the partition's key value, as JSON
  const std::vector<std::string>* keys;
};

const Table_Fixture nums{"nums", "N", R"({"S":"p"})", &number_keys};
const Table_Fixture strs{"strs", "S", R"({"S":"p"})", &string_keys};
const Table_Fixture bins{"bins", "B", R"({"B":"AQ=="})", &binary_keys};

struct Key_Case {
  const char* note;
  const Table_Fixture* fixture;
  // Either a KeyConditionExpression over :p (the partition) and the values
  // in `values`, or (expression empty) a KeyConditions member in `values`.
  const char* expression;
  const char* values;
  std::vector<std::string> expected;  // the sort keys read forwards
};

void PrintTo(const Key_Case& c, std::ostream* os) { *os << c.note; }

const Key_Case key_cases[] = {
    {"whole partition", &nums, "pk = :p", "", number_keys},
    {"equal, normalised", &nums, "pk = :p AND sk = :v", R"(":v":{"N":"1.0E2"})", {"100"}},
    {"equal to nothing stored", &nums, "pk = :p AND sk = :v", R"(":v":{"N":"2"})", {}},
    {"less than a negative",
     &nums,
     "pk = :p AND sk < :v",
     R"(":v":{"N":"-1"})",
     {"-10000000000", "-100", "-99.5"}},
    {"at most a negative",
     &nums,
     "sk <= :v AND pk = :p",
     R"(":v":{"N":"-1"})",
     {"-10000000000", "-100", "-99.5", "-1"}},
    {"greater than", &nums, "pk = :p AND sk > :v", R"(":v":{"N":"123e-2"})", {"1.5", "10", "100"}},
    {"at least zero",
     &nums,
     "pk = :p AND sk >= :v",
     R"(":v":{"N":"-0"})",
     {"0", "0.001", "1", "1.23", "1.5", "10", "100"}},
    {"between across zero",
     &nums,
     "pk = :p AND sk BETWEEN :a AND :b",
     R"(":a":{"N":"-1e-3"},":b":{"N":"1"})",
     {"-0.001", "0", "0.001", "1"}},
    {"between with nothing inside",
     &nums,
     "pk = :p AND sk BETWEEN :a AND :b",
     R"(":a":{"N":"2"},":b":{"N":"9.99"})",
     {}},
    {"below everything", &nums, "pk = :p AND sk < :v", R"(":v":{"N":"-1e10"})", {}},
    {"above everything", &nums, "pk = :p AND sk > :v", R"(":v":{"N":"1e100"})", {}},
    {"legacy EQ",
     &nums,
     "",
     R"("pk":{"ComparisonOperator":"EQ","AttributeValueList":[{"S":"p"}]},)"
     R"("sk":{"ComparisonOperator":"EQ","AttributeValueList":[{"N":"-99.50"}]})",
     {"-99.5"}},
    {"legacy LT",
     &nums,
     "",
     R"("pk":{"ComparisonOperator":"EQ","AttributeValueList":[{"S":"p"}]},)"
     R"("sk":{"ComparisonOperator":"LT","AttributeValueList":[{"N":"-99.5"}]})",
     {"-10000000000", "-100"}},
    {"legacy LE",
     &nums,
     "",
     R"("pk":{"ComparisonOperator":"EQ","AttributeValueList":[{"S":"p"}]},)"
     R"("sk":{"ComparisonOperator":"LE","AttributeValueList":[{"N":"-99.5"}]})",
     {"-10000000000", "-100", "-99.5"}},
    {"legacy GT",
     &nums,
     "",
     R"("pk":{"ComparisonOperator":"EQ","AttributeValueList":[{"S":"p"}]},)"
     R"("sk":{"ComparisonOperator":"GT","AttributeValueList":[{"N":"10"}]})",
     {"100"}},
    {"legacy GE",
     &nums,
     "",
     R"("pk":{"ComparisonOperator":"EQ","AttributeValueList":[{"S":"p"}]},)"
     R"("sk":{"ComparisonOperator":"GE","AttributeValueList":[{"N":"10"}]})",
     {"10", "100"}},
    {"legacy BETWEEN",
     &nums,
     "",
     R"("pk":{"ComparisonOperator":"EQ","AttributeValueList":[{"S":"p"}]},)"
     R"("sk":{"ComparisonOperator":"BETWEEN","AttributeValueList":[{"N":"-1"},{"N":"0"}]})",
     {"-1", "-0.001", "0"}},
    {"legacy partition only", &nums, "",
     R"("pk":{"ComparisonOperator":"EQ","AttributeValueList":[{"S":"p"}]})", number_keys},

    {"strings by bytes",
     &strs,
     "pk = :p AND sk > :v",
     R"(":v":{"S":"ab"})",
     {"b", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}},
    {"below a multi-byte character",
     &strs,
     "pk = :p AND sk < :v",
     R"(":v":{"S":"\u00e9"})",
     {"A", "a", "a\\u0000b", "aa", "ab", "b"}},
    {"begins_with",
     &strs,
     "pk = :p AND begins_with(sk, :v)",
     R"(":v":{"S":"a"})",
     {"a", "a\\u0000b", "aa", "ab"}},
    {"begins_with a zero byte",
     &strs,
     "pk = :p AND begins_with(sk, :v)",
     R"(":v":{"S":"a\u0000"})",
     {"a\\u0000b"}},
    {"begins_with a multi-byte prefix",
     &strs,
     "pk = :p AND begins_with(sk, :v)",
     R"(":v":{"S":"\u00e9"})",
     {"\xC3\xA9"}},
    {"begins_with the whole key",
     &strs,
     "pk = :p AND begins_with(sk, :v)",
     R"(":v":{"S":"b"})",
     {"b"}},
    {"between strings",
     &strs,
     "pk = :p AND sk BETWEEN :a AND :b",
     R"(":a":{"S":"a"},":b":{"S":"aa"})",
     {"a", "a\\u0000b", "aa"}},
    {"legacy BEGINS_WITH",
     &strs,
     "",
     R"("pk":{"ComparisonOperator":"EQ","AttributeValueList":[{"S":"p"}]},)"
     R"("sk":{"ComparisonOperator":"BEGINS_WITH","AttributeValueList":[{"S":"a"}]})",
     {"a", "a\\u0000b", "aa", "ab"}},

    {"binary below 01",
     &bins,
     "pk = :p AND sk < :v",
     R"(":v":{"B":"AQ=="})",
     {"AA==", "AAA=", "AAE="}},
    {"binary from 80",
     &bins,
     "pk = :p AND sk >= :v",
     R"(":v":{"B":"gA=="})",
     {"gA==", "/w==", "/wA=", "//8="}},
    {"begins_with FF",
     &bins,
     "pk = :p AND begins_with(sk, :v)",
     R"(":v":{"B":"/w=="})",
     {"/w==", "/wA=", "//8="}},
    {"begins_with 00",
     &bins,
     "pk = :p AND begins_with(sk, :v)",
     R"(":v":{"B":"AA=="})",
     {"AA==", "AAA=", "AAE="}},
    {"begins_with FFFF",
     &bins,
     "pk = :p AND begins_with(sk, :v)",
     R"(":v":{"B":"//8="})",
     {"//8="}},
    {"between binary",
     &bins,
     "pk = :p AND sk BETWEEN :a AND :b",
     R"(":a":{"B":"AAA="},":b":{"B":"fw=="})",
     {"AAA=", "AAE=", "AQ==", "fw=="}},
    {"legacy BEGINS_WITH binary",
     &bins,
     "",
     R"("pk":{"ComparisonOperator":"EQ","AttributeValueList":[{"B":"AQ=="}]},)"
     R"("sk":{"ComparisonOperator":"BEGINS_WITH","AttributeValueList":[{"B":"AA=="}]})",
     {"AA==", "AAA=", "AAE="}},
};

class Key_Conditions : public Query_Scan_Test, public ::testing::WithParamInterface<Key_Case> {};

// Each condition reads exactly its sort keys, ascending forwards and
// descending backwards; the other partition and the other tables, holding
// the same sort keys, never show.
TEST_P(Key_Conditions, ReadTheirRangeBothWays) {
  const Key_Case& c = GetParam();
  for (const Table_Fixture* f : {&nums, &strs, &bins}) {
    // Written in reverse so the order owes nothing to the order of writing.
    for (auto k = f->keys->rbegin(); k != f->keys->rend(); ++k) {
      const std::string sk = std::string(R"({")") + f->type + R"(":")" + *k + R"("})";
      put(f->table, std::string(R"({"pk":)") + f->pk + R"(,"sk":)" + sk + "}");
      const std::string other = f == &bins ? R"({"B":"Ag=="})" : R"({"S":"q"})";
      put(f->table, R"({"pk":)" + other + R"(,"sk":)" + sk + "}");
    }
  }
  std::string request = std::string(R"({"TableName":")") + c.fixture->table + R"(")";
  if (*c.expression != '\0') {
    request += std::string(R"(,"KeyConditionExpression":")") + c.expression +
               R"(","ExpressionAttributeValues":{":p":)" + c.fixture->pk +
               (*c.values != '\0' ? std::string(",") + c.values : "") + "}";
  } else {
    request += std::string(R"(,"KeyConditions":{)") + c.values + "}";
  }
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forwards" : "backwards");
    std::vector<std::string> expected = c.expected;
    if (!forward) std::reverse(expected.begin(), expected.end());
    std::string want = R"({"Items":[)";
    for (size_t i = 0; i < expected.size(); ++i) {
      want += std::string(i ? "," : "") + R"({"sk":{")" + c.fixture->type + R"(":")" + expected[i] +
              R"("}})";
    }
    want += R"(],"Count":)" + std::to_string(expected.size()) + R"(,"ScannedCount":)" +
            std::to_string(expected.size()) + "}";
    const std::string projection =
        *c.expression != '\0' ? R"(,"ProjectionExpression":"sk")" : R"(,"AttributesToGet":["sk"])";
    const std::string body =
        request + projection + R"(,"ScanIndexForward":)" + (forward ? "true" : "false") + "}";
    const Reply reply = call("Query", body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, want) << body;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Key_Conditions, testing::ValuesIn(key_cases));

// ---- filters, projections, Select, capacity ----

// Exact replies for one small partition: items 1..5 of "nums" under "f".
struct Reply_Case {
  const char* note;
  const char* operation;
  const char* body;   // after {"TableName":"nums",
  const char* reply;  // the exact body for 200; the message for errors
  const char* type = "";
};

void PrintTo(const Reply_Case& c, std::ostream* os) { *os << c.note; }

const Reply_Case reply_cases[] = {
    {"filter counts after reading", "Query",
     R"("KeyConditionExpression":"pk = :p","FilterExpression":"tag = :t",)"
     R"("ExpressionAttributeValues":{":p":{"S":"f"},":t":{"S":"even"}},"ProjectionExpression":"sk"})",
     R"({"Items":[{"sk":{"N":"2"}},{"sk":{"N":"4"}}],"Count":2,"ScannedCount":5})"},
    {"count only", "Query",
     R"("KeyConditionExpression":"pk = :p","ExpressionAttributeValues":{":p":{"S":"f"}},"Select":"COUNT"})",
     R"({"Count":5,"ScannedCount":5})"},
    {"count with a filter and a limit", "Query",
     R"("KeyConditionExpression":"pk = :p","FilterExpression":"tag = :t","Limit":3,"Select":"COUNT",)"
     R"("ExpressionAttributeValues":{":p":{"S":"f"},":t":{"S":"odd"}}})",
     R"({"Count":2,"ScannedCount":3,"LastEvaluatedKey":{"pk":{"S":"f"},"sk":{"N":"3"}}})"},
    {"limit that matches nothing still pages", "Query",
     R"("KeyConditionExpression":"pk = :p","FilterExpression":"tag = :t","Limit":1,)"
     R"("ExpressionAttributeValues":{":p":{"S":"f"},":t":{"S":"even"}}})",
     R"({"Items":[],"Count":0,"ScannedCount":1,"LastEvaluatedKey":{"pk":{"S":"f"},"sk":{"N":"1"}}})"},
    {"limit reached at the last item", "Query",
     R"("KeyConditionExpression":"pk = :p AND sk >= :s","Limit":1,"ScanIndexForward":false,)"
     R"("ExpressionAttributeValues":{":p":{"S":"f"},":s":{"N":"5"}},"ProjectionExpression":"sk"})",
     R"({"Items":[{"sk":{"N":"5"}}],"Count":1,"ScannedCount":1,"LastEvaluatedKey":{"pk":{"S":"f"},"sk":{"N":"5"}}})"},
    {"nested projection", "Query",
     R"("KeyConditionExpression":"pk = :p AND sk = :s","ProjectionExpression":"#m.x, tag, #m.nope",)"
     R"("ExpressionAttributeNames":{"#m":"m"},"ExpressionAttributeValues":{":p":{"S":"f"},":s":{"N":"3"}}})",
     R"({"Items":[{"m":{"M":{"x":{"N":"3"}}},"tag":{"S":"odd"}}],"Count":1,"ScannedCount":1})"},
    {"whole items from the stored bytes", "Query",
     R"("KeyConditionExpression":"pk = :p AND sk = :s","ExpressionAttributeValues":{":p":{"S":"f"},":s":{"N":"2"}}})",
     R"({"Items":[{"pk":{"S":"f"},"sk":{"N":"2"},"tag":{"S":"even"},"m":{"M":{"x":{"N":"2"},"y":{"L":[{"BOOL":true}]}}}}],"Count":1,"ScannedCount":1})"},
    {"specific attributes with a projection", "Query",
     R"("KeyConditionExpression":"pk = :p AND sk = :s","Select":"SPECIFIC_ATTRIBUTES","ProjectionExpression":"sk",)"
     R"("ExpressionAttributeValues":{":p":{"S":"f"},":s":{"N":"2"}}})",
     R"({"Items":[{"sk":{"N":"2"}}],"Count":1,"ScannedCount":1})"},
    {"legacy filter joined by OR", "Query",
     R"("KeyConditions":{"pk":{"ComparisonOperator":"EQ","AttributeValueList":[{"S":"f"}]}},)"
     R"("QueryFilter":{"tag":{"ComparisonOperator":"EQ","AttributeValueList":[{"S":"even"}]},)"
     R"("m":{"ComparisonOperator":"NULL"}},"ConditionalOperator":"OR","AttributesToGet":["sk"]})",
     R"({"Items":[{"sk":{"N":"2"}},{"sk":{"N":"4"}},{"sk":{"N":"5"}}],"Count":3,"ScannedCount":5})"},
    {"capacity sums the page before rounding", "Query",
     R"("KeyConditionExpression":"pk = :p","ExpressionAttributeValues":{":p":{"S":"big"}},)"
     R"("ConsistentRead":true,"ReturnConsumedCapacity":"TOTAL","Select":"COUNT"})",
     R"({"Count":3,"ScannedCount":3,"ConsumedCapacity":{"TableName":"nums","CapacityUnits":2,"ReadCapacityUnits":2}})"},
    {"capacity of an empty read", "Query",
     R"("KeyConditionExpression":"pk = :p","ExpressionAttributeValues":{":p":{"S":"none"}},)"
     R"("ReturnConsumedCapacity":"INDEXES"})",
     R"({"Items":[],"Count":0,"ScannedCount":0,"ConsumedCapacity":{"TableName":"nums","CapacityUnits":0.5,)"
     R"("ReadCapacityUnits":0.5,"Table":{"CapacityUnits":0.5,"ReadCapacityUnits":0.5}}})"},
    {"scan filters may name keys", "Scan",
     R"("FilterExpression":"pk = :p AND sk > :s","ProjectionExpression":"sk",)"
     R"("ExpressionAttributeValues":{":p":{"S":"f"},":s":{"N":"3"}}})",
     R"({"Items":[{"sk":{"N":"4"}},{"sk":{"N":"5"}}],"Count":2,"ScannedCount":9})"},
    {"scan count", "Scan", R"("Select":"COUNT"})", R"({"Count":9,"ScannedCount":9})"},

    // Errors.
    {"no key condition", "Query", R"("Select":"COUNT"})",
     "Either the KeyConditions or KeyConditionExpression parameter must be specified in the "
     "request.",
     "ValidationException"},
    {"begins_with on a number", "Query",
     R"J("KeyConditionExpression":"pk = :p AND begins_with(sk, :s)","ExpressionAttributeValues":{":p":{"S":"f"},":s":{"S":"1"}}})J",
     "One or more parameter values were invalid: Condition parameter type does not match schema "
     "type",
     "ValidationException"},
    {"partition value of the wrong type", "Query",
     R"("KeyConditionExpression":"pk = :p","ExpressionAttributeValues":{":p":{"N":"1"}}})",
     "One or more parameter values were invalid: Condition parameter type does not match schema "
     "type",
     "ValidationException"},
    {"a value no key can hold", "Query",
     R"J("KeyConditionExpression":":t = pk","ExpressionAttributeValues":{":t":{"BOOL":true}}})J",
     "Invalid KeyConditionExpression: Incorrect operand type for operator or function; operator "
     "or function: =, operand type: BOOL",
     "ValidationException"},
    {"a legacy key condition on a value no key can hold", "Query",
     R"J("KeyConditions":{"pk":{"ComparisonOperator":"EQ","AttributeValueList":[{"BOOL":true}]}}})J",
     "One or more parameter values were invalid: Condition parameter type does not match schema "
     "type",
     "ValidationException"},
    {"empty partition value", "Query",
     R"("KeyConditionExpression":"pk = :p","ExpressionAttributeValues":{":p":{"S":""}}})",
     "One or more parameter values are not valid. The AttributeValue for a key attribute cannot "
     "contain an empty string value. Key: pk",
     "ValidationException"},
    {"filter on the sort key", "Query",
     R"("KeyConditionExpression":"pk = :p","FilterExpression":"tag = :p OR size(sk) > :p",)"
     R"("ExpressionAttributeValues":{":p":{"S":"f"}}})",
     "Filter Expression can only contain non-primary key attributes: Primary key attribute: sk",
     "ValidationException"},
    {"query filter on the partition key", "Query",
     R"("KeyConditions":{"pk":{"ComparisonOperator":"EQ","AttributeValueList":[{"S":"f"}]}},)"
     R"("QueryFilter":{"pk":{"ComparisonOperator":"NOT_NULL"}}})",
     "QueryFilter can only contain non-primary key attributes: Primary key attribute: pk",
     "ValidationException"},
    {"legacy and expression mixed", "Query",
     R"("KeyConditions":{"pk":{"ComparisonOperator":"EQ","AttributeValueList":[{"S":"f"}]}},)"
     R"J("FilterExpression":"attribute_exists(tag)"})J",
     "Can not use both expression and non-expression parameters in the same request: "
     "Non-expression parameters: {KeyConditions} Expression parameters: {FilterExpression}",
     "ValidationException"},
    {"unknown comparison operator", "Query",
     R"("KeyConditions":{"pk":{"ComparisonOperator":"eq","AttributeValueList":[{"S":"f"}]}}})",
     "1 validation error detected: Value 'eq' at 'keyConditions.pk.member.comparisonOperator' "
     "failed to satisfy constraint: Member must satisfy enum value set: [IN, NULL, BETWEEN, LT, "
     "NOT_CONTAINS, EQ, GT, NOT_NULL, NE, LE, BEGINS_WITH, GE, CONTAINS]",
     "ValidationException"},
    {"specific attributes without a projection", "Query",
     R"("KeyConditionExpression":"pk = :p","ExpressionAttributeValues":{":p":{"S":"f"}},"Select":"SPECIFIC_ATTRIBUTES"})",
     "1 validation error detected: Must specify the AttributesToGet or ProjectionExpression when "
     "choosing to get SPECIFIC_ATTRIBUTES",
     "ValidationException"},
    {"count with a projection", "Query",
     R"("KeyConditionExpression":"pk = :p","ExpressionAttributeValues":{":p":{"S":"f"}},"Select":"COUNT",)"
     R"("ProjectionExpression":"sk"})",
     "1 validation error detected: Cannot specify the ProjectionExpression when choosing to get "
     "only "
     "the Count",
     "ValidationException"},
    {"all attributes with AttributesToGet", "Scan",
     R"("Select":"ALL_ATTRIBUTES","AttributesToGet":["sk"]})",
     "Cannot specify the AttributesToGet when choosing to get ALL_ATTRIBUTES",
     "ValidationException"},
    {"projected attributes of a table", "Scan", R"("Select":"ALL_PROJECTED_ATTRIBUTES"})",
     "ALL_PROJECTED_ATTRIBUTES can be used only when Querying using an IndexName",
     "ValidationException"},
    {"bad Select", "Scan", R"("Select":"ALL"})",
     "1 validation error detected: Value 'ALL' at 'select' failed to satisfy constraint: Member "
     "must satisfy enum value set: [SPECIFIC_ATTRIBUTES, COUNT, ALL_ATTRIBUTES, "
     "ALL_PROJECTED_ATTRIBUTES]",
     "ValidationException"},
    {"unknown index", "Query",
     R"("IndexName":"by_tag","KeyConditionExpression":"tag = :p","ExpressionAttributeValues":{":p":{"S":"f"}}})",
     "The table does not have the specified index: by_tag", "ValidationException"},
    {"limit of zero", "Scan", R"("Limit":0})",
     "1 validation error detected: Value '0' at 'limit' failed to satisfy constraint: Member must "
     "have value greater than or equal to 1",
     "ValidationException"},
    {"limit of zero on Query: the newer form", "Query",
     R"("KeyConditionExpression":"pk = :p","ExpressionAttributeValues":{":p":{"S":"f"}},"Limit":0})",
     "1 validation error detected: Value at 'Limit' failed to satisfy constraint: Member must "
     "have value greater than or equal to 1",
     "ValidationException"},
    {"unused placeholder", "Scan",
     R"("FilterExpression":"tag = :t","ExpressionAttributeValues":{":t":{"S":"x"},":u":{"S":"y"}}})",
     "Value provided in ExpressionAttributeValues unused in expressions: keys: {:u}",
     "ValidationException"},
    {"start key of another partition", "Query",
     R"("KeyConditionExpression":"pk = :p","ExpressionAttributeValues":{":p":{"S":"f"}},)"
     R"("ExclusiveStartKey":{"pk":{"S":"g"},"sk":{"N":"1"}}})",
     "The provided starting key is outside query boundaries based on provided condition",
     "ValidationException"},
    {"start key outside the sort condition", "Query",
     R"("KeyConditionExpression":"pk = :p AND sk < :s","ExpressionAttributeValues":{":p":{"S":"f"},":s":{"N":"3"}},)"
     R"("ExclusiveStartKey":{"pk":{"S":"f"},"sk":{"N":"3"}}})",
     "The provided starting key does not match the range key predicate", "ValidationException"},
    {"start key without its sort key", "Query",
     R"("KeyConditionExpression":"pk = :p","ExpressionAttributeValues":{":p":{"S":"f"}},)"
     R"("ExclusiveStartKey":{"pk":{"S":"f"}}})",
     "The provided starting key is invalid", "ValidationException"},
    {"scan start key of the wrong type", "Scan",
     R"("ExclusiveStartKey":{"pk":{"S":"f"},"sk":{"S":"1"}}})",
     "The provided starting key is invalid: The provided key element does not match the schema",
     "ValidationException"},
    {"segment without a total", "Scan", R"("Segment":0})",
     "The TotalSegments parameter is required but was not present in the request when Segment "
     "parameter is present",
     "ValidationException"},
    {"total without a segment", "Scan", R"("TotalSegments":2})",
     "The Segment parameter is required but was not present in the request when parameter "
     "TotalSegments is present",
     "ValidationException"},
    {"segment not below the total", "Scan", R"("Segment":3,"TotalSegments":3})",
     "The Segment parameter is zero-based and must be less than parameter TotalSegments: Segment: "
     "3 "
     "is not less than TotalSegments: 3",
     "ValidationException"},
    {"segments out of range", "Scan", R"("Segment":1000000,"TotalSegments":1000001})",
     "2 validation errors detected: Value '1000000' at 'segment' failed to satisfy constraint: "
     "Member must have value less than or equal to 999999; Value '1000001' at 'totalSegments' "
     "failed to satisfy constraint: Member must have value less than or equal to 1000000",
     "ValidationException"},
    {"scan filter without an operator", "Scan",
     R"("ScanFilter":{"tag":{"AttributeValueList":[{"S":"x"}]}}})",
     "1 validation error detected: Value null at 'scanFilter.tag.member.comparisonOperator' failed "
     "to satisfy constraint: Member must not be null",
     "ValidationException"},
    {"conditional operator without a filter", "Scan", R"("ConditionalOperator":"OR"})",
     "ConditionalOperator can only be used when Filter or Expected has two or more elements",
     "ValidationException"},
};

class Replies : public Query_Scan_Test, public ::testing::WithParamInterface<Reply_Case> {
 protected:
  void SetUp() override {
    Query_Scan_Test::SetUp();
    for (int i = 1; i <= 5; ++i) {
      const std::string n = std::to_string(i);
      const std::string tag = i % 2 == 0 ? "even" : "odd";
      // Item 5 has no map, so the legacy NULL operator picks it.
      const std::string m =
          i == 5 ? "" : R"(,"m":{"M":{"x":{"N":")" + n + R"("},"y":{"L":[{"BOOL":true}]}}})";
      put("nums",
          R"({"pk":{"S":"f"},"sk":{"N":")" + n + R"("},"tag":{"S":")" + tag + "\"}" + m + "}");
    }
    // Three items of about 1.5 KB: 4.5 KB in all is 2 units, where
    // rounding each item would make 3.
    for (int i = 1; i <= 3; ++i) {
      put("nums", R"({"pk":{"S":"big"},"sk":{"N":")" + std::to_string(i) + R"("},"blob":{"S":")" +
                      std::string(1500, 'x') + R"("}})");
    }
    put("nums", R"({"pk":{"S":"g"},"sk":{"N":"1"}})");
  }
};

TEST_P(Replies, Exact) {
  const Reply_Case& c = GetParam();
  const Reply reply = call(c.operation, std::string(R"({"TableName":"nums",)") + c.body);
  if (*c.type == '\0') {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, c.reply);
  } else {
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_NE(reply.body.find(c.type), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(std::string("\"message\":\"") + c.reply + "\""), std::string::npos)
        << reply.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Replies, testing::ValuesIn(reply_cases));

// ---- ScanFilter's comparison operators ----

struct Filter_Case {
  const char* note;
  const char* filter;                 // the ScanFilter's members
  std::vector<std::string> expected;  // the pks that pass, in key order
};

void PrintTo(const Filter_Case& c, std::ostream* os) { *os << c.note; }

const Filter_Case filter_cases[] = {
    {"EQ", R"("v":{"ComparisonOperator":"EQ","AttributeValueList":[{"N":"2"}]})", {"b"}},
    {"NE",
     R"("pk":{"ComparisonOperator":"NE","AttributeValueList":[{"S":"b"}]})",
     {"a", "c", "d", "e"}},
    {"LT", R"("v":{"ComparisonOperator":"LT","AttributeValueList":[{"N":"2"}]})", {"a"}},
    {"GE", R"("v":{"ComparisonOperator":"GE","AttributeValueList":[{"N":"2"}]})", {"b", "c"}},
    {"BETWEEN",
     R"("v":{"ComparisonOperator":"BETWEEN","AttributeValueList":[{"N":"1"},{"N":"2"}]})",
     {"a", "b"}},
    {"IN",
     R"("v":{"ComparisonOperator":"IN","AttributeValueList":[{"N":"3"},{"N":"1"},{"S":"1"}]})",
     {"a", "c"}},
    {"NULL is absence, not the NULL type", R"("v":{"ComparisonOperator":"NULL"})", {"e"}},
    {"NOT_NULL", R"("v":{"ComparisonOperator":"NOT_NULL"})", {"a", "b", "c", "d"}},
    {"CONTAINS a set member",
     R"("s":{"ComparisonOperator":"CONTAINS","AttributeValueList":[{"S":"x"}]})",
     {"a", "d"}},
    {"CONTAINS a substring",
     R"("t":{"ComparisonOperator":"CONTAINS","AttributeValueList":[{"S":"ell"}]})",
     {"b"}},
    {"NOT_CONTAINS",
     R"("pk":{"ComparisonOperator":"NOT_CONTAINS","AttributeValueList":[{"S":"c"}]})",
     {"a", "b", "d", "e"}},
    {"BEGINS_WITH",
     R"("t":{"ComparisonOperator":"BEGINS_WITH","AttributeValueList":[{"S":"he"}]})",
     {"b", "e"}},
    {"two joined by AND",
     R"("v":{"ComparisonOperator":"NOT_NULL"},"s":{"ComparisonOperator":"NULL"})",
     {"c"}},
};

class Scan_Filters : public Query_Scan_Test, public ::testing::WithParamInterface<Filter_Case> {};

TEST_P(Scan_Filters, Select) {
  const Filter_Case& c = GetParam();
  put("strs", R"({"pk":{"S":"a"},"sk":{"S":"1"},"v":{"N":"1"},"s":{"SS":["x","y"]}})");
  put("strs",
      R"({"pk":{"S":"b"},"sk":{"S":"1"},"v":{"N":"2"},"s":{"SS":["y"]},"t":{"S":"hello"}})");
  put("strs", R"({"pk":{"S":"c"},"sk":{"S":"1"},"v":{"N":"3"}})");
  put("strs", R"({"pk":{"S":"d"},"sk":{"S":"1"},"v":{"NULL":true},"s":{"SS":["x"]}})");
  put("strs", R"({"pk":{"S":"e"},"sk":{"S":"1"},"t":{"S":"he"}})");
  std::vector<std::string> got;
  for (const Page& p : pages("Scan", std::string(R"({"TableName":"strs","ScanFilter":{)") +
                                         c.filter + R"(},"AttributesToGet":["pk"])")) {
    for (const std::string& item : p.items) got.push_back(item.substr(12, 1));  // {"pk":{"S":"a"}}
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Scan_Filters, testing::ValuesIn(filter_cases));

// ---- pages ----

// Paging a partition by every Limit, both ways, gives every item once in
// order; a page ending at the last item still has a LastEvaluatedKey and
// the next one is empty without one.
TEST_F(Query_Scan_Test, QueryPagesByLimitReadEveryItemOnce) {
  const int total = 12;
  for (int i = 0; i < total; ++i) {
    put("nums", R"({"pk":{"S":"p"},"sk":{"N":")" + std::to_string(i * 10 - 50) +
                    R"("},"v":{"N":")" + std::to_string(i) + R"("}})");
  }
  put("nums", R"({"pk":{"S":"other"},"sk":{"N":"0"}})");
  for (const bool forward : {true, false}) {
    for (int limit = 1; limit <= total + 1; ++limit) {
      SCOPED_TRACE(testing::Message()
                   << "limit " << limit << (forward ? " forwards" : " backwards"));
      const std::vector<Page> all =
          pages("Query",
                std::string(R"({"TableName":"nums","KeyConditionExpression":"pk = :p",)") +
                    R"("ExpressionAttributeValues":{":p":{"S":"p"}},"ProjectionExpression":"v",)" +
                    R"("ScanIndexForward":)" + (forward ? "true" : "false") + R"(,"Limit":)" +
                    std::to_string(limit));
      std::vector<std::string> got;
      for (const Page& p : all) {
        EXPECT_LE(p.scanned, limit);
        EXPECT_EQ(p.count, static_cast<int64_t>(p.items.size()));
        got.insert(got.end(), p.items.begin(), p.items.end());
      }
      std::vector<std::string> want;
      for (int i = 0; i < total; ++i) {
        want.push_back(R"({"v":{"N":")" + std::to_string(forward ? i : total - 1 - i) + R"("}})");
      }
      EXPECT_EQ(got, want);
      const size_t expected_pages = total / limit + 1;
      EXPECT_EQ(all.size(), expected_pages);
      if (total % limit == 0) {
        EXPECT_TRUE(all.back().items.empty());
      }
    }
  }
}

// A page stops at the item that brings it to 1 MB of item data; resumed, the
// pages read each item once, for a Query and a Scan.
TEST_F(Query_Scan_Test, PagesStopAtOneMegabyte) {
  const std::string blob(100000, 'b');
  const int total = 25;
  for (int i = 0; i < total; ++i) {
    put("nums", R"({"pk":{"S":"big"},"sk":{"N":")" + std::to_string(i) + R"("},"blob":{"S":")" +
                    blob + R"("}})");
  }
  // Each item is 2+3 (pk) + 2+1 or 2 (sk) + 4+100000 (blob) bytes, so ten
  // stay below 1 MB (1048576) and the eleventh reaches it.
  const std::vector<Page> query = pages(
      "Query", R"({"TableName":"nums","KeyConditionExpression":"pk = :p",)"
               R"("ExpressionAttributeValues":{":p":{"S":"big"}},"ProjectionExpression":"sk")");
  ASSERT_EQ(query.size(), 3u);
  EXPECT_EQ(query[0].scanned, 11);
  EXPECT_EQ(query[0].last_key, R"({"pk":{"S":"big"},"sk":{"N":"10"}})");
  EXPECT_EQ(query[1].scanned, 11);
  EXPECT_EQ(query[2].scanned, 3);
  EXPECT_TRUE(query[2].last_key.empty());

  const std::vector<Page> scan = pages("Scan", R"({"TableName":"nums","Select":"COUNT")");
  int64_t scanned = 0;
  for (const Page& p : scan) {
    EXPECT_LE(p.scanned, 11);
    scanned += p.scanned;
  }
  EXPECT_EQ(scanned, total);
}

// For several TotalSegments, the segments' pages (resumed from their own
// LastEvaluatedKeys) read every item of the table exactly once.
TEST_F(Query_Scan_Test, SegmentsReadEveryItemExactlyOnce) {
  const int total = 150;
  for (int i = 0; i < total; ++i) {
    put("hash", R"({"pk":{"S":"item)" + std::to_string(i) + R"("}})");
  }
  put("nums", R"({"pk":{"S":"elsewhere"},"sk":{"N":"1"}})");
  for (const int segments : {1, 2, 3, 4, 7, 16, 1000}) {
    SCOPED_TRACE(segments);
    std::multiset<std::string> seen;
    int nonempty = 0;
    for (int s = 0; s < segments; ++s) {
      const std::vector<Page> all =
          pages("Scan", R"({"TableName":"hash","Limit":7,"Segment":)" + std::to_string(s) +
                            R"(,"TotalSegments":)" + std::to_string(segments));
      bool any = false;
      for (const Page& p : all) {
        seen.insert(p.items.begin(), p.items.end());
        any = any || !p.items.empty();
      }
      nonempty += any;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(total));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), static_cast<size_t>(total));
    if (segments > 1 && segments <= 16) {
      EXPECT_GT(nonempty, 1);
    }
  }
  // A start key from another segment is refused.
  const Page first =
      page_of(call("Scan", R"({"TableName":"hash","Limit":1,"Segment":0,"TotalSegments":2})"));
  ASSERT_FALSE(first.last_key.empty());
  const Reply wrong =
      call("Scan", R"({"TableName":"hash","Segment":1,"TotalSegments":2,"ExclusiveStartKey":)" +
                       first.last_key + "}");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(
      wrong.body.find("The provided starting key is invalid: Invalid ExclusiveStartKey. Please "
                      "use ExclusiveStartKey with correct Segment. TotalSegments: 2 Segment: 1"),
      std::string::npos)
      << wrong.body;
}

// A Scan pages through a table of two-part keys in hash order, each item
// once, and an ExclusiveStartKey that names no stored item resumes by
// position.
TEST_F(Query_Scan_Test, ScanPagesAndResumesFromAnyKey) {
  for (int p = 0; p < 10; ++p) {
    for (int s = 0; s < 4; ++s) {
      put("strs", R"({"pk":{"S":"p)" + std::to_string(p) + R"("},"sk":{"S":"s)" +
                      std::to_string(s) + R"("}})");
    }
  }
  std::vector<std::string> once;
  for (const Page& p : pages("Scan", R"({"TableName":"strs","Limit":3)")) {
    once.insert(once.end(), p.items.begin(), p.items.end());
  }
  ASSERT_EQ(once.size(), 40u);
  EXPECT_EQ(std::set<std::string>(once.begin(), once.end()).size(), 40u);
  // Items of one partition are adjacent and in sort-key order.
  for (size_t i = 0; i < once.size(); i += 4) {
    for (size_t j = 1; j < 4; ++j) EXPECT_EQ(once[i + j].substr(0, 16), once[i].substr(0, 16));
    EXPECT_NE(once[i].find(R"("sk":{"S":"s0"})"), std::string::npos) << once[i];
  }
  // Resuming after p?/s1 (present) and after p?/s15 (absent) gives the same rest.
  const std::string pk = once[0].substr(6, once[0].find('}') - 5);
  const Page after_s1 = page_of(call(
      "Scan", R"({"TableName":"strs","ExclusiveStartKey":{"pk":)" + pk + R"(,"sk":{"S":"s1"}}})"));
  const Page after_s15 = page_of(call(
      "Scan", R"({"TableName":"strs","ExclusiveStartKey":{"pk":)" + pk + R"(,"sk":{"S":"s15"}}})"));
  EXPECT_EQ(after_s1.items, std::vector<std::string>(once.begin() + 2, once.end()));
  EXPECT_EQ(after_s15.items, after_s1.items);
}

}  // namespace
