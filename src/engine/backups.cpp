// The backup registry, its stored descriptors and restore jobs, and the
// runner that copies tables into backups and backups (or tables as of a cut)
// into restored tables, one bounded step and one write batch at a time.
#include "engine/backups.h"

#include <simdjson.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory_resource>
#include <random>

#include "api/json_writer.h"
#include "engine/def_json.h"
#include "engine/engine.h"
#include "engine/history.h"
#include "engine/indexes.h"
#include "engine/keys.h"
#include "engine/vectors.h"
#include "model/item_codec.h"
#include "model/item_size.h"

namespace {

constexpr size_t backup_prefix_bytes = 1 + 8;  // 0x07 · number
constexpr size_t max_descriptor_bytes = 4 << 20;


// A key suffix in a JSON text: hex digits, as the bytes are no UTF-8.
std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string hex_decode(std::string_view text) {
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(value(text[i]) << 4 | value(text[i + 1])));
  }
  return out;
}

std::string restore_key(uint64_t table_id) {
  std::string key(1, static_cast<char>(Key_Space::Restores));
  key_append_u64(&key, table_id);
  return key;
}

std::string restore_job_encode(const Restore_Job& job) {
  std::pmr::string text;
  Json_Writer w = json_writer_init(&text);
  json_object_begin(&w);
  json_key(&w, "table_id");
  json_int(&w, static_cast<int64_t>(job.table_id));
  json_key(&w, "table_name");
  json_string(&w, job.table_name);
  json_key(&w, "backup");
  json_int(&w, static_cast<int64_t>(job.backup_number));
  json_key(&w, "source_table_id");
  json_int(&w, static_cast<int64_t>(job.source_table_id));
  json_key(&w, "cut");
  json_string(&w, std::to_string(job.cut));
  json_key(&w, "position");
  json_string(&w, hex_encode(job.position));
  json_object_end(&w);
  return std::string(text);
}

std::optional<Restore_Job> restore_job_decode(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  simdjson::dom::object o;
  if (parser.parse(padded).get(o) != simdjson::SUCCESS) return std::nullopt;
  Restore_Job job;
  job.table_id = static_cast<uint64_t>(def_json_int(o, "table_id"));
  job.table_name = def_json_string(o, "table_name");
  job.backup_number = static_cast<uint64_t>(def_json_int(o, "backup"));
  job.source_table_id = static_cast<uint64_t>(def_json_int(o, "source_table_id"));
  job.cut = std::strtoull(def_json_string(o, "cut").c_str(), nullptr, 10);
  job.position = hex_decode(def_json_string(o, "position"));
  if (job.table_id == 0) return std::nullopt;
  return job;
}

void pin_add(Backup_Registry* r, uint64_t table_id, uint64_t cut) {
  r->pins[table_id].insert(cut);
  r->pin_count.fetch_add(1);
}

// Drops one pin; true when the table has none left.
bool pin_drop(Backup_Registry* r, uint64_t table_id, uint64_t cut) {
  auto it = r->pins.find(table_id);
  if (it == r->pins.end()) return true;
  auto c = it->second.find(cut);
  if (c != it->second.end()) {
    it->second.erase(c);
    r->pin_count.fetch_sub(1);
  }
  if (!it->second.empty()) return false;
  r->pins.erase(it);
  return true;
}

void runner_loop(Engine* engine);

void enqueue(Engine* engine, Backup_Registry::Job job) {
  Backup_Registry* r = &engine->backups;
  std::lock_guard lock(r->mutex);
  if (r->stopping) return;
  r->queue.push_back(job);
  if (!r->runner.joinable()) r->runner = std::thread(runner_loop, engine);
  r->wake.notify_one();
}

Table_Ref live_table(Engine* engine, std::string_view name, uint64_t id) {
  Table_Ref def = catalog_find(&engine->catalog, name);
  return def != nullptr && def->id == id ? def : nullptr;
}

