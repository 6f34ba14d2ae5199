// ExecuteStatement, BatchExecuteStatement and ExecuteTransaction: PartiQL
// statements (parsed by src/partiql) run by the operations that already
// exist, so a statement reads, checks and writes exactly as its classic
// operation does.
//
// A SELECT whose WHERE fixes the partition key (of the table, or of the
// index FROM names) with = is a Query of that partition, narrowed by a
// condition on the sort key when there is one, or by a set of them (IN, or
// an OR of comparisons: each range read in key order, overlapping ones
// refused); one that fixes it to a few values (IN, or an OR of equalities)
// reads those partitions in turn (more than 50 of them are a Scan, and more
// than 1000 ranges of partition and sort key are whole partitions); any
// other SELECT is a Scan. Either way the whole WHERE is the
// page's filter, and Limit counts the items read, as Query and Scan count them. A page that was cut
// ends with a NextToken: the partition and the store key of its last item, behind a digest of the
// statement and its parameters, so that a token resumes only the read that made it.
//
// INSERT is a PutItem that must not find the item (DuplicateItemException).
// UPDATE and DELETE name the item by equalities on its whole primary key;
// the rest of the WHERE is their condition. An UPDATE must find its item; a
// DELETE of a missing item does nothing. EXISTS is a transaction's
// condition check.
//
// A batch runs each statement on its own and answers each in order; its
// reads are gets of one item by its whole key. A transaction goes through
// the engine of TransactWriteItems and TransactGetItems (src/ops/transact.h).
#include "partiql/partiql.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/attribute_json.h"
#include "api/base64.h"
#include "api/request.h"
#include "engine/keys.h"
#include "engine/scan.h"
#include "model/item_codec.h"
#include "model/item_size.h"
#include "model/key_codec.h"
#include "ops/item_support.h"
#include "ops/item_write.h"
#include "ops/ops.h"
#include "ops/read_page.h"
#include "ops/transact.h"
#include "ops/write_path.h"

namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

constexpr size_t max_next_token = 32768;            // characters of a NextToken
constexpr size_t max_batch_statements = 25;         // statements of a BatchExecuteStatement
constexpr size_t max_transaction_statements = 100;  // statements of an ExecuteTransaction
constexpr size_t max_token_length = 36;             // ClientRequestToken
constexpr char next_token_version = 'P';            // the first byte of a NextToken
// A WHERE's set of keys is read range by range only while it is small (the
// statement is short but its parameters may be long); past these the read
// falls back to one that takes the same items through the filter.
constexpr size_t max_statement_partitions = 50;  // partitions read as Queries; more: a Scan
constexpr size_t max_statement_ranges = 1000;    // sort-key ranges in all; more: whole partitions

constexpr std::string_view missing_key_equality =
    "Where clause does not contain a mandatory equality on all key attributes";
constexpr std::string_view invalid_next_token = "Invalid NextToken";

template <class T>
T* arena_array(std::pmr::memory_resource* alloc, size_t n) {
  return static_cast<T*>(alloc->allocate(sizeof(T) * (n == 0 ? 1 : n), alignof(T)));
}

std::pmr::string* arena_string(std::pmr::memory_resource* alloc) {
  return new (alloc->allocate(sizeof(std::pmr::string), alignof(std::pmr::string)))
      std::pmr::string(alloc);
}

Api_Error internal(Error error) {
  return api_error(Api_Error_Type::Internal_Server_Error, error_name(error));
}

// ---- reading the request ----

// The members of one statement: ExecuteStatement's, or one entry of
// Statements or TransactStatements.
struct Statement_Request {
  std::string_view text;
  std::span<const Attribute_Value> parameters;
  std::string_view parameters_json;  // minified, for the NextToken digest
  bool consistent = false;
  bool return_old = false;  // ReturnValuesOnConditionCheckFailure ALL_OLD
};

// Statement and Parameters (and, where the operation has them,
// ConsistentRead and ReturnValuesOnConditionCheckFailure), shape errors
// recorded under `path` ("statement", "statements.1.member.statement").
void read_statement_members(Request_Reader* r, object json, std::string_view path,
                            std::string_view parameters_path, Statement_Request* out,
                            std::optional<array>* parameters) {
  const std::optional<std::string_view> text = request_string(r, json, "Statement");
  if (!text) {
    shape_error_add_null(&r->shape, path);
  } else {
    shape_check_length(&r->shape, *text, path, 1, max_statement_characters);
    out->text = *text;
  }
  *parameters = request_array(r, json, "Parameters");
  if (*parameters && (*parameters)->size() == 0) {
    shape_error_add(&r->shape, "'[]'", parameters_path,
                    "Member must have length greater than or equal to 1");
  }
  out->consistent = request_bool(r, json, "ConsistentRead").value_or(false);
  out->return_old = read_return_old_on_failure(r, json);
}

// Whether an N text's exponent, if it has one, fits a 32-bit integer:
// DynamoDB reads a parameter's exponent as one before it judges the number.
bool exponent_fits_int32(std::string_view text) {
  const size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return true;
  std::string_view digits = text.substr(e + 1);
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return true;  // the number's own syntax error follows
    value = value * 10 + (c - '0');
    if (value > int64_t{INT32_MAX} + negative) return false;
  }
  return true;
}

// The first N or NS member of a parameter, at any depth, whose exponent does
// not fit a 32-bit integer; empty when there is none.
std::string_view parameter_bad_exponent(element e) {
  object o;
  if (e.get(o) != simdjson::SUCCESS) return {};
  for (auto [type, value] : o) {
    std::string_view text;
    if (type == "N" && value.get(text) == simdjson::SUCCESS) {
      if (!exponent_fits_int32(text)) return text;
    } else if (type == "NS" || type == "L") {
      array members;
      if (value.get(members) != simdjson::SUCCESS) continue;
      for (element m : members) {
        if (type == "NS" && m.get(text) == simdjson::SUCCESS && !exponent_fits_int32(text)) {
          return text;
        }
        if (type == "L") {
          if (const std::string_view bad = parameter_bad_exponent(m); !bad.empty()) return bad;
        }
      }
    } else if (type == "M") {
      object members;
      if (value.get(members) != simdjson::SUCCESS) continue;
      for (auto [name, member] : members) {
        if (const std::string_view bad = parameter_bad_exponent(member); !bad.empty()) return bad;
      }
    }
  }
  return {};
}

