// ExecuteStatement, BatchExecuteStatement and ExecuteTransaction through the
// front door, on a real store: SELECTs read as Queries (on the table or an
// index, narrowed by the sort key, either way round) or as Scans with the
// WHERE as their filter; the writes and their rules on the old item
// (DuplicateItemException, an UPDATE that must find its item, a DELETE of a
// missing item that does nothing, the rest of the WHERE as the condition)
// and RETURNING; pages resumed by NextToken, and tokens refused; each
// batch's answers in order; transactions all or nothing, with their
// cancellation reasons and their token.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "model/attribute_value.h"
#include "support/case_text.h"
#include "support/engine_store.h"

namespace {

using Reply = support::Call_Reply;

// A member of a reply body: its text when it is a string, else its JSON;
// empty when absent.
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

// The items of a reply as "pk/sk" (sk left out for items without one),
// joined by commas: which items came back, in their order.
std::string item_keys(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(simdjson::padded_string(body)).get(doc) != simdjson::SUCCESS) return "?";
  simdjson::dom::array items;
  if (doc["Items"].get_array().get(items) != simdjson::SUCCESS) return "?";
  std::string out;
  for (simdjson::dom::element item : items) {
    if (!out.empty()) out += ",";
    std::string_view pk, sk;
    if (item["pk"]["S"].get_string().get(pk) == simdjson::SUCCESS) out += pk;
    if (item["sk"]["N"].get_string().get(sk) == simdjson::SUCCESS) {
      out += "/";
      out += sk;
    }
  }
  return out;
}

// A JSON string of `text`, quotes included.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// {"Statement":...[,"Parameters":[...]]<extra>}
std::string statement(std::string_view text, std::string_view parameters = "",
                      std::string_view extra = "") {
  std::string out = R"J({"Statement":)J" + quoted(text);
  if (!parameters.empty()) out += R"J(,"Parameters":[)J" + std::string(parameters) + "]";
  return out + std::string(extra) + "}";
}

// "things" (pk S, sk N) holding a/1..a/5 (v = 10·sk) and b/2 (v = 20);
// "plain" (pk S) holding {pk: "have", v: 5}; "tab" with a global index
// "by_g" on g (S) and gs (N), projecting everything, and "by_k" on g alone,
// projecting the keys.
class Partiql_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.open());
    ASSERT_TRUE(store_.create_table("things", Attr_Type::S, Attr_Type::N));
    ASSERT_TRUE(store_.create_table("plain", Attr_Type::S));
    for (int sk = 1; sk <= 5; ++sk) put_thing("a", sk, 10 * sk);
    put_thing("b", 2, 20);
    ok("PutItem", R"J({"TableName":"plain","Item":{"pk":{"S":"have"},"v":{"N":"5"}}})J");
    ok("CreateTable",
       R"J({"TableName":"tab","BillingMode":"PAY_PER_REQUEST","AttributeDefinitions":[)J"
       R"J({"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"g","AttributeType":"S"},)J"
       R"J({"AttributeName":"gs","AttributeType":"N"}],)J"
       R"J("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],"GlobalSecondaryIndexes":[)J"
       R"J({"IndexName":"by_g","KeySchema":[{"AttributeName":"g","KeyType":"HASH"},)J"
       R"J({"AttributeName":"gs","KeyType":"RANGE"}],"Projection":{"ProjectionType":"ALL"}},)J"
       R"J({"IndexName":"by_k","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],)J"
       R"J("Projection":{"ProjectionType":"KEYS_ONLY"}}]})J");
    for (const char* row : {R"J("pk":{"S":"t1"},"g":{"S":"x"},"gs":{"N":"3"})J",
                            R"J("pk":{"S":"t2"},"g":{"S":"x"},"gs":{"N":"1"})J",
                            R"J("pk":{"S":"t3"},"g":{"S":"y"},"gs":{"N":"2"})J"}) {
      ok("PutItem", std::string(R"J({"TableName":"tab","Item":{)J") + row + "}}");
    }
  }

  void put_thing(std::string_view pk, int sk, int v) {
    ok("PutItem", R"J({"TableName":"things","Item":{"pk":{"S":")J" + std::string(pk) +
                      R"J("},"sk":{"N":")J" + std::to_string(sk) + R"J("},"v":{"N":")J" +
                      std::to_string(v) + R"J("}}})J");
  }

  Reply call(std::string_view operation, std::string_view body) {
    return store_.call(operation, body);
  }
  void ok(std::string_view operation, std::string_view body) {
    const Reply reply = call(operation, body);
    ASSERT_EQ(reply.status, 200) << operation << " " << body << "\n" << reply.body;
  }
  Reply execute(std::string_view text, std::string_view parameters = "",
                std::string_view extra = "") {
    return call("ExecuteStatement", statement(text, parameters, extra));
  }

  // The item as GetItem answers it (consistently), "" when there is none.
  std::string get(std::string_view table, std::string_view key) {
    const Reply reply =
        call("GetItem", R"J({"TableName":")J" + std::string(table) +
                            R"J(","ConsistentRead":true,"Key":)J" + std::string(key) + "}");
    return body_field(reply.body, "Item");
  }

  // Reads every page of the statement with the Limit, returning each page's
  // item keys ("|" between pages).
  std::string pages(std::string_view text, int limit) { return pages(text, std::to_string(limit)); }
  std::string pages(std::string_view text, const std::string& limit) {
    std::string out, token;
    for (int page = 0; page < 20; ++page) {
      std::string extra = R"J(,"Limit":)J" + limit;
      if (!token.empty()) extra += R"J(,"NextToken":")J" + token + "\"";
      const Reply reply = execute(text, "", extra);
      if (reply.status != 200) return "error " + reply.body;
      if (page > 0) out += "|";
      out += item_keys(reply.body);
      token = body_field(reply.body, "NextToken");
      if (token.empty()) return out;
    }
    return out + "...";
  }

  support::Engine_Store store_;
};

// ---- reads ----

struct Read_Case {
  std::string note;
  std::string text;
  std::string parameters;  // the Parameters list's members
  std::string keys;        // item_keys of the reply, in order
};

class Partiql_Reads : public Partiql_Test, public ::testing::WithParamInterface<Read_Case> {};

