// SearchVectors through the front door on a real store, checked against a
// brute-force search made here over the test's own copy of the items: for
// each distance function, with and without a vector-index partition key and
// an inline filter; after puts, updates that move a vector or its partition,
// removals of the embedding and deletions; after a restart of the engine;
// and for an index added to a table with items, once its backfill is over.
//
// Exactness is checked on the scores: the k scores returned are the k best
// of the brute force (within float rounding) and each belongs to the item
// it is returned with, so a tie between two items may come in either order.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/case_text.h"
#include "support/engine_store.h"
#include "support/op_call.h"

namespace {

constexpr int dims = 16;
constexpr double tolerance = 1e-4;

struct Case {
  const char* note;
  const char* distance;
  bool partition;  // a HASH element "cat"
  bool filter;     // an INLINE_FILTER element "brand", searched by
};

constexpr Case cases[] = {
    {"cosine", "COSINE", false, false},
    {"cosine partition filter", "COSINE", true, true},
    {"euclidean partition", "EUCLIDEAN", true, false},
    {"euclidean filter", "EUCLIDEAN", false, true},
    {"dot product", "DOT_PRODUCT", false, false},
    {"dot product partition filter", "DOT_PRODUCT", true, true},
};

struct Doc {
  std::optional<std::vector<float>> vec;
  std::optional<std::string> cat;
  std::optional<std::string> brand;
};

std::string number(float f) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));  // reads back as the same float
  return text;
}

std::string vector_json(const std::vector<float>& v, bool as_list) {
  std::string s = as_list ? R"({"L":[)" : "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += ',';
    s += R"({"N":")" + number(v[i]) + R"("})";
  }
  return s + (as_list ? "]}" : "]");
}

double score(std::string_view distance, const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, aa = 0, bb = 0, dd = 0;
  for (int i = 0; i < dims; ++i) {
    dot += double{a[i]} * b[i];
    aa += double{a[i]} * a[i];
    bb += double{b[i]} * b[i];
    dd += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
  }
  if (distance == "EUCLIDEAN") return std::sqrt(dd);
  if (distance == "DOT_PRODUCT") return dot;
  return 1 - dot / (std::sqrt(aa) * std::sqrt(bb));
}

