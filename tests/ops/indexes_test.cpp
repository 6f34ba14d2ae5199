// Secondary indexes through the front door, on a real store: the entries the
// writes leave in each index (read straight from the index-entry space), the
// refusals of index key values, capacity and collection metrics, and the
// creation and deletion of global indexes on a table with items, with writes
// going on during the backfill.
//
// After every case the indexes are checked against the table: each index
// holds exactly the entries the table's items make (key and projected
// bytes), and DescribeTable's ItemCount and IndexSizeBytes are their count
// and total size.
#include "engine/indexes.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <memory_resource>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/attribute_json.h"
#include "api/json_writer.h"
#include "dispatch.h"
#include "engine/engine.h"
#include "engine/scan.h"
#include "http/arena.h"
#include "model/item_codec.h"
#include "model/item_size.h"
#include "support/process.h"

namespace {

struct Reply {
  int status = 0;
  std::string body;
};

// A table with one local index (KEYS_ONLY) and two global ones (INCLUDE with
// a sort key, ALL without), on demand.
constexpr std::string_view create_table_body =
    R"J({"TableName":"tab","BillingMode":"PAY_PER_REQUEST",)J"
    R"J("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"sk","AttributeType":"S"},)J"
    R"J({"AttributeName":"l","AttributeType":"N"},{"AttributeName":"g","AttributeType":"S"},)J"
    R"J({"AttributeName":"gs","AttributeType":"N"},{"AttributeName":"h","AttributeType":"N"}],)J"
    R"J("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}],)J"
    R"J("LocalSecondaryIndexes":[{"IndexName":"by_l","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},)J"
    R"J({"AttributeName":"l","KeyType":"RANGE"}],"Projection":{"ProjectionType":"KEYS_ONLY"}}],)J"
    R"J("GlobalSecondaryIndexes":[{"IndexName":"by_g","KeySchema":[{"AttributeName":"g","KeyType":"HASH"},)J"
    R"J({"AttributeName":"gs","KeyType":"RANGE"}],"Projection":{"ProjectionType":"INCLUDE","NonKeyAttributes":["x"]}},)J"
    R"J({"IndexName":"by_h","KeySchema":[{"AttributeName":"h","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL"}}]})J";

Reply call_engine(Engine* engine, Request_Arena* arena, std::string_view operation,
                  std::string_view body) {
  const std::string target = "DynamoDB_20120810." + std::string(operation);
  const HTTP_Header headers[] = {{"X-Amz-Target", target}};
  HTTP_Request request;
  request.method = HTTP_Method::POST;
  request.headers = headers;
  request.body = body;
  arena->reset();
  const HTTP_Response response = handle_http_request(engine, &request, arena);
  return Reply{static_cast<int>(response.status), std::string(response.body)};
}

std::string item_json(const Item& item) {
  std::pmr::string text;
  Json_Writer w = json_writer_init(&text);
  json_item(&w, item);
  return std::string(text);
}

class Indexes_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    open();
    const Reply created = call("CreateTable", create_table_body);
    ASSERT_EQ(created.status, 200) << created.body;
  }
  void TearDown() override { close(); }

  void open() {
    DB_Open_Result opened = db_open(dir_.path() + "/store", true);
    ASSERT_EQ(opened.error, Error::None);
    db_ = opened.db;
    engine_ = std::make_unique<Engine>();
    std::string reason;
    ASSERT_EQ(engine_open(engine_.get(), &db_, &reason), Error::None) << reason;
  }
  void close() {
    if (engine_ == nullptr) return;
    index_backfills_stop(engine_.get());
    engine_.reset();
    db_close(db_);
  }

  Reply call(std::string_view operation, std::string_view body) {
    return call_engine(engine_.get(), &arena_, operation, body);
  }
  void ok(std::string_view operation, std::string_view body) {
    const Reply reply = call(operation, body);
    ASSERT_EQ(reply.status, 200) << operation << " " << body << " -> " << reply.body;
  }

  Table_Ref table(std::string_view name = "tab") { return catalog_find(&engine_->catalog, name); }
  const Index_Def& index(const Table_Def& def, std::string_view name) {
    for (const std::vector<Index_Def>* list : {&def.local_indexes, &def.global_indexes}) {
      for (const Index_Def& i : *list) {
        if (i.name == name) return i;
      }
    }
    ADD_FAILURE() << "no index " << name;
    return def.global_indexes.front();
  }

  // The index's entries as stored: (key, projected encoding), in key order.
  std::vector<std::pair<std::string, std::string>> stored_entries(const Table_Def& def,
                                                                  const Index_Def& i) {
    std::pmr::monotonic_buffer_resource memory;
    Key_Range range{std::pmr::string(&memory), std::pmr::string(&memory)};
    index_entries_range(def.id, i.id, &range.begin, &range.end);
    std::vector<std::pair<std::string, std::string>> out;
    Range_Scan scan(engine_.get(), range, Scan_Direction::Forward);
    for (; scan.valid(); scan.next()) out.emplace_back(scan.key(), scan.value());
    EXPECT_EQ(scan.error(), Error::None);
    return out;
  }

  // The entries the table's items make, in key order.
  std::vector<std::pair<std::string, std::string>> expected_entries(const Table_Def& def,
                                                                    const Index_Def& i) {
    std::pmr::monotonic_buffer_resource memory;
    std::vector<std::pair<std::string, std::string>> out;
    Range_Scan scan(engine_.get(), table_items_range(def.id, &memory), Scan_Direction::Forward);
    for (; scan.valid(); scan.next()) {
      Item item;
      EXPECT_TRUE(item_decode(scan.value(), &memory, &item));
      Index_Entry entry;
      if (index_entry_make(def, i, item, scan.value(), item_size(item), &memory, &entry)) {
        out.emplace_back(entry.key, entry.value);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The projected items of the index's entries, as JSON, sorted.
  std::vector<std::string> entries(std::string_view index_name) {
    const Table_Ref def = table();
    std::vector<std::string> out;
    std::pmr::monotonic_buffer_resource memory;
    for (const auto& [key, value] : stored_entries(*def, index(*def, index_name))) {
      Item item;
      EXPECT_TRUE(item_decode(value, &memory, &item));
      Index_Key_Parts parts;
      EXPECT_TRUE(index_entry_key_parts(key, *def, index(*def, index_name), &parts));
      out.push_back(item_json(item));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every index of the table holds exactly what its items make, and its
  // counters (as DescribeTable reports them) count exactly that.
  void expect_indexes_match_table(std::string_view name = "tab") {
    const Table_Ref def = table(name);
    ASSERT_NE(def, nullptr);
    const std::string body = "{\"TableName\":\"" + std::string(name) + "\"}";
    const Reply described = call("DescribeTable", body);
    ASSERT_EQ(described.status, 200) << described.body;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(described.body).get(root), simdjson::SUCCESS);
    for (const std::vector<Index_Def>* list : {&def->local_indexes, &def->global_indexes}) {
      for (const Index_Def& i : *list) {
        SCOPED_TRACE(i.name);
        const auto stored = stored_entries(*def, i);
        EXPECT_EQ(stored, expected_entries(*def, i));
        int64_t bytes = 0;
        std::pmr::monotonic_buffer_resource memory;
        for (const auto& e : stored) {
          size_t size = 0;
          EXPECT_TRUE(encoded_item_size(e.second, &size));
          bytes += static_cast<int64_t>(size);
        }
        int64_t described_items = -1, described_bytes = -1;
        const char* list_name =
            i.global ? "/Table/GlobalSecondaryIndexes" : "/Table/LocalSecondaryIndexes";
        simdjson::dom::array descriptions;
        ASSERT_EQ(root.at_pointer(list_name).get(descriptions), simdjson::SUCCESS);
        for (simdjson::dom::element d : descriptions) {
          std::string_view n;
          if (d["IndexName"].get(n) != simdjson::SUCCESS || n != i.name) continue;
          EXPECT_EQ(d["ItemCount"].get(described_items), simdjson::SUCCESS);
          EXPECT_EQ(d["IndexSizeBytes"].get(described_bytes), simdjson::SUCCESS);
        }
        EXPECT_EQ(described_items, static_cast<int64_t>(stored.size()));
        EXPECT_EQ(described_bytes, bytes);
      }
    }
  }

  // The index's IndexStatus in DescribeTable.
  std::string index_status(std::string_view index_name) {
    const Reply described = call("DescribeTable", R"({"TableName":"tab"})");
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(described.body).get(root) != simdjson::SUCCESS) return "unreadable";
    simdjson::dom::array list;
    if (root.at_pointer("/Table/GlobalSecondaryIndexes").get(list) != simdjson::SUCCESS) {
      return "none";
    }
    for (simdjson::dom::element d : list) {
      std::string_view n, status;
      if (d["IndexName"].get(n) == simdjson::SUCCESS && n == index_name &&
          d["IndexStatus"].get(status) == simdjson::SUCCESS) {
        return std::string(status);
      }
    }
    return "none";
  }

  // Polls DescribeTable until the index is ACTIVE, for at most 30 seconds.
  bool wait_active(std::string_view index_name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (index_status(index_name) == "ACTIVE") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Every item of the index read with Limit 1 a page, resuming from each
  // LastEvaluatedKey, as one Items list.
  std::string read_in_pages(std::string_view operation, std::string body_rest) {
    std::string items;
    std::string start;
    for (int page = 0; page < 100; ++page) {
      const std::string body = R"J({"TableName":"tab","Limit":1,)J" + body_rest + start + "}";
      const Reply reply = call(operation, body);
      EXPECT_EQ(reply.status, 200) << body << " -> " << reply.body;
      simdjson::dom::parser parser;
      simdjson::dom::element root;
      if (parser.parse(reply.body).get(root) != simdjson::SUCCESS) return "unreadable";
      simdjson::dom::array list;
      if (root["Items"].get(list) != simdjson::SUCCESS) return "no Items";
      for (simdjson::dom::element e : list) {
        items += items.empty() ? "" : ",";
        items += simdjson::minify(e);
      }
      simdjson::dom::element last;
      if (root["LastEvaluatedKey"].get(last) != simdjson::SUCCESS) return "[" + items + "]";
      start = std::string(R"J(,"ExclusiveStartKey":)J") + simdjson::minify(last);
    }
    return "too many pages";
  }

  support::Temp_Dir dir_;
  DB db_;
  std::unique_ptr<Engine> engine_;
  Request_Arena arena_;
};

// ---- what writes leave in the indexes ----

struct Step {
  const char* operation;
  const char* body;
  int status = 200;
};

struct Write_Case {
  const char* note;
  std::vector<Step> steps;
  std::vector<std::string> by_l, by_g, by_h;  // the projected items, sorted
};

#define PUT(item) \
  Step { "PutItem", R"J({"TableName":"tab","Item":)J" item "}" }
#define UPDATE(key, rest) \
  Step { "UpdateItem", R"J({"TableName":"tab","Key":)J" key "," rest "}" }
#define DELETE(key) \
  Step { "DeleteItem", R"J({"TableName":"tab","Key":)J" key "}" }

const Write_Case write_cases[] = {
    {"each projection",
     {PUT(
         R"J({"pk":{"S":"a"},"sk":{"S":"1"},"l":{"N":"5"},"g":{"S":"x"},"gs":{"N":"2"},"h":{"N":"7"},"x":{"S":"in"},"y":{"S":"out"}})J")},
     {R"J({"pk":{"S":"a"},"sk":{"S":"1"},"l":{"N":"5"}})J"},
     {R"J({"pk":{"S":"a"},"sk":{"S":"1"},"g":{"S":"x"},"gs":{"N":"2"},"x":{"S":"in"}})J"},
     {R"J({"pk":{"S":"a"},"sk":{"S":"1"},"l":{"N":"5"},"g":{"S":"x"},"gs":{"N":"2"},"h":{"N":"7"},"x":{"S":"in"},"y":{"S":"out"}})J"}},
    {"sparse: without all of an index's keys an item is not in it",
     {PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"g":{"S":"x"},"x":{"S":"in"}})J"),
      PUT(R"J({"pk":{"S":"b"},"sk":{"S":"1"},"gs":{"N":"1"}})J")},
     {},
     {},
     {}},
    {"an update changing an index key moves the entry",
     {PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"g":{"S":"x"},"gs":{"N":"1"},"l":{"N":"1"}})J"),
      UPDATE(
          R"J({"pk":{"S":"a"},"sk":{"S":"1"}})J",
          R"J("UpdateExpression":"SET g = :y, l = :l","ExpressionAttributeValues":{":y":{"S":"y"},":l":{"N":"-3"}})J")},
     {R"J({"pk":{"S":"a"},"sk":{"S":"1"},"l":{"N":"-3"}})J"},
     {R"J({"pk":{"S":"a"},"sk":{"S":"1"},"g":{"S":"y"},"gs":{"N":"1"}})J"},
     {}},
    {"an update removing an index key removes the entry",
     {PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"h":{"N":"7"},"g":{"S":"x"},"gs":{"N":"1"}})J"),
      UPDATE(R"J({"pk":{"S":"a"},"sk":{"S":"1"}})J", R"J("UpdateExpression":"REMOVE h, gs")J")},
     {},
     {},
     {}},
    {"an update of a projected attribute rewrites the entry, of another leaves it",
     {PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"g":{"S":"x"},"gs":{"N":"1"},"x":{"S":"old"}})J"),
      UPDATE(
          R"J({"pk":{"S":"a"},"sk":{"S":"1"}})J",
          R"J("UpdateExpression":"SET x = :n, y = :n","ExpressionAttributeValues":{":n":{"S":"new"}})J"),
      UPDATE(R"J({"pk":{"S":"a"},"sk":{"S":"1"}})J",
             R"J("AttributeUpdates":{"z":{"Action":"PUT","Value":{"N":"1"}}})J")},
     {},
     {R"J({"pk":{"S":"a"},"sk":{"S":"1"},"g":{"S":"x"},"gs":{"N":"1"},"x":{"S":"new"}})J"},
     {}},
    {"a delete removes every entry",
     {PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"l":{"N":"5"},"g":{"S":"x"},"gs":{"N":"2"},"h":{"N":"7"}})J"),
      DELETE(R"J({"pk":{"S":"a"},"sk":{"S":"1"}})J")},
     {},
     {},
     {}},
    {"a put replacing an item with other keys",
     {PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"h":{"N":"1"},"g":{"S":"x"},"gs":{"N":"1"}})J"),
      PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"h":{"N":"2"},"l":{"N":"3"}})J")},
     {R"J({"pk":{"S":"a"},"sk":{"S":"1"},"l":{"N":"3"}})J"},
     {},
     {R"J({"pk":{"S":"a"},"sk":{"S":"1"},"h":{"N":"2"},"l":{"N":"3"}})J"}},
    {"items with equal index keys each have an entry",
     {PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"h":{"N":"5"},"l":{"N":"1"}})J"),
      PUT(R"J({"pk":{"S":"b"},"sk":{"S":"1"},"h":{"N":"5.0"},"l":{"N":"1"}})J"),
      PUT(R"J({"pk":{"S":"a"},"sk":{"S":"2"},"h":{"N":"5"},"l":{"N":"1"}})J")},
     {R"J({"pk":{"S":"a"},"sk":{"S":"1"},"l":{"N":"1"}})J",
      R"J({"pk":{"S":"a"},"sk":{"S":"2"},"l":{"N":"1"}})J",
      R"J({"pk":{"S":"b"},"sk":{"S":"1"},"l":{"N":"1"}})J"},
     {},
     {R"J({"pk":{"S":"a"},"sk":{"S":"1"},"h":{"N":"5"},"l":{"N":"1"}})J",
      R"J({"pk":{"S":"a"},"sk":{"S":"2"},"h":{"N":"5"},"l":{"N":"1"}})J",
      R"J({"pk":{"S":"b"},"sk":{"S":"1"},"h":{"N":"5"},"l":{"N":"1"}})J"}},
    {"an update creating an item",
     {UPDATE(R"J({"pk":{"S":"c"},"sk":{"S":"9"}})J",
             R"J("UpdateExpression":"SET h = :h","ExpressionAttributeValues":{":h":{"N":"3"}})J")},
     {},
     {},
     {R"J({"pk":{"S":"c"},"sk":{"S":"9"},"h":{"N":"3"}})J"}},
    {"a failed condition writes no entry",
     {PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"h":{"N":"1"}})J"),
      Step{
          "PutItem",
          R"J({"TableName":"tab","Item":{"pk":{"S":"a"},"sk":{"S":"1"},"h":{"N":"2"}},"ConditionExpression":"attribute_not_exists(pk)"})J",
          400}},
     {},
     {},
     {R"J({"pk":{"S":"a"},"sk":{"S":"1"},"h":{"N":"1"}})J"}},
};

