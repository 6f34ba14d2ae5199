// Time to Live in the real binary: with TTL enabled on a table, items whose
// TTL attribute has passed disappear within a few seconds (the background
// maintenance's passes, once a second), from the table and its count, while
// items with a later TTL, a TTL that is not a number, or none stay; the
// server still stops promptly and cleanly on SIGTERM with the maintenance
// thread running.
//
// Every request waits at most call_timeout and the wait for the deletions
// at most expiry_limit; on failure the server's output is printed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/dynamo_client.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using Reply = support::Dynamo_Reply;

constexpr support::Duration call_timeout{20000};         // one request and its reply
constexpr auto expiry_limit = std::chrono::seconds(15);  // expired items until they are gone
constexpr auto active_limit = std::chrono::seconds(10);  // CreateTable until ACTIVE

long long epoch_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class e2e_ttl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()); }

  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << server_.process().describe();
  }

  std::optional<Reply> call(std::string_view operation, const std::string& body) {
    return support::dynamo_call_once(server_.port(), operation, body, call_timeout);
  }

  ::testing::AssertionResult ok(std::string_view operation, const std::string& body,
                                std::string* reply_body = nullptr) {
    const std::optional<Reply> reply = call(operation, body);
    if (!reply || reply->status != 200) {
      return ::testing::AssertionFailure()
             << operation << " " << body << ": " << support::dynamo_describe(reply);
    }
    if (reply_body != nullptr) *reply_body = reply->body;
    return ::testing::AssertionSuccess();
  }

  bool exists(std::string_view key) {
    std::string body;
    EXPECT_TRUE(ok("GetItem",
                   R"({"TableName":"sessions","ConsistentRead":true,"Key":{"pk":{"S":")" +
                       std::string(key) + R"("}}})",
                   &body));
    return body.find("\"Item\"") != std::string::npos;
  }

  support::Loopback_Server server_;
};

TEST_F(e2e_ttl, ExpiredItemsAreDeletedOthersKept) {
  ASSERT_TRUE(ok("CreateTable",
                 R"({"TableName":"sessions","BillingMode":"PAY_PER_REQUEST",)"
                 R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
                 R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}]})"));
  const auto active_deadline = Clock::now() + active_limit;
  for (std::string body;;) {
    ASSERT_TRUE(ok("DescribeTable", R"({"TableName":"sessions"})", &body));
    if (body.find(R"("TableStatus":"ACTIVE")") != std::string::npos) break;
    ASSERT_LT(Clock::now(), active_deadline) << "not ACTIVE in time: " << body;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ok(
      "UpdateTimeToLive",
      R"({"TableName":"sessions","TimeToLiveSpecification":{"Enabled":true,"AttributeName":"expires"}})"));
  std::string described;
  ASSERT_TRUE(ok("DescribeTimeToLive", R"({"TableName":"sessions"})", &described));
  EXPECT_NE(described.find(R"("TimeToLiveStatus":"ENABLED")"), std::string::npos) << described;

  const long long now = epoch_now();
  const struct {
    const char* key;
    std::string expires;  // the member after pk, or empty
    bool deleted;
  } items[] = {
      {"past1", R"(,"expires":{"N":")" + std::to_string(now - 60) + R"("})", true},
      {"past2", R"(,"expires":{"N":")" + std::to_string(now - 86400) + R"(.5"})", true},
      {"future", R"(,"expires":{"N":")" + std::to_string(now + 3600) + R"("})", false},
      {"text", R"(,"expires":{"S":")" + std::to_string(now - 60) + R"("})", false},
      {"none", "", false},
  };
  for (const auto& item : items) {
    ASSERT_TRUE(ok("PutItem", R"({"TableName":"sessions","Item":{"pk":{"S":")" +
                                  std::string(item.key) + R"("})" + item.expires + "}}"));
  }

  const auto deadline = Clock::now() + expiry_limit;
  while ((exists("past1") || exists("past2")) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const auto& item : items) EXPECT_EQ(exists(item.key), !item.deleted) << item.key;
  std::string table;
  ASSERT_TRUE(ok("DescribeTable", R"({"TableName":"sessions"})", &table));
  EXPECT_NE(table.find(R"("ItemCount":3)"), std::string::npos) << table;

  const auto stop_began = Clock::now();
  const std::optional<int> status = server_.stop();
  ASSERT_TRUE(status.has_value()) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_LT(Clock::now() - stop_began, std::chrono::seconds(3));
}

}  // namespace
