// A temp store with an open Engine, tables made in its catalog and requests
// through the front door, for the engine and operation tests. See
// engine_store.h for the conventions.
#include "support/engine_store.h"

#include <utility>

#include "dispatch.h"
#include "engine/indexes.h"
#include "http/http.h"

namespace support {

::testing::AssertionResult Engine_Store::open() {
  ::testing::AssertionResult stored = open_store();
  if (!stored) return stored;
  std::string reason;
  const Error error = open_engine(&reason);
  if (error != Error::None) {
    return ::testing::AssertionFailure() << "engine_open: " << error_name(error) << ": " << reason;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Engine_Store::open_store() {
  // Without its directory the store would land at /store.
  if (dir_.path().empty()) return ::testing::AssertionFailure() << "no temp directory";
  DB_Open_Result opened = db_open(path(), true);
  if (opened.error != Error::None) {
    return ::testing::AssertionFailure()
           << "db_open " << path() << ": " << error_name(opened.error) << ": " << opened.reason;
  }
  db_ = opened.db;
  return ::testing::AssertionSuccess();
}

Error Engine_Store::open_engine(std::string* reason) {
  engine_ = std::make_unique<Engine>();
  return engine_open(engine_.get(), &db_, reason);
}

void Engine_Store::close() {
  // The engine reads through the store until it is gone; a backfill still
  // running would too, so it is stopped first.
  if (engine_) index_backfills_stop(engine_.get());
  engine_.reset();
  db_close(db_);
  db_ = DB{};
}

::testing::AssertionResult Engine_Store::create_table(Table_Def def, Table_Ref* created) {
  const std::string name = def.name;
  Table_Ref ref;
  const Catalog_Result result = catalog_create(catalog(), std::move(def), &ref);
  if (result != Catalog_Result::Ok) {
    return ::testing::AssertionFailure()
           << "catalog_create " << name << ": Catalog_Result " << static_cast<int>(result);
  }
  if (created != nullptr) *created = std::move(ref);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Engine_Store::create_table(std::string name, Attr_Type partition,
                                                      std::optional<Attr_Type> sort,
                                                      Table_Ref* created) {
  Table_Def def;
  def.name = std::move(name);
  def.key.partition = {"pk", partition};
  def.attribute_definitions = {{"pk", partition}};
  if (sort) {
    def.key.sort = Key_Element{"sk", *sort};
    def.attribute_definitions.push_back({"sk", *sort});
  }
  def.on_demand = true;
  return create_table(std::move(def), created);
}

Call_Reply Engine_Store::call(std::string_view operation, std::string_view body) {
  return call_target("DynamoDB_20120810." + std::string(operation), body);
}

Call_Reply Engine_Store::call_target(std::string_view target, std::string_view body) {
  const HTTP_Header headers[] = {{"X-Amz-Target", target}};
  HTTP_Request request;
  request.method = HTTP_Method::POST;
  request.headers = headers;
  request.body = body;
  arena_.reset();
  const HTTP_Response response = handle_http_request(engine_.get(), &request, &arena_);
  return Call_Reply{static_cast<int>(response.status), std::string(response.body)};
}

}  // namespace support