void PrintTo(const Write_Case& c, std::ostream* os) { *os << c.note; }

class Index_Writes : public Indexes_Test, public ::testing::WithParamInterface<Write_Case> {};

TEST_P(Index_Writes, LeaveTheEntriesOfTheItems) {
  const Write_Case& c = GetParam();
  for (const Step& step : c.steps) {
    const Reply reply = call(step.operation, step.body);
    ASSERT_EQ(reply.status, step.status) << step.body << " -> " << reply.body;
  }
  EXPECT_EQ(entries("by_l"), c.by_l);
  EXPECT_EQ(entries("by_g"), c.by_g);
  EXPECT_EQ(entries("by_h"), c.by_h);
  expect_indexes_match_table();
}

INSTANTIATE_TEST_SUITE_P(Cases, Index_Writes, ::testing::ValuesIn(write_cases));

// ---- refused index key values ----

struct Refusal_Case {
  const char* note;
  Step step;
  const char* message;
};

const Refusal_Case refusal_cases[] = {
    {"global partition key of another type",
     PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"g":{"N":"1"},"gs":{"N":"1"}})J"),
     "One or more parameter values were invalid: Type mismatch for Index Key g Expected: S "
     "Actual: N IndexName: by_g"},
    {"global sort key of another type", PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"gs":{"S":"1"}})J"),
     "One or more parameter values were invalid: Type mismatch for Index Key gs Expected: N "
     "Actual: S IndexName: by_g"},
    {"local sort key of another type", PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"l":{"SS":["1"]}})J"),
     "One or more parameter values were invalid: Type mismatch for Index Key l Expected: N "
     "Actual: SS IndexName: by_l"},
    {"a map as an index key", PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"h":{"M":{}}})J"),
     "One or more parameter values were invalid: Type mismatch for Index Key h Expected: N "
     "Actual: M IndexName: by_h"},
    {"indexes are checked in name order",
     PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"h":{"S":"1"},"g":{"N":"1"}})J"),
     "One or more parameter values were invalid: Type mismatch for Index Key g Expected: S "
     "Actual: N IndexName: by_g"},
    {"an empty string", PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"g":{"S":""}})J"),
     "One or more parameter values are not valid. A value specified for a secondary index key is "
     "not supported. The AttributeValue for a key attribute cannot contain an empty string value. "
     "IndexName: by_g, IndexKey: g"},
    {"an empty binary, before the type", PUT(R"J({"pk":{"S":"a"},"sk":{"S":"1"},"h":{"B":""}})J"),
     "One or more parameter values are not valid. A value specified for a secondary index key is "
     "not supported. The AttributeValue for a key attribute cannot contain an empty binary value. "
     "IndexName: by_h, IndexKey: h"},
    {"an update to an empty string",
     UPDATE(R"J({"pk":{"S":"a"},"sk":{"S":"1"}})J",
            R"J("UpdateExpression":"SET g = :e","ExpressionAttributeValues":{":e":{"S":""}})J"),
     "One or more parameter values are not valid. The update expression attempted to update a "
     "secondary index key to a value that is not supported. The AttributeValue for a key "
     "attribute cannot contain an empty string value. IndexName: by_g, IndexKey: g"},
    {"an update to another type",
     UPDATE(R"J({"pk":{"S":"a"},"sk":{"S":"1"}})J",
            R"J("UpdateExpression":"SET h = :s","ExpressionAttributeValues":{":s":{"S":"7"}})J"),
     "One or more parameter values were invalid: Type mismatch for Index Key h Expected: N "
     "Actual: S IndexName: by_h"},
};

