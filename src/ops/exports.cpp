// ExportTableToPointInTime, DescribeExport and ListExports: a table as it was
// at a moment of its point-in-time recovery window, written to S3 in
// DynamoDB's export layout.
//
// The request takes its cut of the table while every writer is held (the
// moment asked for, once the clock has passed it, or now), pins the table's
// history at that cut, stores the job IN_PROGRESS and answers at once. The
// transfer thread (transfers.h) reads the table as of the cut
// (History_Reader) and writes, under PREFIX/AWSDynamoDB/<ExportId>/:
//   _started                       empty, written first: the bucket takes writes
//   data/<name>.json.gz (.ion.gz)  one item a line, gzip, at most
//                                  export_file_items items a file
//   manifest-files.json            one line per data file (itemCount,
//                                  md5Checksum, etag, dataFileS3Key)
//   manifest-summary.json          the export's summary, written last
//   manifest-files.md5, manifest-summary.md5   their base64 MD5s
// An INCREMENTAL_EXPORT compares the table at ExportFromTime with the table
// at ExportToTime and writes one record per item that differs (its Keys, its
// NewImage, and with NEW_AND_OLD_IMAGES its OldImage).
//
// A job cut off by a stop or a crash starts again from the beginning after
// the next start (its cut is still pinned); the objects it wrote before are
// not named by the manifests it writes then.
#include <openssl/evp.h>
#include <simdjson.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "api/attribute_json.h"
#include "api/base64.h"
#include "api/request.h"
#include "engine/backups.h"
#include "engine/def_json.h"
#include "engine/history.h"
#include "model/item_codec.h"
#include "model/item_size.h"
#include "ops/ops.h"
#include "ops/table_description.h"
#include "ops/table_support.h"
#include "ops/transfers.h"
#include "s3/compression.h"
#include "transfer/ion.h"

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

constexpr size_t export_file_items = 100000;            // items of one data file, at most
constexpr size_t export_file_bytes = size_t{64} << 20;  // compressed bytes of one data file
constexpr int64_t list_exports_max = 25;                // MaxResults of ListExports
constexpr double max_incremental_seconds = 24 * 3600;   // the longest incremental period
constexpr std::string_view export_formats[] = {"DYNAMODB_JSON", "ION"};
constexpr std::string_view export_types[] = {"FULL_EXPORT", "INCREMENTAL_EXPORT"};
constexpr std::string_view view_types[] = {"NEW_AND_OLD_IMAGES", "NEW_IMAGE"};
constexpr std::string_view sse_algorithms[] = {"AES256", "KMS"};

struct Export_Job : Transfer_Job {
  std::string table_arn;
  std::string table_uuid;
  uint64_t table_id = 0;
  std::string bucket;
  std::string bucket_owner;
  std::string prefix;
  std::string sse = "AES256";
  std::string sse_key;
  std::string format = "DYNAMODB_JSON";
  std::string type = "FULL_EXPORT";
  std::string view_type = "NEW_AND_OLD_IMAGES";
  double export_time = 0;  // FULL_EXPORT: the moment; INCREMENTAL: ExportToTime
  double from_time = 0;    // INCREMENTAL: ExportFromTime
  uint64_t cut = 0;        // the stamp the table is read as of (to)
  uint64_t from_cut = 0;   // INCREMENTAL: the stamp of ExportFromTime
  int64_t items = 0;
  int64_t billed_bytes = 0;
  std::string manifest;  // the key of manifest-summary.json once written
};