// The Parameters' values, once the shape is known to be sound.
Api_Error read_parameters(Op_Context* ctx, std::optional<array> parameters,
                          Statement_Request* out) {
  if (!parameters) return {};
  Attribute_Value* values = arena_array<Attribute_Value>(ctx->alloc, parameters->size());
  size_t n = 0;
  for (element e : *parameters) {
    values[n] = Attribute_Value{};
    if (const std::string_view bad = parameter_bad_exponent(e); !bad.empty()) {
      return validation_error(
          api_message(ctx->alloc, {"The parameter cannot be converted to a numeric value: ", bad}));
    }
    const Api_Error error = attribute_from_json(e, ctx->alloc, &values[n]);
    if (!api_ok(error)) return error;
    ++n;
  }
  out->parameters = {values, n};
  std::pmr::string* json = arena_string(ctx->alloc);
  json->assign(simdjson::minify(*parameters));
  out->parameters_json = *json;
  return {};
}

Api_Error statement_parse(Op_Context* ctx, const Statement_Request& request,
                          Partiql_Statement* out) {
  const Partiql_Parse parsed = partiql_parse(request.text, request.parameters, ctx->alloc);
  if (!parsed.error.empty()) return validation_error(parsed.error);
  *out = parsed.statement;
  return {};
}

bool statement_reads(const Partiql_Statement& s) { return s.kind == Partiql_Kind::Select; }

// Limit as DynamoDB reads it for a statement: a fraction is cut to its
// whole part and a number past 64 bits reads as no limit at all.
std::optional<int64_t> read_limit(Request_Reader* r, object request) {
  const std::optional<element> value = request_member(request, "Limit");
  if (!value) return std::nullopt;
  int64_t whole = 0;
  uint64_t large = 0;
  double fraction = 0;
  if (value->get_int64().get(whole) == simdjson::SUCCESS) return whole;
  if (value->get_uint64().get(large) == simdjson::SUCCESS) return INT64_MAX;
  if (value->get_double().get(fraction) == simdjson::SUCCESS) {
    if (fraction >= 9.2e18) return INT64_MAX;
    if (fraction <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(fraction);
  }
  // Not a number: the reader records DynamoDB's serialization error.
  return request_integer(r, request, "Limit", Json_Integer::Long);
}

// ---- the WHERE clause ----

// The conditions joined by the WHERE's top-level ANDs.
void where_conjuncts(const Expr_Node* node, std::pmr::vector<const Expr_Node*>* out) {
  if (node == nullptr) return;
  if (node->op == Expr_Op::And) {
    where_conjuncts(&node->args[0], out);
    where_conjuncts(&node->args[1], out);
    return;
  }
  out->push_back(node);
}

bool is_attribute(const Expr_Node& node, std::string_view name) {
  return node.op == Expr_Op::Path && node.path.size == 1 && !node.path.steps[0].is_index &&
         node.path.steps[0].name == name;
}

// The value of `name = value` (or `value = name`), or null when the
// condition is not that.
const Attribute_Value* equality_value(const Expr_Node& node, std::string_view name) {
  if (node.op != Expr_Op::Eq || node.count != 2) return nullptr;
  if (is_attribute(node.args[0], name) && node.args[1].op == Expr_Op::Value) {
    return node.args[1].value;
  }
  if (is_attribute(node.args[1], name) && node.args[0].op == Expr_Op::Value) {
    return node.args[0].value;
  }
  return nullptr;
}

// The conditions joined again by AND; null for none.
const Expr_Node* conjunction(std::pmr::memory_resource* alloc,
                             std::span<const Expr_Node* const> parts) {
  if (parts.empty()) return nullptr;
  const Expr_Node* tree = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    Expr_Node* args = arena_array<Expr_Node>(alloc, 2);
    new (&args[0]) Expr_Node(*tree);
    new (&args[1]) Expr_Node(*parts[i]);
    Expr_Node* node = arena_array<Expr_Node>(alloc, 1);
    new (node) Expr_Node{};
    node->op = Expr_Op::And;
    node->count = 2;
    node->args = args;
    tree = node;
  }
  return tree;
}

// The item a statement names by equalities on the table's whole primary
// key, and the rest of its WHERE (null: nothing else). `missing` is the
// message when a key attribute has no equality.
Api_Error where_item_key(Op_Context* ctx, const Table_Def& table, const Expr_Node* where,
                         std::string_view missing, Item* key, const Expr_Node** rest) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  std::pmr::vector<const Expr_Node*> parts(alloc);
  where_conjuncts(where, &parts);
  const Attribute_Value* values[2] = {nullptr, nullptr};
  std::pmr::vector<const Expr_Node*> others(alloc);
  for (const Expr_Node* part : parts) {
    const Attribute_Value* pk =
        values[0] == nullptr ? equality_value(*part, table.key.partition.name) : nullptr;
    const Attribute_Value* sk = values[1] == nullptr && table.key.sort
                                    ? equality_value(*part, table.key.sort->name)
                                    : nullptr;
    if (pk != nullptr) {
      values[0] = pk;
    } else if (sk != nullptr) {
      values[1] = sk;
    } else {
      others.push_back(part);
    }
  }
  if (values[0] == nullptr || (table.key.sort && values[1] == nullptr)) {
    return validation_error(missing);
  }
  Attribute_Member* members = arena_array<Attribute_Member>(alloc, 2);
  members[0] = Attribute_Member{table.key.partition.name, *values[0]};
  uint32_t n = 1;
  if (table.key.sort) members[n++] = Attribute_Member{table.key.sort->name, *values[1]};
  *key = Item{members, n};
  *rest = conjunction(alloc, others);
  return key_check(*key, table_key(table), alloc);
}

