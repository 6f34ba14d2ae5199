// StartBulkPutItems, DescribeBulkOperation, ListBulkOperations and
// CancelBulkOperation: the items of the objects under an S3 prefix, in
// DynamoDB JSON or Amazon Ion text (gzip, zstd or plain), put into an
// existing table, with a report of the items not written.
//
// StartBulkPutItems checks its request and the table, stores the job
// IN_PROGRESS and answers at once; the transfer thread (transfers.h) reads
// the objects in key order and puts every line's item through the ordinary
// write path (transfer_items.h), so indexes, stream and counters follow. A
// line may carry its own ConditionExpression (with its placeholders); an
// item whose condition is false is left out and, when asked for, reported
// with the item it met. A line that does not parse or an item PutItem would
// refuse is counted in FailedItemCount and reported under ERROR. The pace
// is at most MaxWriteRequestUnits write units a second.
//
// The report, under OutputS3Configuration's bucket and prefix:
//   PREFIX/AWSDynamoDB/<operation id>/manifest.json
//   PREFIX/AWSDynamoDB/<operation id>/error/part-NNNNN.json
//   PREFIX/AWSDynamoDB/<operation id>/condition-check-failure/part-NNNNN.json
// one JSON object per line, each naming the input object and line.
//
// CancelBulkOperation marks the record CANCELLING; the thread sees it
// between two batches and ends the job CANCELLED. The record keeps the
// counts as of the last object finished (and the report parts written
// since, numbered from there), so a job a stop or a crash cut off reads its
// current object again and rewrites the same parts: the counts stay exact.
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/attribute_json.h"
#include "api/request.h"
#include "engine/def_json.h"
#include "ops/item_support.h"
#include "ops/ops.h"
#include "ops/table_description.h"
#include "ops/table_support.h"
#include "ops/transfer_items.h"
#include "ops/transfers.h"
#include "s3/compression.h"

namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// Counted after the folder keys are dropped, so those do not use up the limit. The failure message
// in bulk_job_run spells the number out, so the two change together.
constexpr size_t max_bulk_objects = 50000;                // objects one operation reads
// An object is held whole in one string while it is read, so this bounds the stored bytes in
// memory, before any decompression.
constexpr uint64_t max_object_bytes = uint64_t{1} << 30;  // one object, as stored
constexpr size_t max_line_bytes = size_t{8} << 20;        // one line
constexpr int64_t list_default_page = 10;                 // ListBulkOperations' MaxResults
constexpr int64_t list_max_page = 25;
// The count is of lines, blank ones included, so a cancellation is seen at most 25 lines after it
// is stored.
constexpr size_t batch_items = 25;             // items between two looks for a cancellation
constexpr size_t progress_every = 1000;        // items between two saved progresses
// The size is compared after an entry is appended, so a part can exceed this by up to one entry.
constexpr size_t report_part_bytes = 8 << 20;  // a report part's size before the next
// These lists only check the request. The code further down compares the same spellings again
// (line_put for "ION", compression_of for "GZIP" and "ZSTD"), so a new value needs a branch there
// too.
constexpr std::string_view input_formats[] = {"DYNAMODB_JSON", "ION"};
constexpr std::string_view compression_types[] = {"GZIP", "ZSTD", "NONE"};
constexpr std::string_view output_types[] = {"ERROR", "CONDITION_CHECK_FAILURE"};
constexpr std::string_view sse_algorithms[] = {"AES256", "KMS"};
constexpr std::string_view performance_tiers[] = {"STANDARD", "ACCELERATED"};

// Every write of a bulk record goes under this lock, so a cancellation and
// the thread's progress never overwrite each other.
std::mutex records_mutex;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- the job ----

struct Bulk_Counts {
  int64_t processed_bytes = 0;
  int64_t processed_items = 0;
  int64_t failed_items = 0;
  // Kept apart from failed_items: an item left out by its condition is no failure, and a job with
  // nothing but these still ends COMPLETED.
  int64_t condition_failed_items = 0;
  int64_t table_bytes = 0;
  int64_t error_parts = 0;
  int64_t condition_parts = 0;
  std::map<std::string, std::pair<bool, int64_t>> index_bytes;  // name: (global, bytes)
};

// What is stored of a bulk operation, on top of the id, status, times and failure that
// Transfer_Job holds. Each request and each save goes through the JSON record, so a new field must
// be added to both job_to_json and job_from_json, or it falls back to its default when the record
// is next read.
struct Bulk_Job : Transfer_Job {
  std::string table_id;
  std::string input_config;  // InputS3Configuration as given (JSON)
  std::string output_config;
  std::string bucket;
  std::string key_prefix;
  std::string format;
  std::string compression = "NONE";
  // Empty when the request named no output bucket; then neither entries nor a manifest are
  // written, whatever output types were asked for.
  std::string out_bucket;
  std::string out_prefix;
  bool report_errors = false;
  bool report_conditions = false;
  int64_t max_units = 0;  // 0: no pace
  std::string tier = "STANDARD";
  std::string region;
  int64_t total_bytes = -1;  // unknown until the objects are listed
  int64_t objects_done = 0;
  // While an object is being read this runs ahead of base; both are equal again once the object is
  // finished.
  Bulk_Counts counts;
  Bulk_Counts base;  // as of objects_done
};

// An index is stored as its name with a two-element array, global or not and then the bytes, for
// example "by_date": [true, 2048]. counts_read expects that order.
void counts_write(Json_Writer* w, std::string_view name, const Bulk_Counts& c) {
  json_key(w, name);
  json_object_begin(w);
  record_int(w, "ProcessedBytes", c.processed_bytes);
  record_int(w, "ProcessedItems", c.processed_items);
  record_int(w, "FailedItems", c.failed_items);
  record_int(w, "ConditionFailedItems", c.condition_failed_items);
  record_int(w, "TableBytes", c.table_bytes);
  record_int(w, "ErrorParts", c.error_parts);
  record_int(w, "ConditionParts", c.condition_parts);
  json_key(w, "IndexBytes");
  json_object_begin(w);
  for (const auto& [index, value] : c.index_bytes) {
    json_key(w, index);
    json_array_begin(w);
    json_bool(w, value.first);
    json_int(w, value.second);
    json_array_end(w);
  }
  json_object_end(w);
  json_object_end(w);
}