std::string job_to_json(const Export_Job& j) {
  return transfer_job_json(j, [&](Json_Writer* w, Transfer_Part after) {
    switch (after) {
      case Transfer_Part::Name:
        record_text(w, "TableArn", j.table_arn);
        record_text(w, "TableUuid", j.table_uuid);
        record_u64(w, "TableId", j.table_id);
        break;
      case Transfer_Part::Token:
        record_text(w, "Bucket", j.bucket);
        record_text(w, "BucketOwner", j.bucket_owner);
        record_text(w, "Prefix", j.prefix);
        record_text(w, "Sse", j.sse);
        record_text(w, "SseKey", j.sse_key);
        record_text(w, "Format", j.format);
        record_text(w, "Type", j.type);
        record_text(w, "ViewType", j.view_type);
        record_real(w, "ExportTime", j.export_time);
        record_real(w, "FromTime", j.from_time);
        record_u64(w, "Cut", j.cut);
        record_u64(w, "FromCut", j.from_cut);
        break;
      case Transfer_Part::Times:
        record_u64(w, "Items", static_cast<uint64_t>(j.items));
        record_u64(w, "BilledBytes", static_cast<uint64_t>(j.billed_bytes));
        record_text(w, "Manifest", j.manifest);
        break;
      case Transfer_Part::Failure:
        break;
    }
  });
}

bool job_from_json(std::string_view json, Export_Job* j) {
  simdjson::dom::parser parser;
  object o;
  if (!transfer_job_read(&parser, json, &o, j)) return false;
  j->table_arn = def_json_string(o, "TableArn");
  j->table_uuid = def_json_string(o, "TableUuid");
  j->table_id = record_u64_read(o, "TableId");
  j->bucket = def_json_string(o, "Bucket");
  j->bucket_owner = def_json_string(o, "BucketOwner");
  j->prefix = def_json_string(o, "Prefix");
  j->sse = def_json_string(o, "Sse");
  j->sse_key = def_json_string(o, "SseKey");
  j->format = def_json_string(o, "Format");
  j->type = def_json_string(o, "Type");
  j->view_type = def_json_string(o, "ViewType");
  j->export_time = def_json_double(o, "ExportTime");
  j->from_time = def_json_double(o, "FromTime");
  j->cut = record_u64_read(o, "Cut");
  j->from_cut = record_u64_read(o, "FromCut");
  j->items = static_cast<int64_t>(record_u64_read(o, "Items"));
  j->billed_bytes = static_cast<int64_t>(record_u64_read(o, "BilledBytes"));
  j->manifest = def_json_string(o, "Manifest");
  return true;
}

void job_write_description(Json_Writer* w, const Export_Job& j) {
  json_object_begin(w);
  record_text(w, "ExportArn", j.arn);
  record_text(w, "ExportStatus", j.status);
  record_real(w, "StartTime", j.start_time);
  if (j.end_time > 0) record_real(w, "EndTime", j.end_time);
  if (!j.manifest.empty()) record_text(w, "ExportManifest", j.manifest);
  record_text(w, "TableArn", j.table_arn);
  record_text(w, "TableId", j.table_uuid);
  if (j.type == "FULL_EXPORT") record_real(w, "ExportTime", j.export_time);
  if (!j.client_token.empty()) record_text(w, "ClientToken", j.client_token);
  record_text(w, "S3Bucket", j.bucket);
  if (!j.bucket_owner.empty()) record_text(w, "S3BucketOwner", j.bucket_owner);
  if (!j.prefix.empty()) record_text(w, "S3Prefix", j.prefix);
  record_text(w, "S3SseAlgorithm", j.sse);
  if (!j.sse_key.empty()) record_text(w, "S3SseKmsKeyId", j.sse_key);
  if (!j.failure_code.empty()) {
    record_text(w, "FailureCode", j.failure_code);
    record_text(w, "FailureMessage", j.failure_message);
  }
  record_text(w, "ExportFormat", j.format);
  if (j.status == "COMPLETED") {
    record_int(w, "BilledSizeBytes", j.billed_bytes);
    record_int(w, "ItemCount", j.items);
  }
  record_text(w, "ExportType", j.type);
  if (j.type == "INCREMENTAL_EXPORT") {
    json_key(w, "IncrementalExportSpecification");
    json_object_begin(w);
    record_real(w, "ExportFromTime", j.from_time);
    record_real(w, "ExportToTime", j.export_time);
    record_text(w, "ExportViewType", j.view_type);
    json_object_end(w);
  }
  json_object_end(w);
}