TEST_P(Partiql_Reads, AnswerTheMatchingItemsInOrder) {
  const Read_Case& c = GetParam();
  const Reply reply = execute(c.text, c.parameters);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(item_keys(reply.body), c.keys) << reply.body;
  EXPECT_EQ(body_field(reply.body, "NextToken"), "");
}

const Read_Case read_cases[] = {
    {"a partition in sort key order", R"(SELECT * FROM "things" WHERE pk = 'a')", "",
     "a/1,a/2,a/3,a/4,a/5"},
    {"a partition backwards", R"(SELECT * FROM things WHERE pk = 'a' ORDER BY sk DESC)", "",
     "a/5,a/4,a/3,a/2,a/1"},
    {"a sort key range", R"(SELECT * FROM things WHERE pk = 'a' AND sk > 3)", "", "a/4,a/5"},
    {"parameters with BETWEEN", "SELECT * FROM things WHERE pk = ? AND sk BETWEEN ? AND ?",
     R"J({"S":"a"},{"N":"2"},{"N":"3"})J", "a/2,a/3"},
    {"the value first", R"(SELECT * FROM things WHERE 'a' = pk AND 4 <= sk)", "", "a/4,a/5"},
    {"one item by its whole key", R"(SELECT * FROM things WHERE pk = 'a' AND sk = 2)", "", "a/2"},
    {"a filter beside the key", R"(SELECT * FROM things WHERE pk = 'a' AND v >= 30)", "",
     "a/3,a/4,a/5"},
    {"a sort key condition under OR filters",
     R"(SELECT * FROM things WHERE pk = 'a' AND (sk = 1 OR sk = 5))", "", "a/1,a/5"},
    {"a set of partitions in the order written", "SELECT * FROM things WHERE pk IN ['b', 'a']", "",
     "b/2,a/1,a/2,a/3,a/4,a/5"},
    {"partitions by OR, each once",
     R"(SELECT * FROM things WHERE (pk = 'b' OR pk = 'a' OR pk = 'b') AND sk >= 4)", "", "a/4,a/5"},
    {"a set of partitions with values that match none",
     "SELECT * FROM things WHERE pk IN [1, 'zz', ?] AND sk < 2", R"J({"S":"a"})J", "a/1"},
    {"a set of sort keys in key order, each once",
     "SELECT * FROM things WHERE pk = 'a' AND sk IN [4, 2, 'x', 2]", "", "a/2,a/4"},
    {"sort key ranges backwards",
     "SELECT * FROM things WHERE pk = 'a' AND (sk = 5 OR sk < 2 OR sk BETWEEN 4 AND 3) ORDER BY sk "
     "DESC",
     "", "a/5,a/1"},
    {"a scan with a filter", "SELECT * FROM things WHERE v = 20", "", "a/2,b/2"},
    {"a scan over partitions by OR", R"(SELECT * FROM things WHERE pk = 'b' OR sk = 5)", "",
     "a/5,b/2"},
    {"a partition key of the wrong type matches nothing", "SELECT * FROM things WHERE pk = 1", "",
     ""},
    {"a partition key of the wrong type ORDERed matches nothing",
     "SELECT * FROM things WHERE pk IN [1, 2] ORDER BY sk DESC", "", ""},
    {"a missing partition", R"(SELECT * FROM things WHERE pk = 'zz')", "", ""},
    {"an index partition in its sort key order", R"(SELECT * FROM "tab"."by_g" WHERE g = 'x')", "",
     "t2,t1"},
    // Without a key, a filter on what the index does not project is a scan
    // of the index that finds no such attribute.
    {"an index scan filtering on what it does not project",
     R"(SELECT * FROM "tab"."by_k" WHERE v = 1)", "", ""},
    {"an index scan filtering on the absence of what it does not project",
     R"(SELECT * FROM "tab"."by_k" WHERE NOT v = 1)", "", "t1,t2,t3"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Partiql_Reads, ::testing::ValuesIn(read_cases),
                         [](const auto& info) { return support::case_name(info.param.note); });

TEST_F(Partiql_Test, ASelectListNamesEachValueByItsPathsLastName) {
  ok("PutItem", R"J({"TableName":"plain","Item":{"pk":{"S":"doc"},"m":{"M":{"sub":{"S":"deep"},)J"
                R"J("l":{"L":[{"N":"1"},{"N":"2"}]}}},"v":{"N":"1"}}})J");
  const std::string item = R"J({"v":{"N":"1"},"sub":{"S":"deep"},"l[1]":{"N":"2"}})J";
  Reply reply = execute(R"(SELECT v, m.sub, m.l[1], m.none, m.v FROM plain WHERE pk = 'doc')");
  EXPECT_EQ(body_field(reply.body, "Items"), "[" + item + "]") << reply.body;
  // A scan, a batch's get and a transaction's get project alike.
  reply = execute(R"(SELECT v, m.sub, m.l[1] FROM plain WHERE v = 1)");
  EXPECT_EQ(body_field(reply.body, "Items"), "[" + item + "]") << reply.body;
  const std::string select = statement(R"(SELECT v, m.sub, m.l[1] FROM plain WHERE pk = 'doc')");
  reply = call("BatchExecuteStatement", R"J({"Statements":[)J" + select + "]}");
  EXPECT_EQ(body_field(reply.body, "Responses"),
            R"J([{"TableName":"plain","Item":)J" + item + "}]");
  reply = call("ExecuteTransaction", R"J({"TransactStatements":[)J" + select + "]}");
  EXPECT_EQ(body_field(reply.body, "Responses"), R"J([{"Item":)J" + item + "}]");
}

TEST_F(Partiql_Test, ConsumedCapacityOfAReadAndAWrite) {
  Reply reply = execute(R"(SELECT * FROM things WHERE pk = 'a')", "",
                        R"J(,"ReturnConsumedCapacity":"TOTAL","ConsistentRead":true)J");
  EXPECT_EQ(body_field(reply.body, "ConsumedCapacity"),
            R"J({"TableName":"things","CapacityUnits":1,"ReadCapacityUnits":1})J");
  reply = execute(R"(INSERT INTO plain VALUE {'pk': 'new'})", "",
                  R"J(,"ReturnConsumedCapacity":"TOTAL")J");
  EXPECT_EQ(body_field(reply.body, "ConsumedCapacity"),
            R"J({"TableName":"plain","CapacityUnits":1,"WriteCapacityUnits":1})J");
}

// A read over several keys is charged per key, each with its minimum and a
// missing key too, not once on the bytes of all of them.
TEST_F(Partiql_Test, ASelectOverSeveralKeysIsChargedPerKey) {
  const struct {
    const char* text;
    const char* units;
  } cases[] = {
      {"SELECT * FROM things WHERE pk = 'a' AND sk IN [1, 2, 9]", "1.5"},
      {"SELECT * FROM things WHERE pk = 'a' AND (sk = 1 OR sk = 4)", "1"},
      {"SELECT * FROM things WHERE pk IN ['a', 'b', 'zz']", "1.5"},
  };
  for (const auto& c : cases) {
    const Reply reply = execute(c.text, "", R"J(,"ReturnConsumedCapacity":"TOTAL")J");
    EXPECT_EQ(body_field(reply.body, "ConsumedCapacity"),
              std::string(R"J({"TableName":"things","CapacityUnits":)J") + c.units +
                  R"J(,"ReadCapacityUnits":)J" + c.units + "}")
        << c.text;
  }
}

// ---- pages ----

TEST_F(Partiql_Test, NextTokenResumesAQueryAScanAndAFilteredRead) {
  // A page that takes the last item of its ranges ends the read, though it
  // also reached its Limit.
  EXPECT_EQ(pages(R"(SELECT * FROM things WHERE pk = 'a')", 2), "a/1,a/2|a/3,a/4|a/5");
  EXPECT_EQ(pages(R"(SELECT * FROM things WHERE pk = 'a' ORDER BY sk DESC)", 5),
            "a/5,a/4,a/3,a/2,a/1");
  // The Limit counts the items read, not those the filter keeps.
  EXPECT_EQ(pages(R"(SELECT * FROM things WHERE pk = 'a' AND v > 30)", 2), "|a/4|a/5");
  // A page of several partitions stops and resumes in any of them.
  EXPECT_EQ(pages("SELECT * FROM things WHERE pk IN ['b', 'a'] AND sk <= 2", 1), "b/2|a/1|a/2");
  EXPECT_EQ(pages("SELECT * FROM things WHERE pk IN ['b', 'a'] AND sk <= 2", 2), "b/2,a/1|a/2");
  // Each sort key range is read in turn; the read ends with the last one.
  EXPECT_EQ(pages("SELECT * FROM things WHERE pk = 'a' AND (sk = 1 OR sk = 2)", 1), "a/1|a/2");
  EXPECT_EQ(pages("SELECT * FROM things WHERE pk = 'a' AND (sk = 1 OR sk = 9)", 1), "a/1|");
  EXPECT_EQ(pages("SELECT * FROM things WHERE pk = 'a' AND (sk = 0 OR sk = 2)", 1), "a/2");
  // A key of the wrong type reads nothing, not the whole table.
  EXPECT_EQ(pages("SELECT * FROM things WHERE pk = 1", 1), "");
  // A fraction is cut to its whole part; a Limit past 64 bits is none.
  EXPECT_EQ(pages(R"(SELECT * FROM things WHERE pk = 'a' AND sk < 3)", "1.5"), "a/1|a/2");
  EXPECT_EQ(pages(R"(SELECT * FROM things WHERE pk = 'a')", "1e+20"), "a/1,a/2,a/3,a/4,a/5");
  const std::string scan = pages("SELECT * FROM things", 4);
  EXPECT_EQ(std::count(scan.begin(), scan.end(), '/'), 6) << scan;
  EXPECT_EQ(std::count(scan.begin(), scan.end(), '|'), 1) << scan;
}

// A set of keys too large to read range by range reads the same items
// another way: long keys given many times are not compared each with all
// others, nor is a range made for each pair of a partition and a sort key.
TEST_F(Partiql_Test, ALargeSetOfKeysReadsTheSameItems) {
  const std::string filler(10000, 'x');
  std::string text = "SELECT * FROM things WHERE (pk = 'b'";
  std::string parameters;
  for (int i = 0; i < 300; ++i) {
    text += " OR pk = ?";
    parameters += std::string(i > 0 ? "," : "") + R"J({"S":")J" + filler + std::to_string(i % 100) +
                  R"J("})J";
  }
  text += " OR pk = 'a') AND (sk = 2";
  for (int i = 0; i < 150; ++i) text += " OR sk = " + std::to_string(100 + i);
  text += ")";
  const auto start = std::chrono::steady_clock::now();
  const Reply reply = execute(text, parameters);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  EXPECT_EQ(item_keys(reply.body), "a/2,b/2");  // a Scan, in key order
  EXPECT_LT(elapsed, std::chrono::seconds(1));

  // Fewer partitions, but a range for each of them and each sort key would
  // be too many: the partitions are read whole.
  std::string partitions = "'a', 'b'", sorts = "2";
  for (int i = 0; i < 48; ++i) partitions += ", 'p" + std::to_string(i) + "'";
  for (int i = 0; i < 30; ++i) sorts += ", " + std::to_string(100 + i);
  EXPECT_EQ(
      pages("SELECT * FROM things WHERE pk IN [" + partitions + "] AND sk IN [" + sorts + "]", 10),
      "a/2,b/2");
}

