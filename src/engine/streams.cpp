// The stream registry and the stream records of layout.md's stream space.
// Being built: the registry is empty and no record is written yet.
#include "engine/streams.h"

#include "engine/engine.h"

Error streams_load(Engine* engine, double now, std::string* reason) {
  (void)reason;
  // Numbers given out after a restart stay above every number before it.
  const uint64_t floor = static_cast<uint64_t>(now * 1000.0) * 1000000ull;
  if (engine->streams.next_sequence.load() < floor) engine->streams.next_sequence.store(floor);
  return Error::None;
}

std::vector<Stream_Ref> streams_list(const Engine* engine, std::string_view table_name) {
  std::shared_lock lock(engine->streams.mutex);
  std::vector<Stream_Ref> out;
  for (const Stream_Ref& s : engine->streams.streams) {
    if (table_name.empty() || s->table_name == table_name) out.push_back(s);
  }
  return out;
}

Stream_Ref stream_find(const Engine* engine, std::string_view table_name, std::string_view label) {
  std::shared_lock lock(engine->streams.mutex);
  for (const Stream_Ref& s : engine->streams.streams) {
    if (s->table_name == table_name && s->label == label) return s;
  }
  return nullptr;
}

Error stream_read(Engine*, const Stream_Def&, uint64_t, size_t, std::pmr::memory_resource*,
                  std::pmr::vector<Stream_Record>* records) {
  records->clear();
  return Error::None;
}

uint64_t stream_sequence_latest(const Engine* engine) {
  return engine->streams.next_sequence.load();
}

Error streams_trim(Engine*, double, size_t, size_t* removed) {
  *removed = 0;
  return Error::None;
}
