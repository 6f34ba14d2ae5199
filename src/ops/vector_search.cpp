// SearchVectors: the most similar items of a vector index to a search
// vector, best first by the index's distance function, each with its score.
// The request is read in DynamoDB's order (shape, the table and the index,
// TopK, the search vector, the condition, the projection); the search is
// exact (engine/vectors.h) over one snapshot of the index, so every item
// returned is as the latest committed write left it.
//
// SearchConditionExpression is an AND of equalities between a search-schema
// attribute and a value: the HASH attribute's equality picks the
// vector-index partition to read (and is required when the schema has one),
// the inline filters' equalities are checked on each entry.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "api/attribute_json.h"
#include "api/request.h"
#include "engine/vectors.h"
#include "expr/expr.h"
#include "model/item_codec.h"
#include "model/key_codec.h"
#include "ops/item_support.h"
#include "ops/ops.h"
#include "ops/table_description.h"

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

namespace {

constexpr uint64_t search_bytes_min = 1024;  // VectorSearchRequestBytes of one request, at least
constexpr std::string_view invalid_condition = "Invalid SearchConditionExpression: ";

Api_Error condition_error(Op_Context* ctx, std::string_view what) {
  return validation_error(api_message(ctx->alloc, {invalid_condition, what}));
}

// The equalities of the condition, each a search-schema attribute and a
// value, gathered from a tree of ANDs.
struct Equality {
  std::string_view name;
  const Attribute_Value* value = nullptr;
};

Api_Error equalities_gather(Op_Context* ctx, const Expr_Node& node,
                            std::pmr::vector<Equality>* out) {
  if (node.op == Expr_Op::And) {
    for (uint32_t i = 0; i < node.count; ++i) {
      if (Api_Error e = equalities_gather(ctx, node.args[i], out); !api_ok(e)) return e;
    }
    return {};
  }
  if (node.op != Expr_Op::Eq) {
    return condition_error(ctx, "Invalid comparator used in SearchConditionExpression");
  }
  const Expr_Node* path = &node.args[0];
  const Expr_Node* value = &node.args[1];
  if (path->op == Expr_Op::Value) std::swap(path, value);
  if (path->op != Expr_Op::Path || value->op != Expr_Op::Value) {
    return condition_error(
        ctx, "A condition must compare an attribute with a value: attribute = :value");
  }
  if (path->path.size != 1 || path->path.steps[0].is_index) {
    return condition_error(ctx,
                           "Nested attribute paths are not supported in "
                           "SearchConditionExpression");
  }
  out->push_back(Equality{path->path.steps[0].name, value->value});
  return {};
}

void json_score_item(Json_Writer* w, const Item& item, double score) {
  json_object_begin(w);
  json_key(w, "Item");
  json_item(w, item);
  json_key(w, "Score");
  json_double(w, score);
  json_object_end(w);
}

}  // namespace

