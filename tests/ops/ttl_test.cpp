// The Time to Live sweep on a real store: which TTL values expire an item (a
// table of cases), deletions going through the write path (the table's count
// and the index entries follow), the budget that bounds a pass and the place
// each pass goes on from, the tables taking turns, and an item given a later
// TTL between the walk that found it and its deletion, which stays.
#include "ops/ttl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/indexes.h"
#include "engine/scan.h"
#include "model/item_codec.h"
#include "model/item_size.h"
#include "model/number.h"
#include "ops/ops.h"
#include "ops/write_path.h"
#include "support/engine_store.h"

namespace {

using Reply = support::Call_Reply;

constexpr double now = 1800000000;  // the sweep's clock in every test: 2027-01-15
constexpr size_t unlimited = 1000000;

class Ttl_Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.open()); }

  // A table keyed by pk (S) with TTL on "exp", and with a global index on g
  // when asked.
  void make_table(std::string_view name, bool with_index = false, bool ttl = true) {
    std::string body =
        R"({"TableName":")" + std::string(name) +
        R"(","BillingMode":"PAY_PER_REQUEST","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
        R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"})";
    if (with_index) {
      body +=
          R"(,{"AttributeName":"g","AttributeType":"S"}],"GlobalSecondaryIndexes":[{"IndexName":"by_g",)"
          R"("KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL"}}]})";
    } else {
      body += "]}";
    }
    ok("CreateTable", body);
    if (ttl) {
      ok("UpdateTimeToLive",
         R"({"TableName":")" + std::string(name) +
             R"(","TimeToLiveSpecification":{"Enabled":true,"AttributeName":"exp"}})");
    }
  }

  Reply ok(std::string_view operation, const std::string& body) {
    Reply reply = store_.call(operation, body);
    EXPECT_EQ(reply.status, 200) << operation << " " << body << " -> " << reply.body;
    return reply;
  }

  // Puts pk `key` with the attributes `rest` (JSON members, leading comma).
  void put(std::string_view table, std::string_view key, std::string_view rest) {
    ok("PutItem", R"({"TableName":")" + std::string(table) + R"(","Item":{"pk":{"S":")" +
                      std::string(key) + R"("})" + std::string(rest) + "}}");
  }

  void put_expiring(std::string_view table, int count, std::string_view prefix = "k") {
    for (int i = 0; i < count; ++i) {
      put(table, std::string(prefix) + std::to_string(i), R"(,"exp":{"N":"1700000000"})");
    }
  }

  bool exists(std::string_view table, std::string_view key) {
    const Reply reply =
        ok("GetItem", R"({"TableName":")" + std::string(table) + R"(","Key":{"pk":{"S":")" +
                          std::string(key) + R"("}},"ConsistentRead":true})");
    return reply.body.find("\"Item\"") != std::string::npos;
  }

  // The Count of a Scan of the table (or of its index).
  int count(std::string_view table, std::string_view index = "") {
    std::string body = R"({"TableName":")" + std::string(table) + R"(","Select":"COUNT")";
    if (!index.empty()) body += R"(,"IndexName":")" + std::string(index) + "\"";
    const Reply reply = ok("Scan", body + "}");
    const size_t at = reply.body.find("\"Count\":");
    return at == std::string::npos ? -1 : std::stoi(reply.body.substr(at + 8));
  }

  Ttl_Pass pass(size_t budget = unlimited) {
    Ttl_Pass done;
    std::string reason;
    EXPECT_TRUE(ttl_sweep_pass(store_.engine(), &sweep_, now, budget, nullptr, &done, &reason))
        << reason;
    return done;
  }

  support::Engine_Store store_;
  Ttl_Sweep sweep_;
};

// ---- which values expire ----

struct Case {
  const char* note;
  const char* attributes;  // the item's members after pk
  bool deleted;
};