void PrintTo(const Refusal_Case& c, std::ostream* os) { *os << c.note; }

class Index_Refusals : public Indexes_Test, public ::testing::WithParamInterface<Refusal_Case> {};

TEST_P(Index_Refusals, AreValidationErrorsThatWriteNothing) {
  const Refusal_Case& c = GetParam();
  const Reply reply = call(c.step.operation, c.step.body);
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("ValidationException"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(std::string("\"message\":\"") + c.message + "\""), std::string::npos)
      << reply.body;
  const Reply get =
      call("GetItem", R"J({"TableName":"tab","Key":{"pk":{"S":"a"},"sk":{"S":"1"}}})J");
  EXPECT_EQ(get.body, "{}");
  expect_indexes_match_table();
}

INSTANTIATE_TEST_SUITE_P(Cases, Index_Refusals, ::testing::ValuesIn(refusal_cases));

// ---- index key sizes ----

// A global index's partition key takes 2048 bytes and every index sort key
// 1024, as the table's keys do; one byte more is refused on every write path
// with the index and key named.
TEST_F(Indexes_Test, IndexKeySizesOnEveryWritePath) {
  ok("CreateTable",
     R"J({"TableName":"big","BillingMode":"PAY_PER_REQUEST",)J"
     R"J("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"sk","AttributeType":"S"},)J"
     R"J({"AttributeName":"ls","AttributeType":"S"},{"AttributeName":"gp","AttributeType":"S"},{"AttributeName":"gs","AttributeType":"B"}],)J"
     R"J("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}],)J"
     R"J("LocalSecondaryIndexes":[{"IndexName":"by_ls","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},)J"
     R"J({"AttributeName":"ls","KeyType":"RANGE"}],"Projection":{"ProjectionType":"KEYS_ONLY"}}],)J"
     R"J("GlobalSecondaryIndexes":[{"IndexName":"by_gp","KeySchema":[{"AttributeName":"gp","KeyType":"HASH"},)J"
     R"J({"AttributeName":"gs","KeyType":"RANGE"}],"Projection":{"ProjectionType":"ALL"}}]})J");
  const auto s = [](size_t n, const char* unit = "a") {
    std::string text;
    while (text.size() < n) text += unit;
    return R"({"S":")" + text + R"("})";
  };
  // 1025 bytes of binary: 1023 base64 groups of three bytes, then one byte.
  const std::string b1024 = R"({"B":")" + std::string(1364, 'A') + R"(AA=="})";
  const std::string b1025 = R"({"B":")" + std::string(1364, 'A') + R"(AAA="})";
  const auto item = [](const std::string& attributes) {
    return R"({"pk":{"S":"p"},"sk":{"S":"1"},)" + attributes + "}";
  };
  const auto put = [&](const std::string& attributes) {
    return R"({"TableName":"big","Item":)" + item(attributes) + "}";
  };
  const auto too_long = [](const char* key, int actual, int most, const char* index) {
    return "One or more parameter values were invalid: Size limit exceeded for Index Key " +
           std::string(key) + " Actual Size: " + std::to_string(actual) +
           " bytes Max Size: " + std::to_string(most) + " bytes IndexName: " + index;
  };
  const struct {
    const char* note;
    const char* operation;
    std::string body;
    std::string message;  // empty: accepted
  } cases[] = {
      {"every key at its limit", "PutItem",
       put(R"("gp":)" + s(2048) + R"(,"gs":)" + b1024 + R"(,"ls":)" + s(1024)), ""},
      {"global partition key", "PutItem", put(R"("gp":)" + s(2049)),
       too_long("gp", 2049, 2048, "by_gp")},
      {"measured in UTF-8 bytes", "PutItem", put(R"("gp":)" + s(2049, "\u20ac")),
       too_long("gp", 2049, 2048, "by_gp")},
      {"global sort key", "PutItem", put(R"("gp":{"S":"g"},"gs":)" + b1025),
       too_long("gs", 1025, 1024, "by_gp")},
      {"local sort key", "PutItem", put(R"("ls":)" + s(1025)), too_long("ls", 1025, 1024, "by_ls")},
      {"an update", "UpdateItem",
       R"({"TableName":"big","Key":{"pk":{"S":"p"},"sk":{"S":"1"}},"UpdateExpression":"SET ls = :v",)"
       R"("ExpressionAttributeValues":{":v":)" +
           s(1025) + "}}",
       "One or more parameter values were invalid: The update expression attempted to update the "
       "secondary index key beyond allowed size limits"},
      {"a batch", "BatchWriteItem",
       R"({"RequestItems":{"big":[{"PutRequest":{"Item":)" + item(R"("gp":)" + s(2049)) + "}}]}}",
       too_long("gp", 2049, 2048, "by_gp")},
      {"a transaction", "TransactWriteItems",
       R"({"TransactItems":[{"Put":{"TableName":"big","Item":)" + item(R"("ls":)" + s(1025)) +
           "}}]}",
       too_long("ls", 1025, 1024, "by_ls")},
      {"PartiQL", "ExecuteStatement",
       R"({"Statement":"INSERT INTO big VALUE {'pk':'q','sk':'1','gp':')" +
           std::string(2049, 'a') + R"('}"})",
       too_long("gp", 2049, 2048, "by_gp")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const Reply reply = call(c.operation, c.body);
    if (c.message.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      continue;
    }
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
  }
  // Only the first item was written, and it is in both indexes.
  const Reply scan = call("Scan", R"J({"TableName":"big","Select":"COUNT"})J");
  EXPECT_NE(scan.body.find(R"J("Count":1,)J"), std::string::npos) << scan.body;
  expect_indexes_match_table("big");
  const Table_Ref def = table("big");
  EXPECT_EQ(stored_entries(*def, index(*def, "by_gp")).size(), 1u);
  EXPECT_EQ(stored_entries(*def, index(*def, "by_ls")).size(), 1u);
}

// ---- capacity and item collections ----

TEST_F(Indexes_Test, CapacityCountsEachIndexShare) {
  // A new item in all three indexes: one unit each, and the table's.
  Reply reply = call(
      "PutItem",
      R"J({"TableName":"tab","ReturnConsumedCapacity":"INDEXES","Item":{"pk":{"S":"a"},"sk":{"S":"1"},"l":{"N":"1"},"g":{"S":"x"},"gs":{"N":"1"},"h":{"N":"1"}}})J");
  EXPECT_EQ(reply.body,
            R"J({"ConsumedCapacity":{"TableName":"tab","CapacityUnits":4,"WriteCapacityUnits":4,)J"
            R"J("Table":{"CapacityUnits":1,"WriteCapacityUnits":1},)J"
            R"J("LocalSecondaryIndexes":{"by_l":{"CapacityUnits":1,"WriteCapacityUnits":1}},)J"
            R"J("GlobalSecondaryIndexes":{"by_g":{"CapacityUnits":1,"WriteCapacityUnits":1},)J"
            R"J("by_h":{"CapacityUnits":1,"WriteCapacityUnits":1}}}})J");
  // A moved entry is a removal and a put; an index the change leaves alone
  // takes nothing.
  reply = call(
      "UpdateItem",
      R"J({"TableName":"tab","ReturnConsumedCapacity":"INDEXES","Key":{"pk":{"S":"a"},"sk":{"S":"1"}},)J"
      R"J("UpdateExpression":"SET g = :g","ExpressionAttributeValues":{":g":{"S":"y"}}})J");
  EXPECT_EQ(reply.body,
            R"J({"ConsumedCapacity":{"TableName":"tab","CapacityUnits":4,"WriteCapacityUnits":4,)J"
            R"J("Table":{"CapacityUnits":1,"WriteCapacityUnits":1},)J"
            R"J("GlobalSecondaryIndexes":{"by_g":{"CapacityUnits":2,"WriteCapacityUnits":2},)J"
            R"J("by_h":{"CapacityUnits":1,"WriteCapacityUnits":1}}}})J");
  // TOTAL sums the shares.
  reply = call(
      "DeleteItem",
      R"J({"TableName":"tab","ReturnConsumedCapacity":"TOTAL","Key":{"pk":{"S":"a"},"sk":{"S":"1"}}})J");
  EXPECT_EQ(
      reply.body,
      R"J({"ConsumedCapacity":{"TableName":"tab","CapacityUnits":4,"WriteCapacityUnits":4}})J");
}

TEST_F(Indexes_Test, ItemCollectionMetricsNameThePartition) {
  const Reply reply = call(
      "PutItem",
      R"J({"TableName":"tab","ReturnItemCollectionMetrics":"SIZE","Item":{"pk":{"S":"a"},"sk":{"S":"1"},"l":{"N":"1"}}})J");
  EXPECT_EQ(
      reply.body,
      R"J({"ItemCollectionMetrics":{"ItemCollectionKey":{"pk":{"S":"a"}},"SizeEstimateRangeGB":[0,1]}})J");
}

TEST_F(Indexes_Test, DeleteTableRemovesTheEntriesAndCounters) {
  ok("PutItem",
     R"J({"TableName":"tab","Item":{"pk":{"S":"a"},"sk":{"S":"1"},"l":{"N":"1"},"g":{"S":"x"},"gs":{"N":"1"},"h":{"N":"1"}}})J");
  const Table_Ref def = table();
  ok("DeleteTable", R"({"TableName":"tab"})");
  for (uint8_t id = 1; id <= 3; ++id) {
    std::pmr::monotonic_buffer_resource memory;
    Key_Range range{std::pmr::string(&memory), std::pmr::string(&memory)};
    index_entries_range(def->id, id, &range.begin, &range.end);
    Range_Scan scan(engine_.get(), range, Scan_Direction::Forward);
    EXPECT_FALSE(scan.valid());
    int64_t items = -1, bytes = -1;
    ASSERT_EQ(index_stats(engine_.get(), def->id, id, &items, &bytes), Error::None);
    EXPECT_EQ(items, 0);
    EXPECT_EQ(bytes, 0);
  }
}