// What a pin's end leaves to do for the table it pinned: a deleted table's
// ranges go; a live table without point-in-time recovery drops its history.
Error unpinned(Engine* engine, uint64_t table_id, std::string_view table_name, uint64_t cut,
               DB_Batch* batch) {
  Table_Ref live = live_table(engine, table_name, table_id);
  Writers_Hold hold(engine);
  bool none_left;
  {
    std::lock_guard lock(engine->backups.mutex);
    none_left = pin_drop(&engine->backups, table_id, cut);
  }
  if (!none_left) return Error::None;
  if (live == nullptr) {
    table_data_delete(batch, table_id);
  } else if (!live->pitr) {
    table_space_delete(batch, Key_Space::Table_History, table_id);
  }
  return db_write(engine->db, batch->get());
}

// One step of a backup's copy; *done when it has ended (AVAILABLE).
Error copy_step(Engine* engine, uint64_t number, bool* done) {
  Backup_Ref current;
  {
    std::lock_guard lock(engine->backups.mutex);
    auto it = engine->backups.backups.find(number);
    if (it == engine->backups.backups.end()) {
      *done = true;  // deleted meanwhile: nothing left to copy into
      return Error::None;
    }
    current = it->second;
  }
  if (current->status == Backup_Status::Available) {
    *done = true;
    return Error::None;
  }
  Backup_Def next = *current;
  DB_Batch batch;
  History_Reader reader(engine, current->table_id, current->cut, current->position);
  std::string key = backup_def_key(number);
  size_t copied = 0;
  bool ended = true;
  while (copied < backup_step_items) {
    if (!reader.next()) break;
    key.resize(backup_prefix_bytes);
    key.append(reader.key_suffix());
    batch.put(key, reader.value());
    size_t size = 0;
    if (!encoded_item_size(reader.value(), &size)) return Error::Corruption;
    next.items += 1;
    next.bytes += static_cast<int64_t>(size);
    next.position.assign(reader.key_suffix());
    ++copied;
  }
  if (reader.error() != Error::None) return reader.error();
  if (copied == backup_step_items) ended = false;
  if (ended) next.status = Backup_Status::Available;
  batch.put(backup_def_key(number), backup_def_encode(next));
  // The backup's last step and its pin's end are one batch when the pin's
  // end has keys to remove.
  if (!ended) {
    if (Error e = db_write(engine->db, batch.get()); e != Error::None) return e;
  } else {
    if (Error e = unpinned(engine, next.table_id, next.table_name, next.cut, &batch);
        e != Error::None) {
      std::lock_guard lock(engine->backups.mutex);
      pin_add(&engine->backups, next.table_id, next.cut);  // the step runs again
      return e;
    }
  }
  std::lock_guard lock(engine->backups.mutex);
  auto it = engine->backups.backups.find(number);
  if (it != engine->backups.backups.end()) {
    it->second = std::make_shared<const Backup_Def>(std::move(next));
  }
  *done = ended;
  return Error::None;
}