const Case cases[] = {
    {"a moment in the past", R"(,"exp":{"N":"1799999999"})", true},
    {"one second before the epoch's start is long past", R"(,"exp":{"N":"-1"})", false},
    {"now itself has not passed", R"(,"exp":{"N":"1800000000"})", false},
    {"the future", R"(,"exp":{"N":"1800003600"})", false},
    {"a fraction of a second in the past", R"(,"exp":{"N":"1799999999.5"})", true},
    {"a fraction of a second in the future", R"(,"exp":{"N":"1800000000.25"})", false},
    {"a number in a string", R"(,"exp":{"S":"1700000000"})", false},
    {"a set of numbers", R"(,"exp":{"NS":["1700000000"]})", false},
    {"a number inside a list", R"(,"exp":{"L":[{"N":"1700000000"}]})", false},
    {"no TTL attribute", R"(,"other":{"N":"1700000000"})", false},
    {"only a nested attribute of that name", R"(,"m":{"M":{"exp":{"N":"1700000000"}}})", false},
    {"top level after a nested future one",
     R"(,"m":{"M":{"exp":{"N":"1900000000"}}},"exp":{"N":"1700000000"})", true},
    {"five years less a day ago", R"(,"exp":{"N":"1642406400"})", true},
    {"five years and a day ago", R"(,"exp":{"N":"1642233600"})", false},
    {"milliseconds are far in the future", R"(,"exp":{"N":"1700000000000"})", false},
    {"in exponent form", R"(,"exp":{"N":"1.7E9"})", true},
};

class Ttl_Value_Test : public Ttl_Test, public ::testing::WithParamInterface<Case> {};

TEST_P(Ttl_Value_Test, DeletedOnlyWhenExpired) {
  const Case& c = GetParam();
  make_table("things");
  put("things", "item", c.attributes);
  put("things", "kept", R"(,"exp":{"N":"1900000000"})");
  const Ttl_Pass done = pass();
  EXPECT_EQ(done.read, 2u) << c.note;
  EXPECT_EQ(done.deleted, c.deleted ? 1u : 0u) << c.note;
  EXPECT_EQ(exists("things", "item"), !c.deleted) << c.note;
  EXPECT_TRUE(exists("things", "kept")) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Values, Ttl_Value_Test, ::testing::ValuesIn(cases));

// ---- deleting ----

TEST_F(Ttl_Test, DeletesThroughTheWritePath) {
  make_table("indexed", true);
  put("indexed", "old1", R"(,"g":{"S":"x"},"exp":{"N":"1700000000"})");
  put("indexed", "old2", R"(,"g":{"S":"y"},"exp":{"N":"1799999000"})");
  put("indexed", "new", R"(,"g":{"S":"x"},"exp":{"N":"1900000000"})");
  put("indexed", "none", R"(,"g":{"S":"z"})");
  make_table("plain", false, false);  // TTL not enabled: never swept
  put("plain", "old", R"(,"exp":{"N":"1700000000"})");
  ASSERT_EQ(count("indexed", "by_g"), 4);

  const Ttl_Pass done = pass();
  EXPECT_EQ(done.read, 4u);  // the table without TTL is not read
  EXPECT_EQ(done.deleted, 2u);
  EXPECT_EQ(count("indexed"), 2);
  EXPECT_EQ(count("indexed", "by_g"), 2);
  EXPECT_TRUE(exists("plain", "old"));

  int64_t items = -1, bytes = -1;
  const Table_Ref table = catalog_find(store_.catalog(), "indexed");
  ASSERT_EQ(engine_table_stats(store_.engine(), table->id, &items, &bytes), Error::None);
  EXPECT_EQ(items, 2);
  const Reply describe = ok("DescribeTable", R"({"TableName":"indexed"})");
  EXPECT_NE(describe.body.find(R"("ItemCount":2)"), std::string::npos) << describe.body;
  ASSERT_EQ(index_stats(store_.engine(), table->id, table->global_indexes[0].id, &items, &bytes),
            Error::None);
  EXPECT_EQ(items, 2);

  // Nothing is left to delete: a second pass reads and keeps.
  EXPECT_EQ(pass().deleted, 0u);
}

