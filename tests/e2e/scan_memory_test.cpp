// The real binary's resident memory under repeated full Scans of a store
// larger than its block cache (KELMAR_BLOCK_CACHE_MB=16, 48 MB of items in
// table files), each Scan on a connection of its own so that they go to
// different event loops: the cache's blocks, allocated by whichever loop
// read them, must be reused and not kept once per loop. The RSS after each
// Scan is printed; from the second on it stays within half a cache of the
// first.
//
// Skipped under AddressSanitizer, whose allocator keeps freed memory in
// quarantine by design.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/dynamo_client.h"
#include "support/process.h"

namespace {

using Reply = support::Dynamo_Reply;
using Session = support::Dynamo_Session;

constexpr support::Duration call_timeout{10000};  // one request and its reply
constexpr int cache_mib = 16;
constexpr int items = 48000;  // of about 1 KB: three caches' worth
constexpr int batch = 25;     // items in one BatchWriteItem
constexpr int writers = 4;
constexpr int scans = 5;

// VmRSS of the process in MiB; -1 when it cannot be read.
long rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

std::string payload_of(int n) {
  std::string s(1000, 'a');
  uint32_t x = uint32_t(n) * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

// The items a full Scan of every page counts; -1 on a failed page.
long scan_count(Session* session) {
  long count = 0;
  std::string start;
  for (int page = 0; page < 10000; page++) {
    std::string body = R"({"TableName":"scanned")";
    if (!start.empty()) body += R"(,"ExclusiveStartKey":)" + start;
    std::optional<Reply> reply = session->call("Scan", body + "}");
    if (!reply || reply->status != 200) return -1;
    const size_t at = reply->body.rfind(R"("Count":)");
    if (at == std::string::npos) return -1;
    count += std::stol(reply->body.substr(at + 8));
    const size_t last = reply->body.find(R"("LastEvaluatedKey":)");
    if (last == std::string::npos) return count;
    start = reply->body.substr(last + 19,
                               reply->body.find('}', reply->body.find('}', last) + 1) - last - 18);
  }
  return -1;
}

TEST(e2e_scan_memory, RepeatedFullScansReuseTheCachesMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
  support::Temp_Dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::vector<support::Env_Var> env = {{"KELMAR_BLOCK_CACHE_MB", std::to_string(cache_mib)}};
  {
    support::Started_Server server = support::start_server_on(dir.path(), env);
    ASSERT_NE(server.port, 0) << server.process->describe();
    Session session(server.port, call_timeout);
    std::optional<Reply> created = session.call(
        "CreateTable", R"({"TableName":"scanned","BillingMode":"PAY_PER_REQUEST",)"
                       R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
                       R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}]})");
    ASSERT_TRUE(created && created->status == 200) << support::dynamo_describe(created);
    support::Failures failures;
    support::dynamo_run_clients(server.port, writers, call_timeout, [&](int w, Session* s) {
      for (int first = w * batch; first < items; first += writers * batch) {
        std::string body = R"({"RequestItems":{"scanned":[)";
        for (int n = first; n < first + batch; n++) {
          if (n > first) body += ",";
          body += R"({"PutRequest":{"Item":{"pk":{"S":"k)" + std::to_string(n) +
                  R"("},"v":{"S":")" + payload_of(n) + "\"}}}}";
        }
        std::optional<Reply> reply = s->call("BatchWriteItem", body + "]}}");
        if (!reply || reply->status != 200 ||
            reply->body.find(R"("UnprocessedItems":{})") == std::string::npos) {
          failures.add("BatchWriteItem: " + support::dynamo_describe(reply));
          return;
        }
      }
    });
    ASSERT_EQ(failures.count(), 0) << failures.text();
    // A clean stop flushes the memtables: the Scans read table files.
    ASSERT_TRUE(server.process->send_signal(SIGTERM));
    ASSERT_TRUE(server.process->wait_exit(support::listening_timeout));
  }

  support::Started_Server server = support::start_server_on(dir.path(), env);
  ASSERT_NE(server.port, 0) << server.process->describe();
  std::vector<long> rss;
  for (int scan = 0; scan < scans; scan++) {
    Session session(server.port, call_timeout);  // a new connection, the next event loop
    ASSERT_EQ(scan_count(&session), items) << "scan " << scan + 1;
    rss.push_back(rss_mib(server.process->pid()));
    std::printf("scan %d: RSS %ld MiB\n", scan + 1, rss.back());
  }
  for (int scan = 1; scan < scans; scan++) {
    EXPECT_LE(rss[scan], rss[0] + cache_mib / 2) << "after scan " << scan + 1;
  }
}

}  // namespace
