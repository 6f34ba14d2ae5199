// One operation run straight over an engine, not through the front door, so
// that a test sets the request's clock itself (iterator expiry, throughput
// decrease windows, labels made within one millisecond).
//
// Conventions: the request is parsed and the operation runs in an arena of
// its own, made from `upstream` (a counting resource measures what one
// request takes); what it answered is copied out before the arena goes.
#pragma once

#include <memory_resource>
#include <string>

#include "api/api_error.h"
#include "api/json_writer.h"
#include "api/request.h"
#include "engine/engine.h"
#include "ops/ops.h"

namespace support {

inline constexpr double op_test_now = 1766496000.5;  // 2025-12-23T13:20:00.5Z

struct Op_Reply {
  Api_Error_Type type = Api_Error_Type::None;
  std::string message;
  std::string body;  // the reply, when the call succeeded
};

inline Op_Reply call_op(Engine* engine, Op_Handler op, const std::string& json,
                        double now = op_test_now,
                        std::pmr::memory_resource* upstream = std::pmr::get_default_resource()) {
  std::pmr::monotonic_buffer_resource arena(upstream);
  Op_Context ctx;
  ctx.engine = engine;
  ctx.alloc = &arena;
  ctx.now = now;
  simdjson::dom::object request;
  Op_Reply result;
  Api_Error error = request_parse(json, &arena, &request);
  std::pmr::string body(&arena);
  Json_Writer w = json_writer_init(&body);
  if (api_ok(error)) error = op(&ctx, request, &w);
  result.type = error.type;
  result.message = std::string(error.message);
  if (api_ok(error)) result.body = std::string(body);
  return result;
}

}  // namespace support