// The text of the first string member `name` of a reply body ("" if none).
std::string member_text(const std::string& body, std::string_view name) {
  const std::string head = "\"" + std::string(name) + "\":\"";
  const size_t at = body.find(head);
  if (at == std::string::npos) return "";
  const size_t begin = at + head.size();
  return body.substr(begin, body.find('"', begin) - begin);
}

TEST_F(Ttl_Test, DeletionIsAStreamRemoveByTheService) {
  ok("CreateTable",
     R"({"TableName":"streamed","BillingMode":"PAY_PER_REQUEST","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
     R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],)"
     R"("StreamSpecification":{"StreamEnabled":true,"StreamViewType":"OLD_IMAGE"}})");
  ok("UpdateTimeToLive",
     R"({"TableName":"streamed","TimeToLiveSpecification":{"Enabled":true,"AttributeName":"exp"}})");
  put("streamed", "old", R"(,"exp":{"N":"1700000000"})");
  ASSERT_EQ(pass().deleted, 1u);

  const std::string arn =
      member_text(ok("DescribeTable", R"({"TableName":"streamed"})").body, "LatestStreamArn");
  ASSERT_FALSE(arn.empty());
  Reply reply = store_.call_target("DynamoDBStreams_20120810.DescribeStream",
                                   R"({"StreamArn":")" + arn + "\"}");
  const std::string shard = member_text(reply.body, "ShardId");
  reply = store_.call_target("DynamoDBStreams_20120810.GetShardIterator",
                             R"({"StreamArn":")" + arn + R"(","ShardId":")" + shard +
                                 R"(","ShardIteratorType":"TRIM_HORIZON"})");
  const std::string iterator = member_text(reply.body, "ShardIterator");
  ASSERT_FALSE(iterator.empty()) << reply.body;
  reply = store_.call_target("DynamoDBStreams_20120810.GetRecords",
                             R"({"ShardIterator":")" + iterator + "\"}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The put, then the deletion by TTL, which names the service.
  const size_t remove = reply.body.find(R"("eventName":"REMOVE")");
  ASSERT_NE(remove, std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"("OldImage":{"pk":{"S":"old"},"exp":{"N":"1700000000"}})", remove),
            std::string::npos)
      << reply.body;
  EXPECT_NE(
      reply.body.find(R"("userIdentity":{"PrincipalId":"dynamodb.amazonaws.com","Type":"Service"})",
                      remove),
      std::string::npos)
      << reply.body;
  EXPECT_EQ(reply.body.find(R"("eventName":"REMOVE")", remove + 1), std::string::npos);
}

TEST_F(Ttl_Test, BudgetBoundsEachPassAndTheNextGoesOn) {
  make_table("things");
  put_expiring("things", 25);
  const size_t expected[] = {10, 10, 5};
  int left = 25;
  for (size_t deleted : expected) {
    const Ttl_Pass done = pass(10);
    EXPECT_EQ(done.read, deleted);
    EXPECT_EQ(done.deleted, deleted);
    left -= static_cast<int>(deleted);
    EXPECT_EQ(count("things"), left);
  }
  // The walk reached the end and begins again: new expired items are found.
  put_expiring("things", 3, "again");
  EXPECT_EQ(pass(10).deleted, 3u);
}

