// Stream records as the write path leaves them, read back through the
// registry: the record each change makes under each view type, none for a
// change that changes nothing, the records of batches and transactions,
// sequence numbers across restarts, the life of a stream through disabling,
// re-enabling and DeleteTable, trimming after 24 hours, and the horizon a
// write still in flight holds readers below.
#include "engine/streams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "api/attribute_json.h"
#include "api/json_writer.h"
#include "engine/engine.h"
#include "http/arena.h"
#include "ops/ops.h"
#include "ops/write_path.h"
#include "support/engine_store.h"

namespace {

std::string event_name(Stream_Event e) {
  return e == Stream_Event::Insert ? "INSERT" : e == Stream_Event::Modify ? "MODIFY" : "REMOVE";
}

std::string json_of(std::string_view encoded) {
  if (encoded.empty()) return "-";
  std::pmr::string text;
  Json_Writer w = json_writer_init(&text);
  if (!json_item_encoded(&w, encoded)) return "malformed";
  return std::string(text);
}

// "INSERT keys new old size", images the view leaves out as "-".
std::string record_text(const Stream_Record& r) {
  return event_name(r.event) + " " + json_of(r.keys) + " " + json_of(r.new_image) + " " +
         json_of(r.old_image) + " " + std::to_string(r.size_bytes) + (r.by_service ? " ttl" : "");
}

class Streams_Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.open()); }

  void ok(std::string_view operation, const std::string& body) {
    const support::Call_Reply reply = store_.call(operation, body);
    ASSERT_EQ(reply.status, 200) << operation << " " << body << " -> " << reply.body;
  }

  void create(const std::string& name, std::string_view view) {
    std::string body = R"({"TableName":")" + name +
                       R"(","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
                       R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],)"
                       R"("BillingMode":"PAY_PER_REQUEST")";
    if (!view.empty()) {
      body += R"(,"StreamSpecification":{"StreamEnabled":true,"StreamViewType":")" +
              std::string(view) + R"("})";
    }
    ok("CreateTable", body + "}");
  }

  void stream_set(const std::string& name, std::string_view view) {
    const std::string stream =
        view.empty() ? R"({"StreamEnabled":false})"
                     : R"({"StreamEnabled":true,"StreamViewType":")" + std::string(view) + "\"}";
    ok("UpdateTable", R"({"TableName":")" + name + R"(","StreamSpecification":)" + stream + "}");
  }

  void put(const std::string& table, const std::string& item) {
    ok("PutItem", R"({"TableName":")" + table + R"(","Item":)" + item + "}");
  }

  // The table's streams, oldest first.
  std::vector<Stream_Ref> streams(const std::string& table) {
    return streams_list(store_.engine(), table);
  }
  Stream_Ref latest(const std::string& table) {
    std::vector<Stream_Ref> all = streams(table);
    return all.empty() ? nullptr : all.back();
  }

  std::vector<Stream_Record> read(const Stream_Def& stream, uint64_t from = 0) {
    std::pmr::vector<Stream_Record> records(&memory_);
    EXPECT_EQ(stream_read(store_.engine(), stream, from, 10000, &memory_, &records), Error::None);
    return {records.begin(), records.end()};
  }
  std::vector<std::string> texts(const std::string& table) {
    const Stream_Ref stream = latest(table);
    if (stream == nullptr) return {"no stream"};
    std::vector<std::string> out;
    for (const Stream_Record& r : read(*stream)) out.push_back(record_text(r));
    return out;
  }

  std::pmr::monotonic_buffer_resource memory_;
  support::Engine_Store store_;
};

// ---- the record of each change under each view type ----

struct Case {
  const char* view;
  const char* insert;
  const char* modify;
  const char* remove;
};