class Vector_Search_Test : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.open()); }

  support::Call_Reply call(std::string_view op, const std::string& body) {
    return store_.call(op, body);
  }

  void create_table(const Case& c, bool with_index) {
    std::string schema;
    if (c.partition) schema += R"({"AttributeName":"cat","SearchSchemaElementType":"HASH"})";
    if (c.filter) {
      if (!schema.empty()) schema += ',';
      schema += R"({"AttributeName":"brand","SearchSchemaElementType":"INLINE_FILTER"})";
    }
    std::string definitions = R"({"AttributeName":"id","AttributeType":"S"})";
    if (c.partition) definitions += R"(,{"AttributeName":"cat","AttributeType":"S"})";
    if (c.filter) definitions += R"(,{"AttributeName":"brand","AttributeType":"S"})";
    index_json_ = std::string(R"({"IndexName":"vix","VectorAttribute":{"AttributeName":"v"},)") +
                  (schema.empty() ? "" : R"("SearchSchema":[)" + schema + "],") +
                  R"("Projection":{"ProjectionType":"KEYS_ONLY"},"Dimensions":)" +
                  std::to_string(dims) + R"(,"DistanceFunction":")" + c.distance + R"("})";
    definitions_ = definitions;
    const std::string body =
        R"({"TableName":"tab","BillingMode":"PAY_PER_REQUEST","KeySchema":[{"AttributeName":"id","KeyType":"HASH"}],)"
        R"("AttributeDefinitions":[)" +
        (with_index ? definitions : std::string(R"({"AttributeName":"id","AttributeType":"S"})")) +
        "]" + (with_index ? R"(,"VectorIndexes":[)" + index_json_ + "]" : "") + "}";
    const support::Call_Reply reply = call("CreateTable", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  std::vector<float> random_vector() {
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> v(dims);
    for (float& x : v) x = u(rng_);
    return v;
  }

  void put(const std::string& id, const Doc& d) {
    docs_[id] = d;
    std::string item = R"({"id":{"S":")" + id + R"("})";
    if (d.vec) item += R"(,"v":)" + vector_json(*d.vec, true);
    if (d.cat) item += R"(,"cat":{"S":")" + *d.cat + R"("})";
    if (d.brand) item += R"(,"brand":{"S":")" + *d.brand + R"("})";
    const support::Call_Reply reply =
        call("PutItem", R"({"TableName":"tab","Item":)" + item + "}}");
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // Items in a few partitions and brands, some without one or the other.
  void fill(int n) {
    for (int i = 0; i < n; ++i) {
      Doc d{random_vector(), {}, {}};
      if (i % 7 != 0) d.cat = "c" + std::to_string(i % 3);
      if (i % 5 != 0) d.brand = "b" + std::to_string(i % 2);
      put("i" + std::to_string(i), d);
    }
  }

  // Moves vectors and partitions, removes embeddings, deletes items.
  void churn() {
    for (int i = 0; i < 40; ++i) {
      const std::string id = "i" + std::to_string(i * 3);
      Doc d = docs_[id];
      switch (i % 4) {
        case 0:
          d.vec = random_vector();
          put(id, d);
          break;
        case 1: {
          docs_[id].cat = "c" + std::to_string((i + 1) % 3);
          const support::Call_Reply reply = call(
              "UpdateItem",
              R"({"TableName":"tab","Key":{"id":{"S":")" + id +
                  R"("}},"UpdateExpression":"SET cat = :c","ExpressionAttributeValues":{":c":{"S":")" +
                  *docs_[id].cat + R"("}}})");
          ASSERT_EQ(reply.status, 200) << reply.body;
          break;
        }
        case 2: {
          docs_[id].vec.reset();
          const support::Call_Reply reply =
              call("UpdateItem", R"({"TableName":"tab","Key":{"id":{"S":")" + id +
                                     R"("}},"UpdateExpression":"REMOVE v"})");
          ASSERT_EQ(reply.status, 200) << reply.body;
          break;
        }
        case 3: {
          docs_.erase(id);
          const support::Call_Reply reply =
              call("DeleteItem", R"({"TableName":"tab","Key":{"id":{"S":")" + id + R"("}}})");
          ASSERT_EQ(reply.status, 200) << reply.body;
          break;
        }
      }
    }
  }

  // Searches as the case says and compares with the brute force.
  void check_searches(const Case& c, int searches) {
    for (int s = 0; s < searches; ++s) {
      const std::vector<float> query = random_vector();
      const int k = 1 + s * 7 % 30;
      const std::string cat = "c" + std::to_string(s % 3);
      const std::string brand = "b" + std::to_string(s % 2);
      std::string condition, values;
      if (c.partition) {
        condition = "cat = :c";
        values = R"(":c":{"S":")" + cat + R"("})";
      }
      if (c.filter) {
        condition += condition.empty() ? "brand = :b" : " AND brand = :b";
        values += (values.empty() ? "" : ",") + std::string(R"(":b":{"S":")") + brand + R"("})";
      }
      std::string body = R"({"TableName":"tab","IndexName":"vix","TopK":)" + std::to_string(k) +
                         R"(,"SearchVector":)" + vector_json(query, false);
      if (!condition.empty()) {
        body += R"(,"SearchConditionExpression":")" + condition +
                R"(","ExpressionAttributeValues":{)" + values + "}";
      }
      body += "}";
      const support::Call_Reply reply = call("SearchVectors", body);
      ASSERT_EQ(reply.status, 200) << reply.body;

      std::vector<std::pair<double, std::string>> want;
      for (const auto& [id, d] : docs_) {
        if (!d.vec || (c.partition && d.cat != cat) || (c.filter && d.brand != brand)) continue;
        want.emplace_back(score(c.distance, query, *d.vec), id);
      }
      const bool higher = std::string_view(c.distance) == "DOT_PRODUCT";
      std::sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
        return higher ? a.first > b.first : a.first < b.first;
      });
      if (want.size() > static_cast<size_t>(k)) want.resize(k);

      simdjson::dom::parser parser;
      simdjson::dom::element root = parser.parse(reply.body);
      simdjson::dom::array results = root["SearchResults"].get_array();
      ASSERT_EQ(results.size(), want.size()) << reply.body;
      size_t i = 0;
      for (simdjson::dom::element r : results) {
        const std::string id(std::string_view(r["Item"]["id"]["S"].get_string()));
        const double got = r["Score"].get_double();
        ASSERT_TRUE(docs_.count(id)) << "a removed item came back: " << id;
        EXPECT_NEAR(got, score(c.distance, query, *docs_[id].vec), tolerance) << id;
        EXPECT_NEAR(got, want[i].first, tolerance) << "rank " << i << " of " << reply.body;
        ++i;
      }
    }
  }

  support::Engine_Store store_;
  std::mt19937 rng_{20270102};
  std::map<std::string, Doc> docs_;
  std::string index_json_;
  std::string definitions_;
};