Api_Error op_search_vectors(Op_Context* ctx, object request, Json_Writer* reply) {
  std::pmr::memory_resource* alloc = ctx->alloc;
  Request_Reader r = request_reader_init(alloc);
  const std::optional<std::string_view> table_name = read_table_name(&r, request);
  const std::optional<std::string_view> index_name = request_string(&r, request, "IndexName");
  if (!index_name) {
    shape_error_add_null(&r.shape, "indexName");
  } else {
    shape_check_name_pattern(&r.shape, *index_name, "indexName");
    shape_check_length(&r.shape, *index_name, "indexName", table_name_min, table_name_max);
  }
  const std::optional<array> search_vector = request_array(&r, request, "SearchVector");
  if (!search_vector) shape_error_add_null(&r.shape, "searchVector");
  const std::optional<int64_t> top_k = request_integer(&r, request, "TopK", Json_Integer::Integer);
  if (!top_k) shape_error_add_null(&r.shape, "topK");
  const std::optional<std::string_view> condition_text =
      request_string(&r, request, "SearchConditionExpression");
  const std::optional<std::string_view> projection_text =
      request_string(&r, request, "ProjectionExpression");
  const Return_Capacity capacity = read_return_capacity(&r, request);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;

  Expr_Placeholders placeholders;
  if (Api_Error e = read_placeholders(ctx, &r, request,
                                      condition_text.has_value() || projection_text.has_value(),
                                      &placeholders);
      !api_ok(e)) {
    return e;
  }

  Table_Ref table;
  if (Api_Error e = table_lookup(ctx, *table_name, &table); !api_ok(e)) return e;
  const Vector_Index_Def* index = nullptr;
  for (const Vector_Index_Def& i : table->vector_indexes) {
    if (i.name == *index_name) index = &i;
  }
  if (index == nullptr) {
    return validation_error(
        api_message(alloc, {"The table does not have the specified index: ", *index_name}));
  }
  if (index_backfilling(ctx->engine, table->id, index->id)) {
    return validation_error(
        api_message(alloc, {"Cannot search backfilling vector index: ", *index_name}));
  }
  if (*top_k < 1 || *top_k > vector_top_k_max) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *top_k).ptr;
    return validation_error(api_message(
        alloc,
        {"Provided TopK value '", std::string_view(digits, static_cast<size_t>(end - digits)),
         "' is out of valid range. The value must be between 1 and 100 inclusive"}));
  }

  // The search vector: a plain list of N values, one per dimension.
  std::pmr::vector<Attribute_Value> elements(alloc);
  for (element e : *search_vector) {
    Attribute_Value v;
    if (Api_Error error = attribute_from_json(e, alloc, &v); !api_ok(error)) return error;
    elements.push_back(v);
  }
  if (elements.size() != index->dimensions) {
    char a[24], b[24];
    const auto ea = std::to_chars(a, a + sizeof a, elements.size()).ptr;
    const auto eb = std::to_chars(b, b + sizeof b, index->dimensions).ptr;
    return validation_error(api_message(
        alloc, {"Input search vector dimension ", std::string_view(a, static_cast<size_t>(ea - a)),
                " does not match vector index dimension ",
                std::string_view(b, static_cast<size_t>(eb - b))}));
  }
  Attribute_Value as_list;
  as_list.type = Attr_Type::L;
  as_list.size = static_cast<uint32_t>(elements.size());
  as_list.elements = elements.data();
  std::pmr::vector<float> query(index->dimensions, alloc);
  uint32_t bad = 0;
  switch (vector_read(as_list, index->dimensions, query.data(), &bad)) {
    case Vector_Read::Ok:
    case Vector_Read::Not_List:
    case Vector_Read::Wrong_Size:
      break;
    case Vector_Read::Not_Number:
      return validation_error(api_message(
          alloc, {"One or more parameter values were invalid: SearchVector elements must be of "
                  "type N, but an element is of type ",
                  attr_type_name(elements[bad].type)}));
    case Vector_Read::Not_Finite:
      return validation_error(
          "One or more parameter values were invalid: SearchVector elements must be finite "
          "32-bit floating point numbers");
  }

  // The condition: the vector-index partition and the inline filters.
  const Key_Element* hash = vector_index_hash(*index);
  std::pmr::string partition(alloc);
  std::pmr::vector<Vector_Filter> filters(alloc);
  if (condition_text) {
    const Condition_Parse parsed =
        expr_parse_condition(*condition_text, Expr_Kind::Search_Condition, &placeholders, alloc);
    if (!parsed.error.empty()) return validation_error(parsed.error);
    std::pmr::vector<Equality> equalities(alloc);
    if (Api_Error e = equalities_gather(ctx, *parsed.root, &equalities); !api_ok(e)) return e;
    for (const Equality& q : equalities) {
      uint32_t filter = 0;
      const Key_Element* element = nullptr;
      bool is_hash = false;
      for (size_t i = 0; i < index->search_schema.size(); ++i) {
        if (index->search_schema[i].name == q.name) {
          element = &index->search_schema[i];
          is_hash = index->search_hash[i];
          break;
        }
        if (!index->search_hash[i]) ++filter;
      }
      if (element == nullptr) {
        return condition_error(
            ctx, api_message(alloc, {"Attribute ", q.name,
                                     " is not in the SearchSchema of the vector index"}));
      }
      if (q.value->type != element->type) {
        return validation_error(
            "One or more parameter values were invalid: Condition parameter type does not match "
            "schema type");
      }
      std::pmr::string encoded(alloc);
      key_append(&encoded, *q.value);
      if (is_hash) {
        if (!partition.empty() && partition != encoded) {
          return condition_error(ctx, "The vector index partition key can be given only once");
        }
        partition = std::move(encoded);
      } else {
        auto* kept = new (alloc->allocate(sizeof(std::pmr::string), alignof(std::pmr::string)))
            std::pmr::string(std::move(encoded), alloc);
        filters.push_back(Vector_Filter{filter, *kept});
      }
    }
  }
  if (hash != nullptr && partition.empty()) {
    return validation_error(
        "SearchConditionExpression must be provided when SearchSchema has a HASH key");
  }

  Projection_Expr projection;
  if (projection_text) {
    const Projection_Parse parsed = expr_parse_projection(*projection_text, &placeholders, alloc);
    if (!parsed.error.empty()) return validation_error(parsed.error);
    projection = parsed.projection;
  }
  const std::string_view unused = expr_placeholders_unused(placeholders, alloc);
  if (!unused.empty()) return validation_error(unused);

  bool asks_embedding = false;
  for (uint32_t i = 0; i < projection.size; ++i) {
    if (projection.paths[i].steps[0].name == index->vector_attribute) asks_embedding = true;
  }

  std::pmr::vector<Vector_Hit> hits(alloc);
  uint64_t bytes_read = 0;
  if (vector_search(ctx->engine, *index, table->id, partition, query.data(), filters,
                    static_cast<uint32_t>(*top_k), alloc, &hits, &bytes_read) != Error::None) {
    return api_error(Api_Error_Type::Internal_Server_Error, "Internal server error");
  }

  json_object_begin(reply);
  json_key(reply, "SearchResults");
  json_array_begin(reply);
  for (const Vector_Hit& hit : hits) {
    Item item;
    if (!item_decode(hit.item, alloc, &item)) {
      return api_error(Api_Error_Type::Internal_Server_Error, "stored item is unreadable");
    }
    // The embedding is returned only when asked for, from the entry's
    // floats; only what the index projects can be returned, other paths are
    // left out.
    if (projection.size != 0) {
      if (asks_embedding) {
        auto* members = static_cast<Attribute_Member*>(
            alloc->allocate(sizeof(Attribute_Member) * (item.size + 1), alignof(Attribute_Member)));
        std::copy(item.members, item.members + item.size, members);
        members[item.size] = Attribute_Member{index->vector_attribute,
                                              vector_embedding_value(hit.embedding, alloc)};
        item = Item{members, item.size + 1};
      }
      item = expr_project(item, {projection.paths, projection.size}, alloc);
    }
    json_score_item(reply, item, hit.score);
  }
  json_array_end(reply);
  if (capacity != Return_Capacity::None) {
    json_key(reply, "ConsumedCapacity");
    json_object_begin(reply);
    json_key(reply, "VectorSearchRequestBytes");
    json_double(reply, static_cast<double>(std::max(search_bytes_min, bytes_read)));
    json_object_end(reply);
  }
  json_object_end(reply);
  return {};
}