// One step of a restore; *done when the table is ACTIVE.
Error restore_step(Engine* engine, uint64_t table_id, bool* done) {
  Restore_Job job;
  {
    std::lock_guard lock(engine->backups.mutex);
    auto it = engine->backups.restores.find(table_id);
    if (it == engine->backups.restores.end()) {
      *done = true;
      return Error::None;
    }
    job = it->second;
  }
  const Table_Ref table = live_table(engine, job.table_name, job.table_id);
  if (table == nullptr) {
    // The table went (it cannot be deleted while restoring, but a store
    // from before may hold such a job): the job goes with it.
    *done = true;
    DB_Batch batch;
    batch.remove(restore_key(table_id));
    db_write(engine->db, batch.get());  // a job left behind comes back at the next start
    std::lock_guard lock(engine->backups.mutex);
    engine->backups.restores.erase(table_id);
    return Error::None;
  }
  std::pmr::monotonic_buffer_resource memory;
  std::pmr::vector<Engine_Change> changes(&memory);
  std::pmr::vector<Index_Delta> index_deltas(&memory);
  Stats_Delta stats{job.table_id, 0, 0};
  bool ended = true;
  size_t count = 0;

  auto add = [&](std::string_view suffix, std::string_view value) -> Error {
    std::pmr::string* key =
        new (memory.allocate(sizeof(std::pmr::string))) std::pmr::string(&memory);
    key->push_back(static_cast<char>(Key_Space::Items));
    key_append_u64(key, job.table_id);
    key->append(suffix);
    std::pmr::string* stored =
        new (memory.allocate(sizeof(std::pmr::string))) std::pmr::string(value, &memory);
    Item item;
    if (!item_decode(*stored, &memory, &item)) return Error::Corruption;
    const size_t bytes = item_size(item);
    changes.push_back(Engine_Change{*key, *stored, false});
    stats.items += 1;
    stats.bytes += static_cast<int64_t>(bytes);
    auto entry_add = [&](uint8_t index_id, const Index_Entry& entry) {
      changes.push_back(Engine_Change{entry.key, entry.value, false});
      Index_Delta* delta = nullptr;
      for (Index_Delta& d : index_deltas) {
        if (d.index_id == index_id) delta = &d;
      }
      if (delta == nullptr) {
        index_deltas.push_back(Index_Delta{job.table_id, index_id, 0, 0});
        delta = &index_deltas.back();
      }
      delta->items += 1;
      delta->bytes += static_cast<int64_t>(entry.bytes);
    };
    for (const std::vector<Index_Def>* list : {&table->local_indexes, &table->global_indexes}) {
      for (const Index_Def& index : *list) {
        Index_Entry entry;
        if (index_entry_make(*table, index, item, *stored, bytes, &memory, &entry)) {
          entry_add(index.id, entry);
        }
      }
    }
    for (const Vector_Index_Def& index : table->vector_indexes) {
      Index_Entry entry;
      if (vector_entry_make(*table, index, item, &memory, &entry)) entry_add(index.id, entry);
    }
    job.position.assign(suffix);
    ++count;
    return Error::None;
  };

  if (job.backup_number != 0) {
    std::string begin = backup_def_key(job.backup_number);
    std::string end = backup_def_key(job.backup_number + 1);
    begin.append(job.position);
    begin.push_back('\0');  // past the descriptor, or past the last item restored
    DB_Iterator it(engine->db, {.upper = end});
    it.seek(begin);
    Error error = Error::None;
    for (; it.valid() && count < backup_step_items; it.next()) {
      const std::string_view k = it.key();
      if (k.size() <= backup_prefix_bytes) continue;
      error = add(k.substr(backup_prefix_bytes), it.value());
      if (error != Error::None) break;
    }
    if (error == Error::None && it.valid()) ended = false;
    if (error == Error::None && !it.valid()) error = it.error();
    if (error != Error::None) return error;
  } else {
    History_Reader reader(engine, job.source_table_id, job.cut, job.position);
    while (count < backup_step_items && reader.next()) {
      if (Error e = add(reader.key_suffix(), reader.value()); e != Error::None) return e;
    }
    if (reader.error() != Error::None) return reader.error();
    if (count == backup_step_items) ended = false;
  }

  const std::string key = restore_key(job.table_id);
  const std::string value = restore_job_encode(job);
  changes.push_back(Engine_Change{key, value, false});
  Stats_Delta deltas[] = {stats};
  if (Error e = index_write(engine, changes, {deltas, stats.items != 0 ? 1u : 0u}, index_deltas);
      e != Error::None) {
    return e;
  }
  {
    std::lock_guard lock(engine->backups.mutex);
    auto it = engine->backups.restores.find(table_id);
    if (it != engine->backups.restores.end()) it->second.position = job.position;
  }
  if (!ended) {
    *done = false;
    return Error::None;
  }
  if (catalog_restore_finish(&engine->catalog, job.table_name, job.table_id) ==
      Catalog_Result::Store_Failed) {
    return Error::WriteFailed;
  }
  DB_Batch batch;
  batch.remove(key);
  Error e = Error::None;
  if (job.backup_number == 0) {
    // The source's name is needed only to tell whether it lives.
    std::string source_name;
    {
      std::shared_lock lock(engine->catalog.mutex);
      for (const auto& [name, def] : engine->catalog.tables) {
        if (def->id == job.source_table_id) source_name = name;
      }
    }
    e = unpinned(engine, job.source_table_id, source_name, job.cut, &batch);
  } else {
    e = db_write(engine->db, batch.get());
  }
  {
    std::lock_guard lock(engine->backups.mutex);
    engine->backups.restores.erase(table_id);
  }
  *done = true;
  return e;
}

