// The real binary on a full disk: its store on a tmpfs of a few MB, beside a
// filler file placed there at the start. PutItems from several clients fill
// it until writes fail; every failed write (PutItem, UpdateItem,
// BatchWriteItem, TransactWriteItems) answers 500 InternalServerError (no
// crash, no hang), while GetItem, Query and Scan keep answering and see every
// acknowledged item. Once the filler is removed writes work again
// without a restart, and after a restart every acknowledged write is there
// and no refused one.
//
// The tmpfs is mounted in a mount namespace of this test process's own (so
// it goes when the process does); where that is not permitted the test is
// skipped and says why.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/dynamo_client.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using Reply = support::Dynamo_Reply;
using Session = support::Dynamo_Session;

constexpr const char* tmpfs_size = "size=12m";           // the whole disk of the store
constexpr size_t filler_bytes = 3 << 20;                 // freed to let writes resume
constexpr size_t payload_bytes = 1000;                   // per item, hardly compressible
constexpr int writers = 4;                               // PutItem clients filling the disk
constexpr int items_per_partition = 8;                   // sk 0..7 under one pk
constexpr support::Duration call_timeout{8000};          // one request and its reply
constexpr auto fill_limit = std::chrono::seconds(60);    // until the disk must be full
constexpr auto resume_limit = std::chrono::seconds(30);  // after the filler goes
constexpr int writes_after_resume = 50;                  // that must all succeed

// Enters a mount namespace of this process's own and mounts a tmpfs of
// tmpfs_size on `dir`; "" on success, otherwise why it could not.
std::string mount_private_tmpfs(const std::string& dir) {
  if (unshare(CLONE_NEWNS) != 0) {
    const int first = errno;
    // Without CAP_SYS_ADMIN, a user namespace maps this user to its root.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("unshare(CLONE_NEWNS): ") + std::strerror(first) +
             "; with CLONE_NEWUSER: " + std::strerror(errno);
    }
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private: ") + std::strerror(errno);
  }
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, tmpfs_size) != 0) {
    return std::string("mount -t tmpfs: ") + std::strerror(errno);
  }
  return "";
}

// Unmounts the tmpfs before its directory is removed.
struct Mount_Guard {
  std::string dir;
  ~Mount_Guard() {
    if (!dir.empty()) umount2(dir.c_str(), MNT_DETACH);
  }
};

std::string pk_of(int partition) { return "p" + std::to_string(partition); }

// Item n: partition n / items_per_partition, sk n % items_per_partition, and a
// payload of its own that LZ4 cannot shrink much.
std::string payload_of(int n) {
  std::string s(payload_bytes, 'a');
  uint32_t x = uint32_t(n) * 2654435761u + 12345u;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[(x >> 16) % 62];
  }
  return s;
}

std::string key_json(int n) {
  return R"({"pk":{"S":")" + pk_of(n / items_per_partition) + R"("},"sk":{"N":")" +
         std::to_string(n % items_per_partition) + "\"}}";
}

std::string item_json(int n) {
  return R"({"pk":{"S":")" + pk_of(n / items_per_partition) + R"("},"sk":{"N":")" +
         std::to_string(n % items_per_partition) + R"("},"v":{"S":")" + payload_of(n) + "\"}}";
}

std::string put_body(int n) { return R"({"TableName":"full","Item":)" + item_json(n) + "}"; }

// The other writes, each of the items n .. n + items - 1: all of them are
// written, or (on the full disk) none and the reply is the internal error.
struct Write_Case {
  const char* operation;
  int items;
  std::string (*body)(int n);
};
const Write_Case write_cases[] = {
    {"UpdateItem", 1,
     [](int n) {
       return R"({"TableName":"full","Key":)" + key_json(n) +
              R"(,"UpdateExpression":"SET v = :v","ExpressionAttributeValues":{":v":{"S":")" +
              payload_of(n) + "\"}}}";
     }},
    {"BatchWriteItem", 2,
     [](int n) {
       return R"({"RequestItems":{"full":[{"PutRequest":{"Item":)" + item_json(n) +
              R"(}},{"PutRequest":{"Item":)" + item_json(n + 1) + "}}]}}";
     }},
    {"TransactWriteItems", 2,
     [](int n) {
       return R"({"TransactItems":[{"Put":{"TableName":"full","Item":)" + item_json(n) +
              R"(}},{"Put":{"TableName":"full","Item":)" + item_json(n + 1) + "}}]}";
     }},
};

// DynamoDB's shape of an internal error: 500 and its __type, with a message.
bool is_internal_server_error(const Reply& reply) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string_view type;
  std::string_view message;
  return reply.status == 500 && parser.parse(reply.body).get(root) == simdjson::SUCCESS &&
         root["__type"].get(type) == simdjson::SUCCESS &&
         type == "com.amazonaws.dynamodb.v20120810#InternalServerError" &&
         root["message"].get(message) == simdjson::SUCCESS;
}