// Keys {"pk":"a"} count 3 bytes, the items 6 (pk, and v: 1 byte of name, 2
// of number), so SizeBytes is the sum of what the record holds.
const Case cases[] = {
    {"KEYS_ONLY", R"(INSERT {"pk":{"S":"a"}} - - 3)", R"(MODIFY {"pk":{"S":"a"}} - - 3)",
     R"(REMOVE {"pk":{"S":"a"}} - - 3)"},
    {"NEW_IMAGE", R"(INSERT {"pk":{"S":"a"}} {"pk":{"S":"a"},"v":{"N":"1"}} - 9)",
     R"(MODIFY {"pk":{"S":"a"}} {"pk":{"S":"a"},"v":{"N":"2"}} - 9)",
     R"(REMOVE {"pk":{"S":"a"}} - - 3)"},
    {"OLD_IMAGE", R"(INSERT {"pk":{"S":"a"}} - - 3)",
     R"(MODIFY {"pk":{"S":"a"}} - {"pk":{"S":"a"},"v":{"N":"1"}} 9)",
     R"(REMOVE {"pk":{"S":"a"}} - {"pk":{"S":"a"},"v":{"N":"2"}} 9)"},
    {"NEW_AND_OLD_IMAGES", R"(INSERT {"pk":{"S":"a"}} {"pk":{"S":"a"},"v":{"N":"1"}} - 9)",
     R"(MODIFY {"pk":{"S":"a"}} {"pk":{"S":"a"},"v":{"N":"2"}} {"pk":{"S":"a"},"v":{"N":"1"}} 15)",
     R"(REMOVE {"pk":{"S":"a"}} - {"pk":{"S":"a"},"v":{"N":"2"}} 9)"},
};

class Streams_View_Test : public Streams_Test, public ::testing::WithParamInterface<Case> {};

TEST_P(Streams_View_Test, InsertModifyRemoveCarryTheViewsImages) {
  const Case& c = GetParam();
  create("tab", c.view);
  put("tab", R"({"pk":{"S":"a"},"v":{"N":"1"}})");
  ok("UpdateItem", R"({"TableName":"tab","Key":{"pk":{"S":"a"}},"UpdateExpression":"SET v = :v",)"
                   R"("ExpressionAttributeValues":{":v":{"N":"2"}}})");
  ok("DeleteItem", R"({"TableName":"tab","Key":{"pk":{"S":"a"}}})");
  EXPECT_EQ(texts("tab"), (std::vector<std::string>{c.insert, c.modify, c.remove}));

  const std::vector<Stream_Record> records = read(*latest("tab"));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_LT(records[0].sequence, records[1].sequence);
  EXPECT_LT(records[1].sequence, records[2].sequence);
  EXPECT_GT(records[0].sequence, latest("tab")->first_sequence);
  EXPECT_NEAR(records[0].created, static_cast<double>(std::time(nullptr)), 5);
  EXPECT_FALSE(records[2].by_service);
  // Reading from a number on starts there.
  EXPECT_EQ(read(*latest("tab"), records[1].sequence).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Views, Streams_View_Test, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.view); });

// The sizes DynamoDB gives the records of its own walk-through (an item
// keyed by Id 101 whose Message is "New item!", then "This item has
// changed", then deleted): 26, 59 and 38 bytes.
TEST_F(Streams_Test, SizeBytesIsTheSizeOfTheKeysAndImagesHeld) {
  ok("CreateTable",
     R"({"TableName":"demo","KeySchema":[{"AttributeName":"Id","KeyType":"HASH"}],)"
     R"("AttributeDefinitions":[{"AttributeName":"Id","AttributeType":"N"}],)"
     R"("BillingMode":"PAY_PER_REQUEST",)"
     R"("StreamSpecification":{"StreamEnabled":true,"StreamViewType":"NEW_AND_OLD_IMAGES"}})");
  put("demo", R"({"Message":{"S":"New item!"},"Id":{"N":"101"}})");
  put("demo", R"({"Message":{"S":"This item has changed"},"Id":{"N":"101"}})");
  ok("DeleteItem", R"({"TableName":"demo","Key":{"Id":{"N":"101"}}})");
  std::vector<uint64_t> sizes;
  for (const Stream_Record& r : read(*latest("demo"))) sizes.push_back(r.size_bytes);
  EXPECT_EQ(sizes, (std::vector<uint64_t>{26, 59, 38}));
}