TEST_F(Partiql_Test, ATokenOfAnotherStatementOrMalformedIsRefused) {
  const Reply first = execute(R"(SELECT * FROM things WHERE pk = 'a')", "", R"J(,"Limit":1)J");
  const std::string token = body_field(first.body, "NextToken");
  ASSERT_FALSE(token.empty()) << first.body;
  struct Case {
    std::string text;
    std::string token;
  };
  const std::string a = R"(SELECT * FROM things WHERE pk = 'a')";
  const Case cases[] = {
      {a, "bm9wZQ=="},                                    // decodes, but is no token
      {a, "***"},                                         // does not decode
      {a, token.substr(0, token.size() - 4)},             // cut short
      {R"(SELECT * FROM things WHERE pk = 'b')", token},  // another statement's
      {a + " AND sk > 0", token},
  };
  for (const Case& c : cases) {
    const Reply reply = execute(c.text, "", R"J(,"NextToken":")J" + c.token + "\"");
    EXPECT_EQ(reply.status, 400) << c.text << " " << c.token;
    EXPECT_EQ(body_field(reply.body, "message"), "Invalid NextToken") << reply.body;
  }
  // The token resumes its own statement.
  EXPECT_EQ(execute(a, "", R"J(,"NextToken":")J" + token + "\"").status, 200);
}