// Runs one job to its end or until the runner stops; false when it failed
// (it is then queued again for a later try).
bool job_run(Engine* engine, Backup_Registry::Job job) {
  for (;;) {
    {
      std::lock_guard lock(engine->backups.mutex);
      if (engine->backups.stopping) return true;
    }
    bool done = false;
    const Error e =
        job.restore ? restore_step(engine, job.id, &done) : copy_step(engine, job.id, &done);
    if (e != Error::None) {
      std::fprintf(stderr, "%s %" PRIu64 " failed (%s); it will be tried again\n",
                   job.restore ? "the restore of table" : "the copy of backup", job.id,
                   std::string(error_name(e)).c_str());
      return false;
    }
    if (done) return true;
  }
}

void runner_loop(Engine* engine) {
  Backup_Registry* r = &engine->backups;
  for (;;) {
    Backup_Registry::Job job;
    {
      std::unique_lock lock(r->mutex);
      r->wake.wait(lock, [&] { return r->stopping || !r->queue.empty(); });
      if (r->stopping) return;
      job = r->queue.front();
      r->queue.pop_front();
    }
    if (!job_run(engine, job)) {
      std::unique_lock lock(r->mutex);
      r->wake.wait_for(lock, std::chrono::seconds(1), [&] { return r->stopping; });
      r->queue.push_back(job);
    }
  }
}

}  // namespace

Backup_Registry::~Backup_Registry() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (runner.joinable()) runner.join();
}

std::string backup_def_key(uint64_t number) {
  std::string key(1, static_cast<char>(Key_Space::Backups));
  key_append_u64(&key, number);
  return key;
}

std::string backup_def_encode(const Backup_Def& def) {
  std::pmr::string text;
  Json_Writer w = json_writer_init(&text);
  json_object_begin(&w);
  json_key(&w, "number");
  json_int(&w, static_cast<int64_t>(def.number));
  json_key(&w, "id");
  json_string(&w, def.id);
  json_key(&w, "name");
  json_string(&w, def.name);
  json_key(&w, "type");
  json_string(&w, def.type == Backup_Type::System ? "SYSTEM" : "USER");
  json_key(&w, "status");
  json_string(&w, def.status == Backup_Status::Available ? "AVAILABLE" : "CREATING");
  json_key(&w, "created");
  json_double(&w, def.created);
  json_key(&w, "expires");
  json_double(&w, def.expires);
  json_key(&w, "table_name");
  json_string(&w, def.table_name);
  json_key(&w, "table_id");
  json_int(&w, static_cast<int64_t>(def.table_id));
  json_key(&w, "table_def");
  json_string(&w, def.table_def);
  json_key(&w, "cut");
  json_string(&w, std::to_string(def.cut));
  json_key(&w, "source_deleted");
  json_bool(&w, def.source_deleted);
  json_key(&w, "position");
  json_string(&w, hex_encode(def.position));
  json_key(&w, "items");
  json_int(&w, def.items);
  json_key(&w, "bytes");
  json_int(&w, def.bytes);
  json_object_end(&w);
  return std::string(text);
}

std::optional<Backup_Def> backup_def_decode(std::string_view json) {
  if (json.size() > max_descriptor_bytes) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  simdjson::dom::object o;
  if (parser.parse(padded).get(o) != simdjson::SUCCESS) return std::nullopt;
  Backup_Def def;
  def.number = static_cast<uint64_t>(def_json_int(o, "number"));
  def.id = def_json_string(o, "id");
  def.name = def_json_string(o, "name");
  def.type = def_json_string(o, "type") == "SYSTEM" ? Backup_Type::System : Backup_Type::User;
  def.status = def_json_string(o, "status") == "AVAILABLE" ? Backup_Status::Available
                                                           : Backup_Status::Creating;
  def.created = def_json_double(o, "created");
  def.expires = def_json_double(o, "expires");
  def.table_name = def_json_string(o, "table_name");
  def.table_id = static_cast<uint64_t>(def_json_int(o, "table_id"));
  def.table_def = def_json_string(o, "table_def");
  def.cut = std::strtoull(def_json_string(o, "cut").c_str(), nullptr, 10);
  def.source_deleted = def_json_bool(o, "source_deleted");
  def.position = hex_decode(def_json_string(o, "position"));
  def.items = def_json_int(o, "items");
  def.bytes = def_json_int(o, "bytes");
  if (def.number == 0 || def.id.empty() || def.table_id == 0) return std::nullopt;
  return def;
}