TEST_F(Streams_Test, ChangesThatChangeNothingWriteNoRecord) {
  create("tab", "NEW_AND_OLD_IMAGES");
  put("tab",
      R"({"pk":{"S":"a"},"v":{"N":"1.0"},"s":{"SS":["x","y"]},"m":{"M":{"p":{"S":"q"},"r":{"BOOL":true}}}})");
  // The same item with its attributes, set members and map members in
  // another order, and its number written otherwise.
  put("tab",
      R"({"s":{"SS":["y","x"]},"m":{"M":{"r":{"BOOL":true},"p":{"S":"q"}}},"v":{"N":"1"},"pk":{"S":"a"}})");
  ok("UpdateItem", R"({"TableName":"tab","Key":{"pk":{"S":"a"}},"UpdateExpression":"SET v = :v",)"
                   R"("ExpressionAttributeValues":{":v":{"N":"1"}}})");
  ok("UpdateItem",
     R"({"TableName":"tab","Key":{"pk":{"S":"a"}},"UpdateExpression":"REMOVE nothing"})");
  ok("DeleteItem", R"({"TableName":"tab","Key":{"pk":{"S":"missing"}}})");
  // A refused condition writes nothing at all.
  EXPECT_EQ(store_
                .call("PutItem", R"J({"TableName":"tab","Item":{"pk":{"S":"a"}},)J"
                                 R"J("ConditionExpression":"attribute_not_exists(pk)"})J")
                .status,
            400);
  ASSERT_EQ(texts("tab").size(), 1u);
  // A change inside a map is a change.
  put("tab",
      R"({"pk":{"S":"a"},"v":{"N":"1"},"s":{"SS":["x","y"]},"m":{"M":{"p":{"S":"Q"},"r":{"BOOL":true}}}})");
  EXPECT_EQ(texts("tab").size(), 2u);
}

TEST_F(Streams_Test, BatchesAndTransactionsWriteARecordPerChangedItem) {
  create("tab", "KEYS_ONLY");
  create("plain", "");
  put("tab", R"({"pk":{"S":"gone"}})");
  ok("BatchWriteItem",
     R"({"RequestItems":{"tab":[{"PutRequest":{"Item":{"pk":{"S":"b1"}}}},)"
     R"({"PutRequest":{"Item":{"pk":{"S":"b2"}}}},{"DeleteRequest":{"Key":{"pk":{"S":"gone"}}}},)"
     R"({"DeleteRequest":{"Key":{"pk":{"S":"never"}}}}],)"
     R"("plain":[{"PutRequest":{"Item":{"pk":{"S":"p"}}}}]}})");
  ok("TransactWriteItems",
     R"({"TransactItems":[{"Put":{"TableName":"tab","Item":{"pk":{"S":"t1"}}}},)"
     R"({"Update":{"TableName":"tab","Key":{"pk":{"S":"b1"}},"UpdateExpression":"SET x = :x",)"
     R"("ExpressionAttributeValues":{":x":{"S":"y"}}}},)"
     R"({"Delete":{"TableName":"tab","Key":{"pk":{"S":"b2"}}}},)"
     R"({"Put":{"TableName":"plain","Item":{"pk":{"S":"q"}}}}]})");
  std::vector<std::string> t = texts("tab");
  ASSERT_EQ(t.size(), 7u);
  // The batch's three changes (the missing item's delete makes none), then
  // the transaction's three, each batch's records in consecutive numbers.
  std::sort(t.begin() + 1, t.begin() + 4);
  std::sort(t.begin() + 4, t.end());
  EXPECT_EQ(t, (std::vector<std::string>{
                   R"(INSERT {"pk":{"S":"gone"}} - - 6)", R"(INSERT {"pk":{"S":"b1"}} - - 4)",
                   R"(INSERT {"pk":{"S":"b2"}} - - 4)", R"(REMOVE {"pk":{"S":"gone"}} - - 6)",
                   R"(INSERT {"pk":{"S":"t1"}} - - 4)", R"(MODIFY {"pk":{"S":"b1"}} - - 4)",
                   R"(REMOVE {"pk":{"S":"b2"}} - - 4)"}));
  const std::vector<Stream_Record> records = read(*latest("tab"));
  EXPECT_EQ(records[6].sequence - records[4].sequence, 2u);
  EXPECT_EQ(records[3].sequence - records[1].sequence, 2u);
  EXPECT_TRUE(streams("plain").empty());
}