// The item numbers found by a Scan of every page (from each item's pk and
// sk) with their payloads; nullopt, with why in `error`, when a page fails.
std::optional<std::map<int, std::string>> scan_items(Session* session, std::string* error) {
  std::map<int, std::string> found;
  simdjson::dom::parser parser;
  std::string start;
  for (int page = 0; page < 10000; page++) {
    std::string body = R"({"TableName":"full","Limit":100)";
    if (!start.empty()) body += R"(,"ExclusiveStartKey":)" + start;
    body += "}";
    std::optional<Reply> reply = session->call("Scan", body);
    simdjson::dom::element root;
    simdjson::dom::array items;
    if (!reply || reply->status != 200 ||
        parser.parse(reply->body).get(root) != simdjson::SUCCESS ||
        root["Items"].get(items) != simdjson::SUCCESS) {
      *error = "Scan: " + support::dynamo_describe(reply);
      return std::nullopt;
    }
    for (simdjson::dom::element item : items) {
      std::string_view pk, sk, v;
      if (item["pk"]["S"].get(pk) != simdjson::SUCCESS ||
          item["sk"]["N"].get(sk) != simdjson::SUCCESS ||
          item["v"]["S"].get(v) != simdjson::SUCCESS) {
        *error = "Scan item without pk, sk or v: " + simdjson::minify(item);
        return std::nullopt;
      }
      const int n =
          std::stoi(std::string(pk.substr(1))) * items_per_partition + std::stoi(std::string(sk));
      found[n] = std::string(v);
    }
    simdjson::dom::element last;
    if (root["LastEvaluatedKey"].get(last) != simdjson::SUCCESS) return found;
    start = simdjson::minify(last);
  }
  *error = "Scan: too many pages";
  return std::nullopt;
}