// The reply that carries one job: {"ExportDescription": ...}.
void job_reply(Json_Writer* reply, const Export_Job& j) {
  json_object_begin(reply);
  json_key(reply, "ExportDescription");
  job_write_description(reply, j);
  json_object_end(reply);
}

// ---- writing the objects ----

std::string iso_time(double seconds) {
  const auto millis = static_cast<int64_t>(std::floor(seconds * 1000.0));
  const auto whole = static_cast<time_t>(millis / 1000);
  tm parts{};
  gmtime_r(&whole, &parts);
  char text[96];  // room for any int the format could print
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis % 1000));
  return text;
}

// The MD5 of `bytes`, raw (16 bytes).
std::string md5_raw(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string base64_of(std::string_view bytes) {
  std::pmr::string out;
  base64_append(&out, bytes);
  return std::string(out);
}

std::string hex_of(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// A data file's name as DynamoDB gives them: 26 random lower-case letters
// and digits.
std::string data_file_name() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string name;
  for (int i = 0; i < 26; ++i) name.push_back(alphabet[random() % 32]);
  return name;
}

struct Export_Run {
  const S3_Config* s3 = nullptr;
  Export_Job* job = nullptr;
  std::string base;  // PREFIX/AWSDynamoDB/<id>/
  std::string manifest_files;
  Gzip_Writer_Ptr gzip;
  std::string compressed;
  size_t file_items = 0;
  std::string line;
};

S3_Status file_flush(Export_Run* run) {
  if (!run->gzip) return {};
  gzip_writer_finish(run->gzip.get(), &run->compressed);
  run->gzip.reset();
  const std::string key =
      run->base + "data/" + data_file_name() + (run->job->format == "ION" ? ".ion.gz" : ".json.gz");
  S3_Status s = s3_put_object(*run->s3, run->job->bucket, key, run->compressed);
  if (!s.ok) return s;
  const std::string md5 = md5_raw(run->compressed);
  run->manifest_files += "{\"itemCount\":" + std::to_string(run->file_items) +
                         ",\"md5Checksum\":\"" + base64_of(md5) + "\",\"etag\":\"" + hex_of(md5) +
                         "\",\"dataFileS3Key\":\"" + key + "\"}\n";
  run->compressed.clear();
  run->file_items = 0;
  return {};
}

// Appends one line (without its newline) to the current data file.
S3_Status line_add(Export_Run* run, std::string_view line) {
  if (!run->gzip) run->gzip = gzip_writer_open();
  gzip_writer_add(run->gzip.get(), line, &run->compressed);
  gzip_writer_add(run->gzip.get(), "\n", &run->compressed);
  ++run->file_items;
  if (run->file_items >= export_file_items || run->compressed.size() >= export_file_bytes) {
    return file_flush(run);
  }
  return {};
}

// The item of an encoding as an export line's member value: DynamoDB JSON
// attributes, or the same in Ion.
bool item_text(std::string_view format, std::string_view encoded, std::string* out) {
  std::pmr::string json;
  Json_Writer w = json_writer_init(&json);
  if (!json_item_encoded(&w, encoded)) return false;
  if (format != "ION") {
    out->append(json);
    return true;
  }
  simdjson::dom::parser parser;
  object o;
  if (parser.parse(json.data(), json.size()).get(o) != simdjson::SUCCESS) return false;
  ion_append_item(o, out);
  return true;
}

// The key attributes of an encoded item, as an encoding.
bool item_keys_encoded(const Table_Def& def, std::string_view encoded, std::pmr::string* out) {
  std::pmr::monotonic_buffer_resource memory;
  Item item;
  if (!item_decode(encoded, &memory, &item)) return false;
  Item keys;
  std::pmr::vector<Attribute_Member> members(&memory);
  for (const Attribute_Member& m : item_members(item)) {
    if (m.name == def.key.partition.name || (def.key.sort && m.name == def.key.sort->name)) {
      members.push_back(m);
    }
  }
  keys = Item{members.data(), static_cast<uint32_t>(members.size())};
  return item_encode(keys, out);
}

void job_end(Engine* engine, Export_Job* job, std::string code, std::string message) {
  job->status = code.empty() ? "COMPLETED" : "FAILED";
  job->failure_code = std::move(code);
  job->failure_message = std::move(message);
  job->end_time =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  transfer_record_put(engine, Transfer_Kind::Export, job->id, job_to_json(*job));
  backup_unpin(engine, job->table_id, job->cut);
  if (job->type == "INCREMENTAL_EXPORT") backup_unpin(engine, job->table_id, job->from_cut);
}

// Reads a timestamp member (epoch seconds, as the SDKs send it).
std::optional<double> request_time(Request_Reader* r, object o, const char* member) {
  std::optional<element> e = request_member(o, member);
  if (!e) return std::nullopt;
  double v = 0;
  if (e->get(v) == simdjson::SUCCESS) return v;
  r->error = serialization_error(
      "class java.lang.String can not be converted to milliseconds since epoch");
  return std::nullopt;
}

}  // namespace

