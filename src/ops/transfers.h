// The jobs that move a table's data to or from S3 objects (imports, and the
// exports and bulk operations beside them): their records in the store and
// the one background thread that carries them out.
//
// A job is a JSON record in the transfer space (layout.md, "transfer
// jobs"), written IN_PROGRESS by the operation that starts it, which then
// wakes the thread. The thread carries out every job still IN_PROGRESS, in
// the order they were started, writing the record again as it goes and when
// it ends (COMPLETED or FAILED); after a restart it takes up the jobs a stop
// or a crash cut off, from the last point their record holds.
//
// Every kind's record is one JSON object of named members, written with the
// record_* calls below and read back with def_json.h's getters, so a member
// missing reads as its type's zero. The members every kind has (a
// Transfer_Job: its id, ARN, status, table, ClientToken and digest, times
// and failure) are read and written by transfer_job_read and
// transfer_job_json, among the kind's own at the places its stored form
// has always held them.
//
// Conventions: a Transfers belongs to main (or a test), is started once
// after the engine opens and stopped before the engine closes; stopping ends
// a job under way at its next step, leaving it IN_PROGRESS to go on after
// the next start. The functions on records return the store's Error.
#pragma once

#include <simdjson.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/json_writer.h"
#include "engine/engine.h"
#include "s3/object_store.h"

enum class Transfer_Kind : char { Import = 'i', Export = 'e', Bulk = 'b' };

struct Transfer_Record {
  std::string id;    // the job's id, the last part of its ARN
  std::string json;  // the job as stored
};

// Stores the job's record (a new one, or its next state) durably.
Error transfer_record_put(Engine* engine, Transfer_Kind kind, std::string_view id,
                          std::string_view json);

// The record of the job with that id; *found false when there is none.
Error transfer_record_get(Engine* engine, Transfer_Kind kind, std::string_view id,
                          std::string* json, bool* found);

// Every record of the kind, in id order (the order the jobs were started).
Error transfer_records_list(Engine* engine, Transfer_Kind kind, std::vector<Transfer_Record>* out);

// A new job id: the start's milliseconds as 14 digits, '-', 8 hex digits,
// so ids sort in start order.
std::string transfer_id_new(double now);

// The NextToken of a list of jobs that stopped after job `id`: its bytes in
// hex, padded with zero bytes to whole groups of 16 digits and at least
// `min_digits`.
std::string transfer_page_token(std::string_view id, size_t min_digits);

// The job id a transfer_page_token holds; false when it is not one.
bool transfer_page_after(std::string_view token, std::string* id);

// ---- a record's members (and a description's) ----

// One member, its name then its value, in the object `w` is writing.
void record_text(Json_Writer* w, std::string_view name, std::string_view value);
void record_int(Json_Writer* w, std::string_view name, int64_t value);
void record_real(Json_Writer* w, std::string_view name, double value);

// A 64-bit number as its decimal text, which a JSON number would hold only
// to a double's exactness; record_u64_read reads it back (0 when
// missing).
void record_u64(Json_Writer* w, std::string_view name, uint64_t value);
uint64_t record_u64_read(simdjson::dom::object o, const char* name);

// ---- the members every kind's record holds ----

struct Transfer_Job {
  std::string id;  // the last part of the ARN
  std::string arn;
  std::string status = "IN_PROGRESS";
  std::string table_name;
  std::string client_token;
  std::string digest;  // the request without its ClientToken (transfer_request_digest)
  double start_time = 0;
  double end_time = 0;
  std::string failure_code;
  std::string failure_message;
};

// The groups of shared members, in the order a record holds them:
//   Name     Id, Arn, Status, TableName
//   Token    ClientToken, Digest
//   Times    StartTime, EndTime
//   Failure  FailureCode, FailureMessage
// Each kind writes its own members after each group (some after none).
enum class Transfer_Part : char { Name, Token, Times, Failure };

// Writes one group of `job`'s members into the object `w` is writing.
void transfer_job_write_part(Json_Writer* w, const Transfer_Job& job, Transfer_Part part);