TEST(e2e_full_disk, WritesFailAsInternalErrorsReadsGoOnAndWritingResumesOnceSpaceIsFree) {
  support::Temp_Dir mount_dir;
  ASSERT_FALSE(mount_dir.path().empty());
  const std::string why = mount_private_tmpfs(mount_dir.path());
  if (!why.empty()) GTEST_SKIP() << "no tmpfs for the store: " << why;
  Mount_Guard mounted{mount_dir.path()};

  const std::string filler = mount_dir.path() + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    out << std::string(filler_bytes, 'f');
    ASSERT_TRUE(out.good()) << "could not write the filler";
  }
  const std::string data_dir = mount_dir.path() + "/data";
  ASSERT_EQ(mkdir(data_dir.c_str(), 0755), 0);

  // What the server acknowledged (200) and refused (500), by item number.
  std::set<int> acknowledged;
  std::set<int> refused;
  std::mutex outcome_mutex;
  support::Failures failures;
  {
    support::Started_Server server = support::start_server_on(data_dir);
    ASSERT_NE(server.port, 0) << server.process->describe();
    Session session(server.port, call_timeout);
    std::optional<Reply> created = session.call(
        "CreateTable",
        R"({"TableName":"full","BillingMode":"PAY_PER_REQUEST",)"
        R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}],)"
        R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},)"
        R"({"AttributeName":"sk","AttributeType":"N"}]})");
    ASSERT_TRUE(created && created->status == 200) << support::dynamo_describe(created);

    // Fill: each writer puts items n = writer, writer + writers, ... until its
    // first refusal. Anything but 200 or the internal error is a failure.
    std::atomic<int> next_n{0};
    const auto fill_deadline = Clock::now() + fill_limit;
    support::dynamo_run_clients(server.port, writers, call_timeout, [&](int, Session* s) {
      while (Clock::now() < fill_deadline) {
        const int n = next_n.fetch_add(1);
        std::optional<Reply> reply = s->call("PutItem", put_body(n));
        if (!reply) {
          failures.add("PutItem " + std::to_string(n) + ": no reply");
          return;
        }
        std::lock_guard lock(outcome_mutex);
        if (reply->status == 200) {
          acknowledged.insert(n);
          continue;
        }
        if (is_internal_server_error(*reply)) {
          refused.insert(n);
        } else {
          failures.add("PutItem " + std::to_string(n) + ": " + support::dynamo_describe(reply));
        }
        return;
      }
    });
    ASSERT_EQ(failures.count(), 0) << failures.text() << server.process->describe();
    ASSERT_FALSE(refused.empty()) << "the disk did not fill within the time limit";
    ASSERT_FALSE(acknowledged.empty());

    // Still full: writes keep being refused the same way (an occasional one
    // may get through if a flush freed enough for RocksDB to resume).
    for (int i = 0; i < 10; i++) {
      const int n = next_n.fetch_add(1);
      std::optional<Reply> reply = session.call("PutItem", put_body(n));
      ASSERT_TRUE(reply) << "PutItem on the full disk: no reply\n" << server.process->describe();
      if (reply->status == 200) {
        acknowledged.insert(n);
      } else {
        EXPECT_TRUE(is_internal_server_error(*reply)) << support::dynamo_describe(reply);
        refused.insert(n);
      }
    }
    for (const Write_Case& c : write_cases) {
      const int n = next_n.fetch_add(c.items);
      std::optional<Reply> reply = session.call(c.operation, c.body(n));
      ASSERT_TRUE(reply) << c.operation << " on the full disk: no reply\n"
                         << server.process->describe();
      const bool done = reply->status == 200 &&
                        reply->body.find(R"("UnprocessedItems":{"full")") == std::string::npos;
      EXPECT_TRUE(done || is_internal_server_error(*reply))
          << c.operation << ": " << support::dynamo_describe(reply);
      for (int i = 0; i < c.items; i++) (done ? acknowledged : refused).insert(n + i);
    }

    // Reads go on and see every acknowledged write: a GetItem and a Query of
    // the first and last acknowledged items, and a Scan of the table.
    for (int n : {*acknowledged.begin(), *acknowledged.rbegin()}) {
      std::optional<Reply> got =
          session.call("GetItem", R"({"TableName":"full","Key":)" + key_json(n) + "}");
      ASSERT_TRUE(got && got->status == 200) << support::dynamo_describe(got);
      EXPECT_NE(got->body.find(payload_of(n)), std::string::npos) << "GetItem of item " << n;
      std::optional<Reply> queried =
          session.call("Query", R"({"TableName":"full","KeyConditionExpression":"pk = :p",)"
                                R"("ExpressionAttributeValues":{":p":{"S":")" +
                                    pk_of(n / items_per_partition) + R"("}}})");
      ASSERT_TRUE(queried && queried->status == 200) << support::dynamo_describe(queried);
      EXPECT_NE(queried->body.find(payload_of(n)), std::string::npos) << "Query of item " << n;
    }
    std::string error;
    std::optional<std::map<int, std::string>> seen = scan_items(&session, &error);
    ASSERT_TRUE(seen) << error;
    for (int n : acknowledged) {
      EXPECT_TRUE(seen->contains(n)) << "acknowledged item " << n << " missing from the Scan";
    }

    // Space comes back: writing resumes without a restart.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    const auto resume_deadline = Clock::now() + resume_limit;
    bool resumed = false;
    while (!resumed && Clock::now() < resume_deadline) {
      const int n = next_n.fetch_add(1);
      std::optional<Reply> reply = session.call("PutItem", put_body(n));
      ASSERT_TRUE(reply) << "PutItem after freeing space: no reply\n" << server.process->describe();
      if (reply->status == 200) {
        acknowledged.insert(n);
        resumed = true;
      } else {
        ASSERT_TRUE(is_internal_server_error(*reply)) << support::dynamo_describe(reply);
        refused.insert(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    ASSERT_TRUE(resumed) << "writes did not resume within "
                         << std::chrono::seconds(resume_limit).count() << " s of freeing "
                         << filler_bytes << " bytes\n"
                         << server.process->describe();
    for (int i = 0; i < writes_after_resume; i++) {
      const int n = next_n.fetch_add(1);
      std::optional<Reply> reply = session.call("PutItem", put_body(n));
      ASSERT_TRUE(reply && reply->status == 200)
          << "write " << i << " after resuming: " << support::dynamo_describe(reply);
      acknowledged.insert(n);
    }
    for (const Write_Case& c : write_cases) {
      const int n = next_n.fetch_add(c.items);
      std::optional<Reply> reply = session.call(c.operation, c.body(n));
      ASSERT_TRUE(reply && reply->status == 200)
          << c.operation << " after resuming: " << support::dynamo_describe(reply);
      for (int i = 0; i < c.items; i++) acknowledged.insert(n + i);
    }

    std::optional<int> status = server.process->send_signal(SIGTERM)
                                    ? server.process->wait_exit(support::listening_timeout)
                                    : std::nullopt;
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << server.process->describe();
  }

  // After a restart: every acknowledged write, whole, and none of the refused.
  support::Started_Server restarted = support::start_server_on(data_dir);
  ASSERT_NE(restarted.port, 0) << restarted.process->describe();
  Session session(restarted.port, call_timeout);
  std::string error;
  std::optional<std::map<int, std::string>> stored = scan_items(&session, &error);
  ASSERT_TRUE(stored) << error;
  for (int n : acknowledged) {
    auto it = stored->find(n);
    if (it == stored->end()) {
      ADD_FAILURE() << "acknowledged item " << n << " is lost after the restart";
    } else {
      EXPECT_EQ(it->second, payload_of(n)) << "item " << n;
    }
  }
  for (int n : refused) EXPECT_FALSE(stored->contains(n)) << "refused item " << n << " is there";
  EXPECT_EQ(stored->size(), acknowledged.size());
  ::testing::Test::RecordProperty("acknowledged", std::to_string(acknowledged.size()));
  ::testing::Test::RecordProperty("refused", std::to_string(refused.size()));
  if (HasFailure()) std::fprintf(stderr, "%s\n", restarted.process->describe().c_str());
}

}  // namespace