// A record without this member leaves *c as it was, and a malformed index entry is skipped without
// giving up the others.
void counts_read(object o, const char* name, Bulk_Counts* c) {
  object counts;
  if (o[name].get(counts) != simdjson::SUCCESS) return;
  c->processed_bytes = def_json_int(counts, "ProcessedBytes");
  c->processed_items = def_json_int(counts, "ProcessedItems");
  c->failed_items = def_json_int(counts, "FailedItems");
  c->condition_failed_items = def_json_int(counts, "ConditionFailedItems");
  c->table_bytes = def_json_int(counts, "TableBytes");
  c->error_parts = def_json_int(counts, "ErrorParts");
  c->condition_parts = def_json_int(counts, "ConditionParts");
  object indexes;
  if (counts["IndexBytes"].get(indexes) != simdjson::SUCCESS) return;
  for (auto field : indexes) {
    array pair;
    bool global = false;
    int64_t bytes = 0;
    if (field.value.get(pair) != simdjson::SUCCESS || pair.at(0).get(global) != simdjson::SUCCESS ||
        pair.at(1).get(bytes) != simdjson::SUCCESS) {
      continue;
    }
    c->index_bytes[std::string(field.key)] = {global, bytes};
  }
}

// transfer_job_json writes the shared fields and calls back after each group of them, naming the
// group just written; the switch puts this job's own fields in between. The two report flags are
// stored as the integers 0 and 1, which job_from_json turns back by comparing with 0.
std::string job_to_json(const Bulk_Job& j) {
  return transfer_job_json(j, [&](Json_Writer* w, Transfer_Part after) {
    switch (after) {
      case Transfer_Part::Name:
        record_text(w, "TableId", j.table_id);
        break;
      case Transfer_Part::Token:
        record_text(w, "InputConfig", j.input_config);
        record_text(w, "OutputConfig", j.output_config);
        record_text(w, "Bucket", j.bucket);
        record_text(w, "KeyPrefix", j.key_prefix);
        record_text(w, "Format", j.format);
        record_text(w, "Compression", j.compression);
        record_text(w, "OutBucket", j.out_bucket);
        record_text(w, "OutPrefix", j.out_prefix);
        record_int(w, "ReportErrors", j.report_errors);
        record_int(w, "ReportConditions", j.report_conditions);
        record_int(w, "MaxUnits", j.max_units);
        record_text(w, "Tier", j.tier);
        record_text(w, "Region", j.region);
        break;
      case Transfer_Part::Times:
        record_int(w, "TotalBytes", j.total_bytes);
        break;
      case Transfer_Part::Failure:
        record_int(w, "ObjectsDone", j.objects_done);
        counts_write(w, "Counts", j.counts);
        counts_write(w, "Base", j.base);
        break;
    }
  });
}

// Returns false when the shared part cannot be read. The simdjson document lives in the local
// parser, so everything kept has to be copied into the job's own strings before returning.
bool job_from_json(std::string_view json, Bulk_Job* j) {
  simdjson::dom::parser parser;
  object o;
  if (!transfer_job_read(&parser, json, &o, j)) return false;
  j->table_id = def_json_string(o, "TableId");
  j->input_config = def_json_string(o, "InputConfig");
  j->output_config = def_json_string(o, "OutputConfig");
  j->bucket = def_json_string(o, "Bucket");
  j->key_prefix = def_json_string(o, "KeyPrefix");
  j->format = def_json_string(o, "Format");
  j->compression = def_json_string(o, "Compression");
  j->out_bucket = def_json_string(o, "OutBucket");
  j->out_prefix = def_json_string(o, "OutPrefix");
  j->report_errors = def_json_int(o, "ReportErrors") != 0;
  j->report_conditions = def_json_int(o, "ReportConditions") != 0;
  j->max_units = def_json_int(o, "MaxUnits");
  j->tier = def_json_string(o, "Tier");
  j->region = def_json_string(o, "Region");
  j->total_bytes = def_json_int(o, "TotalBytes");
  j->objects_done = def_json_int(o, "ObjectsDone");
  counts_read(o, "Counts", &j->counts);
  counts_read(o, "Base", &j->base);
  return true;
}

// Tested by exclusion: whatever is neither of the two live states counts as ended. A new live
// state has to be added here, or bulk_jobs_run would pass over such a job and
// op_cancel_bulk_operation would refuse it.
bool status_terminal(std::string_view status) {
  return status != "IN_PROGRESS" && status != "CANCELLING";
}

// "BulkOperationDescription" as the operations answer it.
void job_write_description(Json_Writer* w, const Bulk_Job& j) {
  json_object_begin(w);
  record_text(w, "BulkOperationArn", j.arn);
  record_text(w, "BulkOperationStatus", j.status);
  json_key(w, "TableDetails");
  json_array_begin(w);
  json_object_begin(w);
  record_text(w, "TableName", j.table_name);
  record_text(w, "TableId", j.table_id);
  json_object_end(w);
  json_array_end(w);
  if (!j.client_token.empty()) record_text(w, "ClientToken", j.client_token);
  json_key(w, "InputS3Configuration");
  // Written unquoted, so this must be valid JSON; op_start_bulk_put_items stores the minified
  // request object here.
  json_raw(w, j.input_config);
  json_key(w, "OutputS3Configuration");
  json_raw(w, j.output_config);
  record_real(w, "StartTime", j.start_time);
  if (status_terminal(j.status) && j.end_time > 0) record_real(w, "EndTime", j.end_time);
  record_int(w, "ProcessedItemCount", j.counts.processed_items);
  record_int(w, "ProcessedInputBytes", j.counts.processed_bytes);
  // Left out while it is still -1, that is until bulk_job_run has listed the input.
  if (j.total_bytes >= 0) record_int(w, "TotalInputBytes", j.total_bytes);
  json_key(w, "BulkOperationUsage");
  json_array_begin(w);
  json_object_begin(w);
  record_text(w, "TableName", j.table_name);
  // The usage total is the table's bytes plus those of every index, so 4096 for the table and 2048
  // for one index give 6144.
  int64_t total = j.counts.table_bytes;
  for (const auto& entry : j.counts.index_bytes) total += entry.second.second;
  record_int(w, "BulkPutBytes", total);
  json_key(w, "Table");
  json_object_begin(w);
  record_int(w, "BulkPutBytes", j.counts.table_bytes);
  json_object_end(w);
  // The map is sorted by name with both kinds of index mixed, so it is walked once for each kind.
  // With a: (true, 1024) and b: (false, 2048), the first pass writes LocalSecondaryIndexes with b
  // and the second GlobalSecondaryIndexes with a.
  for (const bool global : {false, true}) {
    bool any = false;
    for (const auto& [name, value] : j.counts.index_bytes) {
      if (value.first != global) continue;
      // The group is opened at its first index, so a table without indexes of that kind gets no
      // empty object.
      if (!any) {
        json_key(w, global ? "GlobalSecondaryIndexes" : "LocalSecondaryIndexes");
        json_object_begin(w);
        any = true;
      }
      json_key(w, name);
      json_object_begin(w);
      record_int(w, "BulkPutBytes", value.second);
      json_object_end(w);
    }
    if (any) json_object_end(w);
  }
  json_object_end(w);
  json_array_end(w);
  record_int(w, "FailedItemCount", j.counts.failed_items);
  if (!j.failure_code.empty()) {
    record_text(w, "FailureCode", j.failure_code);
    record_text(w, "FailureMessage", j.failure_message);
  }
  if (j.max_units > 0) record_int(w, "MaxWriteRequestUnits", j.max_units);
  record_text(w, "PerformanceTier", j.tier);
  json_object_end(w);
}

