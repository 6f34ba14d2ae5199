// The storage layout over a real store: the catalog survives a reopen, two
// creators of one name cannot both win, a deleted table leaves nothing behind,
// every lookup sees the last change to a table from whatever thread, the
// statistics counters stay exact, and a store of another layout version
// is refused. Writes of a thread that holds its replies wait in the log's
// buffer until the flush that every reader of them waits for too.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "engine/keys.h"
#include "support/engine_store.h"

namespace {

Table_Def table_named(const std::string& name) {
  Table_Def def;
  def.name = name;
  def.uuid = "6f1e6e1a-9a53-4a1e-8d62-1f0f0e0c0b0a";
  def.creation_time = 1766496000.125;
  def.key.partition = {"pk", Attr_Type::S};
  def.key.sort = Key_Element{"sk", Attr_Type::N};
  def.attribute_definitions = {{"pk", Attr_Type::S}, {"sk", Attr_Type::N}, {"g", Attr_Type::B}};
  def.throughput = {5, 7, 0, 1766496001.5, 2};
  Index_Def gsi;
  gsi.name = "by_g";
  gsi.id = 2;
  gsi.global = true;
  gsi.key.partition = {"g", Attr_Type::B};
  gsi.projection = {Projection_Type::Include, {"x", "y"}};
  def.global_indexes.push_back(gsi);
  def.stream_enabled = true;
  def.stream_view_type = "NEW_IMAGE";
  def.stream_id = 3;
  def.ttl_enabled = true;
  def.ttl_attribute = "expires";
  def.tags = {{"team", "core"}, {"env", ""}};
  def.deletion_protection = true;
  return def;
}

class Engine_Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.open()); }

  size_t count_keys() {
    rocksdb_iterator_t* it = rocksdb_create_iterator(store_.db().handle, store_.db().read_options);
    size_t n = 0;
    for (rocksdb_iter_seek_to_first(it); rocksdb_iter_valid(it); rocksdb_iter_next(it)) ++n;
    rocksdb_iter_destroy(it);
    return n;
  }

  support::Engine_Store store_;
};

TEST_F(Engine_Test, DefinitionRoundTripsThroughItsStoredForm) {
  Table_Def def = table_named("Things");
  def.id = 42;  // given by catalog_create; a definition without one is not read back
  const std::optional<Table_Def> back = table_def_decode(table_def_encode(def));
  ASSERT_TRUE(back);
  EXPECT_EQ(table_def_encode(*back), table_def_encode(def));
  EXPECT_EQ(back->global_indexes.at(0).projection.non_key_attributes.at(1), "y");
  EXPECT_EQ(back->key.sort->type, Attr_Type::N);
  EXPECT_EQ(back->throughput.last_decrease, 1766496001.5);
  EXPECT_EQ(back->stream_id, 3u);
  EXPECT_FALSE(table_def_decode("{\"name\":\"x\"}"));
  EXPECT_FALSE(table_def_decode("not json"));
}

TEST_F(Engine_Test, TablesSurviveReopenInNameOrderWithFreshIds) {
  Table_Ref a, b;
  ASSERT_EQ(catalog_create(store_.catalog(), table_named("beta"), &a), Catalog_Result::Ok);
  ASSERT_EQ(catalog_create(store_.catalog(), table_named("Alpha"), &b), Catalog_Result::Ok);
  EXPECT_NE(a->id, b->id);
  store_.close();
  ASSERT_TRUE(store_.open());
  bool more = true;
  const std::vector<std::string> names = catalog_list(store_.catalog(), "", 100, &more);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta"}));  // bytewise: 'A' < 'b'
  EXPECT_FALSE(more);
  const Table_Ref found = catalog_find(store_.catalog(), "beta");
  ASSERT_TRUE(found);
  EXPECT_EQ(table_def_encode(*found), table_def_encode(*a));

  // A name deleted and created again gets an id never used before, also
  // after a restart.
  Table_Ref removed, again;
  ASSERT_EQ(catalog_remove(store_.catalog(), "beta", &removed), Catalog_Result::Ok);
  store_.close();
  ASSERT_TRUE(store_.open());
  ASSERT_EQ(catalog_create(store_.catalog(), table_named("beta"), &again), Catalog_Result::Ok);
  EXPECT_GT(again->id, std::max(a->id, b->id));
}