TEST_P(Vector_Search_Test, EqualsBruteForceAfterChangesAndRestart) {
  const Case& c = GetParam();
  create_table(c, true);
  fill(300);
  check_searches(c, 12);
  churn();
  check_searches(c, 12);
  store_.close();
  ASSERT_TRUE(store_.open());
  check_searches(c, 12);
}

TEST_P(Vector_Search_Test, IndexAddedToATableWithItemsIsExactOnceActive) {
  const Case& c = GetParam();
  create_table(c, false);
  fill(300);
  const support::Call_Reply created =
      call("UpdateTable", R"({"TableName":"tab","AttributeDefinitions":[)" + definitions_ +
                              R"(],"VectorIndexUpdates":[{"Create":)" + index_json_ + "}]}");
  ASSERT_EQ(created.status, 200) << created.body;
  // Writes during the backfill are kept too.
  churn();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const support::Call_Reply d = call("DescribeTable", R"({"TableName":"tab"})");
    if (d.body.find(R"("IndexStatus":"ACTIVE")") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << d.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  check_searches(c, 12);
  size_t indexed = 0;
  for (const auto& [id, d] : docs_) indexed += d.vec && (!c.partition || d.cat) ? 1 : 0;
  const support::Call_Reply d = call("DescribeTable", R"({"TableName":"tab"})");
  EXPECT_NE(d.body.find(R"("ItemCount":)" + std::to_string(indexed) + R"(,"IndexArn")"),
            std::string::npos)
      << d.body;
}

// Above 20,000 vectors a search of a whole index by COSINE or EUCLIDEAN
// reads the inverted lists nearest its query: near-exact on clustered data,
// and still never an item that is gone, nor an old vector.
TEST(Vector_Search_Lists, LargeIndexesKeepRecallAndFollowWrites) {
  support::Engine_Store store;
  ASSERT_TRUE(store.open());
  constexpr int n = 21000, clusters = 40, d = 8;
  ASSERT_EQ(
      store
          .call(
              "CreateTable",
              R"({"TableName":"big","BillingMode":"PAY_PER_REQUEST","KeySchema":[{"AttributeName":"id","KeyType":"HASH"}],)"
              R"("AttributeDefinitions":[{"AttributeName":"id","AttributeType":"S"}],"VectorIndexes":[{"IndexName":"vix",)"
              R"("VectorAttribute":{"AttributeName":"v"},"Projection":{"ProjectionType":"KEYS_ONLY"},"Dimensions":8,"DistanceFunction":"EUCLIDEAN"}]})")
          .status,
      200);
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> centers(clusters, std::vector<float>(d));
  for (auto& c : centers) {
    for (float& x : c) x = 4 * normal(rng);
  }
  std::vector<std::vector<float>> vectors(n, std::vector<float>(d));
  auto json = [](const std::vector<float>& v, bool list) {
    std::string s = list ? R"({"L":[)" : "[";
    for (size_t i = 0; i < v.size(); ++i) {
      char t[32];
      std::snprintf(t, sizeof t, "%.9g", static_cast<double>(v[i]));
      s += std::string(i ? "," : "") + R"({"N":")" + t + R"("})";
    }
    return s + (list ? "]}" : "]");
  };
  for (int b = 0; b < n; b += 25) {
    std::string batch = R"({"RequestItems":{"big":[)";
    for (int i = b; i < std::min(n, b + 25); ++i) {
      for (int k = 0; k < d; ++k) vectors[i][k] = centers[i % clusters][k] + normal(rng);
      batch += std::string(i > b ? "," : "") + R"({"PutRequest":{"Item":{"id":{"S":"i)" +
               std::to_string(i) + R"("},"v":)" + json(vectors[i], true) + "}}}";
    }
    ASSERT_EQ(store.call("BatchWriteItem", batch + "]}}").status, 200);
  }
  auto search = [&](const std::vector<float>& q, int k) {
    const support::Call_Reply r = store.call(
        "SearchVectors", R"({"TableName":"big","IndexName":"vix","TopK":)" + std::to_string(k) +
                             R"(,"SearchVector":)" + json(q, false) + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> ids;
    simdjson::dom::parser parser;
    for (simdjson::dom::element e : parser.parse(r.body)["SearchResults"].get_array()) {
      ids.emplace_back(std::string_view(e["Item"]["id"]["S"].get_string()));
    }
    return ids;
  };
  auto exact = [&](const std::vector<float>& q, int k) {
    std::vector<std::pair<double, int>> all;
    for (int i = 0; i < n; ++i) {
      if (vectors[i].empty()) continue;
      double sum = 0;
      for (int k = 0; k < d; ++k)
        sum += (double{q[k]} - vectors[i][k]) * (double{q[k]} - vectors[i][k]);
      all.emplace_back(sum, i);
    }
    std::partial_sort(all.begin(), all.begin() + k, all.end());
    std::vector<std::string> ids;
    for (int i = 0; i < k; ++i) ids.push_back("i" + std::to_string(all[i].second));
    return ids;
  };
  int hits = 0, wanted = 0;
  for (int q = 0; q < 30; ++q) {
    std::vector<float> query(d);
    for (int k = 0; k < d; ++k) query[k] = centers[q % clusters][k] + normal(rng);
    const std::vector<std::string> got = search(query, 10), want = exact(query, 10);
    for (const std::string& id : got) hits += std::count(want.begin(), want.end(), id);
    wanted += 10;
  }
  EXPECT_GE(hits, wanted * 9 / 10) << hits << " of " << wanted;
  // Deleted items never come back; a moved vector is found where it went.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(store
                  .call("DeleteItem",
                        R"({"TableName":"big","Key":{"id":{"S":"i)" + std::to_string(i) + R"("}}})")
                  .status,
              200);
    const std::vector<std::string> got = search(vectors[i], 1);
    vectors[i].clear();
    EXPECT_TRUE(got.empty() || got[0] != "i" + std::to_string(i));
  }
  std::vector<float> far(d, 100);
  ASSERT_EQ(store
                .call("PutItem", R"({"TableName":"big","Item":{"id":{"S":"i60"},"v":)" +
                                     json(far, true) + "}}")
                .status,
            200);
  vectors[60] = far;
  EXPECT_EQ(search(far, 1), std::vector<std::string>{"i60"});
}