// The reply that carries one job: {"BulkOperationDescription": ...}.
void job_reply(Json_Writer* reply, const Bulk_Job& j) {
  json_object_begin(reply);
  json_key(reply, "BulkOperationDescription");
  job_write_description(reply, j);
  json_object_end(reply);
}

// Stores the thread's state of the job. A cancellation stored meanwhile
// wins over IN_PROGRESS: *j takes it up.
void job_save(Engine* engine, Bulk_Job* j) {
  // The look for a cancellation and the write share one hold of the lock. If
  // op_cancel_bulk_operation could store CANCELLING in between, this write would put IN_PROGRESS
  // back over it. Callers look at j->status afterwards to learn of the cancellation.
  std::lock_guard lock(records_mutex);
  if (j->status == "IN_PROGRESS") {
    std::string stored;
    bool found = false;
    Bulk_Job current;
    if (transfer_record_get(engine, Transfer_Kind::Bulk, j->id, &stored, &found) == Error::None &&
        found && job_from_json(stored, &current) && current.status == "CANCELLING") {
      j->status = "CANCELLING";
    }
  }
  transfer_record_put(engine, Transfer_Kind::Bulk, j->id, job_to_json(*j));
}

// Whether a cancellation has been stored since the job last looked.
bool job_cancel_requested(Engine* engine, const Bulk_Job& j) {
  // Only reads and leaves j unchanged, so it is cheaper than a save between batches. A record that
  // cannot be read counts as no cancellation.
  std::string stored;
  bool found = false;
  Bulk_Job current;
  return transfer_record_get(engine, Transfer_Kind::Bulk, j.id, &stored, &found) == Error::None &&
         found && job_from_json(stored, &current) && current.status == "CANCELLING";
}

// The name has passed the check against compression_types, so what remains here is "NONE", also
// the job's default.
Compression compression_of(std::string_view name) {
  if (name == "GZIP") return Compression::Gzip;
  if (name == "ZSTD") return Compression::Zstd;
  return Compression::None;
}

// ---- the run ----

// One kind of report entry, buffered into parts of the report.
struct Report_Stream {
  std::string folder;  // "error" or "condition-check-failure"
  std::string buffer;
  // It also numbers the next part, as parts count from 0. It points into job.counts, so a flush
  // moves the count that gets saved, and resetting job.counts to job.base rewinds the numbering as
  // well.
  int64_t* parts = nullptr;  // the job's count of parts written
};

// The state of one run of a job, held in memory only; what must survive a restart lives in the
// Bulk_Job. The pointers are borrowed from bulk_job_run and its caller, and the job has to outlive
// the run because both report streams point into it.
struct Bulk_Run {
  Engine* engine = nullptr;
  const S3_Config* s3 = nullptr;
  Bulk_Job* job = nullptr;
  Table_Ref table;
  // Reused from line to line. A simdjson document is valid only until its parser parses again, so
  // a line's record must not be kept past line_put.
  simdjson::dom::parser parser;
  std::pmr::monotonic_buffer_resource memory;  // one line's, released after it
  Report_Stream errors;
  Report_Stream conditions;
  std::string object_key;  // the object being read
  int64_t line_number = 0;
  double pace_start = 0;
  // Not stored, like pace_start: a job taken up again starts its pace afresh from zero units.
  double units_spent = 0;
  S3_Status report_status;  // the first failure to write the report
};

std::string report_base(const Bulk_Job& j) {
  std::string base = j.out_prefix;
  // A prefix of "out" and one of "out/" both lead to "out/AWSDynamoDB/<id>/", and an empty prefix
  // puts the report at the top of the bucket without a leading slash.
  if (!base.empty() && base.back() != '/') base.push_back('/');
  return base + "AWSDynamoDB/" + j.id + "/";
}

std::string part_key(const Bulk_Job& j, const Report_Stream& stream, int64_t part) {
  // Room for any 64-bit number: 5 characters before it, at most 20 for it, 5 after it and the
  // closing zero make 31. Part 3 is named part-00003.json, and numbers above 99999 just make the
  // name longer.
  char name[32];
  std::snprintf(name, sizeof name, "part-%05lld.json", static_cast<long long>(part));
  return report_base(j) + stream.folder + "/" + name;
}

void report_flush(Bulk_Run* run, Report_Stream* stream) {
  // Without entries no part is written and no number is used, so the parts listed in the manifest
  // follow each other without gaps.
  if (stream->buffer.empty()) return;
  const S3_Status s = s3_put_object(*run->s3, run->job->out_bucket,
                                    part_key(*run->job, *stream, *stream->parts), stream->buffer);
  // A failed write does not end the run. The first failure is kept and job_end turns it into the
  // job's outcome.
  if (!s.ok && run->report_status.ok) run->report_status = s;
  stream->buffer.clear();
  ++*stream->parts;
}