TEST_F(Streams_Test, AnExpiryRecordNamesTheService) {
  create("tab", "OLD_IMAGE");
  put("tab", R"({"pk":{"S":"a"}})");
  const Table_Ref table = catalog_find(store_.catalog(), "tab");
  Attribute_Member member{"pk", Attribute_Value{}};
  member.value.type = Attr_Type::S;
  member.value.bytes = "a";
  const Item old_item{&member, 1};
  Op_Context ctx{store_.engine(), &memory_, "us-east-1", 1766494862.5, "PutItem", {}};
  Write_Plan plan = write_plan_init(&memory_);
  Item_Change change;
  change.key = "the item key is not in the record";
  change.old_item = &old_item;
  change.old_bytes = 3;
  change.expired = true;
  ASSERT_TRUE(api_ok(write_plan_add(&ctx, *table, change, &plan)));
  ASSERT_TRUE(api_ok(write_plan_commit(&ctx, &plan)));
  const std::vector<Stream_Record> records = read(*latest("tab"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(record_text(records[1]), R"(REMOVE {"pk":{"S":"a"}} - {"pk":{"S":"a"}} 6 ttl)");
  EXPECT_EQ(records[1].created, 1766494862.5);
}

// ---- sequence numbers ----

TEST_F(Streams_Test, NumbersIncreaseAcrossRestartsEvenWithEveryRecordTrimmed) {
  create("tab", "NEW_IMAGE");
  put("tab", R"({"pk":{"S":"a"}})");
  const Stream_Def before = *latest("tab");
  const uint64_t first = read(before).at(0).sequence;
  store_.close();
  ASSERT_TRUE(store_.open());
  // The descriptor comes back as it was stored.
  ASSERT_NE(latest("tab"), nullptr);
  EXPECT_EQ(stream_def_encode(*latest("tab")), stream_def_encode(before));
  EXPECT_EQ(stream_find(store_.engine(), "tab", before.label), latest("tab"));
  put("tab", R"({"pk":{"S":"b"}})");
  std::vector<Stream_Record> records = read(*latest("tab"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_GT(records[1].sequence, first);

  size_t removed = 0;
  ASSERT_EQ(streams_trim(store_.engine(), records[1].created + 25 * 3600, 100, &removed),
            Error::None);
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(latest("tab")->trimmed_through, records[1].sequence);
  store_.close();
  ASSERT_TRUE(store_.open());
  EXPECT_GT(stream_sequence_latest(store_.engine()), records[1].sequence);
  put("tab", R"({"pk":{"S":"c"}})");
  const std::vector<Stream_Record> after = read(*latest("tab"));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_GT(after[0].sequence, records[1].sequence);
}

TEST_F(Streams_Test, AWriteInFlightHoldsReadersBelowItsNumber) {
  create("tab", "KEYS_ONLY");
  put("tab", R"({"pk":{"S":"a"}})");
  // A write that took its number and has not written yet.
  const uint64_t held = stream_sequences_take(store_.engine(), 3);
  EXPECT_EQ(stream_sequence_latest(store_.engine()), held);
  put("tab", R"({"pk":{"S":"b"}})");  // numbered above the held ones
  EXPECT_EQ(texts("tab").size(), 1u);
  EXPECT_EQ(stream_sequence_latest(store_.engine()), held);
  stream_sequences_release(store_.engine(), held);
  EXPECT_EQ(texts("tab").size(), 2u);
  EXPECT_GT(read(*latest("tab")).at(1).sequence, held + 2);
  EXPECT_EQ(stream_sequence_latest(store_.engine()), store_.engine()->streams.next_sequence.load());
}

TEST_F(Streams_Test, ConcurrentWritersLeaveOneRecordPerChangeInTheOrderOfEachItem) {
  create("tab", "NEW_IMAGE");
  constexpr int writers = 6, writes = 60;
  std::vector<std::thread> pool;
  for (int w = 0; w < writers; ++w) {
    pool.emplace_back([this, w] {
      // Each thread its own arena and parser: the store's call() is for one thread.
      Request_Arena arena;
      simdjson::dom::parser parser;
      for (int i = 0; i < writes; ++i) {
        arena.reset();
        // Two writers per item, so that the item is written by turns.
        const std::string body = R"({"TableName":"tab","Item":{"pk":{"S":"k)" +
                                 std::to_string(w / 2) + R"("},"n":{"N":")" +
                                 std::to_string(w * 1000 + i) + R"("}}})";
        simdjson::dom::object request;
        ASSERT_EQ(parser.parse(body).get(request), simdjson::SUCCESS);
        Op_Context ctx{store_.engine(), &arena, "us-east-1", 1766494862.0, "PutItem", {}};
        std::pmr::string reply(&arena);
        Json_Writer w_reply = json_writer_init(&reply);
        ASSERT_TRUE(api_ok(op_put_item(&ctx, request, &w_reply)));
      }
    });
  }
  for (std::thread& t : pool) t.join();
  const std::vector<Stream_Record> records = read(*latest("tab"));
  ASSERT_EQ(records.size(), static_cast<size_t>(writers * writes));
  // The last record of each item holds the item as it is now.
  std::map<std::string, std::string> last;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(records[i - 1].sequence, records[i].sequence);
    }
    last[json_of(records[i].keys)] = json_of(records[i].new_image);
  }
  ASSERT_EQ(last.size(), static_cast<size_t>(writers / 2));
  for (int k = 0; k < writers / 2; ++k) {
    const std::string key = R"({"pk":{"S":"k)" + std::to_string(k) + R"("}})";
    const support::Call_Reply got =
        store_.call("GetItem", R"({"TableName":"tab","Key":)" + key + "}");
    EXPECT_EQ(got.body, R"({"Item":)" + last[key] + "}");
  }
}