TEST_P(Vector_Search_Test, WritesWhileTheInMemoryCopyIsMadeAreKept) {
  const Case& c = GetParam();
  create_table(c, true);
  fill(200);
  // A restart leaves no copy: the first search makes it while items go in.
  store_.close();
  ASSERT_TRUE(store_.open());
  std::map<std::string, Doc> written;
  std::vector<std::string> bodies;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "w" + std::to_string(i);
    Doc d{random_vector(), "c" + std::to_string(i % 3), "b" + std::to_string(i % 2)};
    written[id] = d;
    bodies.push_back(R"({"TableName":"tab","Item":{"id":{"S":")" + id + R"("},"v":)" +
                     vector_json(*d.vec, true) + R"(,"cat":{"S":")" + *d.cat +
                     R"("},"brand":{"S":")" + *d.brand + R"("}}})");
  }
  std::thread writer([&] {
    for (const std::string& body : bodies) {
      const support::Op_Reply r = support::call_op(store_.engine(), op_put_item, body);
      EXPECT_EQ(r.type, Api_Error_Type::None) << r.message;
    }
  });
  std::string search = R"({"TableName":"tab","IndexName":"vix","TopK":5,"SearchVector":)" +
                       vector_json(random_vector(), false);
  if (c.partition) {
    search +=
        R"(,"SearchConditionExpression":"cat = :c","ExpressionAttributeValues":{":c":{"S":"c1"}})";
  }
  search += "}";
  for (int i = 0; i < 20; ++i) {
    const support::Op_Reply r = support::call_op(store_.engine(), op_search_vectors, search);
    EXPECT_EQ(r.type, Api_Error_Type::None) << r.message;
  }
  writer.join();
  docs_.merge(written);
  check_searches(c, 12);
}

INSTANTIATE_TEST_SUITE_P(Functions, Vector_Search_Test, ::testing::ValuesIn(cases),
                         [](const auto& info) { return support::case_name(info.param.note); });

}  // namespace