// The condition on the sort key that one comparison is (the attribute
// first, values of the key's type); sort_op None when it is none.
Key_Condition sort_comparison(const Expr_Node& n, const Key_Element& sort) {
  Key_Condition key;
  if (n.count < 2 || !is_attribute(n.args[0], sort.name)) return key;
  for (uint32_t i = 1; i < n.count; ++i) {
    if (n.args[i].op != Expr_Op::Value || n.args[i].value->type != sort.type) return key;
  }
  switch (n.op) {
    case Expr_Op::Eq:
      key.sort_op = Sort_Key_Op::Eq;
      break;
    case Expr_Op::Lt:
      key.sort_op = Sort_Key_Op::Lt;
      break;
    case Expr_Op::Le:
      key.sort_op = Sort_Key_Op::Le;
      break;
    case Expr_Op::Gt:
      key.sort_op = Sort_Key_Op::Gt;
      break;
    case Expr_Op::Ge:
      key.sort_op = Sort_Key_Op::Ge;
      break;
    case Expr_Op::Between:
      key.sort_op = Sort_Key_Op::Between;
      key.sort_values[1] = n.args[2].value;
      break;
    case Expr_Op::Begins_With:
      if (sort.type != Attr_Type::N) key.sort_op = Sort_Key_Op::Begins_With;
      break;
    default:
      break;
  }
  if (key.sort_op != Sort_Key_Op::None) key.sort_values[0] = n.args[1].value;
  return key;
}

// The sort-key conditions a conjunct allows when it is one comparison,
// `sk IN (...)` or an OR of them (values of another type, which match
// nothing, left out); false for any other condition.
bool sort_key_set(const Expr_Node& node, const Key_Element& sort,
                  std::pmr::vector<Key_Condition>* out) {
  if (node.op == Expr_Op::Or) {
    return sort_key_set(node.args[0], sort, out) && sort_key_set(node.args[1], sort, out);
  }
  if (node.op == Expr_Op::In && is_attribute(node.args[0], sort.name)) {
    for (uint32_t i = 1; i < node.count; ++i) {
      if (node.args[i].op != Expr_Op::Value) return false;
    }
    for (uint32_t i = 1; i < node.count; ++i) {
      if (node.args[i].value->type != sort.type) continue;
      Key_Condition key;
      key.sort_op = Sort_Key_Op::Eq;
      key.sort_values[0] = node.args[i].value;
      out->push_back(key);
    }
    return true;
  }
  const Key_Condition key = sort_comparison(node, sort);
  if (key.sort_op == Sort_Key_Op::None) return false;
  out->push_back(key);
  return true;
}

// ---- NextToken ----
//
// A token is 'P', a digest (8 bytes), the index of the partition it stopped
// in among the statement's partitions (8 bytes, 0 for a single range), and
// the store key of the last item read, in base64.

constexpr size_t token_header_bytes = 17;

// FNV-1a over the statement, its parameters and what follows the digest:
// a token names the read it resumes, so one made by another statement, or
// altered, is refused.
uint64_t token_digest(const Statement_Request& request, std::string_view rest) {
  uint64_t h = 14695981039346656037ull;
  const auto add = [&](std::string_view bytes) {
    for (const char c : bytes) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
  };
  add(request.text);
  add({"\0", 1});
  add(request.parameters_json);
  add({"\0", 1});
  add(rest);
  return h;
}

void json_next_token(Op_Context* ctx, Json_Writer* w, const Statement_Request& request,
                     size_t range, std::string_view last_key) {
  std::pmr::string rest(ctx->alloc);
  key_append_u64(&rest, range);
  rest.append(last_key);
  std::pmr::string* token = arena_string(ctx->alloc);
  token->push_back(next_token_version);
  key_append_u64(token, token_digest(request, rest));
  token->append(rest);
  json_key(w, "NextToken");
  json_base64(w, *token);
}

// Where a NextToken resumes: after *key in ranges[*range]. "Invalid
// NextToken" for one that does not decode, was made by another statement,
// or lies outside the ranges.
Api_Error next_token_read(Op_Context* ctx, std::string_view text, const Statement_Request& request,
                          std::span<const Key_Range> ranges, size_t* range, std::string_view* key) {
  const size_t size = base64_decoded_size(text);
  if (size < token_header_bytes) return validation_error(invalid_next_token);
  char* bytes = arena_array<char>(ctx->alloc, size);
  const Base64_Result decoded = base64_decode(text, bytes);
  if (decoded.error != Base64_Error::None || decoded.size < token_header_bytes ||
      bytes[0] != next_token_version) {
    return validation_error(invalid_next_token);
  }
  const std::string_view token(bytes, decoded.size);
  std::pmr::string digest(ctx->alloc);
  key_append_u64(&digest, token_digest(request, token.substr(9)));
  if (token.substr(1, 8) != digest) return validation_error(invalid_next_token);
  const uint64_t index = key_read_u64(token.data() + 9);
  *key = token.substr(token_header_bytes);
  if (index >= ranges.size() || !key_range_contains(ranges[index], *key)) {
    return validation_error(invalid_next_token);
  }
  *range = index;
  return {};
}

// ---- SELECT ----

struct Select_Options {
  int64_t limit = 0;
  std::optional<std::string_view> next_token;
  Return_Capacity capacity = Return_Capacity::None;
};

