// The stored form of Table_Features: one JSON object in the table's
// definition, each list under a short name, every member optional.
#include "engine/table_features.h"

#include "api/json_writer.h"
#include "engine/def_json.h"

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

namespace {

bool features_unused(const Table_Features& f) {
  return f.insights.empty() && f.policies.empty() && f.global_version.empty() &&
         f.replicas.empty() && f.auto_scaling.empty() && f.kinesis.empty() &&
         f.next_kinesis_id == 1;
}

void string_member(Json_Writer* w, std::string_view name, std::string_view value) {
  json_key(w, name);
  json_string(w, value);
}

// Each element of the list `name` of `o` that is an object.
template <class Fn>
void each_object(object o, const char* name, Fn&& fn) {
  array list;
  if (o[name].get(list) != simdjson::SUCCESS) return;
  for (element e : list) {
    object eo;
    if (e.get(eo) == simdjson::SUCCESS) fn(eo);
  }
}

}  // namespace

void table_features_encode(Json_Writer* w, const Table_Features& f) {
  if (features_unused(f)) return;
  json_key(w, "features");
  json_object_begin(w);
  json_key(w, "insights");
  json_array_begin(w);
  for (const Insights_Def& i : f.insights) {
    json_object_begin(w);
    string_member(w, "index", i.index);
    json_key(w, "enabled");
    json_bool(w, i.enabled);
    string_member(w, "mode", i.mode);
    json_key(w, "updated");
    json_double(w, i.updated);
    json_key(w, "rule_ms");
    json_int(w, i.rule_ms);
    json_object_end(w);
  }
  json_array_end(w);
  json_key(w, "policies");
  json_array_begin(w);
  for (const Policy_Def& p : f.policies) {
    json_object_begin(w);
    string_member(w, "resource", p.resource);
    string_member(w, "text", p.text);
    string_member(w, "revision", p.revision);
    json_object_end(w);
  }
  json_array_end(w);
  string_member(w, "global_version", f.global_version);
  json_key(w, "global_created");
  json_double(w, f.global_created);
  json_key(w, "replicas");
  json_array_begin(w);
  for (const Replica_Def& r : f.replicas) {
    json_object_begin(w);
    string_member(w, "region", r.region);
    string_member(w, "status", r.status);
    string_member(w, "table_class", r.table_class);
    json_key(w, "read_override");
    json_int(w, r.read_override);
    json_key(w, "index_reads");
    json_array_begin(w);
    for (const auto& [index, reads] : r.index_reads) {
      json_object_begin(w);
      string_member(w, "index", index);
      json_key(w, "read");
      json_int(w, reads);
      json_object_end(w);
    }
    json_array_end(w);
    string_member(w, "auto_scaling", r.auto_scaling);
    json_object_end(w);
  }
  json_array_end(w);
  string_member(w, "auto_scaling", f.auto_scaling);
  json_key(w, "kinesis");
  json_array_begin(w);
  for (const Kinesis_Def& k : f.kinesis) {
    json_object_begin(w);
    json_key(w, "id");
    json_int(w, k.id);
    string_member(w, "stream_arn", k.stream_arn);
    string_member(w, "status", k.status);
    string_member(w, "precision", k.precision);
    string_member(w, "region", k.region);
    string_member(w, "status_description", k.status_description);
    json_object_end(w);
  }
  json_array_end(w);
  json_key(w, "next_kinesis_id");
  json_int(w, f.next_kinesis_id);
  json_object_end(w);
}

Table_Features table_features_decode(object definition) {
  Table_Features f;
  object o;
  if (definition["features"].get(o) != simdjson::SUCCESS) return f;
  each_object(o, "insights", [&](object io) {
    Insights_Def i;
    i.index = def_json_string(io, "index");
    i.enabled = def_json_bool(io, "enabled");
    i.mode = def_json_string(io, "mode");
    i.updated = def_json_double(io, "updated");
    i.rule_ms = def_json_int(io, "rule_ms");
    f.insights.push_back(std::move(i));
  });
  each_object(o, "policies", [&](object po) {
    f.policies.push_back(Policy_Def{def_json_string(po, "resource"), def_json_string(po, "text"),
                                    def_json_string(po, "revision")});
  });
  f.global_version = def_json_string(o, "global_version");
  f.global_created = def_json_double(o, "global_created");
  each_object(o, "replicas", [&](object ro) {
    Replica_Def r;
    r.region = def_json_string(ro, "region");
    r.status = def_json_string(ro, "status");
    r.table_class = def_json_string(ro, "table_class");
    r.read_override = def_json_int(ro, "read_override");
    each_object(ro, "index_reads", [&](object xo) {
      r.index_reads.emplace_back(def_json_string(xo, "index"), def_json_int(xo, "read"));
    });
    r.auto_scaling = def_json_string(ro, "auto_scaling");
    f.replicas.push_back(std::move(r));
  });
  f.auto_scaling = def_json_string(o, "auto_scaling");
  each_object(o, "kinesis", [&](object ko) {
    Kinesis_Def k;
    k.id = static_cast<uint32_t>(def_json_int(ko, "id"));
    k.stream_arn = def_json_string(ko, "stream_arn");
    k.status = def_json_string(ko, "status");
    k.precision = def_json_string(ko, "precision");
    k.region = def_json_string(ko, "region");
    k.status_description = def_json_string(ko, "status_description");
    f.kinesis.push_back(std::move(k));
  });
  const int64_t next = def_json_int(o, "next_kinesis_id");
  f.next_kinesis_id = next > 0 ? static_cast<uint32_t>(next) : 1;
  return f;
}
