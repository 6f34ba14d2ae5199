// A real store for the tests of the engine and the operations: a fresh
// directory holding a RocksDB store with an Engine open on it, tables made
// straight in the catalog, and requests sent through the front door
// (handle_http_request) as the server would send them.
//
// Conventions:
// - Engine_Store owns the directory, the store and the engine. close() and
//   the destructor release the engine first, then the store; the directory
//   stays until the owner goes, so a store closed and opened again finds
//   what it held.
// - Failures come back as ::testing::AssertionResult, to be checked with
//   ASSERT_TRUE; the message says which step failed and why.
// - call() reuses one request arena and is for one thread at a time; the
//   Call_Reply it returns holds copies that outlive the next call.
//
// Typical use:
//   support::Engine_Store store_;                      // a fixture member
//   void SetUp() override { ASSERT_TRUE(store_.open()); }
//   ASSERT_TRUE(store_.create_table("things", Attr_Type::S, Attr_Type::N));
//   support::Call_Reply reply = store_.call("GetItem", R"({"TableName":"things",...})");
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "http/arena.h"
#include "support/process.h"

namespace support {

// What the front door answered: the HTTP status and the body.
struct Call_Reply {
  int status = 0;
  std::string body;
};

class Engine_Store {
 public:
  Engine_Store() = default;
  ~Engine_Store() { close(); }
  Engine_Store(const Engine_Store&) = delete;
  Engine_Store& operator=(const Engine_Store&) = delete;

  // open_store(), then open_engine(). On failure what did open stays open
  // until close().
  ::testing::AssertionResult open();

  // The two steps of open(), for tests of opening itself. open_store opens
  // the store at path(), making it on first use. open_engine makes an Engine
  // on the open store and returns what engine_open returned, with its reason
  // in `*reason`.
  ::testing::AssertionResult open_store();
  Error open_engine(std::string* reason);

  // Closes the engine, then the store; does nothing for what is not open.
  void close();

  // Valid while open (the engine from open_engine on, even if that failed).
  Engine* engine() { return engine_.get(); }
  Catalog* catalog() { return &engine_->catalog; }
  DB& db() { return db_; }
  std::string path() const { return dir_.path() + "/store"; }

  // Publishes `def` with catalog_create; its result in `*created` when given.
  ::testing::AssertionResult create_table(Table_Def def, Table_Ref* created = nullptr);
  // An on-demand table keyed by "pk" of type `partition` and, when `sort` is
  // given, "sk" of that type.
  ::testing::AssertionResult create_table(std::string name, Attr_Type partition,
                                          std::optional<Attr_Type> sort = std::nullopt,
                                          Table_Ref* created = nullptr);

  // POSTs `body` with "X-Amz-Target: DynamoDB_20120810.<operation>" (its only
  // header) through handle_http_request and copies out the reply.
  Call_Reply call(std::string_view operation, std::string_view body);
  // The same with the whole X-Amz-Target given ("DynamoDBStreams_20120810.GetRecords").
  Call_Reply call_target(std::string_view target, std::string_view body);

 private:
  Temp_Dir dir_;  // declared first so that it goes last
  DB db_;
  std::unique_ptr<Engine> engine_;
  Request_Arena arena_;
};

}  // namespace support