// Every key of the four data spaces of the removed table goes, at both ends
// of its id's range; its stream records and its neighbours' keys stay. With
// keep_data (a job still reads the table) only the definition goes.
TEST_F(Engine_Test, RemovingATableDeletesItsDataRangesAlone) {
  for (const bool keep_data : {false, true}) {
    const std::string name = keep_data ? "kept" : "gone";
    Table_Ref t;
    ASSERT_EQ(catalog_create(store_.catalog(), table_named(name), &t), Catalog_Result::Ok);
    const Key_Space spaces[] = {Key_Space::Items, Key_Space::Index_Entries,
                                Key_Space::Stream_Records, Key_Space::Table_Stats,
                                Key_Space::Table_History};
    std::vector<std::string> keys, expected;
    DB_Batch batch;
    for (const Key_Space space : spaces) {
      for (const uint64_t id : {t->id - 1, t->id, t->id + 1}) {
        for (const std::string_view suffix : {std::string_view(""), std::string_view("\xff\xff")}) {
          std::string key(1, static_cast<char>(space));
          key_append_u64(&key, id);
          key.append(suffix);
          batch.put(key, "v");
          keys.push_back(key);
          if (keep_data || id != t->id || space == Key_Space::Stream_Records) {
            expected.push_back(key);
          }
        }
      }
    }
    ASSERT_EQ(db_write(&store_.db(), batch.get()), Error::None);
    Table_Ref removed;
    ASSERT_EQ(catalog_remove(store_.catalog(), name, &removed, keep_data), Catalog_Result::Ok);
    std::vector<std::string> left;
    for (const std::string& key : keys) {
      char* err = nullptr;
      size_t length = 0;
      char* value = rocksdb_get(store_.db().handle, store_.db().read_options, key.data(),
                                key.size(), &length, &err);
      ASSERT_EQ(err, nullptr);
      if (value != nullptr) left.push_back(key);
      rocksdb_free(value);
    }
    EXPECT_EQ(left, expected) << (keep_data ? "keep_data" : "without keep_data");
    EXPECT_FALSE(catalog_find(store_.catalog(), name));
  }
}

TEST_F(Engine_Test, ListPagesAfterTheStartName) {
  for (const char* n : {"t1", "t2", "t3"}) {
    Table_Ref r;
    ASSERT_EQ(catalog_create(store_.catalog(), table_named(n), &r), Catalog_Result::Ok);
  }
  bool more = false;
  EXPECT_EQ(catalog_list(store_.catalog(), "", 2, &more), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(more);
  EXPECT_EQ(catalog_list(store_.catalog(), "t2", 2, &more), (std::vector<std::string>{"t3"}));
  EXPECT_FALSE(more);
  EXPECT_EQ(catalog_list(store_.catalog(), "t0", 3, &more).size(), 3u);
  EXPECT_FALSE(more);
}

TEST_F(Engine_Test, ExactlyOneOfConcurrentCreatorsWins) {
  constexpr int threads = 16;
  std::atomic<int> wins{0}, exists{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      Table_Ref r;
      switch (catalog_create(store_.catalog(), table_named("race"), &r)) {
        case Catalog_Result::Ok:
          ++wins;
          break;
        case Catalog_Result::Exists:
          ++exists;
          break;
        default:
          break;
      }
    });
  }
  for (std::thread& t : pool) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(exists.load(), threads - 1);
}