void export_job_run(Engine* engine, const S3_Config& s3, const Transfer_Record& record,
                    const std::atomic<bool>& stopping) {
  Export_Job job;
  if (!job_from_json(record.json, &job)) return;
  // The files show the table as of the cut, which writes whose replies an
  // event loop still holds may be part of: they reach the OS first. A log
  // that cannot be written leaves the job to the next start.
  if (!engine_wal_flush_to(engine, engine_wal_unflushed(engine))) return;
  // Nothing of an earlier, cut-off run counts.
  job.items = 0;
  job.billed_bytes = 0;
  Export_Run run;
  run.s3 = &s3;
  run.job = &job;
  run.base =
      (job.prefix.empty() ? std::string() : job.prefix + "/") + "AWSDynamoDB/" + job.id + "/";
  if (S3_Status st = s3_put_object(s3, job.bucket, run.base + "_started", ""); !st.ok) {
    job_end(engine, &job, st.code, st.message);
    return;
  }
  const Table_Ref table = catalog_find(&engine->catalog, job.table_name);
  Table_Def def;
  if (table != nullptr && table->id == job.table_id) def = *table;
  // A table deleted since keeps its history for the pinned cut; its key
  // schema is that of the definition the job started from.
  const bool incremental = job.type == "INCREMENTAL_EXPORT";
  History_Reader to(engine, job.table_id, job.cut, "");
  if (!incremental) {
    while (to.next()) {
      if (stopping.load()) return;
      size_t bytes = 0;
      encoded_item_size(to.value(), &bytes);
      run.line.assign(job.format == "ION" ? "$ion_1_0 {Item:" : "{\"Item\":");
      if (!item_text(job.format, to.value(), &run.line)) continue;
      run.line.push_back('}');
      if (S3_Status st = line_add(&run, run.line); !st.ok) {
        job_end(engine, &job, st.code, st.message);
        return;
      }
      ++job.items;
      job.billed_bytes += static_cast<int64_t>(bytes);
    }
  } else {
    // Merge the table at the two cuts by key; a key whose item differs is a change.
    History_Reader from(engine, job.table_id, job.from_cut, "");
    bool has_to = to.next();
    bool has_from = from.next();
    const auto write_us = static_cast<int64_t>(std::llround(job.export_time * 1e6));
    while (has_to || has_from) {
      if (stopping.load()) return;
      const int order = !has_from ? -1 : !has_to ? 1 : to.key_suffix().compare(from.key_suffix());
      std::string_view new_image = order <= 0 ? to.value() : std::string_view();
      std::string_view old_image = order >= 0 ? from.value() : std::string_view();
      const bool changed = order != 0 || new_image != old_image;
      if (changed) {
        std::pmr::string keys;
        const std::string_view any = new_image.empty() ? old_image : new_image;
        size_t bytes = 0;
        encoded_item_size(any, &bytes);
        const bool ion = job.format == "ION";
        run.line.assign(ion ? "$ion_1_0 {Metadata:{WriteTimestampMicros:" +
                                  std::to_string(write_us) + ".},Keys:"
                            : "{\"Metadata\":{\"WriteTimestampMicros\":{\"N\":\"" +
                                  std::to_string(write_us) + "\"}},\"Keys\":");
        bool ok = item_keys_encoded(def, any, &keys) && item_text(job.format, keys, &run.line);
        if (!new_image.empty()) {
          run.line.append(ion ? ",NewImage:" : ",\"NewImage\":");
          ok = ok && item_text(job.format, new_image, &run.line);
        }
        if (!old_image.empty() && job.view_type == "NEW_AND_OLD_IMAGES") {
          run.line.append(ion ? ",OldImage:" : ",\"OldImage\":");
          ok = ok && item_text(job.format, old_image, &run.line);
        }
        run.line.push_back('}');
        if (ok) {
          if (S3_Status st = line_add(&run, run.line); !st.ok) {
            job_end(engine, &job, st.code, st.message);
            return;
          }
          ++job.items;
          job.billed_bytes += static_cast<int64_t>(bytes);
        }
      }
      if (order <= 0) has_to = to.next();
      if (order >= 0) has_from = from.next();
    }
    if (from.error() != Error::None) {
      job_end(engine, &job, "InternalError", "The table could not be read as of ExportFromTime");
      return;
    }
  }
  if (to.error() != Error::None) {
    job_end(engine, &job, "InternalError", "The table could not be read as of the export time");
    return;
  }
  if (S3_Status st = file_flush(&run); !st.ok) {
    job_end(engine, &job, st.code, st.message);
    return;
  }
  job.end_time =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string files_key = run.base + "manifest-files.json";
  const std::string summary_key = run.base + "manifest-summary.json";
  std::pmr::string summary;
  Json_Writer w = json_writer_init(&summary);
  json_object_begin(&w);
  record_text(&w, "version", incremental ? "2023-08-01" : "2020-06-30");
  record_text(&w, "exportArn", job.arn);
  record_text(&w, "startTime", iso_time(job.start_time));
  record_text(&w, "endTime", iso_time(job.end_time));
  record_text(&w, "tableArn", job.table_arn);
  record_text(&w, "tableId", job.table_uuid);
  if (incremental) {
    record_text(&w, "exportFromTime", iso_time(job.from_time));
    record_text(&w, "exportToTime", iso_time(job.export_time));
  } else {
    record_text(&w, "exportTime", iso_time(job.export_time));
  }
  record_text(&w, "s3Bucket", job.bucket);
  if (job.prefix.empty()) {
    json_key(&w, "s3Prefix");
    json_null(&w);
  } else {
    record_text(&w, "s3Prefix", job.prefix);
  }
  record_text(&w, "s3SseAlgorithm", job.sse);
  json_key(&w, "s3SseKmsKeyId");
  job.sse_key.empty() ? json_null(&w) : json_string(&w, job.sse_key);
  record_text(&w, "manifestFilesS3Key", files_key);
  record_int(&w, "billedSizeBytes", job.billed_bytes);
  record_int(&w, "itemCount", job.items);
  record_text(&w, "outputFormat", job.format);
  if (incremental) record_text(&w, "outputView", job.view_type);
  record_text(&w, "exportType", job.type);
  json_object_end(&w);
  for (const auto& [key, body] :
       {std::pair{files_key, run.manifest_files},
        std::pair{run.base + "manifest-files.md5", base64_of(md5_raw(run.manifest_files))},
        std::pair{summary_key, std::string(summary)},
        std::pair{run.base + "manifest-summary.md5", base64_of(md5_raw(summary))}}) {
    if (S3_Status st = s3_put_object(s3, job.bucket, key, body); !st.ok) {
      job_end(engine, &job, st.code, st.message);
      return;
    }
  }
  job.manifest = summary_key;
  job_end(engine, &job, "", "");
}