// ---- refusals ----

struct Refusal {
  std::string note;
  std::string body;  // an ExecuteStatement request
  std::string type;  // the end of __type
  std::string message;
};

class Partiql_Refusals : public Partiql_Test, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Partiql_Refusals, AnswerDynamoDBsError) {
  const Refusal& c = GetParam();
  const Reply reply = call("ExecuteStatement", c.body);
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_TRUE(support::text_matches(body_field(reply.body, "__type"), "*" + c.type)) << reply.body;
  EXPECT_TRUE(support::text_matches(body_field(reply.body, "message"), c.message)) << reply.body;
}

const Refusal refusals[] = {
    {"no statement", "{}", "ValidationException",
     "1 validation error detected: Value null at 'statement' failed to satisfy constraint: Member "
     "must not be null"},
    {"a Limit of 0 and empty parameters",
     statement("SELECT * FROM things", "", R"J(,"Parameters":[],"Limit":0)J"),
     "ValidationException", "2 validation errors detected: *"},
    {"overlapping sort key conditions",
     statement("SELECT * FROM things WHERE pk = 'a' AND (sk <= 2 OR sk >= 2)"),
     "ValidationException",
     "Overlapping conditions with range keys are not supported in where clause"},
    {"a statement over 8192 characters",
     statement("SELECT * FROM things WHERE pk = '" + std::string(8192, 'x') + "'"),
     "ValidationException",
     "1 validation error detected: Value '*' at 'statement' failed to satisfy constraint: Member "
     "must have length less than or equal to 8192"},
    {"an unknown table", statement("SELECT * FROM nothing WHERE pk = 'a'"),
     "ResourceNotFoundException", "Requested resource not found"},
    {"an unknown index", statement(R"(SELECT * FROM "tab"."nope")"), "ValidationException",
     "The table does not have the specified index"},
    {"a filter on what an index does not project",
     statement(R"(SELECT * FROM "tab"."by_k" WHERE g = 'x' AND (v = 1 OR w = 2 OR pk = 'p'))"),
     "ValidationException",
     "One or more parameter values were invalid: Secondary index by_k does not project one or "
     "more filter attributes: [v, w]"},
    {"a select list of what a global index does not project",
     statement(R"(SELECT pk, v FROM "tab"."by_k" WHERE g = 'x')"), "ValidationException",
     "One or more parameter values were invalid: Global secondary index by_k does not project "
     "[v]"},
    // A parameter's exponent is read as a 32-bit integer before the number.
    {"a parameter whose exponent is past 32 bits",
     statement("SELECT * FROM things WHERE pk = ?", R"J({"N":"1e2147483648"})J"),
     "ValidationException", "The parameter cannot be converted to a numeric value: 1e2147483648"},
    {"a parameter whose exponent is past 32 bits, inside a list",
     statement("SELECT * FROM things WHERE pk = ?", R"J({"L":[{"NS":["1","5E-2147483649"]}]})J"),
     "ValidationException", "The parameter cannot be converted to a numeric value: 5E-2147483649"},
    {"a parameter whose exponent fits but whose number does not",
     statement("SELECT * FROM things WHERE pk = ?", R"J({"N":"1e2147483647"})J"),
     "ValidationException", "Number overflow.*"},
    {"an INSERT into an index", statement(R"(INSERT INTO "tab"."by_g" VALUE {'pk': 'n'})"),
     "ValidationException", "FROM clause may only contain a single table name"},
    {"an UPDATE of an index", statement(R"(UPDATE "tab"."by_g" SET v = 1 WHERE pk = 't1')"),
     "ValidationException", "This operation is not supported on an index"},
    {"a FROM-first UPDATE of an index", statement(R"(FROM tab.by_g WHERE pk = 't1' SET v = 1)"),
     "ValidationException", "This operation is not supported on an index"},
    {"a DELETE from an index", statement(R"(DELETE FROM "tab"."by_g" WHERE pk = 't1')"),
     "ValidationException", "This operation is not supported on an index"},
    {"a consistent read of a global index",
     statement(R"(SELECT * FROM "tab"."by_g" WHERE g = 'x')", "", R"J(,"ConsistentRead":true)J"),
     "ValidationException",
     "Strongly consistent read is not supported on Global Secondary Indexes"},
    {"a syntax error", statement("SELEC * FROM things"), "ValidationException",
     "Statement wasn't well formed, can't be processed: *"},
    {"ORDER BY on a scan", statement("SELECT * FROM things ORDER BY sk"), "ValidationException",
     "Must have WHERE clause in the statement when using ORDER BY clause"},
    {"EXISTS outside a transaction",
     statement(R"(EXISTS(SELECT * FROM things WHERE pk = 'a' AND sk = 1))"), "ValidationException",
     "*"},
    {"an UPDATE without the sort key", statement(R"(UPDATE things SET v = 1 WHERE pk = 'a')"),
     "ValidationException",
     "Where clause does not contain a mandatory equality on all key attributes"},
    {"a DELETE by a range of the key", statement(R"(DELETE FROM things WHERE pk = 'a' AND sk > 1)"),
     "ValidationException",
     "Where clause does not contain a mandatory equality on all key attributes"},
    {"an UPDATE of a key attribute",
     statement(R"(UPDATE things SET sk = 9 WHERE pk = 'a' AND sk = 1)"), "ValidationException",
     "One or more parameter values were invalid: Cannot update attribute sk. This attribute is "
     "part of the key"},
    {"a key of the wrong type", statement(R"(DELETE FROM things WHERE pk = 'a' AND sk = 'one')"),
     "ValidationException", "The provided key element does not match the schema"},
    {"an INSERT without the sort key", statement(R"(INSERT INTO things VALUE {'pk': 'q'})"),
     "ValidationException",
     "One or more parameter values were invalid: Missing the key sk in the item"},
    {"an INSERT over 400 KB",
     statement("INSERT INTO plain VALUE {'pk': 'big', 'b': ?}",
               R"J({"S":")J" + std::string(max_item_bytes, 'x') + "\"}"),
     "ValidationException", "Item size has exceeded the maximum allowed size"},
    {"a DELETE returning new values",
     statement(R"(DELETE FROM plain WHERE pk = 'have' RETURNING MODIFIED OLD *)"),
     "ValidationException",
     "Invalid returning clause: RETURNING MODIFIED OLD *. Only RETURNING ALL OLD * is allowed in "
     "DELETE statements."},
};

