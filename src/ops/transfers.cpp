// The transfer jobs' records and their thread (transfers.h).
#include "ops/transfers.h"

#include <simdjson.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "api/request.h"
#include "engine/def_json.h"
#include "engine/keys.h"
#include "engine/scan.h"

namespace {

std::mutex running_mutex;      // guards `running`
Transfers* running = nullptr;  // the started Transfers, which transfers_wake wakes

std::string record_key(Transfer_Kind kind, std::string_view id) {
  std::string key;
  key.push_back(static_cast<char>(Key_Space::Transfer_Jobs));
  key.push_back(static_cast<char>(kind));
  key.append(id);
  return key;
}

bool record_in_progress(const std::string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::object o;
  Transfer_Job job;
  return transfer_job_read(&parser, json, &o, &job) && job.status == "IN_PROGRESS";
}

void thread_loop(Transfers* t) {
  while (!t->stopping.load()) {
    {
      std::unique_lock lock(t->mutex);
      t->wake.wait_for(lock, std::chrono::seconds(1),
                       [&] { return t->work || t->stopping.load(); });
      if (t->stopping.load()) return;
      t->work = false;
    }
    transfers_run_pending(t->engine, t->s3, t->stopping);
  }
}

}  // namespace

Error transfer_record_put(Engine* engine, Transfer_Kind kind, std::string_view id,
                          std::string_view json) {
  const std::string key = record_key(kind, id);
  const Engine_Change change{key, json};
  return engine_write(engine, {&change, 1}, {});
}

Error transfer_record_get(Engine* engine, Transfer_Kind kind, std::string_view id,
                          std::string* json, bool* found) {
  std::pmr::monotonic_buffer_resource memory;
  std::string_view value;
  const Error e = engine_get(engine, record_key(kind, id), &memory, &value, found);
  if (e == Error::None && *found) json->assign(value);
  return e;
}

Error transfer_records_list(Engine* engine, Transfer_Kind kind, std::vector<Transfer_Record>* out) {
  out->clear();
  std::pmr::monotonic_buffer_resource memory;
  Key_Range range{std::pmr::string(&memory), std::pmr::string(&memory)};
  range.begin = record_key(kind, "");
  range.end = key_prefix_end(range.begin, &memory);
  Range_Scan scan(engine, range, Scan_Direction::Forward);
  for (; scan.valid(); scan.next()) {
    out->push_back(Transfer_Record{std::string(scan.key().substr(2)), std::string(scan.value())});
  }
  return scan.error();
}

std::string transfer_id_new(double now) {
  const auto millis = static_cast<int64_t>(std::floor(now * 1000.0));
  static thread_local std::mt19937 random{std::random_device{}()};
  char text[32];
  std::snprintf(text, sizeof text, "%014lld-%08x", static_cast<long long>(millis),
                static_cast<unsigned>(random()));
  return text;
}

std::string transfer_page_token(std::string_view id, size_t min_digits) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char c : id) {
    token.push_back(hex[c >> 4]);
    token.push_back(hex[c & 15]);
  }
  while (token.size() < min_digits || token.size() % 16 != 0) token += "00";
  return token;
}

bool transfer_page_after(std::string_view token, std::string* id) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  id->clear();
  for (size_t i = 0; i + 1 < token.size(); i += 2) {
    const int hi = nibble(token[i]);
    const int lo = nibble(token[i + 1]);
    if (hi < 0 || lo < 0) return false;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == 0) break;
    id->push_back(c);
  }
  return true;
}

void record_text(Json_Writer* w, std::string_view name, std::string_view value) {
  json_key(w, name);
  json_string(w, value);
}

void record_int(Json_Writer* w, std::string_view name, int64_t value) {
  json_key(w, name);
  json_int(w, value);
}

void record_real(Json_Writer* w, std::string_view name, double value) {
  json_key(w, name);
  json_double(w, value);
}

void record_u64(Json_Writer* w, std::string_view name, uint64_t value) {
  json_key(w, name);
  json_string(w, std::to_string(value));
}

uint64_t record_u64_read(simdjson::dom::object o, const char* name) {
  return std::strtoull(def_json_string(o, name).c_str(), nullptr, 10);
}

