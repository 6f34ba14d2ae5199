// A damaged store as the real binary meets it at start-up: a store whose
// CURRENT file is gone, a write-ahead log damaged in its middle, a damaged
// manifest and a cut-short table file. Each is refused at every start, with
// the reason on the line after "Failed to initialize storage: OpenFailed",
// and nothing in the directory changes; KELMAR_RECOVER_WAL=1 opens a store
// whose log is damaged at its last consistent point and says what it
// dropped. Every start and request is bounded by support's time limits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/dynamo_client.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using Reply = support::Dynamo_Reply;
using Session = support::Dynamo_Session;

constexpr support::Duration call_timeout{8000};  // one request and its reply
constexpr int logged_items = 400;                // PutItems of about 1 KB in the log
const std::string failure_line = "Failed to initialize storage: OpenFailed\n";

void create_and_fill(Session* session, int items) {
  std::optional<Reply> created = session->call(
      "CreateTable", R"({"TableName":"kept","BillingMode":"PAY_PER_REQUEST",)"
                     R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
                     R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}]})");
  ASSERT_TRUE(created && created->status == 200) << support::dynamo_describe(created);
  const std::string payload(1000, 'v');
  for (int n = 0; n < items; n++) {
    std::optional<Reply> put =
        session->call("PutItem", R"({"TableName":"kept","Item":{"pk":{"S":"k)" + std::to_string(n) +
                                     R"("},"v":{"S":")" + payload + "\"}}}");
    ASSERT_TRUE(put && put->status == 200) << support::dynamo_describe(put);
  }
}

// The item numbers a Scan of every page finds.
std::set<int> stored_items(Session* session) {
  std::set<int> found;
  std::string start;
  for (int page = 0; page < 1000; page++) {
    std::string body = R"({"TableName":"kept","ProjectionExpression":"pk")";
    if (!start.empty()) body += R"(,"ExclusiveStartKey":)" + start;
    std::optional<Reply> reply = session->call("Scan", body + "}");
    if (!reply || reply->status != 200) {
      ADD_FAILURE() << "Scan: " << support::dynamo_describe(reply);
      return found;
    }
    for (size_t at = reply->body.find(R"("S":"k)"); at != std::string::npos;
         at = reply->body.find(R"("S":"k)", at + 1)) {
      found.insert(std::stoi(reply->body.substr(at + 6)));
    }
    const size_t last = reply->body.find(R"("LastEvaluatedKey":)");
    if (last == std::string::npos) return found;
    start = reply->body.substr(last + 19, reply->body.size() - last - 20);
  }
  ADD_FAILURE() << "Scan: too many pages";
  return found;
}

// Every file of `dir` with its size and modification time: what a refused
// start must leave exactly as it was. Without info_logs, RocksDB's LOG
// files are left out: an open that RocksDB itself refuses starts a new one.
std::map<std::string, std::pair<uintmax_t, int64_t>> listing(const std::string& dir,
                                                             bool info_logs = true) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (!info_logs && entry.path().filename().string().starts_with("LOG")) continue;
    struct stat st {};
    stat(entry.path().c_str(), &st);
    files[entry.path().filename()] = {uintmax_t(st.st_size),
                                      int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return files;
}

// Starts the binary on `data_dir` and expects it to refuse: status 1 and two
// lines on standard error. Returns the second, the reason.
std::string refused_start(const std::string& data_dir, std::vector<support::Env_Var> env = {}) {
  support::Server_Process server;
  support::Process_Options options;
  options.env = {{"KELMAR_HOST", "127.0.0.1"}, {"KELMAR_PORT", "0"}, {"KELMAR_DATA_DIR", data_dir}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  if (!server.start(options)) {
    ADD_FAILURE() << server.error();
    return "";
  }
  std::optional<int> status = server.wait_exit(support::listening_timeout);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << server.describe();
  const std::string err = server.stderr_text();
  EXPECT_EQ(err.substr(0, failure_line.size()), failure_line) << server.describe();
  const std::string reason =
      err.size() > failure_line.size() ? err.substr(failure_line.size()) : "";
  EXPECT_TRUE(!reason.empty() && reason.find('\n') == reason.size() - 1)
      << "not one reason line: " << err;
  return reason;
}

std::string newest(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  std::string found;
  for (const auto& [name, info] : listing(dir)) {
    if (name.starts_with(prefix) && name.ends_with(suffix)) found = name;  // names sort by number
  }
  return found;
}

void flip_middle(const std::string& path) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(0, std::ios::end);
  const std::streamoff middle = file.tellg() / 2;
  std::string bytes(16, '\0');
  file.seekg(middle);
  file.read(bytes.data(), 16);
  for (char& c : bytes) c = static_cast<char>(~c);
  file.seekp(middle);
  file.write(bytes.data(), 16);
}

