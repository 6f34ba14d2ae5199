// Every kind of concurrent request at once against the real binary, for a
// bounded time: counters incremented with UpdateItem ADD, claims raced with
// a conditional PutItem (attribute_not_exists), transfers between accounts
// with TransactWriteItems, snapshots of every account with TransactGetItems,
// and readers paging Scans and Querying counters. Throughout, a snapshot
// holds the opening total, a Scan sees each account once and never a
// negative balance, and a counter never goes back; at the end each counter
// holds exactly its acknowledged increments, each claimed key has exactly
// the one winner that was told so, and the total is unchanged. Nothing fails
// but the expected refusals: a claim already taken, a transfer or snapshot
// cancelled.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/dynamo_client.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using Reply = support::Dynamo_Reply;
using Session = support::Dynamo_Session;

constexpr auto run_time = std::chrono::seconds(5);  // the mix, all kinds together
constexpr support::Duration call_timeout{8000};     // one request and its reply, under load
constexpr int counter_clients = 6;
constexpr int claim_clients = 6;
constexpr int transfer_clients = 6;
constexpr int snapshot_clients = 3;
constexpr int reader_clients = 3;  // 24 clients in all
constexpr int counters = 4;
constexpr int accounts = 8;
constexpr int64_t opening_balance = 1000;
constexpr int max_claims = 100000;  // claim keys one client may try

std::string account(int i) { return "acct-" + std::to_string(i); }
std::string counter(int i) { return "ctr-" + std::to_string(i); }
std::string claim(int r) { return "claim-" + std::to_string(r); }
std::string key_json(const std::string& pk) { return R"({"pk":{"S":")" + pk + "\"}}"; }

bool has_type(const Reply& reply, std::string_view type) {
  return reply.status == 400 &&
         reply.body.find(std::string("#") + std::string(type) + "\"") != std::string::npos;
}

// A cancelled transaction whose reasons are only those concurrency and the
// balance condition give.
bool is_expected_cancel(const Reply& reply) {
  if (!has_type(reply, "TransactionCanceledException")) return false;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  simdjson::dom::array reasons;
  if (parser.parse(reply.body).get(doc) != simdjson::SUCCESS ||
      doc["CancellationReasons"].get(reasons) != simdjson::SUCCESS) {
    return false;
  }
  for (simdjson::dom::element r : reasons) {
    std::string_view code;
    if (r["Code"].get(code) != simdjson::SUCCESS) return false;
    if (code != "None" && code != "ConditionalCheckFailed" && code != "TransactionConflict") {
      return false;
    }
  }
  return true;
}

std::string transfer_body(int from, int to, int amount) {
  const std::string x = R"({":x":{"N":")" + std::to_string(amount) + "\"}}";
  return R"({"TransactItems":[{"Update":{"TableName":"mix","Key":)" + key_json(account(from)) +
         R"(,"UpdateExpression":"SET bal = bal - :x","ConditionExpression":"bal >= :x",)"
         R"("ExpressionAttributeValues":)" +
         x + R"(}},{"Update":{"TableName":"mix","Key":)" + key_json(account(to)) +
         R"(,"UpdateExpression":"SET bal = bal + :x","ExpressionAttributeValues":)" + x + "}}]}";
}

std::string snapshot_body() {
  std::string body = R"({"TransactItems":[)";
  for (int i = 0; i < accounts; i++) {
    if (i > 0) body += ",";
    body += R"({"Get":{"TableName":"mix","Key":)" + key_json(account(i)) + "}}";
  }
  return body + "]}";
}

// The sum of the balances in a TransactGetItems reply of every account.
std::optional<int64_t> snapshot_total(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  simdjson::dom::array responses;
  if (parser.parse(body).get(doc) != simdjson::SUCCESS ||
      doc["Responses"].get(responses) != simdjson::SUCCESS || responses.size() != accounts) {
    return std::nullopt;
  }
  int64_t total = 0;
  for (simdjson::dom::element r : responses) {
    std::string_view bal;
    if (r.at_pointer("/Item/bal/N").get(bal) != simdjson::SUCCESS) return std::nullopt;
    total += std::stoll(std::string(bal));
  }
  return total;
}

// The number attribute `name` of the item in a GetItem reply; nullopt without one.
std::optional<int64_t> item_number(const std::string& body, std::string_view name) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string_view n;
  if (parser.parse(body).get(doc) != simdjson::SUCCESS ||
      doc["Item"][name]["N"].get(n) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return std::stoll(std::string(n));
}

