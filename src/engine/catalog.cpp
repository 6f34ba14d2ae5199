// The catalog over the store's catalog space: definitions as JSON objects,
// read into memory at start-up, changed under one lock so that two creators
// of one name cannot both win.
//
// A change writes the store first and publishes the new definition in
// memory only once the write succeeded, so memory never shows a table that a
// restart would not find.
#include "engine/catalog.h"

#include <simdjson.h>

#include <cstring>
#include <mutex>

#include "api/json_writer.h"
#include "engine/def_json.h"
#include "engine/keys.h"

namespace {

constexpr size_t max_catalog_value = 1 << 20;  // bound on one stored definition, in bytes

// ---- writing a definition ----

void write_key_element(Json_Writer* w, const Key_Element& e) {
  json_object_begin(w);
  json_key(w, "name");
  json_string(w, e.name);
  json_key(w, "type");
  json_string(w, attr_type_name(e.type));
  json_object_end(w);
}

// A multi-attribute key's further attributes are lists beside the first
// ones, absent for any other key, so an older definition reads unchanged.
void write_key_list(Json_Writer* w, const char* name, const std::vector<Key_Element>& list) {
  if (list.empty()) return;
  json_key(w, name);
  json_array_begin(w);
  for (const Key_Element& e : list) write_key_element(w, e);
  json_array_end(w);
}

void write_key_schema(Json_Writer* w, const Key_Schema& k) {
  json_key(w, "partition");
  write_key_element(w, k.partition);
  if (k.sort) {
    json_key(w, "sort");
    write_key_element(w, *k.sort);
  }
  write_key_list(w, "more_partition", k.more_partition);
  write_key_list(w, "more_sort", k.more_sort);
}

void write_throughput(Json_Writer* w, const Throughput& t) {
  json_key(w, "throughput");
  json_object_begin(w);
  json_key(w, "read");
  json_int(w, t.read);
  json_key(w, "write");
  json_int(w, t.write);
  json_key(w, "last_increase");
  json_double(w, t.last_increase);
  json_key(w, "last_decrease");
  json_double(w, t.last_decrease);
  json_key(w, "decreases_today");
  json_int(w, t.decreases_today);
  json_object_end(w);
}

void write_index(Json_Writer* w, const Index_Def& index) {
  json_object_begin(w);
  json_key(w, "name");
  json_string(w, index.name);
  json_key(w, "id");
  json_int(w, index.id);
  json_key(w, "global");
  json_bool(w, index.global);
  write_key_schema(w, index.key);
  json_key(w, "projection");
  json_int(w, static_cast<int64_t>(index.projection.type));
  json_key(w, "non_key");
  json_array_begin(w);
  for (const std::string& a : index.projection.non_key_attributes) json_string(w, a);
  json_array_end(w);
  write_throughput(w, index.throughput);
  json_object_end(w);
}

void write_vector_index(Json_Writer* w, const Vector_Index_Def& index) {
  json_object_begin(w);
  json_key(w, "name");
  json_string(w, index.name);
  json_key(w, "id");
  json_int(w, index.id);
  json_key(w, "attribute");
  json_string(w, index.vector_attribute);
  json_key(w, "dimensions");
  json_int(w, index.dimensions);
  json_key(w, "distance");
  json_int(w, static_cast<int64_t>(index.distance));
  json_key(w, "search_schema");
  json_array_begin(w);
  for (size_t i = 0; i < index.search_schema.size(); ++i) {
    json_array_begin(w);
    write_key_element(w, index.search_schema[i]);
    json_bool(w, index.search_hash[i]);
    json_array_end(w);
  }
  json_array_end(w);
  json_key(w, "projection");
  json_int(w, static_cast<int64_t>(index.projection.type));
  json_key(w, "non_key");
  json_array_begin(w);
  for (const std::string& a : index.projection.non_key_attributes) json_string(w, a);
  json_array_end(w);
  json_object_end(w);
}

// ---- reading a definition ----

using simdjson::dom::element;
using simdjson::dom::object;

bool read_key_element(element e, Key_Element* out) {
  object o;
  if (e.get(o) != simdjson::SUCCESS) return false;
  out->name = def_json_string(o, "name");
  std::optional<Attr_Type> type = attr_key_type_from_name(def_json_string(o, "type"));
  if (!type || out->name.empty()) return false;
  out->type = *type;
  return true;
}

bool read_key_list(object o, const char* name, std::vector<Key_Element>* out) {
  simdjson::dom::array list;
  if (o[name].get(list) != simdjson::SUCCESS) return true;  // absent: none
  for (element e : list) {
    Key_Element k;
    if (!read_key_element(e, &k)) return false;
    out->push_back(std::move(k));
  }
  return out->size() < max_key_attributes;
}

bool read_key_schema(object o, Key_Schema* out) {
  element partition;
  if (o["partition"].get(partition) != simdjson::SUCCESS) return false;
  if (!read_key_element(partition, &out->partition)) return false;
  element sort;
  if (o["sort"].get(sort) == simdjson::SUCCESS) {
    Key_Element s;
    if (!read_key_element(sort, &s)) return false;
    out->sort = std::move(s);
  }
  if (!read_key_list(o, "more_partition", &out->more_partition) ||
      !read_key_list(o, "more_sort", &out->more_sort)) {
    return false;
  }
  return out->sort || out->more_sort.empty();
}

Throughput read_throughput(object o) {
  Throughput t;
  object to;
  if (o["throughput"].get(to) != simdjson::SUCCESS) return t;
  t.read = def_json_int(to, "read");
  t.write = def_json_int(to, "write");
  t.last_increase = def_json_double(to, "last_increase");
  t.last_decrease = def_json_double(to, "last_decrease");
  t.decreases_today = def_json_int(to, "decreases_today");
  return t;
}

bool read_indexes(object o, const char* name, std::vector<Index_Def>* out) {
  simdjson::dom::array list;
  if (o[name].get(list) != simdjson::SUCCESS) return true;  // absent: none
  for (element e : list) {
    object io;
    if (e.get(io) != simdjson::SUCCESS) return false;
    Index_Def index;
    index.name = def_json_string(io, "name");
    index.id = static_cast<uint8_t>(def_json_int(io, "id"));
    index.global = def_json_bool(io, "global");
    if (!read_key_schema(io, &index.key)) return false;
    const int64_t projection = def_json_int(io, "projection");
    if (projection < 0 || projection > 2) return false;
    index.projection.type = static_cast<Projection_Type>(projection);
    simdjson::dom::array non_key;
    if (io["non_key"].get(non_key) == simdjson::SUCCESS) {
      for (element a : non_key) {
        std::string_view s;
        if (a.get(s) != simdjson::SUCCESS) return false;
        index.projection.non_key_attributes.emplace_back(s);
      }
    }
    index.throughput = read_throughput(io);
    out->push_back(std::move(index));
  }
  return true;
}

bool read_vector_indexes(object o, std::vector<Vector_Index_Def>* out) {
  simdjson::dom::array list;
  if (o["vector_indexes"].get(list) != simdjson::SUCCESS) return true;  // absent: none
  for (element e : list) {
    object io;
    if (e.get(io) != simdjson::SUCCESS) return false;
    Vector_Index_Def index;
    index.name = def_json_string(io, "name");
    index.id = static_cast<uint8_t>(def_json_int(io, "id"));
    index.vector_attribute = def_json_string(io, "attribute");
    index.dimensions = static_cast<uint32_t>(def_json_int(io, "dimensions"));
    const int64_t distance = def_json_int(io, "distance");
    const int64_t projection = def_json_int(io, "projection");
    if (index.name.empty() || index.dimensions == 0 || distance < 0 || distance > 2 ||
        projection < 0 || projection > 2) {
      return false;
    }
    index.distance = static_cast<Vector_Distance>(distance);
    index.projection.type = static_cast<Projection_Type>(projection);
    simdjson::dom::array schema;
    if (io["search_schema"].get(schema) == simdjson::SUCCESS) {
      for (element s : schema) {
        simdjson::dom::array pair;
        Key_Element k;
        bool hash = false;
        if (s.get(pair) != simdjson::SUCCESS || !read_key_element(pair.at(0).value(), &k) ||
            pair.at(1).get(hash) != simdjson::SUCCESS) {
          return false;
        }
        index.search_schema.push_back(std::move(k));
        index.search_hash.push_back(hash);
      }
    }
    simdjson::dom::array non_key;
    if (io["non_key"].get(non_key) == simdjson::SUCCESS) {
      for (element a : non_key) {
        std::string_view s;
        if (a.get(s) != simdjson::SUCCESS) return false;
        index.projection.non_key_attributes.emplace_back(s);
      }
    }
    out->push_back(std::move(index));
  }
  return true;
}

// ---- the store ----

// Writes `batch` to the store; true on success.
bool batch_write(DB* db, const DB_Batch& batch) { return db_write(db, batch.get()) == Error::None; }

void extra_keys_put(DB_Batch* batch, const Table_Def& def, const Catalog_Extra_Keys& extra) {
  if (!extra) return;
  std::vector<std::pair<std::string, std::string>> puts;
  extra(def, &puts);
  for (const auto& [key, value] : puts) batch->put(key, value);
}

}  // namespace

