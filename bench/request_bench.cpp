// Micro benchmarks of one request's way through the server, without sockets:
//
//   parse_request         reading the ~600-byte head and body of an SDK request
//   handle_http_request   building the reply from the parsed request
//   response_format_head  assembling the reply's head
//   request_path          all three, as a worker runs them for one request
//   catalog_find          the table lookup every request makes, on 1 and on 2
//                         threads at once (the event loops of a 2-CPU server)
//
// Every case resets a Request_Arena per iteration, as a worker does per
// request. Each reports "heap_allocs": the calls of the global operator new
// per iteration once the case is warm, that is allocations that bypass the
// arena. The request path is meant to make none.
//
// These measure the front door alone: the request's target names no
// operation, and handle_http_request gets a null context (no store), which
// keeps the not-implemented reply for every target.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dispatch.h"
#include "engine/catalog.h"
#include "heap_count.h"
#include "http/arena.h"
#include "http/http.h"
#include "http/reader.h"
#include "http/writer.h"
#include "sdk_request.h"

namespace {

// Counts operator new calls from construction to report(); the loop of a
// case lies in between.
class Heap_Count {
 public:
  Heap_Count() : start_(heap_allocation_count()) {}
  void report(benchmark::State& state) const {
    const uint64_t n = heap_allocation_count() - start_;
    state.counters["heap_allocs"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
  }

 private:
  uint64_t start_;
};

// The body of the reply to the benchmark's request, to check each case's
// outcome once before timing it.
constexpr std::string_view expected_body =
    "{\"operation\":\"DynamoDB_20120810.ListGizmos\",\"status\":\"not_implemented\"}";

static_assert(sdk_request.size() - sdk_request.find("\r\n\r\n") - 4 == sdk_request_body.size(),
              "Content-Length of the benchmark request");

const Server_Config config = default_server_config();

// Parses the benchmark request into `arena`; false unless it is read whole.
bool parse_sdk_request(Request_Arena* arena, HTTP_Request* out) {
  Parse_State parse_state{};
  const Parse_Result r = parse_request(sdk_request, &parse_state, arena, config, out);
  return r.status == Parse_Status::Complete && r.consumed == sdk_request.size() &&
         out->body == sdk_request_body;
}

void BM_parse_request(benchmark::State& state) {
  Request_Arena arena;
  HTTP_Request request;
  if (!parse_sdk_request(&arena, &request)) {
    state.SkipWithError("parse_request did not read the request");
    return;
  }
  const Heap_Count heap;
  for (auto _ : state) {
    arena.reset();
    Parse_State parse_state{};
    Parse_Result r = parse_request(sdk_request, &parse_state, &arena, config, &request);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(request);
  }
  heap.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sdk_request.size()));
}
BENCHMARK(BM_parse_request);

void BM_handle_http_request(benchmark::State& state) {
  // The request stays in its own arena; the replies' arena is reset.
  Request_Arena request_arena;
  Request_Arena arena;
  HTTP_Request request;
  if (!parse_sdk_request(&request_arena, &request)) {
    state.SkipWithError("parse_request did not read the request");
    return;
  }
  {
    const HTTP_Response reply = handle_http_request(nullptr, &request, &arena);
    if (reply.status != HTTP_Status::Not_Implemented || reply.body != expected_body) {
      state.SkipWithError("handle_http_request gave an unexpected reply");
      return;
    }
  }
  const Heap_Count heap;
  for (auto _ : state) {
    arena.reset();
    HTTP_Response reply = handle_http_request(nullptr, &request, &arena);
    benchmark::DoNotOptimize(reply);
  }
  heap.report(state);
}
BENCHMARK(BM_handle_http_request);

void BM_response_format_head(benchmark::State& state) {
  // The reply lives in its own arena; each iteration formats its head into
  // the reset arena and takes the appended Content-Length off again.
  Request_Arena request_arena;
  Request_Arena arena;
  HTTP_Request request;
  if (!parse_sdk_request(&request_arena, &request)) {
    state.SkipWithError("parse_request did not read the request");
    return;
  }
  HTTP_Response reply = handle_http_request(nullptr, &request, &request_arena);
  const size_t header_count = reply.headers.size();
  const std::string_view head = response_format_head(&reply, &arena);
  const std::string length_line =
      "\r\nContent-Length: " + std::to_string(expected_body.size()) + "\r\n";
  if (!head.starts_with("HTTP/1.1 501 ") || reply.headers.size() != header_count + 1 ||
      head.find(length_line) == std::string_view::npos || !head.ends_with("\r\n\r\n")) {
    state.SkipWithError("response_format_head gave an unexpected head");
    return;
  }
  reply.headers.resize(header_count);
  const Heap_Count heap;
  for (auto _ : state) {
    arena.reset();
    std::string_view formatted = response_format_head(&reply, &arena);
    benchmark::DoNotOptimize(formatted);
    reply.headers.resize(header_count);
  }
  heap.report(state);
}
BENCHMARK(BM_response_format_head);

// One request as a worker serves it, short of the sockets: reset, parse,
// handle, format the head. False when the request was not read whole.
bool serve_sdk_request(Request_Arena* arena) {
  arena->reset();
  Parse_State parse_state{};
  HTTP_Request request;
  const Parse_Result r = parse_request(sdk_request, &parse_state, arena, config, &request);
  if (r.status != Parse_Status::Complete) return false;
  HTTP_Response reply = handle_http_request(nullptr, &request, arena);
  std::string_view head = response_format_head(&reply, arena);
  benchmark::DoNotOptimize(head);
  benchmark::DoNotOptimize(reply.body.data());
  return true;
}

void BM_request_path(benchmark::State& state) {
  Request_Arena arena;
  if (!serve_sdk_request(&arena)) {
    state.SkipWithError("parse_request did not read the request");
    return;
  }
  const Heap_Count heap;
  for (auto _ : state) {
    if (!serve_sdk_request(&arena)) {
      state.SkipWithError("parse_request did not read the request");
      break;
    }
  }
  heap.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sdk_request.size()));
}
BENCHMARK(BM_request_path);

// One catalog for every thread of the case, as the loops share the engine's.
Catalog bench_catalog;

void BM_catalog_find(benchmark::State& state) {
  if (state.thread_index() == 0 && bench_catalog.tables.empty()) {
    bench_catalog.tables.emplace("bench", std::make_shared<const Table_Def>());
    bench_catalog.version.store(catalog_version_next());
  }
  for (auto _ : state) {
    Table_Ref table = catalog_find(&bench_catalog, "bench");
    benchmark::DoNotOptimize(table.get());
  }
}
BENCHMARK(BM_catalog_find)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
