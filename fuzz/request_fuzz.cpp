// Fuzzes a whole request through the front door: the input's first byte
// picks an operation, the rest is its body, and handle_http_request runs it
// against one Engine on a real store, as the server would. The store lives
// under /dev/shm when there is one (else $TMPDIR or /tmp) and holds two
// tables made through CreateTable at start:
//   "fuzz"   pk S, sk N, a local index on "lsk" (N) and a global index on
//            "gpk" (S) / "gsk" (N), both projecting ALL;
//   "plain"  pk S only, with a NEW_AND_OLD_IMAGES stream.
// It is thrown away and made again every `runs_per_store` inputs, so that
// what the fuzzer writes (tables included) stays small. Checked:
// - nothing crashes or leaks, and every allocation of the request stays in
//   its bounds (Heap_Resource as the request's memory);
// - the status is 200, 400 or 501 (a 500 means the store failed, which a
//   store on a local disk does not);
// - the body is JSON, an object, and x-amz-crc32 is its CRC-32 (but for a
//   501, which has none); a 400 carries a string "__type" of the form
//   "...#<Type>" and a string "message" (or "Message"), which only a
//   SerializationException may leave out, as DynamoDB does.
#include <libdeflate.h>
#include <simdjson.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.h"
#include "engine/engine.h"
#include "engine/indexes.h"
#include "fuzz_support.h"
#include "http/http.h"
#include "storage/db.h"

namespace {

constexpr size_t max_input = 64 << 10;  // longer bodies only slow the run
constexpr int runs_per_store = 10000;   // inputs before the store is made again

// The operation picked by the first byte (modulo the count); a name with a
// dot is a whole target, any other is one of DynamoDB_20120810.
constexpr std::string_view operations[] = {
    "CreateTable",
    "DescribeTable",
    "PutItem",
    "GetItem",
    "UpdateItem",
    "DeleteItem",
    "Query",
    "Scan",
    "BatchGetItem",
    "BatchWriteItem",
    "TransactWriteItems",
    "TransactGetItems",
    "UpdateTable",
    "DeleteTable",
    "ListTables",
    "DescribeTimeToLive",
    "UpdateTimeToLive",
    "TagResource",
    "UntagResource",
    "ListTagsOfResource",
    "DescribeLimits",
    "DescribeEndpoints",
    "DescribeContinuousBackups",
    "ExecuteStatement",
    "BatchExecuteStatement",
    "ExecuteTransaction",
    "DynamoDBStreams_20120810.ListStreams",
    "DynamoDBStreams_20120810.DescribeStream",
    "DynamoDBStreams_20120810.GetShardIterator",
    "DynamoDBStreams_20120810.GetRecords",
    "UpdateContributorInsights",
    "DescribeContributorInsights",
    "ListContributorInsights",
    "PutResourcePolicy",
    "GetResourcePolicy",
    "DeleteResourcePolicy",
    "CreateGlobalTable",
    "DescribeGlobalTable",
    "ListGlobalTables",
    "UpdateGlobalTable",
    "DescribeGlobalTableSettings",
    "UpdateGlobalTableSettings",
    "DescribeTableReplicaAutoScaling",
    "UpdateTableReplicaAutoScaling",
    "EnableKinesisStreamingDestination",
    "DisableKinesisStreamingDestination",
    "DescribeKinesisStreamingDestination",
    "UpdateKinesisStreamingDestination",
    "CreateBackup",
    "DescribeBackup",
    "ListBackups",
    "DeleteBackup",
    "RestoreTableFromBackup",
    "UpdateContinuousBackups",
    "RestoreTableToPointInTime",
    "CreateBackupPreview",  // no such operation: the 501 reply
};
constexpr size_t operation_count = sizeof(operations) / sizeof(operations[0]);

constexpr std::string_view fixed_tables[] = {
    R"({"TableName":"fuzz","BillingMode":"PAY_PER_REQUEST",)"
    R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},)"
    R"({"AttributeName":"sk","AttributeType":"N"},{"AttributeName":"lsk","AttributeType":"N"},)"
    R"({"AttributeName":"gpk","AttributeType":"S"},{"AttributeName":"gsk","AttributeType":"N"}],)"
    R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}],)"
    R"("LocalSecondaryIndexes":[{"IndexName":"by_lsk","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},)"
    R"({"AttributeName":"lsk","KeyType":"RANGE"}],"Projection":{"ProjectionType":"ALL"}}],)"
    R"("GlobalSecondaryIndexes":[{"IndexName":"by_g","KeySchema":[{"AttributeName":"gpk","KeyType":"HASH"},)"
    R"({"AttributeName":"gsk","KeyType":"RANGE"}],"Projection":{"ProjectionType":"ALL"}}]})",
    R"({"TableName":"plain","BillingMode":"PAY_PER_REQUEST",)"
    R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],)"
    R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
    R"("StreamSpecification":{"StreamEnabled":true,"StreamViewType":"NEW_AND_OLD_IMAGES"}})",
};