// Each thread keeps the definitions it looked up: a change made on any
// thread must reach the next lookup of every other, and a catalog must
// never answer with what another one (at the same address, say) held.
TEST_F(Engine_Test, EveryLookupSeesTheLastChangeWhateverThreadMadeIt) {
  Table_Ref t;
  ASSERT_EQ(catalog_create(store_.catalog(), table_named("t"), &t), Catalog_Result::Ok);
  ASSERT_EQ(catalog_find(store_.catalog(), "t")->deletion_protection, true);
  const auto on_other_thread = [](auto step) { std::thread(step).join(); };

  Table_Def changed = *t;
  changed.deletion_protection = false;
  Table_Ref replaced;
  on_other_thread([&] {
    ASSERT_TRUE(catalog_find(store_.catalog(), "t")->deletion_protection);
    ASSERT_EQ(catalog_replace(store_.catalog(), changed, &replaced), Catalog_Result::Ok);
  });
  EXPECT_FALSE(catalog_find(store_.catalog(), "t")->deletion_protection);
  EXPECT_TRUE(t->deletion_protection);  // a reference held keeps its view

  Table_Ref removed;
  on_other_thread([&] {
    ASSERT_EQ(catalog_remove(store_.catalog(), "t", &removed), Catalog_Result::Ok);
  });
  EXPECT_EQ(catalog_find(store_.catalog(), "t"), nullptr);
  Table_Ref again;
  on_other_thread([&] {
    ASSERT_EQ(catalog_create(store_.catalog(), table_named("t"), &again), Catalog_Result::Ok);
  });
  ASSERT_NE(catalog_find(store_.catalog(), "t"), nullptr);
  EXPECT_EQ(catalog_find(store_.catalog(), "t")->id, again->id);

  // Catalogs one after another, each likely where the last one was.
  for (int i = 0; i < 3; ++i) {
    auto other = std::make_unique<support::Engine_Store>();
    ASSERT_TRUE(other->open());
    Table_Def def = table_named("t");
    def.tags = {{"store", std::to_string(i)}};
    Table_Ref made;
    ASSERT_EQ(catalog_create(other->catalog(), def, &made), Catalog_Result::Ok);
    const Table_Ref found = catalog_find(other->catalog(), "t");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->tags, def.tags);
  }
}

TEST_F(Engine_Test, CountersStayExactUnderConcurrentWritesAndDeleteLeavesNothing) {
  Table_Ref t;
  ASSERT_EQ(catalog_create(store_.catalog(), table_named("counted"), &t), Catalog_Result::Ok);
  const size_t keys_before = count_keys();
  constexpr int threads = 8, writes = 200;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      for (int j = 0; j < writes; ++j) {
        std::pmr::string key;
        item_key_append(&key, t->id, "p" + std::to_string(i), "s" + std::to_string(j));
        const Engine_Change change{key, "value", false};
        // Every item counts 10 bytes in, then a second pass takes 3 off each.
        const Stats_Delta delta{t->id, 1, 10};
        ASSERT_EQ(engine_write(store_.engine(), {&change, 1}, {&delta, 1}), Error::None);
        const Stats_Delta shrink{t->id, 0, -3};
        ASSERT_EQ(engine_write(store_.engine(), {}, {&shrink, 1}), Error::None);
      }
    });
  }
  for (std::thread& th : pool) th.join();
  int64_t items = 0, bytes = 0;
  ASSERT_EQ(engine_table_stats(store_.engine(), t->id, &items, &bytes), Error::None);
  EXPECT_EQ(items, threads * writes);
  EXPECT_EQ(bytes, threads * writes * 7);

  std::pmr::string key;
  item_key_append(&key, t->id, "p1", "s1");
  std::pmr::monotonic_buffer_resource arena;
  std::string_view value;
  bool found = false;
  ASSERT_EQ(engine_get(store_.engine(), key, &arena, &value, &found), Error::None);
  EXPECT_TRUE(found);
  EXPECT_EQ(value, "value");

  Table_Ref removed;
  ASSERT_EQ(catalog_remove(store_.catalog(), "counted", &removed), Catalog_Result::Ok);
  ASSERT_EQ(engine_get(store_.engine(), key, &arena, &value, &found), Error::None);
  EXPECT_FALSE(found);
  // The stored counters went with the items: what a new engine reads.
  store_.close();
  ASSERT_TRUE(store_.open());
  ASSERT_EQ(engine_table_stats(store_.engine(), t->id, &items, &bytes), Error::None);
  EXPECT_EQ(items, 0);
  EXPECT_EQ(bytes, 0);
  EXPECT_LT(count_keys(), keys_before);  // the catalog key went, the items are range-deleted
}

TEST_F(Engine_Test, StoreOfAnotherLayoutVersionIsRefused) {
  const std::string key = meta_key("layout");
  char* err = nullptr;
  rocksdb_put(store_.db().handle, store_.db().write_options, key.data(), key.size(), "99", 2, &err);
  ASSERT_EQ(err, nullptr);
  store_.close();
  ASSERT_TRUE(store_.open_store());
  std::string reason;
  EXPECT_EQ(store_.open_engine(&reason), Error::Corruption);
  EXPECT_NE(reason.find("99"), std::string::npos);
}