// ---- the life of a stream ----

TEST_F(Streams_Test, DisablingClosesAndEnablingOpensANewStream) {
  create("tab", "KEYS_ONLY");
  put("tab", R"({"pk":{"S":"a"}})");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a label per millisecond
  stream_set("tab", "");
  const Stream_Ref closed = latest("tab");
  ASSERT_NE(closed, nullptr);
  EXPECT_NE(closed->disabled, 0);
  EXPECT_EQ(closed->last_sequence, read(*closed).at(0).sequence);
  put("tab", R"({"pk":{"S":"b"}})");  // no stream: no record
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stream_set("tab", "NEW_IMAGE");
  put("tab", R"({"pk":{"S":"c"}})");

  const std::vector<Stream_Ref> all = streams("tab");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->stream_id, 1u);
  EXPECT_EQ(all[1]->stream_id, 2u);
  EXPECT_EQ(all[1]->view, Stream_View::New_Image);
  EXPECT_EQ(all[1]->disabled, 0);
  EXPECT_NE(all[0]->label, all[1]->label);
  EXPECT_NE(all[0]->shard_id, all[1]->shard_id);
  EXPECT_EQ(all[1]->shard_id.size(), std::string("shardId-00000001766494862345-1a2b3c4d").size());
  EXPECT_EQ(all[1]->label, catalog_find(store_.catalog(), "tab")->stream_label);
  EXPECT_GT(all[1]->first_sequence, all[0]->last_sequence);
  // The old stream keeps its one record, the new one has only the new write.
  ASSERT_EQ(read(*all[0]).size(), 1u);
  EXPECT_EQ(record_text(read(*all[0])[0]), R"(INSERT {"pk":{"S":"a"}} - - 3)");
  ASSERT_EQ(read(*all[1]).size(), 1u);
  EXPECT_EQ(record_text(read(*all[1])[0]), R"(INSERT {"pk":{"S":"c"}} {"pk":{"S":"c"}} - 6)");
  // Found by label, and still so after a restart.
  store_.close();
  ASSERT_TRUE(store_.open());
  ASSERT_EQ(streams("tab").size(), 2u);
  const Stream_Ref old = stream_find(store_.engine(), "tab", all[0]->label);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->stream_id, 1u);
  EXPECT_EQ(old->last_sequence, all[0]->last_sequence);
}