// The partition keys a condition allows when it is `pk IN (...)` or an OR
// of `pk = ...`, values of another type (which match nothing) left out;
// false for any other condition. Repeats stay: the caller drops them by
// their encoding in one pass, where comparing each of hundreds of long
// keys with all the others would not be.
bool partition_key_set(const Expr_Node& node, const Key_Element& pk,
                       std::pmr::vector<const Attribute_Value*>* out) {
  const auto add = [&](const Attribute_Value* v) {
    if (v->type == pk.type) out->push_back(v);
  };
  if (node.op == Expr_Op::Or) {
    return partition_key_set(node.args[0], pk, out) && partition_key_set(node.args[1], pk, out);
  }
  if (node.op == Expr_Op::In && is_attribute(node.args[0], pk.name)) {
    for (uint32_t i = 1; i < node.count; ++i) {
      if (node.args[i].op != Expr_Op::Value) return false;
    }
    for (uint32_t i = 1; i < node.count; ++i) add(node.args[i].value);
    return true;
  }
  const Attribute_Value* v = equality_value(node, pk.name);
  if (v == nullptr) return false;
  add(v);
  return true;
}

// The top-level attributes the condition names, each once, in the order met.
void condition_attributes(const Expr_Node* node, std::pmr::vector<std::string_view>* out) {
  if (node == nullptr) return;
  if (node->op == Expr_Op::Path) {
    const std::string_view name = node->path.steps[0].name;
    for (const std::string_view seen : *out) {
      if (seen == name) return;
    }
    out->push_back(name);
    return;
  }
  for (uint32_t i = 0; i < node->count; ++i) condition_attributes(&node->args[i], out);
}

// DynamoDB's refusal of a read of an index with a multi-attribute key. It
// names tables, but only such an index is refused: the table and its other
// indexes are read and written as ever.
constexpr std::string_view multi_attribute_refusal =
    "PartiQL statements cannot be executed on tables with multi-attribute HASH keys or "
    "multi-attribute RANGE keys.";

// The index a SELECT's FROM names, with the statements' own refusals: an
// index the table lacks, one with a multi-attribute key, a strongly
// consistent read of a global index, a WHERE on attributes the index does
// not project when the read is keyed (a read of the whole index is a scan,
// where such a filter only matches nothing), and (for a global index) a
// select list of them.
Api_Error statement_index(Op_Context* ctx, const Table_Def& table, const Partiql_Statement& s,
                          bool consistent, bool keyed, const Index_Def** out) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  const Index_Def* index = nullptr;
  for (const std::vector<Index_Def>* list : {&table.local_indexes, &table.global_indexes}) {
    for (const Index_Def& candidate : *list) {
      if (candidate.name == s.index) index = &candidate;
    }
  }
  if (index == nullptr) return validation_error("The table does not have the specified index");
  if (key_schema_multi(index->key)) return validation_error(multi_attribute_refusal);
  if (index->global && consistent) {
    return validation_error(
        "Strongly consistent read is not supported on Global Secondary Indexes");
  }
  // The backfill's refusal.
  Api_Error error = read_index_lookup(ctx, table, s.index, false, out);
  if (!api_ok(error)) return error;
  const auto unprojected = [&](std::span<const std::string_view> names) {
    std::pmr::string* list = arena_string(alloc);
    for (const std::string_view name : names) {
      if (read_index_projects(table, *index, name)) continue;
      if (!list->empty()) list->append(", ");
      list->append(name);
    }
    return std::string_view(*list);
  };
  std::pmr::vector<std::string_view> names(alloc);
  if (keyed) condition_attributes(s.where, &names);
  std::string_view missing = unprojected(names);
  if (!missing.empty()) {
    return validation_error(api_message(
        alloc, {"One or more parameter values were invalid: Secondary index ", index->name,
                " does not project one or more filter attributes: [", missing, "]"}));
  }
  if (index->global && !s.star) {
    names.clear();
    for (uint32_t i = 0; i < s.projection.size; ++i) {
      names.push_back(s.projection.paths[i].steps[0].name);
    }
    missing = unprojected(names);
    if (!missing.empty()) {
      return validation_error(
          api_message(alloc, {"One or more parameter values were invalid: Global secondary index ",
                              index->name, " does not project [", missing, "]"}));
    }
  }
  return {};
}