// ---- reading an index: Query and Scan with IndexName ----

// Five items: by_g holds four (partition x: gs 1, 2, 3; partition y), by_l
// four (partition a: l 1, 2, 3; partition b), by_h three (h 1 twice, h 2).
class Index_Reads : public Indexes_Test {
 protected:
  void SetUp() override {
    Indexes_Test::SetUp();
    for (
        const char* item :
        {R"J({"pk":{"S":"a"},"sk":{"S":"1"},"l":{"N":"3"},"g":{"S":"x"},"gs":{"N":"2"},"h":{"N":"1"},"x":{"S":"x1"},"y":{"S":"y1"}})J",
         R"J({"pk":{"S":"a"},"sk":{"S":"2"},"l":{"N":"1"},"g":{"S":"x"},"gs":{"N":"1"},"h":{"N":"1"},"x":{"S":"x2"}})J",
         R"J({"pk":{"S":"a"},"sk":{"S":"3"},"l":{"N":"2"},"g":{"S":"y"},"gs":{"N":"1"}})J",
         R"J({"pk":{"S":"b"},"sk":{"S":"1"},"l":{"N":"5"},"g":{"S":"x"},"gs":{"N":"3"},"h":{"N":"2"},"y":{"S":"y3"}})J",
         R"J({"pk":{"S":"b"},"sk":{"S":"2"},"g":{"S":"x"}})J"}) {
      ok("PutItem", std::string(R"J({"TableName":"tab","Item":)J") + item + "}");
    }
  }
};

struct Read_Case {
  const char* note;
  const char* operation;
  const char* body;  // after {"TableName":"tab",
  int status;
  const char* reply;  // the exact body for 200; for errors, the exact message
};

void PrintTo(const Read_Case& c, std::ostream* os) { *os << c.note; }

const Read_Case read_cases[] = {
    {"a global index partition in index sort-key order, its projection", "Query",
     R"J("IndexName":"by_g","KeyConditionExpression":"g = :x","ExpressionAttributeValues":{":x":{"S":"x"}}})J",
     200,
     R"J({"Items":[{"pk":{"S":"a"},"sk":{"S":"2"},"g":{"S":"x"},"gs":{"N":"1"},"x":{"S":"x2"}},)J"
     R"J({"pk":{"S":"a"},"sk":{"S":"1"},"g":{"S":"x"},"gs":{"N":"2"},"x":{"S":"x1"}},)J"
     R"J({"pk":{"S":"b"},"sk":{"S":"1"},"g":{"S":"x"},"gs":{"N":"3"}}],"Count":3,"ScannedCount":3})J"},
    {"backwards with a limit: LastEvaluatedKey has the table's and the index's keys", "Query",
     R"J("IndexName":"by_g","KeyConditionExpression":"g = :x","ExpressionAttributeValues":{":x":{"S":"x"}},)J"
     R"J("ScanIndexForward":false,"Limit":2,"ProjectionExpression":"sk"})J",
     200,
     R"J({"Items":[{"sk":{"S":"1"}},{"sk":{"S":"1"}}],"Count":2,"ScannedCount":2,)J"
     R"J("LastEvaluatedKey":{"pk":{"S":"a"},"sk":{"S":"1"},"g":{"S":"x"},"gs":{"N":"2"}}})J"},
    {"resumed from that key", "Query",
     R"J("IndexName":"by_g","KeyConditionExpression":"g = :x","ExpressionAttributeValues":{":x":{"S":"x"}},)J"
     R"J("ScanIndexForward":false,"ProjectionExpression":"sk",)J"
     R"J("ExclusiveStartKey":{"pk":{"S":"a"},"sk":{"S":"1"},"g":{"S":"x"},"gs":{"N":"2"}}})J",
     200, R"J({"Items":[{"sk":{"S":"2"}}],"Count":1,"ScannedCount":1})J"},
    {"a sort-key range of the index", "Query",
     R"J("IndexName":"by_g","KeyConditionExpression":"g = :x AND gs BETWEEN :a AND :b",)J"
     R"J("ExpressionAttributeValues":{":x":{"S":"x"},":a":{"N":"2"},":b":{"N":"3"}},"Select":"COUNT"})J",
     200, R"J({"Count":2,"ScannedCount":2})J"},
    {"a filter on a table key attribute", "Query",
     R"J("IndexName":"by_g","KeyConditionExpression":"g = :x","FilterExpression":"pk = :b",)J"
     R"J("ExpressionAttributeValues":{":x":{"S":"x"},":b":{"S":"b"}},"ProjectionExpression":"sk, y"})J",
     200, R"J({"Items":[{"sk":{"S":"1"}}],"Count":1,"ScannedCount":3})J"},
    {"a local index keys only", "Query",
     R"J("IndexName":"by_l","KeyConditionExpression":"pk = :a","ExpressionAttributeValues":{":a":{"S":"a"}}})J",
     200,
     R"J({"Items":[{"pk":{"S":"a"},"sk":{"S":"2"},"l":{"N":"1"}},{"pk":{"S":"a"},"sk":{"S":"3"},"l":{"N":"2"}},)J"
     R"J({"pk":{"S":"a"},"sk":{"S":"1"},"l":{"N":"3"}}],"Count":3,"ScannedCount":3})J"},
    {"a local index fetches ALL_ATTRIBUTES from the table", "Query",
     R"J("IndexName":"by_l","KeyConditionExpression":"pk = :a AND l >= :two","ExpressionAttributeValues":{":a":{"S":"a"},":two":{"N":"2"}},)J"
     R"J("Select":"ALL_ATTRIBUTES","ConsistentRead":true})J",
     200,
     R"J({"Items":[{"pk":{"S":"a"},"sk":{"S":"3"},"l":{"N":"2"},"g":{"S":"y"},"gs":{"N":"1"}},)J"
     R"J({"pk":{"S":"a"},"sk":{"S":"1"},"l":{"N":"3"},"g":{"S":"x"},"gs":{"N":"2"},"h":{"N":"1"},"x":{"S":"x1"},"y":{"S":"y1"}}],)J"
     R"J("Count":2,"ScannedCount":2})J"},
    {"a local index fetches what a projection names", "Query",
     R"J("IndexName":"by_l","KeyConditionExpression":"pk = :a","ExpressionAttributeValues":{":a":{"S":"a"}},)J"
     R"J("ProjectionExpression":"x, l"})J",
     200,
     R"J({"Items":[{"x":{"S":"x2"},"l":{"N":"1"}},{"l":{"N":"2"}},{"x":{"S":"x1"},"l":{"N":"3"}}],"Count":3,"ScannedCount":3})J"},
    {"a local index filters on the table's item, answers with its projection", "Query",
     R"J("IndexName":"by_l","KeyConditionExpression":"pk = :a","FilterExpression":"attribute_exists(y)",)J"
     R"J("ExpressionAttributeValues":{":a":{"S":"a"}},"ReturnConsumedCapacity":"INDEXES"})J",
     200,
     R"J({"Items":[{"pk":{"S":"a"},"sk":{"S":"1"},"l":{"N":"3"}}],"Count":1,"ScannedCount":3,)J"
     R"J("ConsumedCapacity":{"TableName":"tab","CapacityUnits":1,"ReadCapacityUnits":1,)J"
     R"J("Table":{"CapacityUnits":0.5,"ReadCapacityUnits":0.5},)J"
     R"J("LocalSecondaryIndexes":{"by_l":{"CapacityUnits":0.5,"ReadCapacityUnits":0.5}}}})J"},
    {"a global index without a sort key: equal keys in table-key order", "Query",
     R"J("IndexName":"by_h","KeyConditionExpression":"h = :one","ExpressionAttributeValues":{":one":{"N":"1"}},)J"
     R"J("ProjectionExpression":"sk","Select":"SPECIFIC_ATTRIBUTES"})J",
     200, R"J({"Items":[{"sk":{"S":"1"}},{"sk":{"S":"2"}}],"Count":2,"ScannedCount":2})J"},
    {"capacity of a global index read", "Query",
     R"J("IndexName":"by_h","KeyConditionExpression":"h = :two","ExpressionAttributeValues":{":two":{"N":"2"}},)J"
     R"J("Select":"COUNT","ReturnConsumedCapacity":"INDEXES"})J",
     200,
     R"J({"Count":1,"ScannedCount":1,"ConsumedCapacity":{"TableName":"tab","CapacityUnits":0.5,"ReadCapacityUnits":0.5,)J"
     R"J("Table":{"CapacityUnits":0,"ReadCapacityUnits":0},)J"
     R"J("GlobalSecondaryIndexes":{"by_h":{"CapacityUnits":0.5,"ReadCapacityUnits":0.5}}}})J"},
    {"a scan of a local index", "Scan", R"J("IndexName":"by_l","Select":"COUNT"})J", 200,
     R"J({"Count":4,"ScannedCount":4})J"},
    {"ALL_ATTRIBUTES of a global index that projects less", "Query",
     R"J("IndexName":"by_g","KeyConditionExpression":"g = :x","ExpressionAttributeValues":{":x":{"S":"x"}},"Select":"ALL_ATTRIBUTES"})J",
     400,
     "One or more parameter values were invalid: Select type ALL_ATTRIBUTES is not supported for "
     "global secondary index by_g because its projection type is not ALL"},
    {"a strongly consistent read of a global index", "Scan",
     R"J("IndexName":"by_h","ConsistentRead":true})J", 400,
     "Consistent reads are not supported on global secondary indexes"},
    {"the key condition is on the index's keys", "Query",
     R"J("IndexName":"by_g","KeyConditionExpression":"pk = :a","ExpressionAttributeValues":{":a":{"S":"a"}}})J",
     400, "Query condition missed key schema element: g"},
    {"a filter on the index's key", "Query",
     R"J("IndexName":"by_g","KeyConditionExpression":"g = :x","FilterExpression":"gs > :one",)J"
     R"J("ExpressionAttributeValues":{":x":{"S":"x"},":one":{"N":"1"}}})J",
     400,
     "Filter Expression can only contain non-primary key attributes: Primary key attribute: gs"},
    {"an empty index partition key", "Query",
     R"J("IndexName":"by_g","KeyConditionExpression":"g = :e","ExpressionAttributeValues":{":e":{"S":""}}})J",
     400,
     "One or more parameter values are not valid. A value specified for a secondary index key is "
     "not supported. The AttributeValue for a key attribute cannot contain an empty string value. "
     "IndexName: by_g, IndexKey: g"},
    {"a start key without the index's keys", "Query",
     R"J("IndexName":"by_g","KeyConditionExpression":"g = :x","ExpressionAttributeValues":{":x":{"S":"x"}},)J"
     R"J("ExclusiveStartKey":{"pk":{"S":"a"},"sk":{"S":"1"}}})J",
     400, "The provided starting key is invalid"},
    {"a start key of another index partition", "Query",
     R"J("IndexName":"by_g","KeyConditionExpression":"g = :x","ExpressionAttributeValues":{":x":{"S":"x"}},)J"
     R"J("ExclusiveStartKey":{"pk":{"S":"a"},"sk":{"S":"3"},"g":{"S":"y"},"gs":{"N":"1"}}})J",
     400, "The provided starting key is outside query boundaries based on provided condition"},
};

