// Reading a table as of a cut (History_Reader) over what the write path
// leaves: every moment between writes reads back as the table was, deleted
// and re-made items included, a read resumed after any key goes on where
// the first stopped, and a backup whose copy the server stopped before it
// ran resumes after a restart with the table as of its cut, not as it is.
#include "engine/history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/attribute_json.h"
#include "api/json_writer.h"
#include "engine/backups.h"
#include "engine/engine.h"
#include "support/engine_store.h"

namespace {

std::string json_of(std::string_view encoded) {
  std::pmr::string text;
  Json_Writer w = json_writer_init(&text);
  if (!json_item_encoded(&w, encoded)) return "malformed";
  return std::string(text);
}

// The table as the reader gives it: the items' JSON in key order.
std::vector<std::string> read_as_of(Engine* engine, uint64_t table_id, uint64_t cut,
                                    std::string_view start_after = {},
                                    std::vector<std::string>* suffixes = nullptr) {
  std::vector<std::string> items;
  History_Reader reader(engine, table_id, cut, start_after);
  while (reader.next()) {
    items.push_back(json_of(reader.value()));
    if (suffixes != nullptr) suffixes->emplace_back(reader.key_suffix());
  }
  EXPECT_EQ(reader.error(), Error::None);
  return items;
}

class History_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.open());
    ASSERT_TRUE(store_.create_table("tbl", Attr_Type::S));
    ok("UpdateContinuousBackups",
       R"({"TableName":"tbl","PointInTimeRecoverySpecification":{"PointInTimeRecoveryEnabled":true}})");
  }

  void ok(std::string_view operation, const std::string& body) {
    const support::Call_Reply reply = store_.call(operation, body);
    ASSERT_EQ(reply.status, 200) << operation << " " << body << " -> " << reply.body;
  }
  void put(const std::string& pk, int v) {
    ok("PutItem", R"({"TableName":"tbl","Item":{"pk":{"S":")" + pk + R"("},"v":{"N":")" +
                      std::to_string(v) + R"("}}})");
  }
  void remove(const std::string& pk) {
    ok("DeleteItem", R"({"TableName":"tbl","Key":{"pk":{"S":")" + pk + R"("}}})");
  }
  uint64_t table_id() { return catalog_find(store_.catalog(), "tbl")->id; }
  // The current table, the model every cut is checked against.
  std::vector<std::string> now() { return read_as_of(store_.engine(), table_id(), UINT64_MAX); }

  support::Engine_Store store_;
};

TEST_F(History_Test, EveryMomentReadsBackAsTheTableWas) {
  put("a", 1);  // before the first cut: present from the start
  put("b", 1);
  struct Moment {
    uint64_t cut;
    std::vector<std::string> items;
  };
  std::vector<Moment> moments;
  auto mark = [&] { moments.push_back({history_stamp_take(store_.engine()), now()}); };
  mark();
  put("a", 2);
  mark();
  remove("b");
  mark();
  put("b", 3);  // made again after its deletion
  put("c", 1);
  mark();
  put("a", 3);
  put("a", 4);  // two changes of one item between two cuts
  remove("c");
  mark();
  for (size_t i = 0; i < moments.size(); ++i) {
    EXPECT_EQ(read_as_of(store_.engine(), table_id(), moments[i].cut), moments[i].items)
        << "moment " << i;
  }
  // A read resumed after each key goes on exactly where the whole read went.
  std::vector<std::string> suffixes;
  const std::vector<std::string> whole =
      read_as_of(store_.engine(), table_id(), moments[2].cut, {}, &suffixes);
  for (size_t i = 0; i < suffixes.size(); ++i) {
    const std::vector<std::string> rest =
        read_as_of(store_.engine(), table_id(), moments[2].cut, suffixes[i]);
    EXPECT_EQ(rest, std::vector<std::string>(whole.begin() + i + 1, whole.end())) << i;
  }
}

TEST_F(History_Test, DisablingDropsTheHistory) {
  put("a", 1);
  const uint64_t cut = history_stamp_take(store_.engine());
  put("a", 2);
  ok("UpdateContinuousBackups",
     R"({"TableName":"tbl","PointInTimeRecoverySpecification":{"PointInTimeRecoveryEnabled":false}})");
  put("a", 3);
  // Without history the table as of any cut is the table as it is.
  EXPECT_EQ(read_as_of(store_.engine(), table_id(), cut), now());
}

TEST_F(History_Test, ACopyStoppedBeforeItRanResumesAfterARestartAsOfItsCut) {
  ok("UpdateContinuousBackups",
     R"({"TableName":"tbl","PointInTimeRecoverySpecification":{"PointInTimeRecoveryEnabled":false}})");
  for (int i = 0; i < 30; ++i) put("k" + std::to_string(i), i);
  const std::vector<std::string> at_cut = now();
  backup_jobs_stop(store_.engine());  // the copy is stored CREATING and never runs
  ok("CreateBackup", R"({"TableName":"tbl","BackupName":"cut"})");
  for (int i = 0; i < 30; i += 2) put("k" + std::to_string(i), 100 + i);
  remove("k1");
  put("new", 1);
  const std::vector<Backup_Ref> stored = backups_list(store_.engine());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->status, Backup_Status::Creating);
  const uint64_t number = stored[0]->number;

  store_.close();
  ASSERT_TRUE(store_.open());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Backup_Ref b;
  for (;;) {
    b = backups_list(store_.engine()).at(0);
    if (b->status == Backup_Status::Available) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the copy did not resume";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(b->items, static_cast<int64_t>(at_cut.size()));
  // The backup's items are the table at the cut.
  std::vector<std::string> copied;
  const std::string begin = backup_def_key(number) + std::string(1, '\0');
  const std::string end = backup_def_key(number + 1);
  rocksdb_iterator_t* it = rocksdb_create_iterator(store_.db().handle, store_.db().read_options);
  for (rocksdb_iter_seek(it, begin.data(), begin.size()); rocksdb_iter_valid(it);
       rocksdb_iter_next(it)) {
    size_t kn = 0, vn = 0;
    const char* k = rocksdb_iter_key(it, &kn);
    if (std::string_view(k, kn) >= end) break;
    const char* v = rocksdb_iter_value(it, &vn);
    copied.push_back(json_of({v, vn}));
  }
  rocksdb_iter_destroy(it);
  EXPECT_EQ(copied, at_cut);
  // The pin is gone with the copy, and with it the history of a table
  // without point-in-time recovery.
  EXPECT_FALSE(backup_pinned(store_.engine(), table_id()));
}

}  // namespace