// Runs a SELECT as a Query or a Scan page and writes ExecuteStatement's
// reply. A WHERE that fixes the partition key to one of a few values reads
// each of those partitions in turn, in the order written, in one page.
Api_Error select_run(Op_Context* ctx, const Statement_Request& request, const Partiql_Statement& s,
                     const Select_Options& options, Json_Writer* reply) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  Table_Ref table;
  Api_Error error = table_lookup(ctx, s.table, &table);
  if (!api_ok(error)) return error;
  const Index_Def* index = nullptr;
  if (!s.index.empty()) {
    error = statement_index(ctx, *table, s, request.consistent, false, &index);
    if (!api_ok(error)) return error;
  }
  const Key_Schema& schema = index != nullptr ? index->key : table->key;

  std::pmr::vector<const Expr_Node*> parts(alloc);
  where_conjuncts(s.where, &parts);
  // The partitions read: those of the first conjunct that fixes the
  // partition key; none (a Scan) without one. A conjunct whose values are
  // all of another type matches nothing, and nothing is read.
  std::pmr::vector<const Attribute_Value*> values(alloc);
  bool keyed = false;
  for (const Expr_Node* part : parts) {
    if (partition_key_set(*part, schema.partition, &values)) {
      keyed = true;
      break;
    }
    values.clear();
  }
  // Each partition once, encoded, in the order first written.
  std::pmr::vector<std::string_view> partitions(alloc);
  std::pmr::unordered_set<std::string_view> seen(alloc);
  for (const Attribute_Value* pk : values) {
    std::pmr::string* encoded = arena_string(alloc);
    key_append(encoded, *pk);
    if (seen.insert(*encoded).second) partitions.push_back(*encoded);
  }
  if (partitions.size() > max_statement_partitions) keyed = false;
  if (index != nullptr && keyed) {
    error = statement_index(ctx, *table, s, request.consistent, true, &index);
    if (!api_ok(error)) return error;
  }
  if (!s.order_by.empty()) {
    if (!keyed || partitions.size() > 1) {
      return validation_error("Must have WHERE clause in the statement when using ORDER BY clause");
    }
    if (!schema.sort || s.order_by != schema.sort->name) {
      return validation_error(api_message(
          alloc, {"Invalid ORDER BY clause: ", s.order_by, " is not the sort key of the ",
                  index != nullptr ? "index" : "table"}));
    }
  }

  Read_Page page;
  page.table = table.get();
  page.reply = Page_Reply::Statement;
  std::pmr::vector<Key_Range> ranges(alloc);
  if (keyed) {
    page.direction = s.descending ? Scan_Direction::Backward : Scan_Direction::Forward;
    // The sort-key ranges of each partition: those of the first conjunct on
    // the sort key alone, or the whole partition.
    std::pmr::vector<Key_Condition> sorts(alloc);
    bool narrowed = false;
    for (const Expr_Node* part : parts) {
      if (schema.sort && sort_key_set(*part, *schema.sort, &sorts)) {
        narrowed = true;
        break;
      }
      sorts.clear();
    }
    if (narrowed && sorts.size() * partitions.size() > max_statement_ranges) {
      narrowed = false;
      sorts.clear();
    }
    if (!narrowed) sorts.push_back(Key_Condition{});
    for (const std::string_view encoded : partitions) {
      std::pmr::vector<Key_Range> own(alloc);
      for (const Key_Condition& key : sorts) {
        const Sort_Condition sort = read_sort_condition(key, alloc);
        Key_Range range = index != nullptr
                              ? index_query_range(table->id, index->id, encoded, sort, alloc)
                              : query_range(table->id, encoded, sort, alloc);
        if (range.begin < range.end) own.push_back(std::move(range));
      }
      // Read in key order, each key once: equal ranges (a value given
      // twice) are one, overlapping ones are refused as DynamoDB refuses them.
      std::sort(own.begin(), own.end(),
                [](const Key_Range& x, const Key_Range& y) { return x.begin < y.begin; });
      for (size_t i = 0; i < own.size(); ++i) {
        if (i > 0 && own[i].begin == own[i - 1].begin && own[i].end == own[i - 1].end) continue;
        if (i > 0 && own[i].begin < own[i - 1].end) {
          return validation_error(
              "Overlapping conditions with range keys are not supported in where clause");
        }
        if (page.direction == Scan_Direction::Forward) ranges.push_back(own[i]);
      }
      if (page.direction == Scan_Direction::Backward) {
        for (size_t i = own.size(); i-- > 0;) {
          if (i > 0 && own[i].begin == own[i - 1].begin && own[i].end == own[i - 1].end) continue;
          ranges.push_back(own[i]);
        }
      }
    }
    // Nothing to read (no value of a key's type): one empty range.
    if (ranges.empty()) {
      Key_Range none = table_items_range(table->id, alloc);
      none.end = none.begin;
      ranges.push_back(std::move(none));
    }
  } else {
    ranges.push_back(index != nullptr ? index_items_range(table->id, index->id, alloc)
                                      : table_items_range(table->id, alloc));
  }
  size_t first = 0;
  if (options.next_token) {
    std::string_view start;
    error = next_token_read(ctx, *options.next_token, request, ranges, &first, &start);
    if (!api_ok(error)) return error;
    key_range_resume(&ranges[first], start, page.direction);
  }
  page.range = ranges[first];
  page.next_ranges = std::span<const Key_Range>(ranges).subspan(first + 1);
  const Projection_Expr* projection = s.star ? nullptr : &s.projection;
  if (index != nullptr) {
    error = read_index_plan(ctx, *table, *index, s.where, projection, &page);
    if (!api_ok(error)) return error;
  }
  page.filter = s.where;
  page.projection = projection;
  page.flat_projection = true;
  page.limit = options.limit;
  page.consistent = request.consistent;
  page.capacity = options.capacity;
  std::pmr::string last_key(alloc);
  size_t last_range = 0;
  error = read_page_run(ctx, page, reply, &last_key, &last_range);
  if (!api_ok(error)) return error;
  if (!last_key.empty()) json_next_token(ctx, reply, request, first + last_range, last_key);
  json_object_end(reply);
  return {};
}

// ---- INSERT, UPDATE, DELETE ----

std::string_view returning_text(Partiql_Returning returning) {
  switch (returning) {
    case Partiql_Returning::None:
      return "";
    case Partiql_Returning::All_Old:
      return "ALL OLD";
    case Partiql_Returning::Modified_Old:
      return "MODIFIED OLD";
    case Partiql_Returning::All_New:
      return "ALL NEW";
    case Partiql_Returning::Modified_New:
      return "MODIFIED NEW";
  }
  return "";
}

// What a write statement did, for its reply.
struct Statement_Write {
  Table_Ref table;  // set once the table was found
  Item_Write_Result result;
  bool returned = false;  // whether `item` is RETURNING's item
  Item item;
};

// The literal paths of the update's actions, which RETURNING MODIFIED
// projects (an index past the end of a list projects nothing).
std::span<const Expr_Path> update_paths(const Update_Expr& update,
                                        std::pmr::memory_resource* alloc) {
  Expr_Path* paths = arena_array<Expr_Path>(alloc, update.size);
  for (uint32_t i = 0; i < update.size; ++i) paths[i] = update.actions[i].path;
  return {paths, update.size};
}

