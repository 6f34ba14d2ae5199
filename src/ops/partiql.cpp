// PartiQL statements run by the operations that already exist.
// Being built: until then each operation answers as an unknown target does.
#include "ops/ops.h"

Api_Error op_execute_statement(Op_Context*, simdjson::dom::object, Json_Writer*) {
  return api_error(Api_Error_Type::Not_Implemented, {});
}
Api_Error op_batch_execute_statement(Op_Context*, simdjson::dom::object, Json_Writer*) {
  return api_error(Api_Error_Type::Not_Implemented, {});
}
Api_Error op_execute_transaction(Op_Context*, simdjson::dom::object, Json_Writer*) {
  return api_error(Api_Error_Type::Not_Implemented, {});
}