Error backups_load(Engine* engine, std::string* reason) {
  Backup_Registry* r = &engine->backups;
  uint64_t highest_cut = 0;
  std::vector<Backup_Registry::Job> jobs;
  DB_Iterator it(engine->db);
  Error result = Error::None;
  for (Key_Space space : {Key_Space::Backups, Key_Space::Restores}) {
    const char first = static_cast<char>(space);
    it.seek(std::string_view(&first, 1));
    for (; it.valid(); it.next()) {
      const std::string_view k = it.key();
      if (k.empty() || k[0] != first) break;
      if (k.size() != backup_prefix_bytes) {
        // A backup's items: skip to its next number.
        if (space == Key_Space::Backups) {
          it.seek(backup_def_key(key_read_u64(k.data() + 1) + 1));
          if (!it.valid()) break;
          it.prev();
        }
        continue;
      }
      const std::string_view v = it.value();
      if (space == Key_Space::Backups) {
        std::optional<Backup_Def> def = backup_def_decode(v);
        if (!def) {
          *reason = "unreadable backup descriptor";
          result = Error::Corruption;
          break;
        }
        if (def->number >= r->next_number) r->next_number = def->number + 1;
        if (def->cut > highest_cut) highest_cut = def->cut;
        if (def->status == Backup_Status::Creating) {
          pin_add(r, def->table_id, def->cut);
          jobs.push_back({false, def->number});
        }
        const uint64_t number = def->number;
        r->backups.emplace(number, std::make_shared<const Backup_Def>(std::move(*def)));
      } else {
        std::optional<Restore_Job> job = restore_job_decode(v);
        if (!job) {
          *reason = "unreadable restore job";
          result = Error::Corruption;
          break;
        }
        if (job->cut > highest_cut) highest_cut = job->cut;
        if (job->backup_number == 0) pin_add(r, job->source_table_id, job->cut);
        jobs.push_back({true, job->table_id});
        const uint64_t id = job->table_id;
        r->restores.emplace(id, std::move(*job));
      }
    }
    if (result != Error::None) break;
  }
  if (result == Error::None) result = it.error(reason);
  if (result != Error::None) return result;
  {
    std::shared_lock lock(engine->catalog.mutex);
    for (const auto& [name, def] : engine->catalog.tables) {
      const uint64_t since = stamp_of_ms(def->pitr_since);
      if (def->pitr && since > highest_cut) highest_cut = since;
    }
  }
  history_stamp_floor(engine, highest_cut + 1);
  for (const Backup_Registry::Job& job : jobs) enqueue(engine, job);
  return Error::None;
}

void backup_jobs_stop(Engine* engine) {
  Backup_Registry* r = &engine->backups;
  {
    std::lock_guard lock(r->mutex);
    r->stopping = true;
  }
  r->wake.notify_all();
  if (r->runner.joinable()) r->runner.join();
}

void backup_jobs_run(Engine* engine) {
  for (;;) {
    Backup_Registry::Job job;
    {
      std::lock_guard lock(engine->backups.mutex);
      if (engine->backups.queue.empty()) return;
      job = engine->backups.queue.front();
      engine->backups.queue.pop_front();
    }
    job_run(engine, job);
  }
}