bool key_schema_has(const Key_Schema& k, std::string_view name) {
  for (size_t i = 0; i < key_partition_count(k); ++i) {
    if (key_partition_at(k, i).name == name) return true;
  }
  for (size_t i = 0; i < key_sort_count(k); ++i) {
    if (key_sort_at(k, i).name == name) return true;
  }
  return false;
}

std::string table_def_encode(const Table_Def& def) {
  std::pmr::string text;
  Json_Writer w = json_writer_init(&text);
  json_object_begin(&w);
  json_key(&w, "name");
  json_string(&w, def.name);
  json_key(&w, "id");
  json_int(&w, static_cast<int64_t>(def.id));
  json_key(&w, "uuid");
  json_string(&w, def.uuid);
  json_key(&w, "creation_time");
  json_double(&w, def.creation_time);
  write_key_schema(&w, def.key);
  json_key(&w, "attributes");
  json_array_begin(&w);
  for (const Key_Element& a : def.attribute_definitions) write_key_element(&w, a);
  json_array_end(&w);
  json_key(&w, "on_demand");
  json_bool(&w, def.on_demand);
  json_key(&w, "billing_mode_time");
  json_double(&w, def.billing_mode_time);
  write_throughput(&w, def.throughput);
  json_key(&w, "local_indexes");
  json_array_begin(&w);
  for (const Index_Def& i : def.local_indexes) write_index(&w, i);
  json_array_end(&w);
  json_key(&w, "global_indexes");
  json_array_begin(&w);
  for (const Index_Def& i : def.global_indexes) write_index(&w, i);
  json_array_end(&w);
  if (!def.vector_indexes.empty()) {
    json_key(&w, "vector_indexes");
    json_array_begin(&w);
    for (const Vector_Index_Def& i : def.vector_indexes) write_vector_index(&w, i);
    json_array_end(&w);
  }
  json_key(&w, "stream_enabled");
  json_bool(&w, def.stream_enabled);
  json_key(&w, "stream_view_type");
  json_string(&w, def.stream_view_type);
  json_key(&w, "stream_label");
  json_string(&w, def.stream_label);
  json_key(&w, "stream_id");
  json_int(&w, def.stream_id);
  json_key(&w, "ttl_enabled");
  json_bool(&w, def.ttl_enabled);
  json_key(&w, "ttl_attribute");
  json_string(&w, def.ttl_attribute);
  json_key(&w, "tags");
  json_array_begin(&w);
  for (const auto& [k, v] : def.tags) {
    json_array_begin(&w);
    json_string(&w, k);
    json_string(&w, v);
    json_array_end(&w);
  }
  json_array_end(&w);
  json_key(&w, "deletion_protection");
  json_bool(&w, def.deletion_protection);
  json_key(&w, "table_class");
  json_string(&w, def.table_class);
  table_features_encode(&w, def.features);
  json_key(&w, "pitr");
  json_bool(&w, def.pitr);
  json_key(&w, "pitr_days");
  json_int(&w, def.pitr_days);
  json_key(&w, "pitr_since");
  json_int(&w, def.pitr_since);
  json_key(&w, "restoring");
  json_bool(&w, def.restoring);
  json_key(&w, "restore_backup_arn");
  json_string(&w, def.restore_backup_arn);
  json_key(&w, "restore_table_arn");
  json_string(&w, def.restore_table_arn);
  json_key(&w, "restore_time");
  json_double(&w, def.restore_time);
  json_object_end(&w);
  return std::string(text);
}