Api_Error write_run(Op_Context* ctx, const Partiql_Statement& s, bool return_old,
                    Statement_Write* out) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  if (s.kind == Partiql_Kind::Delete && s.returning != Partiql_Returning::None &&
      s.returning != Partiql_Returning::All_Old) {
    return validation_error(
        api_message(alloc, {"Invalid returning clause: RETURNING ", returning_text(s.returning),
                            " *. Only RETURNING ALL OLD * is allowed in "
                            "DELETE statements."}));
  }
  Table_Ref found;
  Api_Error error = table_lookup(ctx, s.table, &found);
  if (!api_ok(error)) return error;
  const Table_Def& table = *found;
  Item_Write write;
  write.table = &table;
  write.return_old_on_failure = return_old;
  if (s.kind == Partiql_Kind::Insert) {
    write.kind = Item_Write_Kind::Put;
    write.existence = Item_Existence::Must_Not_Exist;
    write.item = Item{s.item->members, s.item->size};
    error = item_check_key(write.item, table_key(table), alloc);
    if (!api_ok(error)) return error;
    if (item_size(write.item) > max_item_bytes) {
      return validation_error("Item size has exceeded the maximum allowed size");
    }
    error = write_check_index_keys(ctx, table, write.item);
    if (!api_ok(error)) return error;
  } else {
    const Expr_Node* rest = nullptr;
    error = where_item_key(ctx, table, s.where, missing_key_equality, &write.item, &rest);
    if (!api_ok(error)) return error;
    write.condition = rest;
    if (s.kind == Partiql_Kind::Update) {
      write.kind = Item_Write_Kind::Update;
      write.existence = Item_Existence::Must_Exist;
      write.update = s.update;
      std::string_view key_names[2] = {table.key.partition.name, {}};
      size_t key_count = 1;
      if (table.key.sort) key_names[key_count++] = table.key.sort->name;
      const std::string_view key_error =
          expr_update_check_keys(s.update, {key_names, key_count}, alloc);
      if (!key_error.empty()) {
        return validation_error(
            api_message(alloc, {"One or more parameter values were invalid: ", key_error}));
      }
    } else {
      write.kind = Item_Write_Kind::Delete;
      write.existence = Item_Existence::Skip_Missing;
    }
  }
  // A batch names the table of a statement that ran, failed or not.
  out->table = found;
  error = item_write_run(ctx, write, &out->result);
  if (!api_ok(error)) return error;

  const Item_Write_Result& r = out->result;
  switch (s.returning) {
    case Partiql_Returning::None:
      break;
    case Partiql_Returning::All_Old:
      out->returned = r.found;
      out->item = r.old_item;
      break;
    case Partiql_Returning::All_New:
      out->returned = true;
      out->item = r.new_item;
      break;
    case Partiql_Returning::Modified_Old:
    case Partiql_Returning::Modified_New: {
      const bool old = s.returning == Partiql_Returning::Modified_Old;
      out->item = expr_project(old ? r.old_item : r.new_item, update_paths(s.update, alloc), alloc);
      out->returned = out->item.size > 0;
      break;
    }
  }
  return {};
}

double statement_write_units(const Statement_Write& w) {
  return write_units(w.result.old_bytes, w.result.wrote ? w.result.new_bytes : 0);
}

// ---- a batch's reads ----

// A get of one item by its whole key; the rest of the WHERE filters it.
struct Statement_Get {
  Table_Ref table;
  bool found = false;
  Item item;
  size_t bytes = 0;
};

Api_Error get_run(Op_Context* ctx, const Partiql_Statement& s, Statement_Get* out) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  constexpr std::string_view missing =
      "Select statements within BatchExecuteStatement must specify the primary key in the where "
      "clause.";
  Table_Ref table;
  Api_Error error = table_lookup(ctx, s.table, &table);
  if (!s.index.empty()) {
    // An index with a multi-attribute key is refused ahead of the rule.
    if (api_ok(error)) {
      for (const Index_Def& index : table->global_indexes) {
        if (index.name == s.index && key_schema_multi(index.key)) {
          return validation_error(multi_attribute_refusal);
        }
      }
    }
    return validation_error(missing);
  }
  if (!api_ok(error)) return error;
  Item key;
  const Expr_Node* rest = nullptr;
  error = where_item_key(ctx, *table, s.where, missing, &key, &rest);
  if (!api_ok(error)) return error;
  out->table = table;
  std::pmr::string storage_key(alloc);
  item_storage_key(*table, key, &storage_key);
  std::string_view stored;
  bool found = false;
  const Error e = engine_get(ctx->engine, storage_key, alloc, &stored, &found);
  if (e != Error::None) return internal(e);
  if (!found) return {};
  error = stored_item_decode(ctx, stored, &out->item, &out->bytes);
  if (!api_ok(error)) return error;
  out->found = rest == nullptr || expr_condition_holds(rest, &out->item);
  if (out->found && !s.star) {
    out->item = read_project_flat(out->item, s.projection, alloc);
  }
  return {};
}

// ---- replies ----

// A batch entry's Error.Code for an operation's error.
std::string_view batch_error_code(Api_Error_Type type) {
  switch (type) {
    case Api_Error_Type::Conditional_Check_Failed:
      return "ConditionalCheckFailed";
    case Api_Error_Type::Duplicate_Item:
      return "DuplicateItem";
    case Api_Error_Type::Resource_Not_Found:
      return "ResourceNotFound";
    case Api_Error_Type::Item_Collection_Size_Limit_Exceeded:
      return "ItemCollectionSizeLimitExceeded";
    case Api_Error_Type::Request_Limit_Exceeded:
      return "RequestLimitExceeded";
    case Api_Error_Type::Provisioned_Throughput_Exceeded:
      return "ProvisionedThroughputExceeded";
    case Api_Error_Type::Transaction_Conflict:
      return "TransactionConflict";
    case Api_Error_Type::Throttling:
      return "ThrottlingError";
    case Api_Error_Type::Access_Denied:
      return "AccessDenied";
    case Api_Error_Type::Internal_Server_Error:
      return "InternalServerError";
    default:
      return "ValidationError";
  }
}

void json_items(Json_Writer* w, const Item* item) {
  json_key(w, "Items");
  json_array_begin(w);
  if (item != nullptr) json_item(w, *item);
  json_array_end(w);
}