// Appends one entry: where the line was, then `fields` (JSON members).
void report_add(Bulk_Run* run, Report_Stream* stream, std::string_view fields) {
  std::pmr::string line(&run->memory);
  Json_Writer w = json_writer_init(&line);
  json_object_begin(&w);
  json_key(&w, "S3Bucket");
  json_string(&w, run->job->bucket);
  json_key(&w, "S3Key");
  json_string(&w, run->object_key);
  json_key(&w, "LineNumber");
  json_int(&w, run->line_number);
  json_object_end(&w);
  // The closing brace is taken off so that the entry goes on with `fields`, which must begin with
  // a comma and lack its own closing brace. {"S3Bucket":"b","S3Key":"k","LineNumber":7 followed by
  // ,"ErrorCode":"E" and the final } makes one object on one line.
  line.pop_back();
  stream->buffer.append(line);
  stream->buffer.append(fields);
  stream->buffer.append("}\n");
  if (stream->buffer.size() >= report_part_bytes) report_flush(run, stream);
}

void report_error(Bulk_Run* run, std::string_view code, std::string_view message,
                  std::string_view line, object* record) {
  // Only the report depends on what was asked for; line_put has already counted the failure.
  if (!run->job->report_errors || run->job->out_bucket.empty()) return;
  std::pmr::string fields(&run->memory);
  Json_Writer w = json_writer_init(&fields);
  json_object_begin(&w);
  json_key(&w, "ErrorCode");
  json_string(&w, code);
  json_key(&w, "ErrorMessage");
  json_string(&w, message);
  object item;
  // A line that parsed is reported by its Item as JSON, also when the input was Ion. A line that
  // did not parse has no record, so its raw text goes out as a string under Record.
  if (record != nullptr && (*record)["Item"].get(item) == simdjson::SUCCESS) {
    json_key(&w, "Item");
    json_raw(&w, simdjson::minify(item));
  } else {
    json_key(&w, "Record");
    json_string(&w, line);
  }
  json_object_end(&w);
  // Makes a fragment of the object for report_add: the opening brace becomes the comma that joins
  // it to the position members, and the closing brace goes. ErrorCode is written in each case, so
  // the fragment is not empty.
  fields[0] = ',';
  fields.pop_back();
  report_add(run, &run->errors, fields);
}

void report_condition(Bulk_Run* run, object record, const Item_Write_Result& result) {
  if (!run->job->report_conditions || run->job->out_bucket.empty()) return;
  std::pmr::string fields(&run->memory);
  Json_Writer w = json_writer_init(&fields);
  json_object_begin(&w);
  object item;
  if (record["Item"].get(item) == simdjson::SUCCESS) {
    json_key(&w, "Item");
    json_raw(&w, simdjson::minify(item));
  }
  std::string_view condition;
  if (record["ConditionExpression"].get(condition) == simdjson::SUCCESS) {
    json_key(&w, "ConditionExpression");
    json_string(&w, condition);
  }
  // A condition can also be false because no item has the key, as with attribute_exists; then
  // there is nothing to show.
  if (result.found) {
    json_key(&w, "ExistingItem");
    json_item(&w, result.old_item);
  }
  json_object_end(&w);
  fields[0] = ',';
  fields.pop_back();
  report_add(run, &run->conditions, fields);
}

// Waits, in short steps, until the units spent fit the job's pace.
void pace(Bulk_Run* run, const std::atomic<bool>& stopping) {
  if (run->job->max_units <= 0) return;
  // The moment at which the units spent so far are allowed, measured from the start of the run: at
  // 100 units a second, 300 units spent are due 3 seconds after pace_start. The wait follows the
  // put, since its cost is known only then.
  const double due = run->pace_start + run->units_spent / static_cast<double>(run->job->max_units);
  for (double now = now_seconds(); now < due && !stopping.load(); now = now_seconds()) {
    // Sleeps for at most 50 milliseconds at a time, so a stop is noticed soon even when one
    // expensive item has pushed the due time far ahead.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(due - now, 0.05)));
  }
}

// One line of the object: an item put, refused or left out by its condition.
void line_put(Bulk_Run* run, std::string_view line) {
  Bulk_Job& job = *run->job;
  // Blank lines are numbered too, so that LineNumber in the report matches the line in the input
  // object, but they do not count as processed items.
  ++run->line_number;
  if (transfer_line_blank(line)) return;
  // Counts each line with content whatever becomes of it: items put, failed ones and those left
  // out by their condition are all in this number.
  ++job.counts.processed_items;
  object record;
  if (!transfer_line_record(job.format, line, &run->parser, &run->memory, &record)) {
    ++job.counts.failed_items;
    report_error(run, "ValidationException",
                 job.format == "ION" ? "The line is not an Ion struct with an Item"
                                     : "The line is not a JSON object with an Item",
                 line, nullptr);
    return;
  }
  Item_Write_Result result;
  const Api_Error e =
      transfer_item_put(run->engine, job.region, *run->table, record, true, &run->memory, &result);
  // Must come before the general error branch: a false condition also arrives as an Api_Error and
  // would otherwise be counted and reported as a failure.
  if (e.type == Api_Error_Type::Conditional_Check_Failed) {
    ++job.counts.condition_failed_items;
    report_condition(run, record, result);
    // The attempt is charged as one unit of the pace, though nothing was written.
    run->units_spent += 1;
    return;
  }
  if (!api_ok(e)) {
    ++job.counts.failed_items;
    // Keeps what follows the '#' in the wire type, so "prefix#ValidationException" becomes
    // "ValidationException". Without a '#', find returns npos, adding 1 wraps it to 0, and the
    // whole name is kept.
    report_error(run, api_error_wire_type(e.type).substr(api_error_wire_type(e.type).find('#') + 1),
                 e.message, line, &record);
    return;
  }
  job.counts.table_bytes += static_cast<int64_t>(result.new_bytes);
  // The charge depends on the item replaced as well as on the new one, while table_bytes above
  // adds up the new item's size alone.
  run->units_spent += write_units(result.old_bytes, result.new_bytes);
  for (const Index_Units& u : result.plan.index_units) {
    auto& entry = job.counts.index_bytes[std::string(u.index_name)];
    entry.first = u.global;
    // Index bytes are derived from write units, each index's units rounded up and taken as 1024
    // bytes apiece: 1.5 units become 2, hence 2048 bytes. The pace below uses the units without
    // rounding.
    entry.second += static_cast<int64_t>(std::ceil(u.units)) * 1024;
    run->units_spent += u.units;
  }
}