std::optional<Table_Def> table_def_decode(std::string_view json) {
  if (json.size() > max_catalog_value) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  object o;
  if (parser.parse(padded).get(o) != simdjson::SUCCESS) return std::nullopt;
  Table_Def def;
  def.name = def_json_string(o, "name");
  def.id = static_cast<uint64_t>(def_json_int(o, "id"));
  def.uuid = def_json_string(o, "uuid");
  def.creation_time = def_json_double(o, "creation_time");
  if (def.name.empty() || def.id == 0 || !read_key_schema(o, &def.key)) return std::nullopt;
  simdjson::dom::array attributes;
  if (o["attributes"].get(attributes) == simdjson::SUCCESS) {
    for (element e : attributes) {
      Key_Element a;
      if (!read_key_element(e, &a)) return std::nullopt;
      def.attribute_definitions.push_back(std::move(a));
    }
  }
  def.on_demand = def_json_bool(o, "on_demand");
  def.billing_mode_time = def_json_double(o, "billing_mode_time");
  def.throughput = read_throughput(o);
  if (!read_indexes(o, "local_indexes", &def.local_indexes)) return std::nullopt;
  if (!read_indexes(o, "global_indexes", &def.global_indexes)) return std::nullopt;
  if (!read_vector_indexes(o, &def.vector_indexes)) return std::nullopt;
  def.stream_enabled = def_json_bool(o, "stream_enabled");
  def.stream_view_type = def_json_string(o, "stream_view_type");
  def.stream_label = def_json_string(o, "stream_label");
  def.stream_id = static_cast<uint32_t>(def_json_int(o, "stream_id"));
  def.ttl_enabled = def_json_bool(o, "ttl_enabled");
  def.ttl_attribute = def_json_string(o, "ttl_attribute");
  simdjson::dom::array tags;
  if (o["tags"].get(tags) == simdjson::SUCCESS) {
    for (element e : tags) {
      simdjson::dom::array pair;
      std::string_view k, v;
      if (e.get(pair) != simdjson::SUCCESS || pair.at(0).get(k) != simdjson::SUCCESS ||
          pair.at(1).get(v) != simdjson::SUCCESS) {
        return std::nullopt;
      }
      def.tags.emplace_back(std::string(k), std::string(v));
    }
  }
  def.deletion_protection = def_json_bool(o, "deletion_protection");
  def.table_class = def_json_string(o, "table_class");
  if (def.table_class.empty()) def.table_class = "STANDARD";
  def.features = table_features_decode(o);
  def.pitr = def_json_bool(o, "pitr");
  def.pitr_days = def_json_int(o, "pitr_days");
  if (def.pitr_days == 0) def.pitr_days = 35;
  def.pitr_since = def_json_int(o, "pitr_since");
  def.restoring = def_json_bool(o, "restoring");
  def.restore_backup_arn = def_json_string(o, "restore_backup_arn");
  def.restore_table_arn = def_json_string(o, "restore_table_arn");
  def.restore_time = def_json_double(o, "restore_time");
  return def;
}