// A thread's writes share one kept batch: each must carry its own changes
// alone, after a small write as after one too large for the batch to be kept.
TEST_F(Engine_Test, EachWriteCarriesOnlyItsOwnChanges) {
  const std::string a = "\x02"
                        "a",
                    b = "\x02"
                        "b";
  for (const size_t first_bytes : {size_t{1}, size_t{2} << 20}) {
    const std::string first(first_bytes, 'f');
    const Engine_Change earlier[] = {{a, first}};
    ASSERT_EQ(engine_write(store_.engine(), earlier, {}), Error::None);
    DB_Batch elsewhere;  // the key changed by another writer in between
    elsewhere.put(a, "other");
    ASSERT_EQ(db_write(&store_.db(), elsewhere.get()), Error::None);
    const Engine_Change later[] = {{b, "later"}};
    ASSERT_EQ(engine_write(store_.engine(), later, {}), Error::None);
    std::pmr::monotonic_buffer_resource arena;
    std::string_view value;
    bool found = false;
    ASSERT_EQ(engine_get(store_.engine(), a, &arena, &value, &found), Error::None);
    EXPECT_EQ(value, "other") << "after a first write of " << first_bytes << " bytes";
    ASSERT_EQ(engine_get(store_.engine(), b, &arena, &value, &found), Error::None);
    EXPECT_EQ(value, "later");
  }
}

TEST(Item_Lock_Test, OverlappingKeySetsInAnyOrderDoNotDeadlock) {
  auto engine = std::make_unique<Engine>();
  std::atomic<int> done{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < 8; ++i) {
    pool.emplace_back([&, i] {
      for (int j = 0; j < 2000; ++j) {
        std::string_view keys[] = {"a", "b", "c"};
        if ((i + j) % 2) std::swap(keys[0], keys[2]);
        Item_Lock lock(engine.get(), keys);
      }
      ++done;
    });
  }
  for (std::thread& t : pool) t.join();
  EXPECT_EQ(done.load(), 8);
}

// The bytes of the store's write-ahead logs that the OS holds.
uint64_t wal_bytes_on_disk(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".log") total += entry.file_size();
  }
  return total;
}

TEST_F(Engine_Test, HeldWriteReachesTheOSOnlyAtTheFlushItsReadersWaitFor) {
  Engine* engine = store_.engine();
  const std::string value_bytes(100, 'v');
  const Engine_Change change{"held-key", value_bytes};
  const uint64_t before = wal_bytes_on_disk(store_.path());
  // Written as an event loop writes: held, its reply to wait for the flush.
  std::thread loop([&] {
    db_wal_hold_on_this_thread(true);
    EXPECT_EQ(engine_write(engine, {&change, 1}, {}), Error::None);
  });
  loop.join();
  EXPECT_EQ(wal_bytes_on_disk(store_.path()), before) << "a held write went to the OS at once";

  // Another thread reads it: a reply with it must wait for the flush.
  std::pmr::monotonic_buffer_resource memory;
  std::string_view value;
  bool found = false;
  ASSERT_EQ(engine_get(engine, change.key, &memory, &value, &found), Error::None);
  ASSERT_TRUE(found);
  const uint64_t target = engine_wal_unflushed(engine);
  EXPECT_NE(target, 0u);

  // A failed flush hands nothing over and leaves the reply waiting.
  engine->wal_flush_fault = true;
  EXPECT_FALSE(engine_wal_flush_to(engine, target));
  EXPECT_EQ(engine_wal_unflushed(engine), target);
  EXPECT_EQ(wal_bytes_on_disk(store_.path()), before);

  engine->wal_flush_fault = false;
  EXPECT_TRUE(engine_wal_flush_to(engine, target));
  EXPECT_EQ(engine_wal_unflushed(engine), 0u);
  EXPECT_GT(wal_bytes_on_disk(store_.path()), before + change.value.size());
  // Covered already: no flush, so even a failing one is not tried.
  engine->wal_flush_fault = true;
  EXPECT_TRUE(engine_wal_flush_to(engine, target));
  engine->wal_flush_fault = false;

  // A thread that answers nobody (TTL, backups, transfers) flushes with its write.
  const uint64_t flushed = wal_bytes_on_disk(store_.path());
  ASSERT_EQ(engine_write(engine, {&change, 1}, {}), Error::None);
  EXPECT_GT(wal_bytes_on_disk(store_.path()), flushed);
}

}  // namespace