class e2e_concurrency_mix : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    Session session(server_.port(), call_timeout);
    std::optional<Reply> reply = session.call(
        "CreateTable",
        R"({"TableName":"mix","BillingMode":"PAY_PER_REQUEST","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
        R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}]})");
    ASSERT_TRUE(reply && reply->status == 200) << support::dynamo_describe(reply);
    for (int i = 0; i < accounts; i++) {
      reply = session.call("PutItem", R"({"TableName":"mix","Item":{"pk":{"S":")" + account(i) +
                                          R"("},"bal":{"N":")" + std::to_string(opening_balance) +
                                          "\"}}}");
      ASSERT_TRUE(reply && reply->status == 200) << support::dynamo_describe(reply);
    }
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << server_.process().describe();
  }
  support::Loopback_Server server_;
};

TEST_F(e2e_concurrency_mix, EveryInvariantHoldsWithAllKindsOfRequestsAtOnce) {
  constexpr int64_t total = accounts * opening_balance;
  support::Failures failures;
  std::array<std::atomic<int64_t>, counters> increments{};
  // The client told it won each claim key (-1: none), and the keys each
  // claimer tried (0 .. tried[c] - 1).
  std::vector<std::atomic<int>> winner(max_claims);
  for (auto& w : winner) w.store(-1);
  std::array<int, claim_clients> tried{};
  std::atomic<int> transfers{0}, cancelled_transfers{0}, snapshots{0}, scans{0}, queries{0};

  const auto deadline = Clock::now() + run_time;
  constexpr int first_claimer = counter_clients;
  constexpr int first_mover = first_claimer + claim_clients;
  constexpr int first_snapshot = first_mover + transfer_clients;
  constexpr int first_reader = first_snapshot + snapshot_clients;
  constexpr int clients = first_reader + reader_clients;
  support::dynamo_run_clients(server_.port(), clients, call_timeout, [&](int c, Session* session) {
    std::mt19937 random(uint32_t(c) * 7919u + 17u);
    auto fail = [&](const std::string& what, const std::optional<Reply>& reply) {
      failures.add(what + ": " + support::dynamo_describe(reply));
    };
    if (c < first_claimer) {
      while (Clock::now() < deadline) {
        const int k = int(random() % counters);
        std::optional<Reply> reply = session->call(
            "UpdateItem",
            R"({"TableName":"mix","Key":)" + key_json(counter(k)) +
                R"(,"UpdateExpression":"ADD n :one","ExpressionAttributeValues":{":one":{"N":"1"}}})");
        if (!reply || reply->status != 200) return fail("ADD", reply);
        increments[k].fetch_add(1);
      }
    } else if (c < first_mover) {
      // Every claimer tries the same keys in the same order, so most keys
      // are raced by several at once.
      const int me = c - first_claimer;
      for (int r = 0; r < max_claims && Clock::now() < deadline; r++) {
        std::optional<Reply> reply = session->call(
            "PutItem", R"({"TableName":"mix","Item":{"pk":{"S":")" + claim(r) +
                           R"("},"owner":{"N":")" + std::to_string(me) +
                           R"j("}},"ConditionExpression":"attribute_not_exists(pk)"})j");
        tried[me] = r + 1;
        if (reply && reply->status == 200) {
          int none = -1;
          if (!winner[r].compare_exchange_strong(none, me)) {
            return fail(claim(r) + " won twice (" + std::to_string(none) + " and " +
                            std::to_string(me) + ")",
                        reply);
          }
        } else if (!reply || !has_type(*reply, "ConditionalCheckFailedException")) {
          return fail("claim", reply);
        }
      }
    } else if (c < first_snapshot) {
      while (Clock::now() < deadline) {
        const int from = int(random() % accounts);
        const int to = (from + 1 + int(random() % (accounts - 1))) % accounts;
        std::optional<Reply> reply =
            session->call("TransactWriteItems", transfer_body(from, to, 1 + int(random() % 300)));
        if (reply && reply->status == 200) {
          transfers.fetch_add(1);
        } else if (reply && is_expected_cancel(*reply)) {
          cancelled_transfers.fetch_add(1);
        } else {
          return fail("transfer", reply);
        }
      }
    } else if (c < first_reader) {
      while (Clock::now() < deadline) {
        std::optional<Reply> reply = session->call("TransactGetItems", snapshot_body());
        if (reply && is_expected_cancel(*reply)) continue;
        std::optional<int64_t> sum;
        if (reply && reply->status == 200) sum = snapshot_total(reply->body);
        if (sum != total) return fail("snapshot", reply);
        snapshots.fetch_add(1);
      }
    } else {
      // Alternately a whole Scan in pages of 7 and a Query of each counter.
      std::array<int64_t, counters> last_seen{};
      simdjson::dom::parser parser;
      while (Clock::now() < deadline) {
        int accounts_seen = 0;
        std::string start;
        for (;;) {
          std::string body = R"({"TableName":"mix","Limit":7)";
          if (!start.empty()) body += R"(,"ExclusiveStartKey":)" + start;
          std::optional<Reply> reply = session->call("Scan", body + "}");
          simdjson::dom::element doc;
          simdjson::dom::array items;
          if (!reply || reply->status != 200 ||
              parser.parse(reply->body).get(doc) != simdjson::SUCCESS ||
              doc["Items"].get(items) != simdjson::SUCCESS) {
            return fail("Scan", reply);
          }
          for (simdjson::dom::element item : items) {
            std::string_view pk, bal;
            if (item["pk"]["S"].get(pk) != simdjson::SUCCESS || !pk.starts_with("acct-")) continue;
            accounts_seen++;
            if (item["bal"]["N"].get(bal) != simdjson::SUCCESS || bal.starts_with("-")) {
              return fail("Scan saw " + simdjson::minify(item), reply);
            }
          }
          simdjson::dom::element last;
          if (doc["LastEvaluatedKey"].get(last) != simdjson::SUCCESS) break;
          start = simdjson::minify(last);
        }
        if (accounts_seen != accounts) {
          return fail("a Scan saw " + std::to_string(accounts_seen) + " accounts", std::nullopt);
        }
        scans.fetch_add(1);
        for (int k = 0; k < counters; k++) {
          std::optional<Reply> reply =
              session->call("Query", R"({"TableName":"mix","KeyConditionExpression":"pk = :p",)"
                                     R"("ExpressionAttributeValues":{":p":{"S":")" +
                                         counter(k) + R"("}},"ConsistentRead":true})");
          simdjson::dom::element doc;
          simdjson::dom::array items;
          if (!reply || reply->status != 200 ||
              parser.parse(reply->body).get(doc) != simdjson::SUCCESS ||
              doc["Items"].get(items) != simdjson::SUCCESS || items.size() > 1) {
            return fail("Query", reply);
          }
          std::string_view n;
          if (items.size() == 1) {
            if (items.at(0)["n"]["N"].get(n) != simdjson::SUCCESS) return fail("Query", reply);
            const int64_t value = std::stoll(std::string(n));
            if (value < last_seen[k]) {
              return fail(counter(k) + " went back from " + std::to_string(last_seen[k]), reply);
            }
            last_seen[k] = value;
          }
          queries.fetch_add(1);
        }
      }
    }
  });
  ASSERT_EQ(failures.count(), 0) << failures.text();
  EXPECT_GT(transfers.load(), 0);
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_GT(scans.load(), 0);
  EXPECT_GT(queries.load(), 0);

  Session session(server_.port(), call_timeout);
  for (int k = 0; k < counters; k++) {
    std::optional<Reply> reply =
        session.call("GetItem", R"({"TableName":"mix","Key":)" + key_json(counter(k)) +
                                    R"(,"ConsistentRead":true})");
    ASSERT_TRUE(reply && reply->status == 200) << support::dynamo_describe(reply);
    EXPECT_EQ(item_number(reply->body, "n").value_or(0), increments[k].load())
        << counter(k) << ": an acknowledged increment is lost, or one is there twice";
  }
  int claims = 0;
  for (int t : tried) claims = std::max(claims, t);
  ASSERT_GT(claims, 0);
  for (int r = 0; r < claims; r++) {
    std::optional<Reply> reply =
        session.call("GetItem", R"({"TableName":"mix","Key":)" + key_json(claim(r)) + "}");
    ASSERT_TRUE(reply && reply->status == 200) << support::dynamo_describe(reply);
    // A key someone tried was won by the first try or refused since someone had.
    ASSERT_NE(winner[r].load(), -1) << claim(r) << " tried, won by nobody";
    EXPECT_EQ(item_number(reply->body, "owner"), winner[r].load()) << claim(r);
  }
  int64_t sum = 0;
  for (int i = 0; i < accounts; i++) {
    std::optional<Reply> reply =
        session.call("GetItem", R"({"TableName":"mix","Key":)" + key_json(account(i)) + "}");
    ASSERT_TRUE(reply && reply->status == 200) << support::dynamo_describe(reply);
    const std::optional<int64_t> bal = item_number(reply->body, "bal");
    ASSERT_TRUE(bal) << reply->body;
    EXPECT_GE(*bal, 0) << account(i);
    sum += *bal;
  }
  EXPECT_EQ(sum, total);
  std::optional<Reply> reply = session.call("TransactGetItems", snapshot_body());
  ASSERT_TRUE(reply && reply->status == 200) << support::dynamo_describe(reply);
  EXPECT_EQ(snapshot_total(reply->body), total);
  ::testing::Test::RecordProperty("transfers", std::to_string(transfers.load()));
  ::testing::Test::RecordProperty("cancelled", std::to_string(cancelled_transfers.load()));
  ::testing::Test::RecordProperty("claims", std::to_string(claims));
  ::testing::Test::RecordProperty("snapshots", std::to_string(snapshots.load()));
  ::testing::Test::RecordProperty("scans", std::to_string(scans.load()));
}

}  // namespace