INSTANTIATE_TEST_SUITE_P(Cases, Partiql_Refusals, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return support::case_name(info.param.note); });

// ---- writes ----

struct Write_Case {
  std::string note;
  std::string body;   // an ExecuteStatement request
  int status;         // 200 or 400
  std::string reply;  // 200: the Items member; 400: the end of __type
  std::string key;    // the key of the item to look at afterwards
  std::string item;   // the item then (GetItem's Item, "" for none); '*' for any text
};

class Partiql_Writes : public Partiql_Test, public ::testing::WithParamInterface<Write_Case> {};

TEST_P(Partiql_Writes, WriteAsDynamoDBDoes) {
  const Write_Case& c = GetParam();
  const Reply reply = call("ExecuteStatement", c.body);
  ASSERT_EQ(reply.status, c.status) << reply.body;
  if (c.status == 200) {
    EXPECT_TRUE(support::text_matches(body_field(reply.body, "Items"), c.reply)) << reply.body;
  } else {
    EXPECT_TRUE(support::text_matches(body_field(reply.body, "__type"), "*" + c.reply))
        << reply.body;
  }
  const bool things = c.key.find("\"sk\"") != std::string::npos;
  EXPECT_TRUE(support::text_matches(get(things ? "things" : "plain", c.key), c.item))
      << get(things ? "things" : "plain", c.key);
}

const std::string have = R"J({"pk":{"S":"have"}})J";
const std::string new_key = R"J({"pk":{"S":"new"}})J";
const std::string have_item = R"J({"pk":{"S":"have"},"v":{"N":"5"}})J";

const Write_Case write_cases[] = {
    {"an INSERT", statement(R"(INSERT INTO plain VALUE {'pk': 'new', 'n': 1})"), 200, "[]", new_key,
     R"J({"pk":{"S":"new"},"n":{"N":"1"}})J"},
    {"an INSERT with parameters",
     statement("INSERT INTO plain VALUE {'pk': ?, 'n': ?}", R"J({"S":"new"},{"SS":["x"]})J"), 200,
     "[]", new_key, R"J({"pk":{"S":"new"},"n":{"SS":["x"]}})J"},
    {"an INSERT of an item that exists",
     statement(R"(INSERT INTO plain VALUE {'pk': 'have', 'v': 6})"), 400, "DuplicateItemException",
     have, have_item},
    {"an UPDATE", statement(R"(UPDATE plain SET v = v + 1 SET w = 'x' WHERE pk = 'have')"), 200,
     "[]", have, R"J({"pk":{"S":"have"},"v":{"N":"6"},"w":{"S":"x"}})J"},
    {"an UPDATE of a missing item creates nothing",
     statement(R"(UPDATE plain SET v = 1 WHERE pk = 'new')"), 400,
     "ConditionalCheckFailedException", new_key, ""},
    {"an UPDATE whose condition holds",
     statement(R"(UPDATE plain REMOVE v WHERE pk = 'have' AND v = 5)"), 200, "[]", have,
     R"J({"pk":{"S":"have"}})J"},
    {"an UPDATE whose condition fails",
     statement(R"(UPDATE plain SET v = 1 WHERE pk = 'have' AND v > 5)"), 400,
     "ConditionalCheckFailedException", have, have_item},
    {"UPDATE RETURNING ALL NEW",
     statement(R"(UPDATE plain SET w = 'x' WHERE pk = 'have' RETURNING ALL NEW *)"), 200,
     R"J([{"pk":{"S":"have"},"v":{"N":"5"},"w":{"S":"x"}}])J", have, "*"},
    {"UPDATE RETURNING MODIFIED OLD",
     statement(R"(UPDATE plain SET v = 7 SET w = 'x' WHERE pk = 'have' RETURNING MODIFIED OLD *)"),
     200, R"J([{"v":{"N":"5"}}])J", have, "*"},
    {"UPDATE RETURNING MODIFIED NEW of a removal",
     statement(R"(UPDATE plain REMOVE v WHERE pk = 'have' RETURNING MODIFIED NEW *)"), 200, "[]",
     have, R"J({"pk":{"S":"have"}})J"},
    // The UPDATE written FROM-first runs as UPDATE does.
    {"a FROM-first UPDATE",
     statement(R"(FROM plain WHERE pk = 'have' SET v = v + 1 REMOVE w SET x = 'y' RETURNING ALL NEW *)"),
     200, R"J([{"pk":{"S":"have"},"v":{"N":"6"},"x":{"S":"y"}}])J", have, "*"},
    {"a FROM-first UPDATE of a missing item",
     statement(R"(FROM "plain" WHERE pk = 'new' SET v = 1)"), 400,
     "ConditionalCheckFailedException", new_key, ""},
    {"a FROM-first UPDATE whose condition fails",
     statement(R"(FROM plain WHERE pk = 'have' AND v > 5 REMOVE v)"), 400,
     "ConditionalCheckFailedException", have, have_item},
    {"a DELETE", statement(R"(DELETE FROM plain WHERE pk = 'have')"), 200, "[]", have, ""},
    {"a DELETE RETURNING ALL OLD",
     statement(R"(DELETE FROM plain WHERE pk = 'have' RETURNING ALL OLD *)"), 200,
     "[" + have_item + "]", have, ""},
    {"a DELETE of a missing item with a condition does nothing",
     statement(R"(DELETE FROM plain WHERE pk = 'new' AND v = 1 RETURNING ALL OLD *)"), 200, "[]",
     new_key, ""},
    {"a DELETE whose condition fails",
     statement(R"(DELETE FROM plain WHERE pk = 'have' AND attribute_not_exists(v))"), 400,
     "ConditionalCheckFailedException", have, have_item},
    {"a DELETE by both keys", statement(R"(DELETE FROM things WHERE sk = 3 AND pk = 'a')"), 200,
     "[]", R"J({"pk":{"S":"a"},"sk":{"N":"3"}})J", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, Partiql_Writes, ::testing::ValuesIn(write_cases),
                         [](const auto& info) { return support::case_name(info.param.note); });

TEST_F(Partiql_Test, AFailedConditionReturnsTheOldItemWhenAsked) {
  const Reply reply = execute(R"(UPDATE plain SET v = 1 WHERE pk = 'have' AND v > 5)", "",
                              R"J(,"ReturnValuesOnConditionCheckFailure":"ALL_OLD")J");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_field(reply.body, "Item"), have_item) << reply.body;
}