void exports_pin_pending(Engine* engine) {
  std::vector<Transfer_Record> records;
  if (transfer_records_list(engine, Transfer_Kind::Export, &records) != Error::None) return;
  for (const Transfer_Record& record : records) {
    Export_Job job;
    if (!job_from_json(record.json, &job) || job.status != "IN_PROGRESS") continue;
    restore_pin(engine, job.table_id, job.cut);
    if (job.type == "INCREMENTAL_EXPORT") restore_pin(engine, job.table_id, job.from_cut);
  }
}

Api_Error op_export_table_to_point_in_time(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  Export_Job job;
  const std::optional<std::string_view> table_arn_in = request_string(&r, request, "TableArn");
  if (!table_arn_in) {
    shape_error_add_null(&r.shape, "tableArn");
  } else {
    shape_check_length(&r.shape, *table_arn_in, "tableArn", 1, 1024);
  }
  const std::optional<double> export_time = request_time(&r, request, "ExportTime");
  const std::optional<std::string_view> token = request_string(&r, request, "ClientToken");
  const std::optional<std::string_view> bucket = request_string(&r, request, "S3Bucket");
  if (!bucket) {
    shape_error_add_null(&r.shape, "s3Bucket");
  } else {
    shape_check_length(&r.shape, *bucket, "s3Bucket", 0, 255);
    job.bucket = *bucket;
  }
  if (auto owner = request_string(&r, request, "S3BucketOwner")) job.bucket_owner = *owner;
  if (auto prefix = request_string(&r, request, "S3Prefix")) {
    shape_check_length(&r.shape, *prefix, "s3Prefix", 0, 1024);
    job.prefix = *prefix;
  }
  if (auto sse = request_string(&r, request, "S3SseAlgorithm")) {
    shape_check_enum(&r.shape, *sse, "s3SseAlgorithm", sse_algorithms);
    job.sse = *sse;
  }
  if (auto key = request_string(&r, request, "S3SseKmsKeyId")) {
    shape_check_length(&r.shape, *key, "s3SseKmsKeyId", 1, 2048);
    job.sse_key = *key;
  }
  if (auto format = request_string(&r, request, "ExportFormat")) {
    shape_check_enum(&r.shape, *format, "exportFormat", export_formats);
    job.format = *format;
  }
  if (auto type = request_string(&r, request, "ExportType")) {
    shape_check_enum(&r.shape, *type, "exportType", export_types);
    job.type = *type;
  }
  std::optional<double> from_time;
  std::optional<double> to_time;
  if (const std::optional<object> period =
          request_object(&r, request, "IncrementalExportSpecification")) {
    from_time = request_time(&r, *period, "ExportFromTime");
    to_time = request_time(&r, *period, "ExportToTime");
    if (auto view = request_string(&r, *period, "ExportViewType")) {
      shape_check_enum(&r.shape, *view, "incrementalExportSpecification.exportViewType",
                       view_types);
      job.view_type = *view;
    }
  }
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;

  if (!s3_bucket_name_valid(job.bucket)) {
    return validation_error(
        api_message(ctx->alloc, {"The specified S3 bucket name is not valid: ", job.bucket}));
  }
  if (job.prefix.find("..") != std::string::npos || (!job.prefix.empty() && job.prefix[0] == '/')) {
    return validation_error(
        api_message(ctx->alloc, {"The specified S3 prefix is not valid: ", job.prefix}));
  }
  const bool incremental = job.type == "INCREMENTAL_EXPORT";
  if (incremental && export_time) {
    return validation_error("ExportTime cannot be specified for an INCREMENTAL_EXPORT");
  }
  if (incremental && !from_time) {
    return validation_error(
        "IncrementalExportSpecification ExportFromTime is required for an INCREMENTAL_EXPORT");
  }
  if (!incremental && (from_time || to_time)) {
    return validation_error(
        "IncrementalExportSpecification can only be used with an INCREMENTAL_EXPORT");
  }

  // The table the ARN names.
  const std::string_view arn = *table_arn_in;
  const size_t slash = arn.find(":table/");
  const std::string_view name =
      slash == std::string_view::npos ? std::string_view() : arn.substr(slash + 7);
  Table_Ref table = name.empty() || name.find('/') != std::string_view::npos
                        ? nullptr
                        : catalog_find(&ctx->engine->catalog, name);
  if (table == nullptr || arn != table_arn(ctx, table->name)) {
    return api_error(Api_Error_Type::Table_Not_Found,
                     api_message(ctx->alloc, {"Table not found: ", arn}));
  }

  // The request's own digest, ClientToken left out, decides idempotency.
  const std::string digest = transfer_request_digest(
      request, {"TableArn", "ExportTime", "S3Bucket", "S3BucketOwner", "S3Prefix", "S3SseAlgorithm",
                "S3SseKmsKeyId", "ExportFormat", "ExportType", "IncrementalExportSpecification"});
  if (token) {
    Transfer_Earlier earlier;
    if (transfer_token_find(ctx->engine, Transfer_Kind::Export, *token, digest, ctx->now,
                            Token_Window::From_Start, &earlier) != Error::None) {
      return internal_error();
    }
    if (!earlier.json.empty()) {
      if (!earlier.same) {
        return api_error(Api_Error_Type::Export_Conflict,
                         "There was a conflict when writing to the specified S3 bucket.");
      }
      Export_Job started;
      job_from_json(earlier.json, &started);
      job_reply(reply, started);
      return {};
    }
  }

  const auto now_ms = static_cast<int64_t>(std::floor(ctx->now * 1000.0));
  {
    // The cut, and the pin that keeps its history, taken with every writer
    // held: every write acknowledged at or before the moment is in, none
    // after it.
    Writers_Hold hold(ctx->engine);
    table = catalog_find(&ctx->engine->catalog, name);
    if (table == nullptr) {
      return api_error(Api_Error_Type::Table_Not_Found,
                       api_message(ctx->alloc, {"Table not found: ", arn}));
    }
    if (!table->pitr) {
      return api_error(Api_Error_Type::Point_In_Time_Recovery_Unavailable,
                       api_message(ctx->alloc, {"Point in time recovery is not enabled for table '",
                                                table->name, "'"}));
    }
    const int64_t earliest = pitr_earliest_ms(*table, now_ms);
    auto in_window = [&](double t) {
      const auto ms = static_cast<int64_t>(std::floor(t * 1000.0));
      return ms >= earliest && ms <= now_ms;
    };
    if (!incremental) {
      job.export_time = export_time.value_or(ctx->now);
      if (!in_window(job.export_time)) {
        return api_error(Api_Error_Type::Invalid_Export_Time,
                         api_message(ctx->alloc, {"Export time must be within the point in time "
                                                  "recovery window of the table (",
                                                  iso_time(earliest / 1000.0), " to ",
                                                  iso_time(ctx->now), ")"}));
      }
    } else {
      job.from_time = *from_time;
      job.export_time = to_time.value_or(ctx->now);
      if (!in_window(job.from_time) || !in_window(job.export_time)) {
        return api_error(Api_Error_Type::Invalid_Export_Time,
                         "ExportFromTime and ExportToTime must be within the point in time "
                         "recovery window of the table");
      }
      if (job.export_time <= job.from_time) {
        return validation_error("ExportFromTime must be before ExportToTime");
      }
      if (job.export_time - job.from_time > max_incremental_seconds) {
        return validation_error(
            "The duration between ExportFromTime and ExportToTime cannot exceed 24 hours");
      }
      job.from_cut = stamp_of_ms(static_cast<int64_t>(std::floor(job.from_time * 1000.0)));
    }
    job.cut = export_time || to_time
                  ? stamp_of_ms(static_cast<int64_t>(std::floor(job.export_time * 1000.0)))
                  : history_stamp_take(ctx->engine);
    restore_pin(ctx->engine, table->id, job.cut);
    if (incremental) restore_pin(ctx->engine, table->id, job.from_cut);
  }
  job.id = transfer_id_new(ctx->now);
  job.table_name = table->name;
  job.table_arn = std::string(table_arn(ctx, table->name));
  job.arn = job.table_arn + "/export/" + job.id;
  job.table_uuid = table->uuid;
  job.table_id = table->id;
  job.client_token = token ? std::string(*token) : std::string();
  job.digest = digest;
  job.start_time = ctx->now;
  if (transfer_record_put(ctx->engine, Transfer_Kind::Export, job.id, job_to_json(job)) !=
      Error::None) {
    backup_unpin(ctx->engine, job.table_id, job.cut);
    if (incremental) backup_unpin(ctx->engine, job.table_id, job.from_cut);
    return internal_error();
  }
  transfers_wake();
  job_reply(reply, job);
  return {};
}