TEST_F(Ttl_Test, TablesTakeTurns) {
  make_table("first");
  make_table("second");
  put_expiring("first", 15);
  put_expiring("second", 15);
  EXPECT_EQ(pass(10).deleted, 10u);  // first's first ten
  EXPECT_EQ(count("second"), 15);
  // The pass after one cut short begins with the next table, so a large
  // table does not hold the others up until its walk ends.
  EXPECT_EQ(pass(10).deleted, 10u);  // second's first ten
  EXPECT_EQ(count("first"), 5);
  EXPECT_EQ(count("second"), 5);
  EXPECT_EQ(pass(10).deleted, 10u);  // the rest of first where it stopped, then of second
  EXPECT_EQ(count("first"), 0);
  EXPECT_EQ(count("second"), 0);
}

TEST_F(Ttl_Test, StopKeepsThePlace) {
  make_table("things");
  put_expiring("things", 5);
  std::atomic<bool> stop{true};
  Ttl_Pass done;
  std::string reason;
  ASSERT_TRUE(ttl_sweep_pass(store_.engine(), &sweep_, now, unlimited, &stop, &done, &reason));
  EXPECT_EQ(done.deleted, 0u);
  EXPECT_EQ(pass().deleted, 5u);
}

// The walk finds the item expired; before its deletion takes the item's lock
// a write gives it a later TTL. The deletion reads it again and keeps it.
TEST_F(Ttl_Test, ItemRewrittenBeforeItsDeletionStays) {
  make_table("things");
  put_expiring("things", 20);
  Engine* engine = store_.engine();
  const Table_Ref table = catalog_find(store_.catalog(), "things");

  // The last item in the walk's order, so the sweep deletes every other one
  // before it waits for this one's lock.
  std::pmr::monotonic_buffer_resource memory;
  std::string last;
  std::vector<std::string> others;
  {
    Range_Scan scan(engine, table_items_range(table->id, &memory), Scan_Direction::Forward);
    for (; scan.valid(); scan.next()) {
      if (!last.empty()) others.push_back(last);
      last = std::string(scan.key());
    }
  }
  ASSERT_EQ(others.size(), 19u);

  std::jthread sweeper;  // joined after the lock below is released, even on a failure
  Ttl_Pass done;
  {
    Item_Lock lock(engine, std::string_view(last));
    sweeper = std::jthread([&] { done = pass(); });
    // Once the others are gone the walk is over (it reads a whole batch
    // before deleting any), and it saw the last item expired.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto gone = [&] {
      for (const std::string& key : others) {
        std::string_view value;
        bool found = true;
        if (engine_get(engine, key, &memory, &value, &found) != Error::None || found) return false;
      }
      return true;
    };
    while (!gone() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(gone()) << "the sweep did not delete the other items in time";

    // Rewrite the item under its lock with a TTL in the future.
    std::string_view stored;
    bool found = false;
    ASSERT_EQ(engine_get(engine, last, &memory, &stored, &found), Error::None);
    ASSERT_TRUE(found);
    Item item;
    ASSERT_TRUE(item_decode(stored, &memory, &item));
    std::vector<Attribute_Member> members(item.members, item.members + item.size);
    for (Attribute_Member& m : members) {
      if (m.name != "exp") continue;
      m.value.number = number_parse("1900000000").value;
      m.value.bytes = "1900000000";
    }
    const Item renewed{members.data(), static_cast<uint32_t>(members.size())};
    Op_Context ctx;
    ctx.engine = engine;
    ctx.alloc = &memory;
    ctx.now = now;
    Write_Plan plan = write_plan_init(&memory);
    const Item_Change change{last, &item, item_size(item), &renewed, item_size(renewed)};
    ASSERT_TRUE(api_ok(write_plan_add(&ctx, *table, change, &plan)));
    ASSERT_TRUE(api_ok(write_plan_commit(&ctx, &plan)));
  }
  sweeper.join();
  EXPECT_EQ(done.deleted, 19u);
  EXPECT_EQ(count("things"), 1);
  const Reply reply = ok("Scan", R"({"TableName":"things"})");
  EXPECT_NE(reply.body.find(R"("exp":{"N":"1900000000"})"), std::string::npos) << reply.body;
}

}  // namespace