// Statements write through the write path, so a stream sees them as it
// sees PutItem, UpdateItem and DeleteItem.
TEST_F(Partiql_Test, WritesReachTheTablesStream) {
  ok("CreateTable",
     R"J({"TableName":"log","BillingMode":"PAY_PER_REQUEST",)J"
     R"J("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],)J"
     R"J("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)J"
     R"J("StreamSpecification":{"StreamEnabled":true,"StreamViewType":"NEW_AND_OLD_IMAGES"}})J");
  ok("ExecuteStatement", statement("INSERT INTO log VALUE {'pk': 'a', 'v': 1}"));
  ok("ExecuteStatement", statement("UPDATE log SET v = 2 WHERE pk = 'a'"));
  ok("BatchExecuteStatement",
     R"J({"Statements":[)J" + statement("INSERT INTO log VALUE {'pk': 'b'}") + "]}");
  ok("ExecuteTransaction",
     R"J({"TransactStatements":[)J" + statement("DELETE FROM log WHERE pk = 'a'") + "]}");
  ok("ExecuteStatement", statement("DELETE FROM log WHERE pk = 'none'"));

  const auto streams = [&](std::string_view operation, const std::string& body) {
    const Reply reply =
        store_.call_target("DynamoDBStreams_20120810." + std::string(operation), body);
    EXPECT_EQ(reply.status, 200) << operation << " " << reply.body;
    return reply.body;
  };
  const auto at = [](const std::string& body, std::string_view pointer) {
    simdjson::dom::parser parser;
    simdjson::dom::element value;
    if (parser.parse(simdjson::padded_string(body)).at_pointer(pointer).get(value) !=
        simdjson::SUCCESS) {
      return std::string();
    }
    std::string_view text;
    if (value.get_string().get(text) == simdjson::SUCCESS) return std::string(text);
    return simdjson::minify(value);
  };
  const std::string arn =
      at(streams("ListStreams", R"J({"TableName":"log"})J"), "/Streams/0/StreamArn");
  const std::string shard = at(streams("DescribeStream", R"J({"StreamArn":")J" + arn + "\"}"),
                               "/StreamDescription/Shards/0/ShardId");
  const std::string iterator =
      at(streams("GetShardIterator", R"J({"StreamArn":")J" + arn + R"J(","ShardId":")J" + shard +
                                         R"J(","ShardIteratorType":"TRIM_HORIZON"})J"),
         "/ShardIterator");
  const std::string records = streams("GetRecords", R"J({"ShardIterator":")J" + iterator + "\"}");
  std::string events;
  for (int i = 0; i < 5; ++i) {
    const std::string record = "/Records/" + std::to_string(i);
    const std::string name = at(records, record + "/eventName");
    if (name.empty()) break;
    events += name + " " + at(records, record + "/dynamodb/Keys") +
              " new=" + at(records, record + "/dynamodb/NewImage") +
              " old=" + at(records, record + "/dynamodb/OldImage") + "\n";
  }
  EXPECT_EQ(
      events,
      R"J(INSERT {"pk":{"S":"a"}} new={"pk":{"S":"a"},"v":{"N":"1"}} old=)J"
      "\n"
      R"J(MODIFY {"pk":{"S":"a"}} new={"pk":{"S":"a"},"v":{"N":"2"}} old={"pk":{"S":"a"},"v":{"N":"1"}})J"
      "\n"
      R"J(INSERT {"pk":{"S":"b"}} new={"pk":{"S":"b"}} old=)J"
      "\n"
      R"J(REMOVE {"pk":{"S":"a"}} new= old={"pk":{"S":"a"},"v":{"N":"2"}})J"
      "\n")
      << records;
}

// ---- BatchExecuteStatement ----

std::string batch(std::initializer_list<std::string> statements, std::string_view extra = "") {
  std::string out = R"J({"Statements":[)J";
  bool first = true;
  for (const std::string& s : statements) {
    out += (first ? "" : ",") + s;
    first = false;
  }
  return out + "]" + std::string(extra) + "}";
}