bool backup_pinned(Engine* engine, uint64_t table_id) {
  if (engine->backups.pin_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(engine->backups.mutex);
  return engine->backups.pins.count(table_id) != 0;
}

uint64_t backup_jobs_min_cut(Engine* engine, uint64_t table_id) {
  std::lock_guard lock(engine->backups.mutex);
  auto it = engine->backups.pins.find(table_id);
  return it == engine->backups.pins.end() || it->second.empty() ? UINT64_MAX : *it->second.begin();
}

Backup_Def backup_make(Engine* engine, const Table_Def& table, std::string_view name,
                       Backup_Type type, double now) {
  Backup_Def def;
  def.name = name;
  def.type = type;
  def.created = now;
  def.table_name = table.name;
  def.table_id = table.id;
  def.table_def = table_def_encode(table);
  def.cut = history_stamp_take(engine);
  thread_local std::mt19937 random{std::random_device{}()};
  char id[32];
  std::snprintf(id, sizeof id, "%013" PRId64 "-%08x", static_cast<int64_t>(now * 1000),
                static_cast<unsigned>(random()));
  def.id = id;
  std::lock_guard lock(engine->backups.mutex);
  def.number = engine->backups.next_number++;
  pin_add(&engine->backups, table.id, def.cut);
  return def;
}

void backup_unpin(Engine* engine, uint64_t table_id, uint64_t cut) {
  std::lock_guard lock(engine->backups.mutex);
  pin_drop(&engine->backups, table_id, cut);
}

void backup_publish(Engine* engine, Backup_Def def) {
  const uint64_t number = def.number;
  {
    std::lock_guard lock(engine->backups.mutex);
    engine->backups.backups[number] = std::make_shared<const Backup_Def>(std::move(def));
  }
  enqueue(engine, {false, number});
}

Error backup_store(Engine* engine, Backup_Def def) {
  const std::string key = backup_def_key(def.number);
  const std::string value = backup_def_encode(def);
  DB_Batch batch;
  batch.put(key, value);
  if (db_write(engine->db, batch.get()) != Error::None) {
    backup_unpin(engine, def.table_id, def.cut);
    return Error::WriteFailed;
  }
  backup_publish(engine, std::move(def));
  return Error::None;
}

Backup_Ref backup_find(Engine* engine, std::string_view id) {
  std::lock_guard lock(engine->backups.mutex);
  for (const auto& [number, def] : engine->backups.backups) {
    if (def->id == id) return def;
  }
  return nullptr;
}

std::vector<Backup_Ref> backups_list(Engine* engine) {
  std::lock_guard lock(engine->backups.mutex);
  std::vector<Backup_Ref> out;
  for (const auto& [number, def] : engine->backups.backups) out.push_back(def);
  return out;
}

bool backup_in_restore(Engine* engine, uint64_t number) {
  std::lock_guard lock(engine->backups.mutex);
  for (const auto& [id, job] : engine->backups.restores) {
    if (job.backup_number == number) return true;
  }
  return false;
}

Error backup_delete(Engine* engine, uint64_t number) {
  const std::string begin = backup_def_key(number);
  const std::string end = backup_def_key(number + 1);
  DB_Batch batch;
  batch.remove_range(begin, end);
  if (Error e = db_write(engine->db, batch.get()); e != Error::None) return e;
  std::lock_guard lock(engine->backups.mutex);
  engine->backups.backups.erase(number);
  return Error::None;
}

Error backups_expire(Engine* engine, double now) {
  std::vector<uint64_t> expired;
  {
    std::lock_guard lock(engine->backups.mutex);
    for (const auto& [number, def] : engine->backups.backups) {
      if (def->type == Backup_Type::System && def->status == Backup_Status::Available &&
          def->expires != 0 && def->expires <= now) {
        expired.push_back(number);
      }
    }
  }
  for (uint64_t number : expired) {
    if (backup_in_restore(engine, number)) continue;
    if (Error e = backup_delete(engine, number); e != Error::None) return e;
  }
  return Error::None;
}

Catalog_Extra_Keys restore_job_keys(Restore_Job* job) {
  return [job](const Table_Def& def, std::vector<std::pair<std::string, std::string>>* puts) {
    job->table_id = def.id;
    job->table_name = def.name;
    puts->emplace_back(restore_key(def.id), restore_job_encode(*job));
  };
}

void restore_pin(Engine* engine, uint64_t source_table_id, uint64_t cut) {
  std::lock_guard lock(engine->backups.mutex);
  pin_add(&engine->backups, source_table_id, cut);
}

void restore_publish(Engine* engine, Restore_Job job) {
  const uint64_t id = job.table_id;
  {
    std::lock_guard lock(engine->backups.mutex);
    engine->backups.restores[id] = std::move(job);
  }
  enqueue(engine, {true, id});
}