Error catalog_load(Catalog* catalog, DB* db, std::string* reason) {
  catalog->db = db;
  catalog->tables.clear();
  catalog->next_id = 1;

  // The next id: the stored counter, but never at or below a stored table's id.
  char* err = nullptr;
  size_t length = 0;
  const std::string id_key = meta_key("next_table_id");
  char* value =
      rocksdb_get(db->handle, db->read_options, id_key.data(), id_key.size(), &length, &err);
  if (err != nullptr) {
    *reason = err;
    rocksdb_free(err);
    return Error::ReadFailed;
  }
  if (value != nullptr) {
    catalog->next_id = std::strtoull(std::string(value, length).c_str(), nullptr, 10);
    rocksdb_free(value);
  }

  DB_Iterator it(db);
  const char first = static_cast<char>(Key_Space::Catalog);
  it.seek(std::string_view(&first, 1));
  Error result = Error::None;
  for (; it.valid(); it.next()) {
    const std::string_view key = it.key();
    if (key.empty() || key[0] != first) break;
    std::optional<Table_Def> def = table_def_decode(it.value());
    if (!def) {
      *reason = "unreadable table definition for " + std::string(key.substr(1));
      result = Error::Corruption;
      break;
    }
    if (def->id >= catalog->next_id) catalog->next_id = def->id + 1;
    std::string name = def->name;
    catalog->tables.emplace(std::move(name), std::make_shared<const Table_Def>(std::move(*def)));
  }
  if (result == Error::None) result = it.error(reason);
  if (result != Error::None) catalog->tables.clear();
  catalog->version.store(catalog_version_next(), std::memory_order_release);
  return result;
}