TEST_F(Partiql_Test, ABatchOfReadsAnswersEachInOrder) {
  const Reply reply = call(
      "BatchExecuteStatement",
      batch({statement(R"(SELECT * FROM things WHERE pk = 'a' AND sk = 2)"),
             statement(R"(SELECT v FROM plain WHERE pk = ?)", R"J({"S":"have"})J"),
             statement(R"(SELECT * FROM plain WHERE pk = 'none')"),
             statement(R"(SELECT * FROM things WHERE pk = 'a')"),
             statement(R"(SELECT * FROM nothing WHERE pk = 'a')"),
             statement(R"(SELECT * FROM plain WHERE pk = 'have' AND v = 6)"), statement("SELEC")},
            R"J(,"ReturnConsumedCapacity":"TOTAL")J"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(support::text_matches(
      body_field(reply.body, "Responses"),
      R"J([{"TableName":"things","Item":{*"sk":{"N":"2"}*}},)J"
      R"J({"TableName":"plain","Item":{"v":{"N":"5"}}},)J"
      R"J({"TableName":"plain"},)J"
      R"J({"Error":{"Code":"ValidationError","Message":"Select statements within BatchExecuteStatement must specify the primary key in the where clause."}},)J"
      R"J({"Error":{"Code":"ResourceNotFound","Message":"Requested resource not found"}},)J"
      R"J({"TableName":"plain"},)J"
      R"J({"Error":{"Code":"ValidationError","Message":"Statement wasn't well formed, can't be processed: *"}}])J"))
      << reply.body;
  EXPECT_EQ(body_field(reply.body, "ConsumedCapacity"),
            R"J([{"TableName":"things","CapacityUnits":0.5,"ReadCapacityUnits":0.5},)J"
            R"J({"TableName":"plain","CapacityUnits":1.5,"ReadCapacityUnits":1.5}])J");
}

// A read of an index keyed on several attributes a side is refused, on
// its own and in a batch, whatever it asks; the table, its other index and
// writes (which keep the refused index) work as ever.
TEST_F(Partiql_Test, AMultiAttributeIndexIsNotReadWhileTheRestWorks) {
  ok("CreateTable",
     R"J({"TableName":"multi","BillingMode":"PAY_PER_REQUEST","AttributeDefinitions":[)J"
     R"J({"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"t","AttributeType":"S"},)J"
     R"J({"AttributeName":"r","AttributeType":"N"}],"KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)J"
     R"J("GlobalSecondaryIndexes":[{"IndexName":"by_tr","KeySchema":[{"AttributeName":"t","KeyType":"HASH"},)J"
     R"J({"AttributeName":"r","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL"}},)J"
     R"J({"IndexName":"by_t","KeySchema":[{"AttributeName":"t","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL"}}]})J");
  ok("ExecuteStatement", statement(R"(INSERT INTO multi VALUE {'pk': 'a', 't': 'x', 'r': 1})"));
  const std::string refused =
      "PartiQL statements cannot be executed on tables with multi-attribute HASH keys or "
      "multi-attribute RANGE keys.";
  for (const std::string& request :
       {statement(R"(SELECT * FROM "multi"."by_tr")"),
        statement(R"(SELECT * FROM "multi"."by_tr" WHERE t = 'x' AND r = 1)"),
        statement(R"(SELECT pk FROM "multi"."by_tr" WHERE pk = 'a')", "",
                  R"J(,"ConsistentRead":true)J")}) {
    const Reply reply = call("ExecuteStatement", request);
    EXPECT_EQ(reply.status, 400) << request;
    EXPECT_EQ(body_field(reply.body, "message"), refused) << request;
  }
  const Reply batched = call("BatchExecuteStatement",
                             batch({statement(R"(SELECT * FROM "multi"."by_tr" WHERE pk = 'a')"),
                                    statement(R"(SELECT pk FROM multi WHERE pk = 'a')")}));
  EXPECT_EQ(body_field(batched.body, "Responses"),
            R"J([{"Error":{"Code":"ValidationError","Message":")J" + refused +
                R"J("}},{"TableName":"multi","Item":{"pk":{"S":"a"}}}])J");
  EXPECT_EQ(item_keys(execute(R"(SELECT * FROM "multi"."by_t" WHERE t = 'x')").body), "a");
  EXPECT_EQ(item_keys(execute(R"(SELECT * FROM multi WHERE pk = 'a')").body), "a");
  const Reply queried = call(
      "Query",
      R"J({"TableName":"multi","IndexName":"by_tr","KeyConditionExpression":"t = :t AND r = :r",)J"
      R"J("ExpressionAttributeValues":{":t":{"S":"x"},":r":{"N":"1"}}})J");
  EXPECT_EQ(item_keys(queried.body), "a");
}