// The manifest that ends the report: the operation's outcome and its parts.
void report_finish(Bulk_Run* run) {
  Bulk_Job& job = *run->job;
  if (job.out_bucket.empty()) return;
  // Both streams are flushed before the manifest is built, because the list of files below runs up
  // to the part counts that these flushes raise.
  report_flush(run, &run->errors);
  report_flush(run, &run->conditions);
  std::pmr::string out;
  Json_Writer w = json_writer_init(&out);
  json_object_begin(&w);
  json_key(&w, "version");
  json_string(&w, "2026-01-01");
  json_key(&w, "bulkOperationArn");
  json_string(&w, job.arn);
  json_key(&w, "tableName");
  json_string(&w, job.table_name);
  json_key(&w, "status");
  json_string(&w, job.status);
  json_key(&w, "processedItemCount");
  json_int(&w, job.counts.processed_items);
  json_key(&w, "failedItemCount");
  json_int(&w, job.counts.failed_items);
  json_key(&w, "conditionCheckFailedItemCount");
  json_int(&w, job.counts.condition_failed_items);
  json_key(&w, "files");
  json_array_begin(&w);
  for (const Report_Stream* stream : {&run->errors, &run->conditions}) {
    // The keys are rebuilt from the count alone. As the count is saved with the job, parts written
    // before a restart are listed as well.
    for (int64_t part = 0; part < *stream->parts; ++part) {
      json_object_begin(&w);
      json_key(&w, "outputType");
      json_string(&w, stream == &run->errors ? "ERROR" : "CONDITION_CHECK_FAILURE");
      json_key(&w, "s3Key");
      json_string(&w, part_key(job, *stream, part));
      json_object_end(&w);
    }
  }
  json_array_end(&w);
  json_object_end(&w);
  out.push_back('\n');
  const S3_Status s =
      s3_put_object(*run->s3, job.out_bucket, report_base(job) + "manifest.json", out);
  if (!s.ok && run->report_status.ok) run->report_status = s;
}

void job_end(Bulk_Run* run, std::string status, std::string code, std::string message) {
  Bulk_Job& job = *run->job;
  // The outcome is set before report_finish, which writes the status into the manifest.
  job.status = std::move(status);
  job.failure_code = std::move(code);
  job.failure_message = std::move(message);
  report_finish(run);
  // A report that could not be written fails a job that would have ended otherwise. A job that had
  // already failed keeps its first reason.
  if (!run->report_status.ok && job.status != "FAILED") {
    job.status = "FAILED";
    job.failure_code = run->report_status.code;
    job.failure_message = "The report could not be written: " + run->report_status.message;
  }
  job.end_time = now_seconds();
  // The record is put directly rather than through job_save: the status is final here, and it
  // replaces a CANCELLING stored since the last look.
  std::lock_guard lock(records_mutex);
  transfer_record_put(run->engine, Transfer_Kind::Bulk, job.id, job_to_json(job));
}

void job_cancelled(Bulk_Run* run) {
  // job_end flushes the entries still buffered, and the counts keep the part of the current object
  // already read, so items put before the cancellation are accounted for.
  job_end(run, "CANCELLED", "BulkOperationCancelled",
          "The bulk operation was cancelled by a CancelBulkOperation request");
}