uint64_t catalog_version_next() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

constexpr size_t thread_tables_max = 64;  // references a thread keeps, then it starts again

// The calling thread's references of one catalog version. Each is an alias
// of a holder that keeps the published reference: copies count on the
// holder's control block, which only this thread's requests touch.
struct Thread_Tables {
  const Catalog* catalog = nullptr;
  uint64_t version = 0;
  std::vector<std::pair<std::string, Table_Ref>> tables;
};

thread_local Thread_Tables thread_tables;

}  // namespace

Table_Ref catalog_find(const Catalog* catalog, std::string_view name) {
  Thread_Tables& mine = thread_tables;
  // Acquire: a version seen here was stored after the change it marks.
  const uint64_t version = catalog->version.load(std::memory_order_acquire);
  if (mine.catalog != catalog || mine.version != version) {
    mine.tables.clear();
    mine.catalog = catalog;
    mine.version = version;
  }
  for (const auto& [known, ref] : mine.tables) {
    if (known == name) return ref;
  }
  Table_Ref published;
  {
    std::shared_lock lock(catalog->mutex);
    auto it = catalog->tables.find(name);
    if (it == catalog->tables.end()) return nullptr;
    published = it->second;
  }
  // What the lock showed may be newer than `version`; the next lookup then
  // sees a later version and reads again.
  if (mine.tables.size() == thread_tables_max) mine.tables.clear();
  auto holder = std::make_shared<const Table_Ref>(std::move(published));
  Table_Ref local(holder, holder->get());
  mine.tables.emplace_back(std::string(name), local);
  return local;
}

std::vector<std::string> catalog_list(const Catalog* catalog, std::string_view start_after,
                                      size_t limit, bool* more) {
  std::vector<std::string> names;
  std::shared_lock lock(catalog->mutex);
  auto it =
      start_after.empty() ? catalog->tables.begin() : catalog->tables.upper_bound(start_after);
  for (; it != catalog->tables.end() && names.size() < limit; ++it) names.push_back(it->first);
  *more = it != catalog->tables.end();
  return names;
}