HTTP_Response call(Engine* engine, std::string_view operation, std::string_view body,
                   std::pmr::memory_resource* alloc) {
  const std::string target = operation.find('.') != std::string_view::npos
                                 ? std::string(operation)
                                 : "DynamoDB_20120810." + std::string(operation);
  const HTTP_Header headers[] = {{"X-Amz-Target", target}};
  HTTP_Request request;
  request.method = HTTP_Method::POST;
  request.headers = headers;
  request.body = body;
  return handle_http_request(engine, &request, alloc);
}

// The store and its engine for a stretch of runs; the engine goes first.
class Fuzz_Store {
 public:
  Fuzz_Store() {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : nullptr;
    if (base == nullptr) base = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    path_ = std::string(base) + "/kelmar-request-fuzz." + std::to_string(getpid());
    open();
  }
  ~Fuzz_Store() { close(); }

  Engine* engine() { return engine_.get(); }
  const std::string& path() const { return path_; }

  // Counts a run; every runs_per_store runs the store is made again.
  void count_run() {
    if (++runs_ < runs_per_store) return;
    close();
    open();
    runs_ = 0;
  }

 private:
  void open() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    DB_Open_Result opened = db_open(path_, true);
    FUZZ_CHECK(opened.error == Error::None, "db_open %s: %s", path_.c_str(), opened.reason.c_str());
    db_ = opened.db;
    engine_ = std::make_unique<Engine>();
    std::string reason;
    FUZZ_CHECK(engine_open(engine_.get(), &db_, &reason) == Error::None, "engine_open: %s",
               reason.c_str());
    for (std::string_view body : fixed_tables) {
      Heap_Resource alloc;
      const HTTP_Response r = call(engine_.get(), "CreateTable", body, &alloc);
      FUZZ_CHECK(r.status == HTTP_Status::OK, "CreateTable at start: %d %s", int(r.status),
                 r.body.c_str());
    }
  }
  void close() {
    if (engine_) index_backfills_stop(engine_.get());
    engine_.reset();
    db_close(db_);
    db_ = DB{};
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::string path_;
  DB db_;
  std::unique_ptr<Engine> engine_;
  int runs_ = 0;
};

Fuzz_Store* the_store = nullptr;

// At exit the store's files go with it (libFuzzer ends a run by exit(), so
// the engine itself is left to the process's end).
void store_remove_at_exit() {
  std::error_code ignored;
  if (the_store != nullptr) std::filesystem::remove_all(the_store->path(), ignored);
}

Fuzz_Store* store() {
  if (the_store == nullptr) {
    the_store = new Fuzz_Store();
    std::atexit(store_remove_at_exit);
  }
  return the_store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > max_input) return 0;
  const std::string_view operation = operations[data[0] % operation_count];
  // A copy of exactly the body's bytes, so a read past the input is caught.
  const std::vector<char> copy(data + 1, data + size);
  const std::string_view body(copy.data(), copy.size());
  static simdjson::dom::parser parser;

  Fuzz_Store* s = store();
  {
    Heap_Resource alloc;
    const HTTP_Response r = call(s->engine(), operation, body, &alloc);
    const int status = int(r.status);
    FUZZ_CHECK(status == 200 || status == 400 || status == 501, "%.*s: status %d, body %s",
               int(operation.size()), operation.data(), status, r.body.c_str());
    simdjson::dom::element root;
    FUZZ_CHECK(parser.parse(r.body.data(), r.body.size()).get(root) == simdjson::SUCCESS,
               "%.*s: reply is not JSON: %s", int(operation.size()), operation.data(),
               r.body.c_str());
    FUZZ_CHECK(root.is_object(), "reply is not an object: %s", r.body.c_str());
    if (status != 501) {
      // Clients check the body against x-amz-crc32 and retry on a mismatch.
      std::string_view crc;
      for (const HTTP_Header& h : r.headers) {
        if (h.name == "x-amz-crc32") crc = h.value;
      }
      const std::string want = std::to_string(libdeflate_crc32(0, r.body.data(), r.body.size()));
      FUZZ_CHECK(crc == want, "x-amz-crc32 is '%.*s', the body's is %s", int(crc.size()),
                 crc.data(), want.c_str());
    }
    if (status == 400) {
      std::string_view type;
      FUZZ_CHECK(root["__type"].get(type) == simdjson::SUCCESS, "error without __type: %s",
                 r.body.c_str());
      FUZZ_CHECK(type.find('#') != std::string_view::npos && type.back() != '#',
                 "__type is not <namespace>#<Type>: %s", r.body.c_str());
      std::string_view message;
      const bool has_message = root["message"].get(message) == simdjson::SUCCESS ||
                               root["Message"].get(message) == simdjson::SUCCESS;
      // DynamoDB answers a body it cannot read as JSON text (bad UTF-8, say)
      // with a bare SerializationException; every other error says why.
      const bool bare_serialization = type.ends_with("#SerializationException");
      FUZZ_CHECK(has_message || bare_serialization, "error without a message: %s", r.body.c_str());
    }
  }
  s->count_run();
  return 0;
}