// A statement list (Statements, TransactStatements): 1 to `max` members.
std::optional<array> read_statement_list(Request_Reader* r, object request, std::string_view member,
                                         std::string_view path, std::string_view element_type,
                                         size_t max) {
  const std::optional<array> list = request_array(r, request, member);
  if (!list) {
    shape_error_add_null(&r->shape, path);
  } else if (list->size() == 0) {
    shape_error_add(&r->shape, "'[]'", path, "Member must have length greater than or equal to 1");
  } else if (list->size() > max) {
    shape_error_add(
        &r->shape,
        api_message(r->alloc, {"'", java_list_value(r->alloc, element_type, *list), "'"}), path,
        api_message(r->alloc,
                    {"Member must have length less than or equal to ", std::to_string(max)}));
  }
  return list;
}

// The entries of a statement list, their shapes checked together.
Api_Error read_statement_entries(Op_Context* ctx, Request_Reader* r, std::optional<array> list,
                                 std::string_view path, size_t max,
                                 std::pmr::vector<Statement_Request>* out) {
  if (!list || list->size() == 0 || list->size() > max) return request_result(r);
  std::pmr::vector<std::optional<array>> parameters(ctx->alloc);
  size_t index = 0;
  for (element e : *list) {
    const std::optional<object> entry = request_as_object(r, e, Json_Slot::Element);
    const std::string digits = std::to_string(++index);
    Statement_Request request;
    std::optional<array> values;
    if (e.is_null()) {
      shape_error_add_null(&r->shape, api_message(ctx->alloc, {path, ".", digits, ".member"}));
    }
    if (entry) {
      read_statement_members(
          r, *entry, api_message(ctx->alloc, {path, ".", digits, ".member.statement"}),
          api_message(ctx->alloc, {path, ".", digits, ".member.parameters"}), &request, &values);
    }
    out->push_back(request);
    parameters.push_back(values);
  }
  Api_Error error = request_result(r);
  if (!api_ok(error)) return error;
  for (size_t i = 0; i < out->size(); ++i) {
    error = read_parameters(ctx, parameters[i], &(*out)[i]);
    if (!api_ok(error)) return error;
  }
  return {};
}

}  // namespace

Api_Error op_execute_statement(Op_Context* ctx, object request, Json_Writer* reply) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  Request_Reader r = request_reader_init(alloc);
  Statement_Request statement;
  std::optional<array> parameters;
  read_statement_members(&r, request, "statement", "parameters", &statement, &parameters);
  Select_Options options;
  options.next_token = request_string(&r, request, "NextToken");
  if (options.next_token) {
    shape_check_length(&r.shape, *options.next_token, "nextToken", 1, max_next_token);
  }
  options.capacity = read_return_capacity(&r, request);
  const std::optional<int64_t> limit = read_limit(&r, request);
  if (limit) shape_check_range(&r.shape, *limit, "limit", 1, INT64_MAX);
  options.limit = limit.value_or(0);
  Api_Error error = request_result(&r);
  if (!api_ok(error)) return error;
  error = read_parameters(ctx, parameters, &statement);
  if (!api_ok(error)) return error;
  Partiql_Statement s;
  error = statement_parse(ctx, statement, &s);
  if (!api_ok(error)) return error;

  switch (s.kind) {
    case Partiql_Kind::Select:
      return select_run(ctx, statement, s, options, reply);
    case Partiql_Kind::Exists:
      return validation_error("EXISTS can only be used in ExecuteTransaction");
    case Partiql_Kind::Insert:
    case Partiql_Kind::Update:
    case Partiql_Kind::Delete:
      break;
  }
  Statement_Write write;
  error = write_run(ctx, s, statement.return_old, &write);
  if (!api_ok(error)) return error;
  json_object_begin(reply);
  json_items(reply, write.returned ? &write.item : nullptr);
  json_write_capacity(reply, *write.table, options.capacity, statement_write_units(write),
                      write.result.plan);
  json_object_end(reply);
  return {};
}

Api_Error op_batch_execute_statement(Op_Context* ctx, object request, Json_Writer* reply) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  Request_Reader r = request_reader_init(alloc);
  const std::optional<array> list = read_statement_list(
      &r, request, "Statements", "statements", "BatchStatementRequest", max_batch_statements);
  const Return_Capacity capacity = read_return_capacity(&r, request);
  std::pmr::vector<Statement_Request> requests(alloc);
  Api_Error error =
      read_statement_entries(ctx, &r, list, "statements", max_batch_statements, &requests);
  if (!api_ok(error)) return error;

  // Every statement is parsed before any runs: a batch is all reads or all
  // writes, and one that mixes them runs none.
  std::pmr::vector<Partiql_Statement> statements(requests.size(), alloc);
  std::pmr::vector<Api_Error> parse_errors(requests.size(), alloc);
  bool reads = false, writes = false;
  for (size_t i = 0; i < requests.size(); ++i) {
    parse_errors[i] = statement_parse(ctx, requests[i], &statements[i]);
    if (!api_ok(parse_errors[i])) continue;
    (statement_reads(statements[i]) ? reads : writes) = true;
  }
  if (reads && writes) {
    return validation_error(
        "Unsupported operation: BatchExecuteStatement can only contain all read statements or all "
        "write statements");
  }

  std::pmr::vector<Table_Capacity> consumed(alloc);
  json_object_begin(reply);
  json_key(reply, "Responses");
  json_array_begin(reply);
  for (size_t i = 0; i < requests.size(); ++i) {
    const Partiql_Statement& s = statements[i];
    const Table_Def* table = nullptr;
    const Item* item = nullptr;
    const Item* failed_item = nullptr;
    error = parse_errors[i];
    Statement_Get get;
    Statement_Write write;
    if (api_ok(error) && s.kind == Partiql_Kind::Exists) {
      error = validation_error("EXISTS can only be used in ExecuteTransaction");
    } else if (api_ok(error) && statement_reads(s)) {
      error = get_run(ctx, s, &get);
      table = get.table.get();
      if (api_ok(error)) {
        capacity_add(&consumed, *table, read_units(get.bytes, requests[i].consistent), 0);
        if (get.found) item = &get.item;
      }
    } else if (api_ok(error)) {
      error = write_run(ctx, s, requests[i].return_old, &write);
      table = write.table.get();
      if (api_ok(error)) {
        capacity_add(&consumed, *table, 0, statement_write_units(write));
        if (write.returned) item = &write.item;
      } else if (error.type == Api_Error_Type::Conditional_Check_Failed && requests[i].return_old &&
                 write.result.found) {
        failed_item = &write.result.old_item;
      }
    }
    if (error.type == Api_Error_Type::Internal_Server_Error) return error;
    json_object_begin(reply);
    // A statement that reached its table names it, failed or not.
    if (table != nullptr) {
      json_key(reply, "TableName");
      json_string(reply, table->name);
    }
    if (!api_ok(error)) {
      json_key(reply, "Error");
      json_object_begin(reply);
      json_key(reply, "Code");
      json_string(reply, batch_error_code(error.type));
      json_key(reply, "Message");
      json_string(reply, error.message);
      if (failed_item != nullptr) {
        json_key(reply, "Item");
        json_item(reply, *failed_item);
      }
      json_object_end(reply);
    } else if (item != nullptr) {
      json_key(reply, "Item");
      json_item(reply, *item);
    }
    json_object_end(reply);
  }
  json_array_end(reply);
  json_consumed_capacity_list(reply, consumed, capacity);
  json_object_end(reply);
  return {};
}