class Index_Read_Cases : public Index_Reads, public ::testing::WithParamInterface<Read_Case> {};

TEST_P(Index_Read_Cases, Answer) {
  const Read_Case& c = GetParam();
  const Reply reply = call(c.operation, std::string(R"J({"TableName":"tab",)J") + c.body);
  EXPECT_EQ(reply.status, c.status) << reply.body;
  if (c.status == 200) {
    EXPECT_EQ(reply.body, c.reply);
  } else {
    EXPECT_NE(reply.body.find(std::string("\"message\":\"") + c.reply + "\""), std::string::npos)
        << reply.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Index_Read_Cases, ::testing::ValuesIn(read_cases));

// Pages of one item each, either way, read exactly what one read does.
TEST_F(Index_Reads, PagesCoverTheIndexBothWays) {
  struct Read {
    const char* operation;
    std::string body;
  };
  const Read reads[] = {
      {"Query",
       R"J("IndexName":"by_g","KeyConditionExpression":"g = :x","ExpressionAttributeValues":{":x":{"S":"x"}})J"},
      {"Query",
       R"J("IndexName":"by_l","KeyConditionExpression":"pk = :a","ExpressionAttributeValues":{":a":{"S":"a"}},"Select":"ALL_ATTRIBUTES")J"},
      {"Query",
       R"J("IndexName":"by_h","KeyConditionExpression":"h = :one","ExpressionAttributeValues":{":one":{"N":"1"}})J"},
      {"Scan", R"J("IndexName":"by_g")J"},
      {"Scan", R"J("IndexName":"by_l")J"},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(read.body);
    const Reply whole = call(read.operation, R"J({"TableName":"tab",)J" + read.body + "}");
    ASSERT_EQ(whole.status, 200) << whole.body;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(whole.body).get(root), simdjson::SUCCESS);
    simdjson::dom::element items;
    ASSERT_EQ(root["Items"].get(items), simdjson::SUCCESS);
    EXPECT_EQ(read_in_pages(read.operation, read.body), simdjson::minify(items));
    if (std::string_view(read.operation) == "Query") {
      // Backwards, the same items in the opposite order.
      simdjson::dom::array list;
      ASSERT_EQ(items.get(list), simdjson::SUCCESS);
      std::vector<std::string> reversed;
      for (simdjson::dom::element e : list) reversed.insert(reversed.begin(), simdjson::minify(e));
      std::string expected = "[";
      for (size_t i = 0; i < reversed.size(); ++i) expected += (i ? "," : "") + reversed[i];
      EXPECT_EQ(read_in_pages(read.operation, read.body + R"J(,"ScanIndexForward":false)J"),
                expected + "]");
    }
  }
}

// The segments of a parallel scan of an index hold each entry exactly once.
TEST_F(Index_Reads, ParallelScanSegmentsPartitionTheIndex) {
  for (int i = 0; i < 60; ++i) {
    ok("PutItem", R"J({"TableName":"tab","Item":{"pk":{"S":"s)J" + std::to_string(i) +
                      R"J("},"sk":{"S":"0"},"h":{"N":")J" + std::to_string(i % 9) + "\"}}}");
  }
  std::vector<std::string> seen;
  for (int s = 0; s < 4; ++s) {
    const std::string items = read_in_pages(
        "Scan",
        R"J("IndexName":"by_h","ProjectionExpression":"pk, sk","TotalSegments":4,"Segment":)J" +
            std::to_string(s));
    simdjson::dom::parser parser;
    simdjson::dom::array list;
    ASSERT_EQ(parser.parse(items).get(list), simdjson::SUCCESS) << items;
    for (simdjson::dom::element e : list) seen.push_back(simdjson::minify(e));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.size(), 63u);  // 60 here and three from the fixture
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// While a global index is backfilled it is CREATING with Backfilling, and
// it cannot be read.
TEST_F(Index_Reads, BackfillingIndexIsNotRead) {
  const Table_Ref def = table();
  const uint8_t id = index(*def, "by_h").id;
  ASSERT_EQ(index_backfill_begin(engine_.get(), def->id, id), Error::None);
  const Reply described = call("DescribeTable", R"({"TableName":"tab"})");
  EXPECT_NE(described.body.find(R"J("IndexName":"by_h")J"), std::string::npos);
  EXPECT_NE(described.body.find(R"J("IndexStatus":"CREATING","Backfilling":true)J"),
            std::string::npos)
      << described.body;
  const Reply read = call("Scan", R"J({"TableName":"tab","IndexName":"by_h"})J");
  EXPECT_EQ(read.status, 400);
  EXPECT_NE(read.body.find("Cannot read from backfilling global secondary index: by_h"),
            std::string::npos)
      << read.body;
  // Writes meanwhile keep the index, and the backfill then finds every item.
  ok("DeleteItem", R"J({"TableName":"tab","Key":{"pk":{"S":"a"},"sk":{"S":"1"}}})J");
  index_backfill_start(engine_.get(), "tab", def->id, id);
  EXPECT_TRUE(wait_active("by_h"));
  expect_indexes_match_table();
}

// ---- creating and deleting global indexes ----

constexpr std::string_view create_by_c =
    R"J({"TableName":"tab","AttributeDefinitions":[{"AttributeName":"c","AttributeType":"S"},)J"
    R"J({"AttributeName":"sk","AttributeType":"S"}],)J"
    R"J("GlobalSecondaryIndexUpdates":[{"Create":{"IndexName":"by_c","KeySchema":[{"AttributeName":"c","KeyType":"HASH"},)J"
    R"J({"AttributeName":"sk","KeyType":"RANGE"}],"Projection":{"ProjectionType":"INCLUDE","NonKeyAttributes":["v"]}}}]})J";

TEST_F(Indexes_Test, CreatedIndexIsBackfilledThenActive) {
  for (int i = 0; i < 300; ++i) {
    std::string item = R"J({"TableName":"tab","Item":{"pk":{"S":"p)J" + std::to_string(i % 17) +
                       R"J("},"sk":{"S":")J" + std::to_string(i) + R"J("},"v":{"N":")J" +
                       std::to_string(i) + "\"}";
    // Every third item has no "c"; of the others every seventh has a number,
    // which the index (of an S key) leaves out.
    if (i % 3 != 0 && i % 7 == 0) {
      item += R"J(,"c":{"N":"1"})J";
    } else if (i % 3 != 0) {
      item += R"J(,"c":{"S":"c)J" + std::to_string(i % 5) + "\"}";
    }
    item += "}}";
    ok("PutItem", item);
  }
  const Reply created = call("UpdateTable", create_by_c);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_NE(created.body.find(R"J("TableStatus":"UPDATING")J"), std::string::npos);
  EXPECT_NE(created.body.find(R"J("IndexName":"by_c")J"), std::string::npos);
  EXPECT_NE(created.body.find(R"J("IndexStatus":"CREATING")J"), std::string::npos) << created.body;
  EXPECT_NE(created.body.find(R"J({"AttributeName":"c","AttributeType":"S"})J"), std::string::npos);
  ASSERT_TRUE(wait_active("by_c"));
  expect_indexes_match_table();
  const Table_Ref def = table();
  EXPECT_EQ(stored_entries(*def, index(*def, "by_c")).size(), 200u - 28u);

  // Writes keep it, as any index.
  ok("UpdateItem",
     R"J({"TableName":"tab","Key":{"pk":{"S":"p0"},"sk":{"S":"0"}},"UpdateExpression":"SET c = :c","ExpressionAttributeValues":{":c":{"S":"z"}}})J");
  ok("DeleteItem", R"J({"TableName":"tab","Key":{"pk":{"S":"p1"},"sk":{"S":"1"}}})J");
  expect_indexes_match_table();
}

// An item written before its global index was created, with a key value too
// long for the index, is left out of it by the backfill.
TEST_F(Indexes_Test, BackfillLeavesOutKeysTooLongForTheIndex) {
  ok("PutItem", R"J({"TableName":"tab","Item":{"pk":{"S":"a"},"sk":{"S":"1"},"c":{"S":"short"}}})J");
  ok("PutItem", R"J({"TableName":"tab","Item":{"pk":{"S":"a"},"sk":{"S":"2"},"c":{"S":")J" +
                    std::string(2048, 'c') + R"J("}}})J");
  ok("PutItem", R"J({"TableName":"tab","Item":{"pk":{"S":"a"},"sk":{"S":"3"},"c":{"S":")J" +
                    std::string(2049, 'c') + R"J("}}})J");
  ok("UpdateTable", create_by_c);
  ASSERT_TRUE(wait_active("by_c"));
  const Table_Ref def = table();
  EXPECT_EQ(stored_entries(*def, index(*def, "by_c")).size(), 2u);
  expect_indexes_match_table();
}

