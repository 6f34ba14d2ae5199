// Reading and writing the items of the transfer jobs (transfer_items.h).
#include "ops/transfer_items.h"

#include <chrono>
#include <string>

#include "api/attribute_json.h"
#include "api/request.h"
#include "ops/item_support.h"
#include "ops/write_path.h"
#include "transfer/ion.h"

bool transfer_line_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

bool transfer_line_record(std::string_view format, std::string_view line,
                          simdjson::dom::parser* parser, std::pmr::memory_resource* alloc,
                          simdjson::dom::object* record) {
  simdjson::dom::object item;
  if (format == "DYNAMODB_JSON") {
    return parser->parse(line.data(), line.size()).get(*record) == simdjson::SUCCESS &&
           (*record)["Item"].get(item) == simdjson::SUCCESS;
  }
  std::pmr::string json(alloc);
  return ion_line_to_json(line, &json) &&
         parser->parse(json.data(), json.size()).get(*record) == simdjson::SUCCESS &&
         (*record)["Item"].get(item) == simdjson::SUCCESS;
}

Api_Error transfer_item_put(Engine* engine, std::string_view region, const Table_Def& table,
                            simdjson::dom::object record, bool with_condition,
                            std::pmr::memory_resource* alloc, Item_Write_Result* out) {
  Op_Context ctx;
  ctx.engine = engine;
  ctx.alloc = alloc;
  ctx.region = region;
  ctx.now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  simdjson::dom::object item_json;
  if (record["Item"].get(item_json) != simdjson::SUCCESS) {
    return validation_error("The record has no Item");
  }
  Item item;
  Api_Error error = item_from_json(item_json, alloc, &item);
  if (!api_ok(error)) return error;
  const Expr_Node* condition = nullptr;
  if (with_condition) {
    Request_Reader r = request_reader_init(alloc);
    Expr_Placeholders placeholders;
    error = read_placeholders(&ctx, &r, record,
                              request_member(record, "ConditionExpression").has_value(),
                              &placeholders);
    if (!api_ok(error)) return error;
    error = read_condition(&ctx, &r, record, &placeholders, &condition);
    if (!api_ok(error)) return error;
    error = request_result(&r);
    if (!api_ok(error)) return error;
    const std::string_view unused = expr_placeholders_unused(placeholders, alloc);
    if (!unused.empty()) return validation_error(unused);
  }
  error = item_check_key(item, table_key(table), alloc);
  if (!api_ok(error)) return error;
  error = write_check_index_keys(&ctx, table, item);
  if (!api_ok(error)) return error;
  Item_Write write;
  write.kind = Item_Write_Kind::Put;
  write.table = &table;
  write.item = item;
  write.condition = condition;
  write.return_old_on_failure = true;
  return item_write_run(&ctx, write, out);
}
