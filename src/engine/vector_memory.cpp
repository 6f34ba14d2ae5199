// The in-memory copies of the vector indexes. A copy is made by the first
// search of its index: it is registered as being made (from then on every
// applied change is queued), the index's range is read under a snapshot
// taken after that, and the queue is replayed over it in order. A change
// committed after the snapshot was applied after the registration, so it
// is in the queue; the queue holds each entry's changes in their write order
// (they are applied under the entry's item lock), so the last one of an
// entry is its state. Then the copy is ready and changes go straight in.
//
// The inverted lists are changed with the copy, under its mutex: a vector
// is put in its list in the same step that puts it in the copy, so a search
// never misses one the copy has.
//
// The registry follows engine/indexes.cpp's: one record per Engine in a list
// that only grows, reset (never freed) when an engine opens.
#include "engine/vector_memory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/indexes.h"
#include "engine/scan.h"
#include "engine/vectors.h"
#include "model/key_codec.h"

namespace {

struct Copy {
  std::shared_mutex mutex;  // guards everything below
  bool ready = false;       // false while it is being made
  size_t vector_bytes = 0;
  uint32_t dims = 0;
  std::vector<float> floats;         // slot · dims
  std::vector<float> inv_norms;      // 1 / |v| per slot (0 for a zero vector)
  std::vector<std::string> keys;     // per slot; empty when the slot is free
  std::vector<std::string> filters;  // per slot: the filter values after the floats
  std::unordered_map<std::string, uint32_t> slot_of;
  std::vector<uint32_t> free_slots;
  std::vector<std::pair<std::string, std::optional<std::string>>> queue;  // while being made
  // The inverted lists, once trained (nlist > 0): centroids, each slot's
  // list and its place in it.
  uint32_t nlist = 0;
  bool cosine = false;           // centroids of the unit vectors, compared by dot product
  std::vector<float> centroids;  // nlist · dims
  std::vector<std::vector<uint32_t>> lists;
  std::vector<uint32_t> list_of;  // per slot; no_list when in none
  std::vector<uint32_t> place;    // per slot: its index in its list
};

constexpr uint32_t no_list = 0xFFFFFFFFu;
constexpr size_t ivf_threshold = 20000;   // live vectors from which a copy gets inverted lists
constexpr size_t ivf_sample = 8192;       // vectors the centroids are trained on
constexpr int ivf_rounds = 6;             // k-means rounds of the training
constexpr uint32_t ivf_probe_share = 10;  // a search reads 1 in this many lists,
constexpr uint32_t ivf_probe_min = 8;     // and at least this many

// The list a vector goes to: the nearest centroid.
uint32_t nearest_list(const Copy& c, const float* v, float inv_norm) {
  uint32_t best = 0;
  double best_score = 0;
  for (uint32_t l = 0; l < c.nlist; ++l) {
    const float* m = c.centroids.data() + size_t{l} * c.dims;
    const double s = c.cosine ? -vector_score(Vector_Distance::Dot_Product, v, m, c.dims) * inv_norm
                              : vector_score(Vector_Distance::Euclidean, v, m, c.dims);
    if (l == 0 || s < best_score) {
      best = l;
      best_score = s;
    }
  }
  return best;
}

void list_remove(Copy* c, uint32_t slot) {
  if (c->nlist == 0 || c->list_of[slot] == no_list) return;
  std::vector<uint32_t>& list = c->lists[c->list_of[slot]];
  const uint32_t at = c->place[slot];
  list[at] = list.back();
  c->place[list[at]] = at;
  list.pop_back();
  c->list_of[slot] = no_list;
}

void list_add(Copy* c, uint32_t slot) {
  if (c->nlist == 0) return;
  const uint32_t l =
      nearest_list(*c, c->floats.data() + size_t{slot} * c->dims, c->inv_norms[slot]);
  c->list_of[slot] = l;
  c->place[slot] = static_cast<uint32_t>(c->lists[l].size());
  c->lists[l].push_back(slot);
}

struct Engine_Copies {
  Engine* engine = nullptr;
  std::mutex mutex;  // guards the map
  std::map<std::pair<uint64_t, uint8_t>, std::shared_ptr<Copy>> map;
};

std::mutex registry_mutex;
std::vector<std::unique_ptr<Engine_Copies>> registry;  // never shrinks

Engine_Copies* copies_of(Engine* engine) {
  std::lock_guard lock(registry_mutex);
  for (const auto& r : registry) {
    if (r->engine == engine) return r.get();
  }
  registry.push_back(std::make_unique<Engine_Copies>());
  registry.back()->engine = engine;
  return registry.back().get();
}

std::shared_ptr<Copy> copy_find(Engine* engine, uint64_t table_id, uint8_t index_id) {
  Engine_Copies* st = copies_of(engine);
  std::lock_guard lock(st->mutex);
  auto it = st->map.find({table_id, index_id});
  return it == st->map.end() ? nullptr : it->second;
}

// Puts or removes one entry of a ready copy (or one being replayed).
void copy_set(Copy* c, std::string_view key, const std::optional<std::string_view>& value) {
  auto it = c->slot_of.find(std::string(key));
  if (!value) {
    if (it == c->slot_of.end()) return;
    list_remove(c, it->second);
    c->keys[it->second].clear();
    c->filters[it->second].clear();
    c->free_slots.push_back(it->second);
    c->slot_of.erase(it);
    return;
  }
  if (value->size() < c->vector_bytes) return;
  uint32_t slot = 0;
  if (it != c->slot_of.end()) {
    slot = it->second;
  } else if (!c->free_slots.empty()) {
    slot = c->free_slots.back();
    c->free_slots.pop_back();
    c->slot_of.emplace(std::string(key), slot);
  } else {
    slot = static_cast<uint32_t>(c->keys.size());
    c->keys.emplace_back();
    c->filters.emplace_back();
    c->inv_norms.push_back(0);
    c->list_of.push_back(no_list);
    c->place.push_back(0);
    c->floats.resize(c->floats.size() + c->dims);
    c->slot_of.emplace(std::string(key), slot);
  }
  c->keys[slot].assign(key);
  c->filters[slot].assign(value->substr(c->vector_bytes));
  float* v = c->floats.data() + size_t{slot} * c->dims;
  std::memcpy(v, value->data(), c->vector_bytes);
  double squares = 0;
  for (uint32_t d = 0; d < c->dims; ++d) squares += double{v[d]} * v[d];
  c->inv_norms[slot] = squares > 0 ? static_cast<float>(1 / std::sqrt(squares)) : 0.0f;
  list_remove(c, slot);
  list_add(c, slot);
}

// Trains the centroids (k-means on a sample of the live vectors, unit
// vectors for COSINE) and fills the lists. Under the copy's mutex.
void lists_train(Copy* c, Vector_Distance distance) {
  std::vector<uint32_t> live;
  for (uint32_t s = 0; s < c->keys.size(); ++s) {
    if (!c->keys[s].empty()) live.push_back(s);
  }
  const size_t n = live.size();
  c->cosine = distance == Vector_Distance::Cosine;
  c->nlist = static_cast<uint32_t>(std::max<double>(16, std::sqrt(static_cast<double>(n))));
  const uint32_t dims = c->dims;
  // A fixed stride through the live vectors: the sample and the starting centroids.
  std::vector<uint32_t> sample;
  const size_t step = std::max<size_t>(1, n / ivf_sample);
  for (size_t i = 0; i < n && sample.size() < ivf_sample; i += step) sample.push_back(live[i]);
  auto unit = [&](uint32_t s, uint32_t d) {
    const float x = c->floats[size_t{s} * dims + d];
    return c->cosine ? x * c->inv_norms[s] : x;
  };
  c->centroids.assign(size_t{c->nlist} * dims, 0);
  for (uint32_t l = 0; l < c->nlist; ++l) {
    const uint32_t s = sample[(size_t{l} * sample.size()) / c->nlist];
    for (uint32_t d = 0; d < dims; ++d) c->centroids[size_t{l} * dims + d] = unit(s, d);
  }
  std::vector<double> sums(size_t{c->nlist} * dims);
  std::vector<uint32_t> counts(c->nlist);
  for (int round = 0; round < ivf_rounds; ++round) {
    std::fill(sums.begin(), sums.end(), 0);
    std::fill(counts.begin(), counts.end(), 0);
    for (uint32_t s : sample) {
      const uint32_t l = nearest_list(*c, c->floats.data() + size_t{s} * dims, c->inv_norms[s]);
      ++counts[l];
      for (uint32_t d = 0; d < dims; ++d) sums[size_t{l} * dims + d] += unit(s, d);
    }
    for (uint32_t l = 0; l < c->nlist; ++l) {
      if (counts[l] == 0) continue;  // keeps its place
      double norm = 0;
      for (uint32_t d = 0; d < dims; ++d) {
        const double m = sums[size_t{l} * dims + d] / counts[l];
        c->centroids[size_t{l} * dims + d] = static_cast<float>(m);
        norm += m * m;
      }
      if (c->cosine && norm > 0) {
        for (uint32_t d = 0; d < dims; ++d) {
          c->centroids[size_t{l} * dims + d] =
              static_cast<float>(c->centroids[size_t{l} * dims + d] / std::sqrt(norm));
        }
      }
    }
  }
  c->lists.assign(c->nlist, {});
  std::fill(c->list_of.begin(), c->list_of.end(), no_list);
  for (uint32_t s : live) list_add(c, s);
}

// Makes the copy of an index registered as being made. False on a failure
// of the store (the copy is then forgotten).
bool copy_make(Engine* engine, const Vector_Index_Def& index, uint64_t table_id,
               const std::shared_ptr<Copy>& c) {
  std::pmr::monotonic_buffer_resource memory;
  Key_Range range{std::pmr::string(&memory), std::pmr::string(&memory)};
  vector_entries_range(table_id, index, {}, &range.begin, &range.end);
  // Room for the entries the index's counter says it has, so that the
  // arrays are not copied as they grow.
  int64_t count = 0, bytes = 0;
  if (index_stats(engine, table_id, index.id, &count, &bytes) == Error::None && count > 0) {
    const auto n = static_cast<size_t>(count);
    c->floats.reserve(n * c->dims);
    c->inv_norms.reserve(n);
    c->keys.reserve(n);
    c->filters.reserve(n);
    c->slot_of.reserve(n);
  }
  // Until it is ready, writers touch only the queue (under the mutex) and
  // searches only `ready`, so the arrays are filled without the mutex.
  {
    Range_Scan scan(engine, range, Scan_Direction::Forward);
    for (; scan.valid(); scan.next()) copy_set(c.get(), scan.key(), scan.value());
    if (scan.error() != Error::None) return false;
  }
  std::unique_lock lock(c->mutex);
  for (const auto& [key, value] : c->queue) {
    copy_set(c.get(), key,
             value ? std::optional<std::string_view>(*value) : std::optional<std::string_view>());
  }
  c->queue.clear();
  c->queue.shrink_to_fit();
  c->ready = true;
  return true;
}

}  // namespace