Api_Error op_describe_export(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> arn = request_string(&r, request, "ExportArn");
  if (!arn) {
    shape_error_add_null(&r.shape, "exportArn");
  } else {
    shape_check_length(&r.shape, *arn, "exportArn", 37, 1024);
  }
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  const size_t slash = arn->rfind('/');
  std::string json;
  bool found = false;
  Export_Job job;
  if (slash != std::string_view::npos &&
      transfer_record_get(ctx->engine, Transfer_Kind::Export, arn->substr(slash + 1), &json,
                          &found) != Error::None) {
    return internal_error();
  }
  if (!found || !job_from_json(json, &job) || job.arn != *arn) {
    return api_error(Api_Error_Type::Export_Not_Found,
                     api_message(ctx->alloc, {"Export not found: ", *arn}));
  }
  job_reply(reply, job);
  return {};
}

Api_Error op_list_exports(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> table = request_string(&r, request, "TableArn");
  if (table) shape_check_length(&r.shape, *table, "tableArn", 1, 1024);
  const std::optional<int64_t> max =
      request_integer(&r, request, "MaxResults", Json_Integer::Integer);
  if (max) shape_check_range(&r.shape, *max, "maxResults", 1, list_exports_max);
  const std::optional<std::string_view> token = request_string(&r, request, "NextToken");
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  std::vector<Transfer_Record> records;
  if (transfer_records_list(ctx->engine, Transfer_Kind::Export, &records) != Error::None) {
    return internal_error();
  }
  const size_t limit = static_cast<size_t>(max.value_or(list_exports_max));
  json_object_begin(reply);
  json_key(reply, "ExportSummaries");
  json_array_begin(reply);
  size_t answered = 0;
  std::string last;
  bool more = false;
  for (const Transfer_Record& record : records) {
    if (token && record.id <= *token) continue;
    Export_Job job;
    if (!job_from_json(record.json, &job)) continue;
    if (table && job.table_arn != *table) continue;
    if (answered == limit) {
      more = true;
      break;
    }
    json_object_begin(reply);
    json_key(reply, "ExportArn");
    json_string(reply, job.arn);
    json_key(reply, "ExportStatus");
    json_string(reply, job.status);
    json_key(reply, "ExportType");
    json_string(reply, job.type);
    json_object_end(reply);
    ++answered;
    last = record.id;
  }
  json_array_end(reply);
  if (more) {
    json_key(reply, "NextToken");
    json_string(reply, last);
  }
  json_object_end(reply);
  return {};
}
