// The DynamoDB Streams API over the stream records the write path keeps.
// Being built: until then each operation answers as an unknown target does.
#include "ops/ops.h"

Api_Error op_list_streams(Op_Context*, simdjson::dom::object, Json_Writer*) {
  return api_error(Api_Error_Type::Not_Implemented, {});
}
Api_Error op_describe_stream(Op_Context*, simdjson::dom::object, Json_Writer*) {
  return api_error(Api_Error_Type::Not_Implemented, {});
}
Api_Error op_get_shard_iterator(Op_Context*, simdjson::dom::object, Json_Writer*) {
  return api_error(Api_Error_Type::Not_Implemented, {});
}
Api_Error op_get_records(Op_Context*, simdjson::dom::object, Json_Writer*) {
  return api_error(Api_Error_Type::Not_Implemented, {});
}