// A record as one JSON object: each group of `job`'s shared members in
// turn, each followed by what `members(w, part)` writes of the kind's own.
template <class Members>
std::string transfer_job_json(const Transfer_Job& job, Members members) {
  std::pmr::string out;
  Json_Writer w = json_writer_init(&out);
  json_object_begin(&w);
  for (const Transfer_Part part :
       {Transfer_Part::Name, Transfer_Part::Token, Transfer_Part::Times, Transfer_Part::Failure}) {
    transfer_job_write_part(&w, job, part);
    members(&w, part);
  }
  json_object_end(&w);
  return std::string(out);
}

// Parses a record with `parser` and reads its shared members into `job`,
// leaving the record's object in `*o` for the kind's own; false when `json`
// is not an object or holds no Id (then `job` is unspecified).
bool transfer_job_read(simdjson::dom::parser* parser, std::string_view json,
                       simdjson::dom::object* o, Transfer_Job* job);

// ---- ClientToken idempotency ----

constexpr double transfer_token_hours = 8;  // a ClientToken's idempotency window

// The request's own members, in the order given, as one text: two requests
// that carry a token are the same request when their digests are equal.
std::string transfer_request_digest(simdjson::dom::object request,
                                    std::initializer_list<const char*> members);

// Where a token's window starts: at the job's start, or at its end (for a
// job still under way, the window has not begun to run).
enum class Token_Window : char { From_Start, From_End };

struct Transfer_Earlier {
  std::string json;   // the record of the job the token started; empty: none
  bool same = false;  // that job's digest is this request's
};

// Looks among the jobs of `kind`, in start order, for the first whose
// ClientToken is `token` and whose window is still open at `now`. Leaves
// `out` empty when there is none; returns the store's Error.
Error transfer_token_find(Engine* engine, Transfer_Kind kind, std::string_view token,
                          std::string_view digest, double now, Token_Window window,
                          Transfer_Earlier* out);

struct Transfers {
  Engine* engine = nullptr;
  S3_Config s3;
  std::atomic<bool> stopping{false};
  std::mutex mutex;  // with `wake`: the thread's wait for work
  std::condition_variable wake;
  bool work = true;  // a job may be waiting; the first look is at the start
  std::thread thread;

  ~Transfers();  // stops the thread if it still runs
};

// Starts the thread; it looks for jobs at once (those a restart cut off),
// then whenever transfers_wake is called. One Transfers runs per process.
void transfers_start(Transfers* t, Engine* engine, const S3_Config& s3);

// Ends the job under way at its next step and stops the thread.
void transfers_stop(Transfers* t);

// Tells the running thread that a job was stored (nothing when none runs).
void transfers_wake();

// Carries out every job of the store still IN_PROGRESS, in start order, on
// the caller's thread; the thread's loop, and for tests without it.
void transfers_run_pending(Engine* engine, const S3_Config& s3, const std::atomic<bool>& stopping);

// Carries out one IN_PROGRESS export from its record (exports.cpp), as
// import_job_run does an import.
void export_job_run(Engine* engine, const S3_Config& s3, const Transfer_Record& record,
                    const std::atomic<bool>& stopping);

// Pins, at their cuts, the tables of the exports a stop or a crash cut off,
// so that their history is kept until they run again (exports.cpp).
void exports_pin_pending(Engine* engine);

// Carries out one IN_PROGRESS import from its record (imports.cpp), writing
// the record as it goes; returns when the job has ended or `stopping` is set.
void import_job_run(Engine* engine, const S3_Config& s3, const Transfer_Record& record,
                    const std::atomic<bool>& stopping);

// Carries out every bulk operation still IN_PROGRESS or CANCELLING, in
// start order (bulks.cpp), writing each record as it goes; returns when they
// have ended or `stopping` is set.
void bulk_jobs_run(Engine* engine, const S3_Config& s3, const std::atomic<bool>& stopping);