TEST_F(Partiql_Test, ABatchOfWritesRunsEachOnItsOwn) {
  const Reply reply =
      call("BatchExecuteStatement",
           batch({statement(R"(INSERT INTO plain VALUE {'pk': 'new'})"),
                  statement(R"(INSERT INTO plain VALUE {'pk': 'have'})"),
                  R"J({"Statement":"FROM plain WHERE pk = 'have' AND v = 0 SET v = 1",)J"
                  R"J("ReturnValuesOnConditionCheckFailure":"ALL_OLD"})J",
                  statement(R"(DELETE FROM things WHERE pk = 'a' AND sk = 1 RETURNING ALL OLD *)"),
                  statement(R"(DELETE FROM things WHERE pk = 'a')")}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(
      body_field(reply.body, "Responses"),
      R"J([{"TableName":"plain"},)J"
      R"J({"TableName":"plain","Error":{"Code":"DuplicateItem","Message":"Duplicate primary key exists in table"}},)J"
      R"J({"TableName":"plain","Error":{"Code":"ConditionalCheckFailed","Message":"The conditional request failed","Item":)J" +
          have_item +
          R"J(}},)J"
          R"J({"TableName":"things","Item":{"pk":{"S":"a"},"sk":{"N":"1"},"v":{"N":"10"}}},)J"
          R"J({"Error":{"Code":"ValidationError","Message":"Where clause does not contain a mandatory equality on all key attributes"}}])J");
  EXPECT_EQ(get("plain", new_key), new_key);
  EXPECT_EQ(get("things", R"J({"pk":{"S":"a"},"sk":{"N":"1"}})J"), "");
}

TEST_F(Partiql_Test, ABatchRefusesMixedOrTooManyStatements) {
  Reply reply =
      call("BatchExecuteStatement", batch({statement(R"(SELECT * FROM plain WHERE pk = 'have')"),
                                           statement(R"(DELETE FROM plain WHERE pk = 'have')")}));
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(support::text_matches(body_field(reply.body, "__type"), "*ValidationException"))
      << reply.body;
  EXPECT_EQ(get("plain", have), have_item);

  std::string many = R"J({"Statements":[)J";
  for (int i = 0; i < 26; ++i) {
    many += std::string(i > 0 ? "," : "") + statement(R"(SELECT * FROM plain WHERE pk = 'have')");
  }
  reply = call("BatchExecuteStatement", many + "]}");
  EXPECT_TRUE(
      support::text_matches(body_field(reply.body, "message"),
                            "1 validation error detected: Value '[*]' at 'statements' failed to "
                            "satisfy constraint: Member must have length less than or equal to 25"))
      << reply.body;
  reply = call("BatchExecuteStatement", R"J({"Statements":[{"Parameters":[{"S":"x"}]}]})J");
  EXPECT_EQ(body_field(reply.body, "message"),
            "1 validation error detected: Value null at 'statements.1.member.statement' failed to "
            "satisfy constraint: Member must not be null");
}

// ---- ExecuteTransaction ----

std::string transaction(std::initializer_list<std::string> statements,
                        std::string_view extra = "") {
  std::string out = R"J({"TransactStatements":[)J";
  bool first = true;
  for (const std::string& s : statements) {
    out += (first ? "" : ",") + s;
    first = false;
  }
  return out + "]" + std::string(extra) + "}";
}

TEST_F(Partiql_Test, ATransactionWritesEverythingOrNothing) {
  Reply reply = call(
      "ExecuteTransaction",
      transaction(
          {statement(R"(INSERT INTO plain VALUE {'pk': 'new'})"),
           statement(R"(FROM plain WHERE pk = 'have' SET v = v + 1)"),
           statement(R"(DELETE FROM things WHERE pk = 'a' AND sk = 1)"),
           statement(R"(DELETE FROM things WHERE pk = 'zz' AND sk = 1)"),
           statement(R"(EXISTS(SELECT * FROM things WHERE pk = 'b' AND sk = 2 AND v = 20))")}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"J({"Responses":[]})J");
  EXPECT_EQ(get("plain", new_key), new_key);
  EXPECT_EQ(get("plain", have), R"J({"pk":{"S":"have"},"v":{"N":"6"}})J");
  EXPECT_EQ(get("things", R"J({"pk":{"S":"a"},"sk":{"N":"1"}})J"), "");

  reply = call(
      "ExecuteTransaction",
      transaction(
          {statement(R"(UPDATE plain SET v = 0 WHERE pk = 'have')"),
           statement(R"(INSERT INTO plain VALUE {'pk': 'new'})"),
           statement(R"(UPDATE plain SET v = 0 WHERE pk = 'gone')"),
           statement(R"(EXISTS(SELECT * FROM things WHERE pk = 'b' AND sk = 2 AND v = 21))")}));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_field(reply.body, "Message"),
            "Transaction cancelled, please refer cancellation reasons for specific reasons [None, "
            "DuplicateItem, ConditionalCheckFailed, ConditionalCheckFailed]")
      << reply.body;
  EXPECT_EQ(get("plain", have), R"J({"pk":{"S":"have"},"v":{"N":"6"}})J");
  EXPECT_EQ(get("plain", R"J({"pk":{"S":"gone"}})J"), "");
}

TEST_F(Partiql_Test, ATransactionTokenMakesARepeatChangeNothing) {
  const std::string body =
      transaction({statement(R"(UPDATE plain SET v = v + 1 WHERE pk = 'have')")},
                  R"J(,"ClientRequestToken":"once")J");
  ok("ExecuteTransaction", body);
  ok("ExecuteTransaction", body);
  EXPECT_EQ(get("plain", have), R"J({"pk":{"S":"have"},"v":{"N":"6"}})J");
  const Reply other =
      call("ExecuteTransaction",
           transaction({statement(R"(UPDATE plain SET v = v + 2 WHERE pk = 'have')")},
                       R"J(,"ClientRequestToken":"once")J"));
  EXPECT_TRUE(support::text_matches(body_field(other.body, "__type"),
                                    "*IdempotentParameterMismatchException"))
      << other.body;
}

TEST_F(Partiql_Test, ATransactionOfReadsAnswersEachItem) {
  const Reply reply = call(
      "ExecuteTransaction",
      transaction({statement(R"(SELECT v FROM things WHERE pk = 'a' AND sk = 4)"),
                   statement(R"(SELECT * FROM plain WHERE pk = 'none')"),
                   statement(R"(SELECT * FROM plain WHERE pk = ?)", R"J({"S":"have"})J"),
                   // The rest of the WHERE decides, as in a batch.
                   statement(R"(SELECT v FROM things WHERE pk = 'a' AND sk = 3 AND v > 30)"),
                   statement(R"(SELECT v FROM things WHERE v = 50 AND sk = 5 AND pk = 'a')")}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_field(reply.body, "Responses"), R"J([{"Item":{"v":{"N":"40"}}},{},{"Item":)J" +
                                                     have_item +
                                                     R"J(},{},{"Item":{"v":{"N":"50"}}}])J");
}

TEST_F(Partiql_Test, ATransactionRefusesWhatItCannotRun) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {transaction({statement(R"(SELECT * FROM plain WHERE pk = 'have')"),
                    statement(R"(DELETE FROM plain WHERE pk = 'have')")}),
       "*"},
      {transaction({statement(R"(SELECT * FROM plain WHERE pk = 'have')"),
                    statement(R"(SELECT * FROM "tab"."by_g" WHERE g = 'x' AND gs = 1)")}),
       "Validation failed in TransactStatements[1]: Reads on indices are not supported within "
       "transactions."},
      {transaction({statement(R"(SELECT * FROM things WHERE pk = 'a')")}),
       "Select statements within ExecuteTransaction must specify the primary key in the where "
       "clause."},
      {transaction({statement(R"(DELETE FROM plain WHERE pk = 'have' RETURNING ALL OLD *)")}), "*"},
      {transaction({statement(R"(DELETE FROM plain WHERE pk = 'have')"),
                    statement(R"(UPDATE plain SET v = 1 WHERE pk = 'have')")}),
       "Transaction request cannot include multiple operations on one item"},
      {transaction({statement("SELEC")}), "Statement wasn't well formed, can't be processed: *"},
      {transaction({statement(R"(DELETE FROM nothing WHERE pk = 'have')")}),
       "Requested resource not found"},
      {transaction({statement("INSERT INTO plain VALUE {'pk': 'big', 'b': ?}",
                              R"J({"S":")J" + std::string(max_item_bytes, 'x') + "\"}")}),
       "Item size has exceeded the maximum allowed size"},
  };
  for (const Case& c : cases) {
    const Reply reply = call("ExecuteTransaction", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_TRUE(support::text_matches(body_field(reply.body, "message"), c.message))
        << c.body << "\n"
        << reply.body;
  }
  EXPECT_EQ(get("plain", have), have_item);
}

}  // namespace