TEST_F(Indexes_Test, WritesDuringTheBackfillReachTheIndex) {
  constexpr int items = 4000;
  constexpr int writers = 4;
  const auto item_body = [](int i, int version, bool keyed) {
    std::string item = R"J({"TableName":"tab","Item":{"pk":{"S":"p)J" + std::to_string(i % 97) +
                       R"J("},"sk":{"S":")J" + std::to_string(i) + R"J("},"v":{"N":")J" +
                       std::to_string(version) + "\"}";
    if (keyed) item += R"J(,"c":{"S":"c)J" + std::to_string((i + version) % 11) + "\"}";
    return item + "}}";
  };
  for (int i = 0; i < items; ++i) ok("PutItem", item_body(i, 0, i % 2 == 0));

  std::atomic<bool> done{false};
  std::atomic<int> writes{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      Request_Arena arena;
      std::mt19937 random(w);
      for (int version = 1; !done.load(); ++version) {
        const int i = static_cast<int>(random() % items);
        const std::string key = R"J({"pk":{"S":"p)J" + std::to_string(i % 97) +
                                R"J("},"sk":{"S":")J" + std::to_string(i) + "\"}}";
        switch (random() % 4) {
          case 0:
            call_engine(engine_.get(), &arena, "DeleteItem",
                        R"J({"TableName":"tab","Key":)J" + key + "}");
            break;
          case 1:  // the key moves, or goes
            call_engine(
                engine_.get(), &arena, "UpdateItem",
                R"J({"TableName":"tab","Key":)J" + key +
                    (random() % 2
                         ? R"J(,"UpdateExpression":"REMOVE c"})J"
                         : R"J(,"UpdateExpression":"SET c = :c, v = :v","ExpressionAttributeValues":{":c":{"S":"m)J" +
                               std::to_string(version % 13) + R"J("},":v":{"N":"1"}}})J"));
            break;
          default:
            call_engine(engine_.get(), &arena, "PutItem", item_body(i, version, random() % 3 != 0));
        }
        writes.fetch_add(1);
      }
    });
  }
  // Let the writers run across the whole backfill.
  while (writes.load() < 200) std::this_thread::yield();
  const Reply created = call("UpdateTable", create_by_c);
  ASSERT_EQ(created.status, 200) << created.body;
  const bool active = wait_active("by_c");
  const int during = writes.load();
  done.store(true);
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(active);
  EXPECT_GT(writes.load(), during);
  expect_indexes_match_table();
}

TEST_F(Indexes_Test, BackfillGoesOnAfterARestart) {
  for (int i = 0; i < 2000; ++i) {
    ok("PutItem", R"J({"TableName":"tab","Item":{"pk":{"S":"p)J" + std::to_string(i % 31) +
                      R"J("},"sk":{"S":")J" + std::to_string(i) + R"J("},"c":{"S":"x"}}})J");
  }
  ok("UpdateTable", create_by_c);
  // Stopped at once, the backfill leaves its marker; the next engine on the
  // store takes it up.
  close();
  open();
  EXPECT_TRUE(wait_active("by_c"));
  expect_indexes_match_table();
  const Table_Ref def = table();
  EXPECT_EQ(stored_entries(*def, index(*def, "by_c")).size(), 2000u);
}

TEST_F(Indexes_Test, DeletedIndexLeavesNothingAndItsIdCanServeAgain) {
  ok("PutItem",
     R"J({"TableName":"tab","Item":{"pk":{"S":"a"},"sk":{"S":"1"},"h":{"N":"1"},"g":{"S":"x"},"gs":{"N":"1"},"c":{"S":"c"}}})J");
  const Table_Ref before = table();
  const uint8_t h_id = index(*before, "by_h").id;
  const Reply deleted = call(
      "UpdateTable",
      R"J({"TableName":"tab","GlobalSecondaryIndexUpdates":[{"Delete":{"IndexName":"by_h"}}]})J");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_NE(deleted.body.find(R"J("IndexStatus":"DELETING")J"), std::string::npos) << deleted.body;
  // The attribute only by_h used is no longer defined.
  EXPECT_EQ(deleted.body.find(R"J("AttributeName":"h","AttributeType")J"), std::string::npos);
  EXPECT_EQ(index_status("by_h"), "none");
  {
    std::pmr::monotonic_buffer_resource memory;
    Key_Range range{std::pmr::string(&memory), std::pmr::string(&memory)};
    index_entries_range(before->id, h_id, &range.begin, &range.end);
    Range_Scan scan(engine_.get(), range, Scan_Direction::Forward);
    EXPECT_FALSE(scan.valid());
  }
  ok("UpdateTable", create_by_c);
  ASSERT_TRUE(wait_active("by_c"));
  expect_indexes_match_table();
  EXPECT_EQ(entries("by_c"),
            std::vector<std::string>{R"J({"pk":{"S":"a"},"sk":{"S":"1"},"c":{"S":"c"}})J"});
}

TEST_F(Indexes_Test, IndexThroughputUpdates) {
  ASSERT_EQ(call("DeleteTable", R"({"TableName":"tab"})").status, 200);
  ok("CreateTable",
     R"J({"TableName":"prov","AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"g","AttributeType":"S"}],)J"
     R"J("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],"ProvisionedThroughput":{"ReadCapacityUnits":1,"WriteCapacityUnits":1},)J"
     R"J("GlobalSecondaryIndexes":[{"IndexName":"by_g","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],)J"
     R"J("Projection":{"ProjectionType":"KEYS_ONLY"},"ProvisionedThroughput":{"ReadCapacityUnits":2,"WriteCapacityUnits":3}}]})J");
  const std::string update =
      R"J({"TableName":"prov","GlobalSecondaryIndexUpdates":[{"Update":{"IndexName":"by_g","ProvisionedThroughput":{"ReadCapacityUnits":4,"WriteCapacityUnits":5}}}]})J";
  ok("UpdateTable", update);
  const Reply described = call("DescribeTable", R"({"TableName":"prov"})");
  EXPECT_NE(described.body.find(R"J("ReadCapacityUnits":4,"WriteCapacityUnits":5})J"),
            std::string::npos)
      << described.body;
  const Reply same = call("UpdateTable", update);
  EXPECT_EQ(same.status, 400);
  EXPECT_NE(same.body.find("The provisioned throughput for the index by_g will not change"),
            std::string::npos)
      << same.body;
}

struct Update_Refusal {
  const char* note;
  const char* updates;  // the GlobalSecondaryIndexUpdates list
  const char* type;
  const char* message;
  const char* definitions = "";  // the request's AttributeDefinitions list, if any
};

const Update_Refusal update_refusals[] = {
    {"a name in use",
     R"J([{"Create":{"IndexName":"by_l","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL"}}}])J",
     "ValidationException",
     "One or more parameter values were invalid: Attempting to create an index which already "
     "exists: by_l"},
    {"an undefined key attribute",
     R"J([{"Create":{"IndexName":"by_q","KeySchema":[{"AttributeName":"q","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL"}}}])J",
     "ValidationException",
     "One or more parameter values were invalid: Some index key attributes are not defined in "
     "AttributeDefinitions. Keys: [q], AttributeDefinitions: [g, gs, h, l, pk, sk]"},
    // The table declares g, but a new index's keys are declared by the
    // request itself.
    {"a key attribute the request does not declare",
     R"J([{"Create":{"IndexName":"by_q","KeySchema":[{"AttributeName":"g","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}],"Projection":{"ProjectionType":"ALL"}}}])J",
     "ValidationException", "Invalid KeySchema: Some index key attribute have no definition",
     R"J([{"AttributeName":"g","AttributeType":"S"}])J"},
    {"two online changes", R"J([{"Delete":{"IndexName":"by_g"}},{"Delete":{"IndexName":"by_h"}}])J",
     "LimitExceededException",
     "Subscriber limit exceeded: Only 1 online index can be created or deleted simultaneously "
     "per table"},
    {"one index twice",
     R"J([{"Delete":{"IndexName":"by_g"}},{"Update":{"IndexName":"by_g","ProvisionedThroughput":{"ReadCapacityUnits":1,"WriteCapacityUnits":1}}}])J",
     "ValidationException",
     "One or more parameter values were invalid: Only one global secondary index update per "
     "index is allowed simultaneously. Index: by_g"},
    {"a missing index", R"J([{"Delete":{"IndexName":"nope"}}])J", "ResourceNotFoundException",
     "Requested resource not found: Index: nope not found"},
    {"a local index is not deleted", R"J([{"Delete":{"IndexName":"by_l"}}])J",
     "ResourceNotFoundException", "Requested resource not found: Index: by_l not found"},
    {"throughput on demand",
     R"J([{"Create":{"IndexName":"by_q","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL"},"ProvisionedThroughput":{"ReadCapacityUnits":1,"WriteCapacityUnits":1}}}])J",
     "ValidationException",
     "One or more parameter values were invalid: ProvisionedThroughput should not be specified "
     "for index: by_q when BillingMode is PAY_PER_REQUEST",
     R"J([{"AttributeName":"g","AttributeType":"S"}])J"},
};

void PrintTo(const Update_Refusal& c, std::ostream* os) { *os << c.note; }

class Index_Update_Refusals : public Indexes_Test,
                              public ::testing::WithParamInterface<Update_Refusal> {};