TEST_F(Streams_Test, DeleteTableClosesTheStreamAndKeepsItsRecords) {
  create("tab", "NEW_IMAGE");
  put("tab", R"({"pk":{"S":"a"}})");
  put("tab", R"({"pk":{"S":"b"}})");
  ok("DeleteTable", R"({"TableName":"tab"})");
  const Stream_Ref closed = latest("tab");
  ASSERT_NE(closed, nullptr);
  EXPECT_NE(closed->disabled, 0);
  const std::vector<Stream_Record> records = read(*closed);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(closed->last_sequence, records[1].sequence);

  // A table made again under the name has a stream of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  create("tab", "KEYS_ONLY");
  put("tab", R"({"pk":{"S":"c"}})");
  const std::vector<Stream_Ref> all = streams("tab");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0]->table_id, all[1]->table_id);
  EXPECT_EQ(read(*all[0]).size(), 2u);
  EXPECT_EQ(read(*all[1]).size(), 1u);
  store_.close();
  ASSERT_TRUE(store_.open());
  EXPECT_EQ(read(*streams("tab").at(0)).size(), 2u);
}

TEST_F(Streams_Test, AStreamItsTableNoLongerWritesToIsClosedAtStart) {
  // A crash between DeleteTable's removal and the stream's closing leaves
  // the descriptor enabled.
  create("tab", "KEYS_ONLY");
  put("tab", R"({"pk":{"S":"a"}})");
  Table_Ref removed;
  ASSERT_EQ(catalog_remove(store_.catalog(), "tab", &removed), Catalog_Result::Ok);
  EXPECT_EQ(latest("tab")->disabled, 0);
  const uint64_t last = read(*latest("tab")).at(0).sequence;
  store_.close();
  ASSERT_TRUE(store_.open());
  ASSERT_NE(latest("tab"), nullptr);
  EXPECT_NE(latest("tab")->disabled, 0);
  EXPECT_EQ(latest("tab")->last_sequence, last);
}

TEST_F(Streams_Test, ADefinitionStoredBeforeStreamIdsGetsItsStreamAtStart) {
  Table_Def def;
  def.name = "old";
  def.key.partition = {"pk", Attr_Type::S};
  def.attribute_definitions = {{"pk", Attr_Type::S}};
  def.on_demand = true;
  def.stream_enabled = true;
  def.stream_view_type = "KEYS_ONLY";
  def.stream_label = "2026-12-01T00:00:00.000";
  ASSERT_TRUE(store_.create_table(def));  // stream_id 0, no descriptor
  store_.close();
  ASSERT_TRUE(store_.open());
  ASSERT_NE(latest("old"), nullptr);
  EXPECT_EQ(latest("old")->label, def.stream_label);
  EXPECT_EQ(catalog_find(store_.catalog(), "old")->stream_id, 1u);
  put("old", R"({"pk":{"S":"a"}})");
  EXPECT_EQ(texts("old"), (std::vector<std::string>{R"(INSERT {"pk":{"S":"a"}} - - 3)"}));
}