void bulk_job_run(Engine* engine, const S3_Config& s3, const Transfer_Record& record,
                  const std::atomic<bool>& stopping) {
  // Runs one job from its stored record to its end or to a stop. A stop returns without saving,
  // which leaves the record in a live state so that a later bulk_jobs_run takes it up again; the
  // other ways out, once the record has been read, go through job_end.
  Bulk_Job job;
  if (!job_from_json(record.json, &job)) return;
  Bulk_Run run;
  run.engine = engine;
  run.s3 = &s3;
  run.job = &job;
  run.errors.folder = "error";
  run.errors.parts = &job.counts.error_parts;
  run.conditions.folder = "condition-check-failure";
  run.conditions.parts = &job.counts.condition_parts;
  run.pace_start = now_seconds();
  // The job was cancelled before it was taken up, or a stop came between the cancellation and its
  // end. It ends without touching the table or the input.
  if (job.status == "CANCELLING") return job_cancelled(&run);
  run.table = catalog_find(&engine->catalog, job.table_name);
  // The name alone does not do: a table deleted and created again under the same name has another
  // uuid, and the items were not meant for it.
  if (run.table == nullptr || run.table->uuid != job.table_id) {
    return job_end(&run, "FAILED", "ResourceNotFoundException",
                   "The table " + job.table_name + " was deleted during the bulk operation");
  }
  std::vector<S3_Object_Info> objects;
  S3_Status s = s3_list_objects(s3, job.bucket, job.key_prefix, &objects);
  if (!s.ok) return job_end(&run, "FAILED", s.code, s.message);
  // Keys ending in '/' are the folders some tools make, not objects to read.
  std::erase_if(objects, [](const S3_Object_Info& o) { return o.key.back() == '/'; });
  if (objects.size() > max_bulk_objects) {
    return job_end(&run, "FAILED", "LimitExceededException",
                   "The input holds more than 50000 objects");
  }
  // Also reached when the prefix holds nothing but folder keys.
  if (objects.empty()) {
    return job_end(&run, "FAILED", "InvalidS3Source",
                   "No objects were found under s3://" + job.bucket + "/" + job.key_prefix);
  }
  // Summed up on the first run and then kept, so a restart does not change the total. The sizes
  // are as stored, compressed or not, the same measure as processed_bytes.
  if (job.total_bytes < 0) {
    job.total_bytes = 0;
    for (const S3_Object_Info& o : objects) job.total_bytes += static_cast<int64_t>(o.size);
    job_save(engine, &job);
  }
  // objects_done is an index into the filtered list, so resuming relies on the listing order and
  // the filter being the same in each run. If all objects were done before a restart, the loop is
  // skipped and the job just ends.
  for (size_t i = static_cast<size_t>(job.objects_done); i < objects.size(); ++i) {
    if (stopping.load()) return;
    std::string bytes;
    s = s3_get_object(s3, job.bucket, objects[i].key, max_object_bytes, &bytes);
    if (!s.ok) return job_end(&run, "FAILED", s.code, s.message);
    // The part counts go back as well. If base has 2 error parts and the interrupted reading wrote
    // part-00002, the new reading writes part-00002 again instead of leaving the old one beside
    // it.
    job.counts = job.base;  // the object is read again from its start: its counts too
    job.counts.processed_bytes += static_cast<int64_t>(bytes.size());  // read whole
    run.object_key = objects[i].key;
    run.line_number = 0;
    run.errors.buffer.clear();
    run.conditions.buffer.clear();
    // Tell apart why the callback ended the reading. Both are looked at before `ok`, so a reading
    // cut short on purpose is not taken for bad input.
    bool stopped = false;
    bool cancelled = false;
    size_t since_batch = 0;
    size_t since_progress = 0;
    std::string error;
    const bool ok = lines_decompress(
        compression_of(job.compression), bytes, max_line_bytes,
        [&](std::string_view line) {
          if (stopping.load()) {
            stopped = true;
            return false;
          }
          line_put(&run, line);
          // Only after line_put has returned: the record, the result and the report fragments may
          // all use this memory. The report buffers are strings of their own and keep their
          // entries.
          run.memory.release();
          pace(&run, stopping);
          if (++since_batch >= batch_items) {
            since_batch = 0;
            if (job_cancel_requested(engine, job)) {
              cancelled = true;
              return false;
            }
          }
          if (++since_progress >= progress_every) {
            since_progress = 0;
            // Makes progress visible to DescribeBulkOperation in the middle of an object.
            // objects_done and base stay as they were, so a restart still goes back to the
            // object's first line.
            job_save(engine, &job);
            if (job.status == "CANCELLING") {
              cancelled = true;
              return false;
            }
          }
          return true;
        },
        &error);
    if (cancelled) return job_cancelled(&run);
    if (stopped) return;
    if (!ok) {
      // The object could not be read to its end as lines. Items from the lines before that point
      // stay in the table and in the counts.
      return job_end(&run, "FAILED", "InvalidInput",
                     "s3://" + job.bucket + "/" + objects[i].key + ": " + error);
    }
    // The object's entries go out with it, so a restart finds its parts whole.
    report_flush(&run, &run.errors);
    // The flushes come before base is set and saved. If the job is cut off between them and
    // job_save, the old base still holds, and the object is read again under the same part
    // numbers.
    report_flush(&run, &run.conditions);
    // objects_done and base belong together and are saved in one record: base holds the counts of
    // exactly the first objects_done objects. Saving one without the other would count an object
    // twice or leave it out.
    job.objects_done = static_cast<int64_t>(i + 1);
    job.base = job.counts;
    job_save(engine, &job);
    if (job.status == "CANCELLING") return job_cancelled(&run);
  }
  // Items left out by their condition do not make it COMPLETED_WITH_ERRORS; failed_items alone
  // decides.
  job_end(&run, job.counts.failed_items > 0 ? "COMPLETED_WITH_ERRORS" : "COMPLETED", "", "");
}

// ---- the requests ----

Api_Error bulk_not_found(Op_Context* ctx, std::string_view arn) {
  return api_error(Api_Error_Type::Resource_Not_Found,
                   api_message(ctx->alloc, {"Requested resource not found: Bulk operation ", arn,
                                            " not found"}));
}

// The job a BulkOperationArn names.
Api_Error job_find(Op_Context* ctx, std::string_view arn, Bulk_Job* out) {
  // The id is what follows the last slash, as in
  // arn:aws:dynamodb:<region>:<account>:bulk-operation/<id>. Without a slash there is no id to
  // look up, and the answer is the same as for an unknown job.
  const size_t slash = arn.rfind('/');
  if (slash == std::string_view::npos) return bulk_not_found(ctx, arn);
  std::string json;
  bool found = false;
  if (transfer_record_get(ctx->engine, Transfer_Kind::Bulk, arn.substr(slash + 1), &json, &found) !=
      Error::None) {
    return internal_error();
  }
  // The whole ARN is compared too, so the right id under another region or account is not found.
  if (!found || !job_from_json(json, out) || out->arn != arn) return bulk_not_found(ctx, arn);
  return {};
}

// BulkOperationArn, as DescribeBulkOperation and CancelBulkOperation read it.
std::optional<std::string_view> read_operation_arn(Request_Reader* r, object request) {
  const std::optional<std::string_view> arn = request_string(r, request, "BulkOperationArn");
  // Errors are gathered in r->shape, and the result may be empty. The caller has to check
  // request_result before it uses the ARN.
  if (!arn) {
    shape_error_add_null(&r->shape, "bulkOperationArn");
  } else {
    shape_check_length(&r->shape, *arn, "bulkOperationArn", 37, 1024);
  }
  return arn;
}

bool key_prefix_valid(std::string_view prefix) {
  // Two dots in a row are refused anywhere in the prefix, so "a..b/" is turned down just like
  // "../b".
  return prefix.empty() || prefix.find("..") == std::string_view::npos;
}

}  // namespace

// Exposed for the thread (transfers.h).
void bulk_jobs_run(Engine* engine, const S3_Config& s3, const std::atomic<bool>& stopping) {
  std::vector<Transfer_Record> records;
  if (transfer_records_list(engine, Transfer_Kind::Bulk, &records) != Error::None) return;
  // Live jobs run one after another on the calling thread. The list is taken once, so a job
  // started meanwhile is not part of this pass.
  for (const Transfer_Record& record : records) {
    if (stopping.load()) return;
    Bulk_Job job;
    if (job_from_json(record.json, &job) && !status_terminal(job.status)) {
      bulk_job_run(engine, s3, record, stopping);
    }
  }
}