TEST_P(Index_Update_Refusals, ChangeNothing) {
  const Update_Refusal& c = GetParam();
  const Table_Ref before = table();
  const std::string definitions =
      *c.definitions ? std::string(R"(,"AttributeDefinitions":)") + c.definitions : "";
  const Reply reply = call("UpdateTable", std::string(R"({"TableName":"tab")") + definitions +
                                              R"(,"GlobalSecondaryIndexUpdates":)" + c.updates +
                                              "}");
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find(c.type), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(std::string("\"message\":\"") + c.message + "\""), std::string::npos)
      << reply.body;
  EXPECT_EQ(table(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, Index_Update_Refusals, ::testing::ValuesIn(update_refusals));

// ---- a global index with a multi-attribute key ----

// "tab" made again with one global index keyed on two HASH attributes (tour
// S, reg N) and two RANGE ones (rnd S, sc N), INCLUDE note, and eight items:
// six of them in the index, five of those in the partition (W, 1).
class Multi_Key_Index : public Indexes_Test {
 protected:
  void SetUp() override {
    Indexes_Test::SetUp();
    ok("DeleteTable", R"({"TableName":"tab"})");
    ok("CreateTable",
       R"J({"TableName":"tab","BillingMode":"PAY_PER_REQUEST",)J"
       R"J("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"tour","AttributeType":"S"},)J"
       R"J({"AttributeName":"reg","AttributeType":"N"},{"AttributeName":"rnd","AttributeType":"S"},{"AttributeName":"sc","AttributeType":"N"}],)J"
       R"J("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)J"
       R"J("GlobalSecondaryIndexes":[{"IndexName":"by_match","KeySchema":[{"AttributeName":"tour","KeyType":"HASH"},)J"
       R"J({"AttributeName":"reg","KeyType":"HASH"},{"AttributeName":"rnd","KeyType":"RANGE"},{"AttributeName":"sc","KeyType":"RANGE"}],)J"
       R"J("Projection":{"ProjectionType":"INCLUDE","NonKeyAttributes":["note"]}}]})J");
    for (
        const char* item :
        {R"J({"pk":{"S":"a"},"tour":{"S":"W"},"reg":{"N":"1"},"rnd":{"S":"F"},"sc":{"N":"3"},"note":{"S":"na"},"x":{"S":"xa"}})J",
         R"J({"pk":{"S":"b"},"tour":{"S":"W"},"reg":{"N":"1"},"rnd":{"S":"F"},"sc":{"N":"-2"}})J",
         R"J({"pk":{"S":"c"},"tour":{"S":"W"},"reg":{"N":"1"},"rnd":{"S":"S"},"sc":{"N":"10"}})J",
         R"J({"pk":{"S":"d"},"tour":{"S":"W"},"reg":{"N":"1"},"rnd":{"S":"Q"},"sc":{"N":"5"}})J",
         R"J({"pk":{"S":"e"},"tour":{"S":"W"},"reg":{"N":"2"},"rnd":{"S":"F"},"sc":{"N":"1"}})J",
         R"J({"pk":{"S":"f"},"tour":{"S":"W"},"reg":{"N":"1"},"rnd":{"S":"F"}})J",
         R"J({"pk":{"S":"g"},"tour":{"S":"W"},"rnd":{"S":"F"},"sc":{"N":"1"}})J",
         R"J({"pk":{"S":"h"},"tour":{"S":"W"},"reg":{"N":"1"},"rnd":{"S":"Fa"},"sc":{"N":"0"}})J"}) {
      ok("PutItem", std::string(R"J({"TableName":"tab","Item":)J") + item + "}");
    }
  }

  // The pk of each item a Query of the index answers, in order, or the
  // error's message.
  std::string query(std::string_view rest) {
    const Reply reply =
        call("Query", std::string(R"J({"TableName":"tab","IndexName":"by_match",)J") +
                          std::string(rest) + "}");
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(reply.body).get(root) != simdjson::SUCCESS) return "unreadable";
    std::string_view message;
    if (root["message"].get(message) == simdjson::SUCCESS) return std::string(message);
    std::string pks;
    simdjson::dom::array items;
    if (root["Items"].get(items) != simdjson::SUCCESS) return "no Items";
    for (simdjson::dom::element item : items) {
      std::string_view pk;
      if (item["pk"]["S"].get(pk) != simdjson::SUCCESS) return "no pk";
      pks += pks.empty() ? "" : " ";
      pks += pk;
    }
    return pks;
  }
};

struct Multi_Query_Case {
  const char* note;
  const char* rest;      // the Query's members after IndexName
  const char* expected;  // the pks answered in order, or the message
};

void PrintTo(const Multi_Query_Case& c, std::ostream* os) { *os << c.note; }

#define PARTITION R"J("tour = :t AND reg = :r)J"
#define VALUES R"J(":t":{"S":"W"},":r":{"N":"1"})J"

const Multi_Query_Case multi_query_cases[] = {
    {"a partition in the order of the RANGE attributes",
     R"J("KeyConditionExpression":)J" PARTITION R"J(","ExpressionAttributeValues":{)J" VALUES "}",
     "b a h d c"},
    {"backwards",
     R"J("KeyConditionExpression":)J" PARTITION R"J(","ExpressionAttributeValues":{)J" VALUES
     R"J(},"ScanIndexForward":false)J",
     "c d h a b"},
    {"equality on the first RANGE attribute",
     R"J("KeyConditionExpression":)J" PARTITION
     R"J( AND rnd = :f","ExpressionAttributeValues":{)J" VALUES R"J(,":f":{"S":"F"}})J",
     "b a"},
    {"and a range on the second",
     R"J("KeyConditionExpression":)J" PARTITION
     R"J( AND rnd = :f AND sc > :z","ExpressionAttributeValues":{)J" VALUES
     R"J(,":f":{"S":"F"},":z":{"N":"0"}})J",
     "a"},
    {"a BETWEEN on the second, backwards",
     R"J("KeyConditionExpression":)J" PARTITION
     R"J( AND rnd = :f AND sc BETWEEN :lo AND :hi","ExpressionAttributeValues":{)J" VALUES
     R"J(,":f":{"S":"F"},":lo":{"N":"-5"},":hi":{"N":"5"}},"ScanIndexForward":false)J",
     "a b"},
    {"begins_with on the first RANGE attribute takes each value after the prefix",
     R"J("KeyConditionExpression":)J" PARTITION
     R"J( AND begins_with(rnd, :f)","ExpressionAttributeValues":{)J" VALUES R"J(,":f":{"S":"F"}})J",
     "b a h"},
    {"a range on the first RANGE attribute",
     R"J("KeyConditionExpression":)J" PARTITION
     R"J( AND rnd <= :q","ExpressionAttributeValues":{)J" VALUES R"J(,":q":{"S":"Q"}})J",
     "b a h d"},
    {"another partition",
     R"J("KeyConditionExpression":"tour = :t AND reg = :two","ExpressionAttributeValues":{":t":{"S":"W"},":two":{"N":"2"}})J",
     "e"},
    {"the legacy KeyConditions",
     R"J("KeyConditions":{"tour":{"ComparisonOperator":"EQ","AttributeValueList":[{"S":"W"}]},)J"
     R"J("reg":{"ComparisonOperator":"EQ","AttributeValueList":[{"N":"1"}]},)J"
     R"J("rnd":{"ComparisonOperator":"GE","AttributeValueList":[{"S":"Fa"}]}})J",
     "h d c"},
    {"a HASH attribute left out",
     R"J("KeyConditionExpression":"tour = :t","ExpressionAttributeValues":{":t":{"S":"W"}})J",
     "HASH key attributes reg must have equality conditions specified in the query"},
    {"a RANGE attribute skipped",
     R"J("KeyConditionExpression":)J" PARTITION
     R"J( AND sc = :z","ExpressionAttributeValues":{)J" VALUES R"J(,":z":{"N":"0"}})J",
     "RANGE key attributes rnd must have equality conditions specified in the query because a "
     "condition is present on key attribute sc"},
    {"a value of another type",
     R"J("KeyConditionExpression":)J" PARTITION
     R"J(","ExpressionAttributeValues":{":t":{"S":"W"},":r":{"S":"1"}})J",
     "One or more parameter values were invalid: Condition parameter type does not match schema "
     "type"},
    {"a RANGE value of another type",
     R"J("KeyConditionExpression":)J" PARTITION
     R"J( AND rnd = :f AND sc > :z","ExpressionAttributeValues":{)J" VALUES
     R"J(,":f":{"S":"F"},":z":{"S":"0"}})J",
     "One or more parameter values were invalid: Condition parameter type does not match schema "
     "type"},
    {"an empty second HASH value",
     R"J("KeyConditionExpression":"reg = :r AND tour = :e","ExpressionAttributeValues":{":r":{"N":"1"},":e":{"S":""}})J",
     "One or more parameter values are not valid. A value specified for a secondary index key is "
     "not supported. The AttributeValue for a key attribute cannot contain an empty string value. "
     "IndexName: by_match, IndexKey: tour"},
    {"a filter on a RANGE attribute",
     R"J("KeyConditionExpression":)J" PARTITION
     R"J(","FilterExpression":"sc > :r","ExpressionAttributeValues":{)J" VALUES "}",
     "Filter Expression can only contain non-primary key attributes: Primary key attribute: sc"},
    {"a start key without every index key attribute",
     R"J("KeyConditionExpression":)J" PARTITION R"J(","ExpressionAttributeValues":{)J" VALUES
     R"J(},"ExclusiveStartKey":{"pk":{"S":"a"},"tour":{"S":"W"},"reg":{"N":"1"},"rnd":{"S":"F"}})J",
     "The provided starting key is invalid"},
    {"a start key of another partition",
     R"J("KeyConditionExpression":)J" PARTITION R"J(","ExpressionAttributeValues":{)J" VALUES
     R"J(},"ExclusiveStartKey":{"pk":{"S":"e"},"tour":{"S":"W"},"reg":{"N":"2"},"rnd":{"S":"F"},"sc":{"N":"1"}})J",
     "The provided starting key is outside query boundaries based on provided condition"},
};

#undef PARTITION
#undef VALUES

class Multi_Key_Queries : public Multi_Key_Index,
                          public ::testing::WithParamInterface<Multi_Query_Case> {};