void transfer_job_write_part(Json_Writer* w, const Transfer_Job& job, Transfer_Part part) {
  switch (part) {
    case Transfer_Part::Name:
      record_text(w, "Id", job.id);
      record_text(w, "Arn", job.arn);
      record_text(w, "Status", job.status);
      record_text(w, "TableName", job.table_name);
      break;
    case Transfer_Part::Token:
      record_text(w, "ClientToken", job.client_token);
      record_text(w, "Digest", job.digest);
      break;
    case Transfer_Part::Times:
      record_real(w, "StartTime", job.start_time);
      record_real(w, "EndTime", job.end_time);
      break;
    case Transfer_Part::Failure:
      record_text(w, "FailureCode", job.failure_code);
      record_text(w, "FailureMessage", job.failure_message);
      break;
  }
}

bool transfer_job_read(simdjson::dom::parser* parser, std::string_view json,
                       simdjson::dom::object* o, Transfer_Job* job) {
  if (parser->parse(json.data(), json.size()).get(*o) != simdjson::SUCCESS) return false;
  job->id = def_json_string(*o, "Id");
  job->arn = def_json_string(*o, "Arn");
  job->status = def_json_string(*o, "Status");
  job->table_name = def_json_string(*o, "TableName");
  job->client_token = def_json_string(*o, "ClientToken");
  job->digest = def_json_string(*o, "Digest");
  job->start_time = def_json_double(*o, "StartTime");
  job->end_time = def_json_double(*o, "EndTime");
  job->failure_code = def_json_string(*o, "FailureCode");
  job->failure_message = def_json_string(*o, "FailureMessage");
  return !job->id.empty();
}

std::string transfer_request_digest(simdjson::dom::object request,
                                    std::initializer_list<const char*> members) {
  std::string digest;
  for (const char* member : members) {
    digest += member;
    digest += '=';
    if (std::optional<simdjson::dom::element> e = request_member(request, member)) {
      digest += simdjson::minify(*e);
    }
    digest += ';';
  }
  return digest;
}

Error transfer_token_find(Engine* engine, Transfer_Kind kind, std::string_view token,
                          std::string_view digest, double now, Token_Window window,
                          Transfer_Earlier* out) {
  *out = {};
  std::vector<Transfer_Record> records;
  if (const Error e = transfer_records_list(engine, kind, &records); e != Error::None) return e;
  simdjson::dom::parser parser;
  for (Transfer_Record& record : records) {
    simdjson::dom::object o;
    Transfer_Job job;
    if (!transfer_job_read(&parser, record.json, &o, &job) || job.client_token != token) continue;
    const double opened = window == Token_Window::From_Start ? job.start_time
                          : job.end_time > 0                 ? job.end_time
                                                             : now;
    if (now > opened + transfer_token_hours * 3600) continue;
    out->same = job.digest == digest;
    out->json = std::move(record.json);
    return Error::None;
  }
  return Error::None;
}

Transfers::~Transfers() { transfers_stop(this); }

void transfers_start(Transfers* t, Engine* engine, const S3_Config& s3) {
  // Before any history trim can run: the cut-off exports keep their cuts.
  exports_pin_pending(engine);
  t->engine = engine;
  t->s3 = s3;
  t->stopping = false;
  t->work = true;
  {
    std::lock_guard lock(running_mutex);
    running = t;
  }
  t->thread = std::thread(thread_loop, t);
}

void transfers_stop(Transfers* t) {
  {
    std::lock_guard lock(running_mutex);
    if (running == t) running = nullptr;
  }
  if (!t->thread.joinable()) return;
  {
    std::lock_guard lock(t->mutex);
    t->stopping = true;
  }
  t->wake.notify_all();
  t->thread.join();
}

void transfers_wake() {
  std::lock_guard lock(running_mutex);
  if (running == nullptr) return;
  {
    std::lock_guard work_lock(running->mutex);
    running->work = true;
  }
  running->wake.notify_all();
}

void transfers_run_pending(Engine* engine, const S3_Config& s3, const std::atomic<bool>& stopping) {
  std::vector<Transfer_Record> imports;
  if (transfer_records_list(engine, Transfer_Kind::Import, &imports) != Error::None) return;
  for (const Transfer_Record& record : imports) {
    if (stopping.load()) return;
    if (record_in_progress(record.json)) import_job_run(engine, s3, record, stopping);
  }
  bulk_jobs_run(engine, s3, stopping);
  std::vector<Transfer_Record> exports;
  if (transfer_records_list(engine, Transfer_Kind::Export, &exports) != Error::None) return;
  for (const Transfer_Record& record : exports) {
    if (stopping.load()) return;
    if (record_in_progress(record.json)) export_job_run(engine, s3, record, stopping);
  }
}