void vector_memory_apply(Engine* engine, std::span<const Vector_Entry_Change> changes) {
  for (const Vector_Entry_Change& ch : changes) {
    const std::shared_ptr<Copy> c = copy_find(engine, ch.table_id, ch.index_id);
    if (c == nullptr) continue;
    std::unique_lock lock(c->mutex);
    if (!c->ready) {
      c->queue.emplace_back(std::string(ch.key),
                            ch.remove ? std::nullopt : std::optional<std::string>(ch.value));
      continue;
    }
    copy_set(
        c.get(), ch.key,
        ch.remove ? std::optional<std::string_view>() : std::optional<std::string_view>(ch.value));
  }
}

void vector_memory_drop(Engine* engine, uint64_t table_id, uint8_t index_id) {
  Engine_Copies* st = copies_of(engine);
  std::lock_guard lock(st->mutex);
  st->map.erase({table_id, index_id});
}

void vector_memory_reset(Engine* engine) {
  Engine_Copies* st = copies_of(engine);
  std::lock_guard lock(st->mutex);
  st->map.clear();
}

bool vector_memory_search(Engine* engine, const Vector_Index_Def& index, uint64_t table_id,
                          std::string_view encoded_vpk, const float* query,
                          std::span<const Vector_Filter> filters, uint32_t top_k,
                          std::pmr::memory_resource* alloc, std::pmr::vector<Vector_Hit>* out,
                          uint64_t* bytes_read, Error* error) {
  *error = Error::None;
  std::shared_ptr<Copy> c = copy_find(engine, table_id, index.id);
  if (c == nullptr) {
    // Register the copy as being made; the search that did makes it.
    Engine_Copies* st = copies_of(engine);
    bool maker = false;
    {
      std::lock_guard lock(st->mutex);
      auto& slot = st->map[{table_id, index.id}];
      if (slot == nullptr) {
        slot = std::make_shared<Copy>();
        slot->dims = index.dimensions;
        slot->vector_bytes = vector_bytes_of(index);
        maker = true;
      }
      c = slot;
    }
    if (!maker) return false;
    if (!copy_make(engine, index, table_id, c)) {
      vector_memory_drop(engine, table_id, index.id);
      return false;
    }
  }

  // The partition's entries are those whose key starts with its prefix.
  std::pmr::string prefix(alloc), end(alloc);
  if (!encoded_vpk.empty()) vector_entries_range(table_id, index, encoded_vpk, &prefix, &end);

  const Vector_Distance distance = index.distance;
  double query_norm = 0;
  for (uint32_t d = 0; d < index.dimensions; ++d) query_norm += double{query[d]} * query[d];
  query_norm = std::sqrt(query_norm);

  struct Candidate {
    double score;
    std::pmr::string key;
  };
  std::pmr::vector<Candidate> best(alloc);
  // A search of the whole index by distance (DOT_PRODUCT has no metric to
  // cluster by) reads only the lists nearest the query once the copy is large.
  const bool approximate =
      prefix.empty() && filters.empty() && distance != Vector_Distance::Dot_Product;
  if (approximate) {
    bool train = false;
    {
      std::shared_lock lock(c->mutex);
      train = c->ready && c->nlist == 0 && c->slot_of.size() >= ivf_threshold;
    }
    if (train) {
      std::unique_lock lock(c->mutex);
      if (c->nlist == 0) lists_train(c.get(), distance);
    }
  }
  {
    std::shared_lock lock(c->mutex);
    if (!c->ready || c->dims != index.dimensions) return false;
    uint32_t slots = static_cast<uint32_t>(c->keys.size());
    // The slots to score: all of them, or those of the probed lists.
    std::pmr::vector<uint32_t> probed(alloc);
    if (approximate && c->nlist > 0) {
      std::pmr::vector<std::pair<double, uint32_t>> order(alloc);
      const float inv_query = query_norm > 0 ? static_cast<float>(1 / query_norm) : 0.0f;
      for (uint32_t l = 0; l < c->nlist; ++l) {
        const float* m = c->centroids.data() + size_t{l} * c->dims;
        order.emplace_back(
            c->cosine ? -vector_score(Vector_Distance::Dot_Product, query, m, c->dims) * inv_query
                      : vector_score(Vector_Distance::Euclidean, query, m, c->dims),
            l);
      }
      const uint32_t probes =
          std::min(c->nlist, std::max(ivf_probe_min, c->nlist / ivf_probe_share));
      std::partial_sort(order.begin(), order.begin() + probes, order.end());
      for (uint32_t i = 0; i < probes; ++i) {
        const std::vector<uint32_t>& list = c->lists[order[i].second];
        probed.insert(probed.end(), list.begin(), list.end());
      }
      slots = static_cast<uint32_t>(probed.size());
    }
    const bool all = probed.empty() && !(approximate && c->nlist > 0);
    auto worse_first = [distance](const Candidate& a, const Candidate& b) {
      if (a.score != b.score) return vector_score_better(distance, a.score, b.score);
      return a.key < b.key;
    };
    best.reserve(top_k + 1);
    for (uint32_t i = 0; i < slots; ++i) {
      const uint32_t s = all ? i : probed[i];
      const std::string& key = c->keys[s];
      if (key.empty()) continue;
      if (!prefix.empty() && key.compare(0, prefix.size(), prefix) != 0) continue;
      size_t consumed = 0;
      if (!index.search_schema.empty() &&
          !vector_filters_pass(index, c->filters[s], filters, &consumed)) {
        continue;
      }
      const float* v = c->floats.data() + size_t{s} * c->dims;
      double score = 0;
      if (distance == Vector_Distance::Cosine) {
        const double dot = vector_score(Vector_Distance::Dot_Product, query, v, c->dims);
        score = query_norm == 0 || c->inv_norms[s] == 0
                    ? 1
                    : 1 - std::clamp(dot * c->inv_norms[s] / query_norm, -1.0, 1.0);
      } else {
        score = vector_score(distance, query, v, c->dims);
      }
      if (std::isnan(score)) continue;
      if (best.size() == top_k) {
        const Candidate& worst = best.front();
        if (score != worst.score ? !vector_score_better(distance, score, worst.score)
                                 : std::string_view(key) >= std::string_view(worst.key)) {
          continue;
        }
        std::pop_heap(best.begin(), best.end(), worse_first);
        best.pop_back();
      }
      best.push_back(Candidate{score, std::pmr::string(key, alloc)});
      std::push_heap(best.begin(), best.end(), worse_first);
    }
    *bytes_read = uint64_t{slots} * c->vector_bytes;
  }

  // The candidates as the store has them now, scored again from there. One
  // that changed or went since the copy was read sends the search to the store.
  out->clear();
  const size_t vector_bytes = vector_bytes_of(index);
  std::pmr::vector<float> stored(index.dimensions, alloc);
  for (const Candidate& cand : best) {
    std::string_view value;
    bool found = false;
    *error = engine_get(engine, cand.key, alloc, &value, &found);
    if (*error != Error::None) return true;
    if (!found || value.size() < vector_bytes) return false;
    size_t consumed = 0;
    if (!vector_filters_pass(index, value.substr(vector_bytes), filters, &consumed)) return false;
    std::memcpy(stored.data(), value.data(), vector_bytes);
    const double score = vector_score(distance, query, stored.data(), index.dimensions);
    if (std::fabs(score - cand.score) > 1e-5 * (1 + std::fabs(score))) return false;
    out->push_back(Vector_Hit{score, cand.key, value.substr(vector_bytes + consumed),
                              value.substr(0, vector_bytes)});
  }
  std::sort(out->begin(), out->end(), [distance](const Vector_Hit& a, const Vector_Hit& b) {
    if (a.score != b.score) return vector_score_better(distance, a.score, b.score);
    return a.key < b.key;
  });
  return true;
}