TEST_P(Multi_Key_Queries, Answer) {
  const Multi_Query_Case& c = GetParam();
  EXPECT_EQ(query(c.rest), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Multi_Key_Queries, ::testing::ValuesIn(multi_query_cases));

// An entry holds every key attribute and the included one; LastEvaluatedKey
// carries the table's key and each of the index's attributes.
TEST_F(Multi_Key_Index, EntriesAndLastEvaluatedKeyHoldEveryKeyAttribute) {
  expect_indexes_match_table();
  EXPECT_EQ(entries("by_match").size(), 6u);
  const Reply reply = call(
      "Query",
      R"J({"TableName":"tab","IndexName":"by_match","Limit":2,"KeyConditionExpression":"tour = :t AND reg = :r",)J"
      R"J("ExpressionAttributeValues":{":t":{"S":"W"},":r":{"N":"1"}}})J");
  EXPECT_EQ(
      reply.body,
      R"J({"Items":[{"pk":{"S":"b"},"tour":{"S":"W"},"reg":{"N":"1"},"rnd":{"S":"F"},"sc":{"N":"-2"}},)J"
      R"J({"pk":{"S":"a"},"tour":{"S":"W"},"reg":{"N":"1"},"rnd":{"S":"F"},"sc":{"N":"3"},"note":{"S":"na"}}],)J"
      R"J("Count":2,"ScannedCount":2,"LastEvaluatedKey":{"pk":{"S":"a"},"tour":{"S":"W"},"reg":{"N":"1"},)J"
      R"J("rnd":{"S":"F"},"sc":{"N":"3"}}})J");
}

// Pages of one item, either way, and the segments of a parallel scan read
// what one read does.
TEST_F(Multi_Key_Index, PagesAndSegmentsCoverTheIndex) {
  const std::string query_body =
      R"J("IndexName":"by_match","KeyConditionExpression":"tour = :t AND reg = :r AND begins_with(rnd, :f)",)J"
      R"J("ExpressionAttributeValues":{":t":{"S":"W"},":r":{"N":"1"},":f":{"S":"F"}},"ProjectionExpression":"pk")J";
  EXPECT_EQ(read_in_pages("Query", query_body),
            R"J([{"pk":{"S":"b"}},{"pk":{"S":"a"}},{"pk":{"S":"h"}}])J");
  EXPECT_EQ(read_in_pages("Query", query_body + R"J(,"ScanIndexForward":false)J"),
            R"J([{"pk":{"S":"h"}},{"pk":{"S":"a"}},{"pk":{"S":"b"}}])J");
  const Reply whole = call("Scan", R"J({"TableName":"tab","IndexName":"by_match"})J");
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(whole.body).get(root), simdjson::SUCCESS) << whole.body;
  EXPECT_EQ(read_in_pages("Scan", R"J("IndexName":"by_match")J"), simdjson::minify(root["Items"]));
  std::vector<std::string> seen;
  for (int s = 0; s < 3; ++s) {
    const std::string items = read_in_pages(
        "Scan",
        R"J("IndexName":"by_match","ProjectionExpression":"pk","TotalSegments":3,"Segment":)J" +
            std::to_string(s));
    simdjson::dom::parser p;
    simdjson::dom::array list;
    ASSERT_EQ(p.parse(items).get(list), simdjson::SUCCESS) << items;
    for (simdjson::dom::element e : list) seen.push_back(simdjson::minify(e));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{R"J({"pk":{"S":"a"}})J", R"J({"pk":{"S":"b"}})J",
                                            R"J({"pk":{"S":"c"}})J", R"J({"pk":{"S":"d"}})J",
                                            R"J({"pk":{"S":"e"}})J", R"J({"pk":{"S":"h"}})J"}));
}

// Every write path keeps the index: an entry moves when any one key
// attribute changes and goes when one is removed; the refusals name the
// attribute.
TEST_F(Multi_Key_Index, WritesKeepTheIndexAndRefuseBadKeyValues) {
  ok("UpdateItem",
     R"J({"TableName":"tab","Key":{"pk":{"S":"e"}},"UpdateExpression":"SET reg = :one","ExpressionAttributeValues":{":one":{"N":"1"}}})J");
  ok("UpdateItem",
     R"J({"TableName":"tab","Key":{"pk":{"S":"c"}},"UpdateExpression":"REMOVE sc"})J");
  ok("UpdateItem",
     R"J({"TableName":"tab","Key":{"pk":{"S":"f"}},"UpdateExpression":"SET sc = :s","ExpressionAttributeValues":{":s":{"N":"-9"}}})J");
  ok("BatchWriteItem",
     R"J({"RequestItems":{"tab":[{"PutRequest":{"Item":{"pk":{"S":"i"},"tour":{"S":"W"},"reg":{"N":"1"},"rnd":{"S":"A"},"sc":{"N":"1"}}}},)J"
     R"J({"DeleteRequest":{"Key":{"pk":{"S":"d"}}}}]}})J");
  ok("TransactWriteItems",
     R"J({"TransactItems":[{"Put":{"TableName":"tab","Item":{"pk":{"S":"j"},"tour":{"S":"W"},"reg":{"N":"1"},"rnd":{"S":"Z"},"sc":{"N":"0"}}}}]})J");
  ok("ExecuteStatement", R"J({"Statement":"UPDATE \"tab\" SET rnd = 'B' WHERE pk = 'a'"})J");
  EXPECT_EQ(
      query(
          R"J("KeyConditionExpression":"tour = :t AND reg = :r","ExpressionAttributeValues":{":t":{"S":"W"},":r":{"N":"1"}})J"),
      "i a f b e h j");
  expect_indexes_match_table();

  const std::pair<std::string, std::string> refused[] = {
      {R"J({"pk":{"S":"k"},"tour":{"S":"W"},"reg":{"S":"1"}})J",
       "One or more parameter values were invalid: Type mismatch for Index Key reg Expected: N "
       "Actual: S IndexName: by_match"},
      {R"J({"pk":{"S":"k"},"tour":{"S":"W"},"reg":{"N":"1"},"rnd":{"S":"F"},"sc":{"SS":["1"]}})J",
       "One or more parameter values were invalid: Type mismatch for Index Key sc Expected: N "
       "Actual: SS IndexName: by_match"},
      {R"J({"pk":{"S":"k"},"sc":{"S":"x"},"rnd":{"S":""}})J",
       "One or more parameter values are not valid. A value specified for a secondary index key "
       "is not supported. The AttributeValue for a key attribute cannot contain an empty string "
       "value. IndexName: by_match, IndexKey: rnd"},
      {R"J({"pk":{"S":"k"},"tour":{"S":"W"},"reg":{"N":"1"},"rnd":{"S":")J" +
           std::string(1025, 'r') + R"J("}})J",
       "One or more parameter values were invalid: Size limit exceeded for Index Key rnd Actual "
       "Size: 1025 bytes Max Size: 1024 bytes IndexName: by_match"},
  };
  for (const auto& [item, message] : refused) {
    const Reply reply =
        call("PutItem", std::string(R"J({"TableName":"tab","Item":)J") + item + "}");
    EXPECT_EQ(reply.status, 400) << item;
    EXPECT_NE(reply.body.find(std::string("\"message\":\"") + message + "\""), std::string::npos)
        << reply.body;
  }
  expect_indexes_match_table();
}

// UpdateTable adds a multi-attribute index to a table with items; the
// backfill gives each item with every key attribute its entry.
TEST_F(Indexes_Test, MultiAttributeIndexCreatedOnATableWithItems) {
  for (int i = 0; i < 150; ++i) {
    std::string item = R"J({"TableName":"tab","Item":{"pk":{"S":"p)J" + std::to_string(i % 13) +
                       R"J("},"sk":{"S":")J" + std::to_string(i) + R"J("},"g":{"S":"g)J" +
                       std::to_string(i % 2) + R"J("},"l":{"N":")J" + std::to_string(i % 7) + "\"}";
    if (i % 5 != 0) item += R"J(,"gs":{"N":")J" + std::to_string(i % 3) + "\"}";
    ok("PutItem", item + "}}");
  }
  const std::string create =
      R"J({"TableName":"tab","AttributeDefinitions":[{"AttributeName":"g","AttributeType":"S"},)J"
      R"J({"AttributeName":"gs","AttributeType":"N"},{"AttributeName":"l","AttributeType":"N"},)J"
      R"J({"AttributeName":"sk","AttributeType":"S"}],)J"
      R"J("GlobalSecondaryIndexUpdates":[{"Create":{"IndexName":"by_multi","KeySchema":[)J"
      R"J({"AttributeName":"g","KeyType":"HASH"},{"AttributeName":"gs","KeyType":"HASH"},)J"
      R"J({"AttributeName":"l","KeyType":"RANGE"},{"AttributeName":"sk","KeyType":"RANGE"}],"Projection":{"ProjectionType":"KEYS_ONLY"}}}]})J";
  const Reply refused = call(
      "UpdateTable",
      R"J({"TableName":"tab","GlobalSecondaryIndexUpdates":[{"Create":{"IndexName":"by_multi","KeySchema":[)J"
      R"J({"AttributeName":"g","KeyType":"HASH"},{"AttributeName":"l","KeyType":"RANGE"},{"AttributeName":"gs","KeyType":"HASH"}],)J"
      R"J("Projection":{"ProjectionType":"KEYS_ONLY"}}}]})J");
  EXPECT_NE(refused.body.find("All HASH key attributes must precede RANGE key attributes in the "
                              "KeySchema"),
            std::string::npos)
      << refused.body;
  ok("UpdateTable", create);
  ASSERT_TRUE(wait_active("by_multi"));
  expect_indexes_match_table();
  const Table_Ref def = table();
  EXPECT_EQ(stored_entries(*def, index(*def, "by_multi")).size(), 120u);
  // One partition (g0, gs 1) in (l, sk) order.
  const Reply reply = call(
      "Query",
      R"J({"TableName":"tab","IndexName":"by_multi","KeyConditionExpression":"g = :g AND gs = :s AND l = :l",)J"
      R"J("ExpressionAttributeValues":{":g":{"S":"g0"},":s":{"N":"1"},":l":{"N":"4"}},"ProjectionExpression":"sk"})J");
  EXPECT_EQ(reply.body, R"J({"Items":[{"sk":{"S":"4"}},{"sk":{"S":"46"}},{"sk":{"S":"88"}}],)J"
                        R"J("Count":3,"ScannedCount":3})J");
}

}  // namespace