Catalog_Result catalog_create(Catalog* catalog, Table_Def def, Table_Ref* created,
                              const Catalog_Extra_Keys& extra) {
  std::unique_lock lock(catalog->mutex);
  if (catalog->tables.count(def.name) != 0) return Catalog_Result::Exists;
  def.id = catalog->next_id;
  DB_Batch batch;
  batch.put(catalog_key(def.name), table_def_encode(def));
  extra_keys_put(&batch, def, extra);
  batch.put(meta_key("next_table_id"), std::to_string(def.id + 1));
  if (!batch_write(catalog->db, batch)) return Catalog_Result::Store_Failed;
  catalog->next_id = def.id + 1;
  auto ref = std::make_shared<const Table_Def>(std::move(def));
  catalog->tables.emplace(ref->name, ref);
  catalog->version.store(catalog_version_next(), std::memory_order_release);
  *created = ref;
  return Catalog_Result::Ok;
}

Catalog_Result catalog_replace(Catalog* catalog, Table_Def def, Table_Ref* replaced,
                               const Catalog_Extra_Keys& extra) {
  std::unique_lock lock(catalog->mutex);
  auto it = catalog->tables.find(def.name);
  if (it == catalog->tables.end() || it->second->id != def.id) return Catalog_Result::Missing;
  if (!it->second->restoring) def.restoring = false;
  DB_Batch batch;
  batch.put(catalog_key(def.name), table_def_encode(def));
  extra_keys_put(&batch, def, extra);
  if (!batch_write(catalog->db, batch)) return Catalog_Result::Store_Failed;
  auto ref = std::make_shared<const Table_Def>(std::move(def));
  it->second = ref;
  catalog->version.store(catalog_version_next(), std::memory_order_release);
  *replaced = ref;
  return Catalog_Result::Ok;
}

Catalog_Result catalog_restore_finish(Catalog* catalog, std::string_view name, uint64_t id) {
  std::unique_lock lock(catalog->mutex);
  auto it = catalog->tables.find(name);
  if (it == catalog->tables.end() || it->second->id != id) return Catalog_Result::Missing;
  Table_Def def = *it->second;
  def.restoring = false;
  DB_Batch batch;
  batch.put(catalog_key(def.name), table_def_encode(def));
  if (!batch_write(catalog->db, batch)) return Catalog_Result::Store_Failed;
  it->second = std::make_shared<const Table_Def>(std::move(def));
  catalog->version.store(catalog_version_next(), std::memory_order_release);
  return Catalog_Result::Ok;
}

Catalog_Result catalog_remove(Catalog* catalog, std::string_view name, Table_Ref* removed,
                              bool keep_data, const Catalog_Extra_Keys& extra) {
  std::unique_lock lock(catalog->mutex);
  auto it = catalog->tables.find(name);
  if (it == catalog->tables.end()) return Catalog_Result::Missing;
  const uint64_t id = it->second->id;
  DB_Batch batch;
  const std::string key = catalog_key(name);
  batch.remove(key);
  // The stream space is left alone: a stream's records stay readable for
  // 24 hours after its table is gone, and the trimming removes them.
  if (!keep_data) table_data_delete(&batch, id);
  extra_keys_put(&batch, *it->second, extra);
  if (!batch_write(catalog->db, batch)) return Catalog_Result::Store_Failed;
  *removed = it->second;
  catalog->tables.erase(it);
  catalog->version.store(catalog_version_next(), std::memory_order_release);
  return Catalog_Result::Ok;
}

void table_space_delete(DB_Batch* batch, Key_Space space, uint64_t table_id) {
  std::string begin, end;
  table_range(space, table_id, &begin, &end);
  batch->remove_range(begin, end);
}

void table_data_delete(DB_Batch* batch, uint64_t table_id) {
  for (Key_Space space : {Key_Space::Items, Key_Space::Index_Entries, Key_Space::Table_Stats,
                          Key_Space::Table_History}) {
    table_space_delete(batch, space, table_id);
  }
}