// ---- trimming ----

TEST_F(Streams_Test, TrimmingRemovesOldRecordsWithinItsBudgetThenOldStreams) {
  create("tab", "KEYS_ONLY");
  for (const char* k : {"a", "b", "c"}) put("tab", R"({"pk":{"S":")" + std::string(k) + "\"}}");
  const std::vector<Stream_Record> records = read(*latest("tab"));
  ASSERT_EQ(records.size(), 3u);
  const double now = records[2].created;
  size_t removed = 0;
  // Nothing is 24 hours old yet.
  ASSERT_EQ(streams_trim(store_.engine(), now + 3600, 10, &removed), Error::None);
  EXPECT_EQ(removed, 0u);
  ASSERT_EQ(streams_trim(store_.engine(), now + 25 * 3600, 2, &removed), Error::None);
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(latest("tab")->trimmed_through, records[1].sequence);
  ASSERT_EQ(read(*latest("tab")).size(), 1u);
  ASSERT_EQ(streams_trim(store_.engine(), now + 25 * 3600, 2, &removed), Error::None);
  EXPECT_EQ(removed, 1u);
  EXPECT_TRUE(read(*latest("tab")).empty());
  EXPECT_EQ(latest("tab")->disabled, 0);  // an enabled stream stays, empty

  // A stream disabled more than 24 hours ago goes with its descriptor; the
  // table's live stream stays.
  stream_set("tab", "");
  // Closed with every record trimmed, the shard still ends at its last one.
  EXPECT_EQ(latest("tab")->last_sequence, records[2].sequence);
  const double disabled = latest("tab")->disabled;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stream_set("tab", "KEYS_ONLY");
  put("tab", R"({"pk":{"S":"d"}})");
  ASSERT_EQ(streams("tab").size(), 2u);
  ASSERT_EQ(streams_trim(store_.engine(), disabled + 23 * 3600, 10, &removed), Error::None);
  EXPECT_EQ(streams("tab").size(), 2u);
  ASSERT_EQ(streams_trim(store_.engine(), disabled + 24.5 * 3600, 10, &removed), Error::None);
  const std::vector<Stream_Ref> left = streams("tab");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->stream_id, 2u);
  store_.close();
  ASSERT_TRUE(store_.open());
  EXPECT_EQ(streams("tab").size(), 1u);
}

// ---- stored forms ----

TEST(Stream_Record_Form, RoundTripsAndRefusesEveryCutOffPrefix) {
  Stream_Record r;
  r.event = Stream_Event::Modify;
  r.created = 1766494862.345;
  r.by_service = true;
  r.keys = "k";
  r.new_image = "new";
  r.old_image = "";
  r.size_bytes = 1234;
  std::pmr::string value;
  stream_record_encode(r, &value);
  Stream_Record back;
  ASSERT_TRUE(stream_record_decode(value, &back));
  EXPECT_EQ(back.event, r.event);
  EXPECT_EQ(back.created, r.created);
  EXPECT_TRUE(back.by_service);
  EXPECT_EQ(back.keys, "k");
  EXPECT_EQ(back.new_image, "new");
  EXPECT_EQ(back.old_image, "");
  EXPECT_EQ(back.size_bytes, 1234u);
  for (size_t n = 0; n < value.size(); ++n) {
    EXPECT_FALSE(stream_record_decode(std::string_view(value).substr(0, n), &back)) << n;
  }
  EXPECT_FALSE(stream_record_decode(std::string(value) + "x", &back));
}

}  // namespace