Api_Error op_start_bulk_put_items(Op_Context* ctx, object request, Json_Writer* reply) {
  // The checks up to request_result gather their errors instead of returning at the first one. The
  // required values are dereferenced only after it has passed, and the bucket, prefix, key and
  // table checks that follow each answer on their own.
  Request_Reader r = request_reader_init(ctx->alloc);
  Bulk_Job job;
  const std::optional<std::string_view> token = request_string(&r, request, "ClientToken");
  if (token) {
    shape_check_length(&r.shape, *token, "clientToken", 1, 36);
    if (token->find('$') != std::string_view::npos) {
      shape_error_add(&r.shape, api_message(ctx->alloc, {"'", *token, "'"}), "clientToken",
                      "Member must satisfy regular expression pattern: ^[^\\$]+$");
    }
  }
  const std::optional<object> input = request_object(&r, request, "InputS3Configuration");
  if (!input) {
    shape_error_add_null(&r.shape, "inputS3Configuration");
  } else {
    if (auto bucket = request_string(&r, *input, "S3Bucket")) {
      shape_check_length(&r.shape, *bucket, "inputS3Configuration.s3Bucket", 0, 255);
      job.bucket = *bucket;
    } else {
      shape_error_add_null(&r.shape, "inputS3Configuration.s3Bucket");
    }
    if (auto prefix = request_string(&r, *input, "S3KeyPrefix")) {
      shape_check_length(&r.shape, *prefix, "inputS3Configuration.s3KeyPrefix", 0, 1024);
      job.key_prefix = *prefix;
    }
    request_string(&r, *input, "S3BucketOwner");
    if (auto format = request_string(&r, *input, "InputFormat")) {
      shape_check_enum(&r.shape, *format, "inputS3Configuration.inputFormat", input_formats);
      job.format = *format;
    } else {
      shape_error_add_null(&r.shape, "inputS3Configuration.inputFormat");
    }
    if (auto compression = request_string(&r, *input, "InputCompressionType")) {
      shape_check_enum(&r.shape, *compression, "inputS3Configuration.inputCompressionType",
                       compression_types);
      job.compression = *compression;
    }
  }
  const std::optional<object> output = request_object(&r, request, "OutputS3Configuration");
  std::optional<std::string_view> sse;
  std::optional<std::string_view> kms_key;
  if (!output) {
    shape_error_add_null(&r.shape, "outputS3Configuration");
  } else {
    // Unlike the input bucket this one may be absent without an error; the job then runs without a
    // report.
    if (auto bucket = request_string(&r, *output, "S3Bucket")) {
      shape_check_length(&r.shape, *bucket, "outputS3Configuration.s3Bucket", 0, 255);
      job.out_bucket = *bucket;
    }
    if (auto prefix = request_string(&r, *output, "S3KeyPrefix")) {
      shape_check_length(&r.shape, *prefix, "outputS3Configuration.s3KeyPrefix", 0, 1024);
      job.out_prefix = *prefix;
    }
    request_string(&r, *output, "S3BucketOwner");
    sse = request_string(&r, *output, "S3SseAlgorithm");
    if (sse)
      shape_check_enum(&r.shape, *sse, "outputS3Configuration.s3SseAlgorithm", sse_algorithms);
    kms_key = request_string(&r, *output, "S3SseKmsKeyId");
    if (kms_key) {
      shape_check_length(&r.shape, *kms_key, "outputS3Configuration.s3SseKmsKeyId", 1, 2048);
    }
    if (const std::optional<array> types = request_array(&r, *output, "OutputType")) {
      size_t count = 0;
      for (element t : *types) {
        const std::optional<std::string_view> type = request_as_string(&r, t);
        // Counted before the type is looked at, so a member that is not a string still counts
        // toward the length and the list is not called empty as well. A value given twice passes
        // the limit of two and sets the same flag again.
        ++count;
        if (!type) continue;
        shape_check_enum(&r.shape, *type, "outputS3Configuration.outputType.member", output_types);
        if (*type == "ERROR") job.report_errors = true;
        if (*type == "CONDITION_CHECK_FAILURE") job.report_conditions = true;
      }
      if (count == 0 || count > 2) {
        shape_error_add_unquoted(&r.shape, "outputS3Configuration.outputType",
                                 count == 0 ? "Member must have length greater than or equal to 1"
                                            : "Member must have length less than or equal to 2");
      }
    } else {
      shape_error_add_null(&r.shape, "outputS3Configuration.outputType");
    }
  }
  const std::optional<std::string_view> table_name = request_string(&r, request, "TableName");
  if (!table_name) {
    shape_error_add_null(&r.shape, "tableName");
  } else {
    shape_check_length(&r.shape, *table_name, "tableName", 1, 1024);
  }
  const std::optional<int64_t> units =
      request_integer(&r, request, "MaxWriteRequestUnits", Json_Integer::Long);
  // A given value is at least 1, which leaves 0 free to mean that no pace was asked for.
  if (units) shape_check_range(&r.shape, *units, "maxWriteRequestUnits", 1, INT64_MAX);
  if (auto tier = request_string(&r, request, "PerformanceTier")) {
    shape_check_enum(&r.shape, *tier, "performanceTier", performance_tiers);
    job.tier = *tier;
  }
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;

  if (!s3_bucket_name_valid(job.bucket)) {
    return validation_error(
        api_message(ctx->alloc, {"The specified S3 bucket name is not valid: ", job.bucket}));
  }
  if (!job.out_bucket.empty() && !s3_bucket_name_valid(job.out_bucket)) {
    return validation_error(
        api_message(ctx->alloc, {"The specified S3 bucket name is not valid: ", job.out_bucket}));
  }
  if (!key_prefix_valid(job.key_prefix)) {
    return validation_error(
        api_message(ctx->alloc, {"The specified S3 key prefix is not valid: ", job.key_prefix}));
  }
  if (!key_prefix_valid(job.out_prefix)) {
    return validation_error(
        api_message(ctx->alloc, {"The specified S3 key prefix is not valid: ", job.out_prefix}));
  }
  if (kms_key && (!sse || *sse != "KMS")) {
    return validation_error("S3SseKmsKeyId can only be specified when S3SseAlgorithm is KMS");
  }
  Table_Ref table;
  if (Api_Error e = table_lookup(ctx, *table_name, &table); !api_ok(e)) return e;

  // The request's own digest, ClientToken left out, decides idempotency.
  const std::string digest =
      transfer_request_digest(request, {"InputS3Configuration", "OutputS3Configuration",
                                        "TableName", "MaxWriteRequestUnits", "PerformanceTier"});
  if (token) {
    Transfer_Earlier earlier;
    if (transfer_token_find(ctx->engine, Transfer_Kind::Bulk, *token, digest, ctx->now,
                            Token_Window::From_Start, &earlier) != Error::None) {
      return internal_error();
    }
    // Empty when no earlier job matches the token; the request then goes on to start a new one.
    if (!earlier.json.empty()) {
      if (!earlier.same) {
        return api_error(Api_Error_Type::Idempotent_Parameter_Mismatch,
                         "The ClientToken was already used with other parameters for a bulk "
                         "operation");
      }
      // A repeated request starts nothing: it is answered with the earlier job as it now stands,
      // which may already have ended.
      Bulk_Job started;
      job_from_json(earlier.json, &started);
      job_reply(reply, started);
      return {};
    }
  }

  job.id = transfer_id_new(ctx->now);
  job.arn =
      std::string(api_message(ctx->alloc, {"arn:aws:dynamodb:", ctx->region, ":",
                                           ctx->engine->account_id, ":bulk-operation/", job.id}));
  // Name and uuid come from the table found, not from the request. bulk_job_run looks the table up
  // by this name and then compares the uuid.
  job.table_name = table->name;
  job.table_id = table->uuid;
  job.client_token = token ? std::string(*token) : std::string();
  job.digest = digest;
  job.input_config = simdjson::minify(*input);
  job.output_config = simdjson::minify(*output);
  job.max_units = units.value_or(0);
  job.region = std::string(ctx->region);
  job.start_time = ctx->now;
  {
    std::lock_guard lock(records_mutex);
    if (transfer_record_put(ctx->engine, Transfer_Kind::Bulk, job.id, job_to_json(job)) !=
        Error::None) {
      return internal_error();
    }
  }
  // Only after the record is stored, as the thread finds its work by listing the records.
  transfers_wake();

  job_reply(reply, job);
  return {};
}