bool stop(support::Started_Server* server) {
  std::optional<int> status = server->process->send_signal(SIGTERM)
                                  ? server->process->wait_exit(support::listening_timeout)
                                  : std::nullopt;
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(e2e_store_damage, StoreWithoutCurrentIsRefusedAtEveryStartAndLeftAsItWas) {
  support::Temp_Dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string data_dir = dir.path() + "/data";
  {
    // A directory that does not exist yet gets a new store.
    support::Started_Server server = support::start_server_on(data_dir);
    ASSERT_NE(server.port, 0) << server.process->describe();
    Session session(server.port, call_timeout);
    create_and_fill(&session, 20);
    ASSERT_TRUE(stop(&server)) << server.process->describe();
  }
  ASSERT_TRUE(fs::remove(data_dir + "/CURRENT"));
  const auto before = listing(data_dir);
  const std::string manifest = newest(data_dir, "MANIFEST-", "");
  ASSERT_FALSE(manifest.empty());

  // The first refused start used to leave a new, empty store behind, which
  // the second start served after deleting the old files.
  for (int start = 1; start <= 2; start++) {
    const std::string reason = refused_start(data_dir);
    EXPECT_NE(reason.find(data_dir + " holds a store's files"), std::string::npos) << reason;
    EXPECT_NE(reason.find("no CURRENT file"), std::string::npos) << reason;
    EXPECT_NE(reason.find(manifest), std::string::npos) << reason;
    EXPECT_EQ(listing(data_dir), before) << "start " << start << " changed the directory";
  }

  // The reason's way back: a CURRENT naming the newest manifest.
  std::ofstream(data_dir + "/CURRENT") << manifest << "\n";
  support::Started_Server server = support::start_server_on(data_dir);
  ASSERT_NE(server.port, 0) << server.process->describe();
  Session session(server.port, call_timeout);
  EXPECT_EQ(stored_items(&session).size(), 20u);
}

TEST(e2e_store_damage, LogDamagedInTheMiddleIsRefusedUntilRecoveredOnPurpose) {
  support::Temp_Dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string data_dir = dir.path();
  {
    // Killed, so the items are in the log only.
    support::Started_Server server = support::start_server_on(data_dir);
    ASSERT_NE(server.port, 0) << server.process->describe();
    Session session(server.port, call_timeout);
    create_and_fill(&session, logged_items);
    ASSERT_TRUE(server.process->send_signal(SIGKILL));
    ASSERT_TRUE(server.process->wait_exit());
  }
  const std::string log = newest(data_dir, "", ".log");
  ASSERT_FALSE(log.empty());
  flip_middle(data_dir + "/" + log);
  const auto before = listing(data_dir, false);

  for (int start = 1; start <= 2; start++) {
    const std::string reason = refused_start(data_dir);
    EXPECT_NE(reason.find("write-ahead log " + data_dir + "/" + log + " is damaged at byte "),
              std::string::npos)
        << reason;
    EXPECT_NE(reason.find("checksum mismatch"), std::string::npos) << reason;
    EXPECT_NE(reason.find("KELMAR_RECOVER_WAL=1"), std::string::npos) << reason;
    EXPECT_EQ(listing(data_dir, false), before) << "start " << start << " changed the store";
  }

  // On purpose: the store opens with the items before the damage, every one
  // of them (the writes were one at a time, so the log holds them in order),
  // and says how many write batches it dropped.
  size_t recovered = 0;
  {
    support::Started_Server server =
        support::start_server_on(data_dir, {{"KELMAR_RECOVER_WAL", "1"}});
    ASSERT_NE(server.port, 0) << server.process->describe();
    const std::string err = server.process->stderr_text();
    EXPECT_NE(err.find("opened at the last consistent point"), std::string::npos) << err;
    Session session(server.port, call_timeout);
    const std::set<int> items = stored_items(&session);
    recovered = items.size();
    EXPECT_GT(recovered, 0u);
    EXPECT_LT(recovered, size_t(logged_items));
    EXPECT_EQ(items.empty() ? -1 : *items.rbegin(), int(recovered) - 1) << "not a prefix";
    const size_t with = err.find(", with ");
    ASSERT_NE(with, std::string::npos) << err;
    const int dropped = std::stoi(err.substr(with + 7));
    // What was read after the damage, all but the write the damage hit (and,
    // when it hit a record's header, the rest of its 32 KiB block).
    EXPECT_LT(int(recovered) + dropped, logged_items) << err;
    EXPECT_GE(int(recovered) + dropped + 30, logged_items) << err;
    ASSERT_TRUE(stop(&server)) << server.process->describe();
  }
  // And from then on without the setting.
  support::Started_Server server = support::start_server_on(data_dir);
  ASSERT_NE(server.port, 0) << server.process->describe();
  EXPECT_EQ(server.process->stderr_text(), "");
  Session session(server.port, call_timeout);
  EXPECT_EQ(stored_items(&session).size(), recovered);
}

TEST(e2e_store_damage, DamagedManifestOrTableFileIsRefusedAlsoWithRecovery) {
  support::Temp_Dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string store = dir.path() + "/store";
  {
    support::Started_Server server = support::start_server_on(store);
    ASSERT_NE(server.port, 0) << server.process->describe();
    Session session(server.port, call_timeout);
    create_and_fill(&session, 100);
    ASSERT_TRUE(stop(&server)) << server.process->describe();  // flushed to a table file
  }
  struct Case {
    const char* note;
    std::string file;  // in the store
    bool cut;          // cut to half its size; else 16 bytes flipped in its middle
  };
  const Case cases[] = {
      {"manifest flipped", newest(store, "MANIFEST-", ""), false},
      {"table file cut short", newest(store, "", ".sst"), true},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.file.empty()) << c.note;
    const std::string copy = dir.path() + "/" + c.note;
    fs::copy(store, copy);
    if (c.cut) {
      fs::resize_file(copy + "/" + c.file, fs::file_size(copy + "/" + c.file) / 2);
    } else {
      flip_middle(copy + "/" + c.file);
    }
    for (const char* recover : {"0", "1"}) {
      const std::string reason = refused_start(copy, {{"KELMAR_RECOVER_WAL", recover}});
      EXPECT_NE(reason.find(copy + "/" + c.file), std::string::npos)
          << c.note << ", KELMAR_RECOVER_WAL=" << recover << ": " << reason;
    }
  }
}

}  // namespace