Api_Error op_execute_transaction(Op_Context* ctx, object request, Json_Writer* reply) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  Request_Reader r = request_reader_init(alloc);
  const std::optional<array> list =
      read_statement_list(&r, request, "TransactStatements", "transactStatements",
                          "ParameterizedStatement", max_transaction_statements);
  const std::optional<std::string_view> token = request_string(&r, request, "ClientRequestToken");
  if (token) shape_check_length(&r.shape, *token, "clientRequestToken", 1, max_token_length);
  const Return_Capacity capacity = read_return_capacity(&r, request);
  std::pmr::vector<Statement_Request> requests(alloc);
  Api_Error error = read_statement_entries(ctx, &r, list, "transactStatements",
                                           max_transaction_statements, &requests);
  if (!api_ok(error)) return error;

  std::pmr::vector<Partiql_Statement> statements(requests.size(), alloc);
  bool reads = false, writes = false;
  for (size_t i = 0; i < requests.size(); ++i) {
    error = statement_parse(ctx, requests[i], &statements[i]);
    if (!api_ok(error)) return error;
    if (statements[i].returning != Partiql_Returning::None) {
      return validation_error("RETURNING clause is not supported in ExecuteTransaction");
    }
    (statement_reads(statements[i]) ? reads : writes) = true;
  }
  if (reads && writes) {
    return validation_error(
        "Unsupported operation: ExecuteTransaction can only contain all read statements or all "
        "write statements");
  }

  if (reads) {
    constexpr std::string_view missing =
        "Select statements within ExecuteTransaction must specify the primary key in the where "
        "clause.";
    std::pmr::vector<Transact_Get_Action> actions(alloc);
    for (size_t i = 0; i < statements.size(); ++i) {
      const Partiql_Statement& s = statements[i];
      if (!s.index.empty()) {
        return validation_error(
            api_message(alloc, {"Validation failed in TransactStatements[", std::to_string(i),
                                "]: Reads on indices are not supported within transactions."}));
      }
      Transact_Get_Action a;
      a.table_name = s.table;
      error = table_lookup(ctx, s.table, &a.table);
      if (!api_ok(error)) return error;
      const Expr_Node* rest = nullptr;
      error = where_item_key(ctx, *a.table, s.where, missing, &a.key, &rest);
      if (!api_ok(error)) return error;
      a.filter = rest;
      a.projected = !s.star;
      a.flat_projection = true;
      a.projection = s.projection;
      actions.push_back(a);
    }
    return transact_get_run(ctx, actions, capacity, reply);
  }

  std::pmr::vector<Transact_Write_Action> actions(alloc);
  for (const Partiql_Statement& s : statements) {
    Transact_Write_Action a;
    a.table_name = s.table;
    Table_Ref table;
    error = table_lookup(ctx, s.table, &table);
    if (!api_ok(error)) return error;
    const Expr_Node* rest = nullptr;
    switch (s.kind) {
      case Partiql_Kind::Insert:
        a.kind = Transact_Action_Kind::Put;
        a.existence = Item_Existence::Must_Not_Exist;
        a.item = Item{s.item->members, s.item->size};
        if (item_size(a.item) > max_item_bytes) {
          return validation_error("Item size has exceeded the maximum allowed size");
        }
        break;
      case Partiql_Kind::Update:
        a.kind = Transact_Action_Kind::Update;
        a.existence = Item_Existence::Must_Exist;
        a.update = s.update;
        break;
      case Partiql_Kind::Delete:
        a.kind = Transact_Action_Kind::Delete;
        a.existence = Item_Existence::Skip_Missing;
        break;
      case Partiql_Kind::Exists:
        a.kind = Transact_Action_Kind::Condition_Check;
        a.existence = Item_Existence::Must_Exist;
        break;
      case Partiql_Kind::Select:
        break;
    }
    if (s.kind != Partiql_Kind::Insert) {
      error = where_item_key(ctx, *table, s.where, missing_key_equality, &a.key, &rest);
      if (!api_ok(error)) return error;
      a.condition = rest;
    }
    actions.push_back(a);
  }
  for (size_t i = 0; i < actions.size(); ++i) actions[i].return_old = requests[i].return_old;
  error = transact_write_check(ctx, &actions);
  if (!api_ok(error)) return error;
  Transact_Write_Options options;
  options.token = token;
  const std::string digest_source = simdjson::minify(*list);
  options.digest_source = digest_source;
  options.capacity = capacity;
  options.statements = true;
  return transact_write_run(ctx, actions, options, reply);
}