Api_Error op_describe_bulk_operation(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> arn = read_operation_arn(&r, request);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  Bulk_Job job;
  if (Api_Error e = job_find(ctx, *arn, &job); !api_ok(e)) return e;
  // The counts are those last saved: during an object they move once in 1000 lines, so they can
  // trail what is already in the table.
  job_reply(reply, job);
  return {};
}

Api_Error op_cancel_bulk_operation(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> arn = read_operation_arn(&r, request);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  Bulk_Job job;
  {
    // Finding the job, checking its status and storing the new one happen under one lock.
    // Otherwise the thread could end the job in between, and its final record would be overwritten
    // with CANCELLING.
    std::lock_guard lock(records_mutex);
    if (Api_Error e = job_find(ctx, *arn, &job); !api_ok(e)) return e;
    // CANCELLING is not terminal, so cancelling a second time succeeds and answers the same
    // status.
    if (status_terminal(job.status)) {
      return validation_error(api_message(
          ctx->alloc, {"The bulk operation cannot be cancelled in status ", job.status}));
    }
    job.status = "CANCELLING";
    if (transfer_record_put(ctx->engine, Transfer_Kind::Bulk, job.id, job_to_json(job)) !=
        Error::None) {
      return internal_error();
    }
  }
  // A job that no run is busy with needs the thread to take it up, since bulk_job_run is what
  // turns CANCELLING into CANCELLED.
  transfers_wake();
  json_object_begin(reply);
  json_key(reply, "BulkOperationArn");
  json_string(reply, job.arn);
  json_key(reply, "BulkOperationStatus");
  json_string(reply, job.status);
  json_object_end(reply);
  return {};
}

Api_Error op_list_bulk_operations(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<int64_t> page =
      request_integer(&r, request, "MaxResults", Json_Integer::Integer);
  if (page) shape_check_range(&r.shape, *page, "maxResults", 1, list_max_page);
  const std::optional<std::string_view> token = request_string(&r, request, "NextToken");
  if (token) shape_check_length(&r.shape, *token, "nextToken", 1, 1024);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;

  std::string after;
  // The token stands for the id of the last record on the page before; it is decoded into `after`.
  if (token && (token->size() % 16 != 0 || !transfer_page_after(*token, &after))) {
    return validation_error("Invalid NextToken");
  }
  std::vector<Transfer_Record> records;
  if (transfer_records_list(ctx->engine, Transfer_Kind::Bulk, &records) != Error::None) {
    return internal_error();
  }
  std::reverse(records.begin(), records.end());  // the most recent first
  const size_t limit = static_cast<size_t>(page.value_or(list_default_page));
  json_object_begin(reply);
  json_key(reply, "BulkOperationsSummaryList");
  json_array_begin(reply);
  size_t answered = 0;
  std::string last;
  bool more = false;
  for (const Transfer_Record& record : records) {
    // Pages continue by id, not by position, so jobs started between two calls do not shift them.
    // With ids 5, 4, 3, 2 and a limit of 2, the first page ends at 4, and the next skips 5 and 4
    // and begins with 3. This relies on the ids sorting by age.
    if (!after.empty() && record.id >= after) continue;
    Bulk_Job job;
    if (!job_from_json(record.json, &job)) continue;
    // Tested once a further readable record is at hand, so NextToken appears only when something
    // is left to list: ten records with a limit of ten give none. Unreadable records are skipped
    // above and use up no place on the page.
    if (answered == limit) {
      more = true;
      break;
    }
    json_object_begin(reply);
    json_key(reply, "BulkOperationArn");
    json_string(reply, job.arn);
    json_key(reply, "BulkOperationStatus");
    json_string(reply, job.status);
    json_key(reply, "StartTime");
    json_double(reply, job.start_time);
    if (status_terminal(job.status) && job.end_time > 0) {
      json_key(reply, "EndTime");
      json_double(reply, job.end_time);
    }
    json_object_end(reply);
    ++answered;
    last = record.id;
  }
  json_array_end(reply);
  if (more) {
    const std::string next = transfer_page_token(last, 16);
    json_key(reply, "NextToken");
    json_string(reply, next);
  }
  json_object_end(reply);
  return {};
}
