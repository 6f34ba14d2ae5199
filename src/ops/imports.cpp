// ImportTable, DescribeImport and ListImports: a new table filled from the
// objects under an S3 prefix, in DynamoDB JSON, CSV or Amazon Ion text,
// compressed with gzip or zstd or not at all.
//
// ImportTable checks its request, creates the table as CreateTable does
// (from TableCreationParameters), stores the job IN_PROGRESS and answers at
// once; the transfer thread (transfers.h) then reads the objects in key
// order and writes their items through the ordinary write path, so the
// indexes, the counters and the stream follow as for any write. A line that
// does not parse, or an item DynamoDB would refuse (keys missing or of the
// wrong type, over 400 KB), is counted in ErrorCount and skipped; a bucket
// or object that cannot be read ends the job FAILED with S3's reason.
//
// The record keeps the counts as of the last object finished; a job cut off
// by a stop or a crash reads its current object again from its start, whose
// items are written again unchanged, so the counts stay exact.
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api/attribute_json.h"
#include "api/base64.h"
#include "api/request.h"
#include "engine/def_json.h"
#include "ops/item_support.h"
#include "ops/item_write.h"
#include "ops/ops.h"
#include "ops/table_description.h"
#include "ops/table_support.h"
#include "ops/transfer_items.h"
#include "ops/transfers.h"
#include "ops/write_path.h"
#include "s3/compression.h"
#include "transfer/ion.h"

namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

constexpr size_t max_import_objects = 50000;              // objects one import reads
constexpr uint64_t max_object_bytes = uint64_t{1} << 30;  // one object, as stored
constexpr size_t max_line_bytes = size_t{8} << 20;        // one line (an item with its syntax)
constexpr int64_t list_imports_max_page = 25;             // PageSize of ListImports
constexpr size_t progress_every = 1000;                   // items between two saved progresses
constexpr std::string_view input_formats[] = {"DYNAMODB_JSON", "ION", "CSV"};
constexpr std::string_view compression_types[] = {"GZIP", "ZSTD", "NONE"};
constexpr std::string_view csv_delimiters = ",;:|\t ";

// ---- the job ----

struct Import_Job : Transfer_Job {
  std::string table_arn;
  std::string table_id;
  std::string bucket;
  std::string bucket_owner;
  std::string key_prefix;
  std::string format;
  std::string compression = "NONE";
  std::string format_options;       // InputFormatOptions as given (JSON), or empty
  std::string creation_parameters;  // TableCreationParameters as given (JSON)
  std::string csv_delimiter = ",";
  std::vector<std::string> csv_headers;
  std::string region;
  std::string account;
  int64_t processed_bytes = 0;
  int64_t processed_items = 0;
  int64_t imported_items = 0;
  int64_t errors = 0;
  // Progress: objects finished, and the counts as of then.
  int64_t objects_done = 0;
  int64_t base_processed_bytes = 0;
  int64_t base_processed_items = 0;
  int64_t base_imported_items = 0;
  int64_t base_errors = 0;
};

std::string job_to_json(const Import_Job& j) {
  return transfer_job_json(j, [&](Json_Writer* w, Transfer_Part after) {
    switch (after) {
      case Transfer_Part::Name:
        record_text(w, "TableArn", j.table_arn);
        record_text(w, "TableId", j.table_id);
        break;
      case Transfer_Part::Token:
        record_text(w, "Bucket", j.bucket);
        record_text(w, "BucketOwner", j.bucket_owner);
        record_text(w, "KeyPrefix", j.key_prefix);
        record_text(w, "Format", j.format);
        record_text(w, "Compression", j.compression);
        record_text(w, "FormatOptions", j.format_options);
        record_text(w, "CreationParameters", j.creation_parameters);
        record_text(w, "CsvDelimiter", j.csv_delimiter);
        json_key(w, "CsvHeaders");
        json_array_begin(w);
        for (const std::string& h : j.csv_headers) json_string(w, h);
        json_array_end(w);
        record_text(w, "Region", j.region);
        record_text(w, "Account", j.account);
        break;
      case Transfer_Part::Times:
        record_int(w, "ProcessedBytes", j.processed_bytes);
        record_int(w, "ProcessedItems", j.processed_items);
        record_int(w, "ImportedItems", j.imported_items);
        record_int(w, "Errors", j.errors);
        break;
      case Transfer_Part::Failure:
        record_int(w, "ObjectsDone", j.objects_done);
        record_int(w, "BaseProcessedBytes", j.base_processed_bytes);
        record_int(w, "BaseProcessedItems", j.base_processed_items);
        record_int(w, "BaseImportedItems", j.base_imported_items);
        record_int(w, "BaseErrors", j.base_errors);
        break;
    }
  });
}

bool job_from_json(std::string_view json, Import_Job* j) {
  simdjson::dom::parser parser;
  object o;
  if (!transfer_job_read(&parser, json, &o, j)) return false;
  j->table_arn = def_json_string(o, "TableArn");
  j->table_id = def_json_string(o, "TableId");
  j->bucket = def_json_string(o, "Bucket");
  j->bucket_owner = def_json_string(o, "BucketOwner");
  j->key_prefix = def_json_string(o, "KeyPrefix");
  j->format = def_json_string(o, "Format");
  j->compression = def_json_string(o, "Compression");
  j->format_options = def_json_string(o, "FormatOptions");
  j->creation_parameters = def_json_string(o, "CreationParameters");
  j->csv_delimiter = def_json_string(o, "CsvDelimiter");
  array headers;
  if (o["CsvHeaders"].get(headers) == simdjson::SUCCESS) {
    for (element h : headers) {
      std::string_view v;
      if (h.get(v) == simdjson::SUCCESS) j->csv_headers.emplace_back(v);
    }
  }
  j->region = def_json_string(o, "Region");
  j->account = def_json_string(o, "Account");
  j->processed_bytes = def_json_int(o, "ProcessedBytes");
  j->processed_items = def_json_int(o, "ProcessedItems");
  j->imported_items = def_json_int(o, "ImportedItems");
  j->errors = def_json_int(o, "Errors");
  j->objects_done = def_json_int(o, "ObjectsDone");
  j->base_processed_bytes = def_json_int(o, "BaseProcessedBytes");
  j->base_processed_items = def_json_int(o, "BaseProcessedItems");
  j->base_imported_items = def_json_int(o, "BaseImportedItems");
  j->base_errors = def_json_int(o, "BaseErrors");
  return true;
}

// "ImportTableDescription" as the operations answer it.
void job_write_description(Json_Writer* w, const Import_Job& j) {
  json_object_begin(w);
  record_text(w, "ImportArn", j.arn);
  record_text(w, "ImportStatus", j.status);
  record_text(w, "TableArn", j.table_arn);
  record_text(w, "TableId", j.table_id);
  if (!j.client_token.empty()) record_text(w, "ClientToken", j.client_token);
  json_key(w, "S3BucketSource");
  json_object_begin(w);
  record_text(w, "S3Bucket", j.bucket);
  if (!j.bucket_owner.empty()) record_text(w, "S3BucketOwner", j.bucket_owner);
  if (!j.key_prefix.empty()) record_text(w, "S3KeyPrefix", j.key_prefix);
  json_object_end(w);
  record_int(w, "ErrorCount", j.errors);
  record_text(w, "CloudWatchLogGroupArn",
              "arn:aws:logs:" + j.region + ":" + j.account + ":log-group:/aws-dynamodb/imports:*");
  record_text(w, "InputFormat", j.format);
  if (!j.format_options.empty()) {
    json_key(w, "InputFormatOptions");
    json_raw(w, j.format_options);
  }
  record_text(w, "InputCompressionType", j.compression);
  json_key(w, "TableCreationParameters");
  json_raw(w, j.creation_parameters);
  record_real(w, "StartTime", j.start_time);
  if (j.end_time > 0) record_real(w, "EndTime", j.end_time);
  record_int(w, "ProcessedSizeBytes", j.processed_bytes);
  record_int(w, "ProcessedItemCount", j.processed_items);
  record_int(w, "ImportedItemCount", j.imported_items);
  if (!j.failure_code.empty()) {
    record_text(w, "FailureCode", j.failure_code);
    record_text(w, "FailureMessage", j.failure_message);
  }
  json_object_end(w);
}

// The reply that carries one job: {"ImportTableDescription": ...}.
void job_reply(Json_Writer* reply, const Import_Job& j) {
  json_object_begin(reply);
  json_key(reply, "ImportTableDescription");
  job_write_description(reply, j);
  json_object_end(reply);
}

// ---- reading the objects ----

// Appends `text` to *json as a JSON string.
void append_json_string(std::pmr::string* json, std::string_view text) {
  json->push_back('"');
  json_append_escaped_text(json, text);
  json->push_back('"');
}

// Splits one CSV record into fields (RFC 4180 quoting with `delimiter`).
// False when a quoted field is still open at the end: the record goes on
// on the next line.
bool csv_split(std::string_view record, char delimiter, std::vector<std::string>* fields) {
  fields->clear();
  std::string field;
  bool quoted = false;
  bool field_started = false;
  for (size_t i = 0; i < record.size(); ++i) {
    const char c = record[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < record.size() && record[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
    } else if (c == '"' && !field_started) {
      quoted = true;
      field_started = true;
    } else if (c == delimiter) {
      fields->push_back(std::move(field));
      field.clear();
      field_started = false;
    } else {
      field.push_back(c);
      field_started = true;
    }
  }
  if (quoted) return false;
  fields->push_back(std::move(field));
  return true;
}

struct Import_Run {
  Engine* engine = nullptr;
  Import_Job* job = nullptr;
  Table_Ref table;
  simdjson::dom::parser parser;
  std::pmr::monotonic_buffer_resource memory;  // one item's, released after it
  // CSV
  std::vector<std::string> headers;  // of the current object
  bool header_pending = false;       // the object's first line is its header
  std::string csv_record;            // a record whose quoted field spans lines
  std::vector<std::string> fields;
  size_t since_progress = 0;
};

// The type DynamoDB gives a CSV column: a key attribute's (the table's or an
// index's, from AttributeDefinitions), else S.
Attr_Type csv_column_type(const Table_Def& table, std::string_view name) {
  for (const Key_Element& d : table.attribute_definitions) {
    if (d.name == name) return d.type;
  }
  return Attr_Type::S;
}

// The DynamoDB JSON of one CSV record; false when it cannot be one (more
// fields than headers).
bool csv_item_json(const Import_Run& run, std::pmr::string* json) {
  if (run.fields.size() > run.headers.size()) return false;
  json->push_back('{');
  bool first = true;
  for (size_t i = 0; i < run.fields.size(); ++i) {
    if (run.fields[i].empty()) continue;  // an empty value is no attribute
    if (!first) json->push_back(',');
    first = false;
    append_json_string(json, run.headers[i]);
    switch (csv_column_type(*run.table, run.headers[i])) {
      case Attr_Type::N:
        json->append(":{\"N\":");
        break;
      case Attr_Type::B:
        json->append(":{\"B\":");
        break;
      default:
        json->append(":{\"S\":");
        break;
    }
    append_json_string(json, run.fields[i]);
    json->push_back('}');
  }
  json->push_back('}');
  return true;
}

// Writes one record's item as PutItem would; false when DynamoDB would
// refuse it.
bool item_put(Import_Run* run, object record) {
  Item_Write_Result result;
  return api_ok(transfer_item_put(run->engine, run->job->region, *run->table, record, false,
                                  &run->memory, &result));
}

// One line of the object: an item imported or an error counted.
void line_import(Import_Run* run, std::string_view line) {
  Import_Job& job = *run->job;
  if (job.format == "CSV") {
    if (!run->csv_record.empty()) {
      run->csv_record.push_back('\n');
      run->csv_record.append(line);
      line = run->csv_record;
    }
    if (!csv_split(line, job.csv_delimiter[0], &run->fields)) {
      if (run->csv_record.empty()) run->csv_record.assign(line);
      return;
    }
    const size_t bytes = line.size();
    run->csv_record.clear();
    if (run->header_pending) {
      run->headers = run->fields;
      run->header_pending = false;
      return;
    }
    if (run->fields.size() == 1 && run->fields[0].empty()) return;  // a blank line
    ++job.processed_items;
    job.processed_bytes += static_cast<int64_t>(bytes);
    std::pmr::string json("{\"Item\":", &run->memory);
    object o;
    const bool ok = csv_item_json(*run, &json) && (json.push_back('}'), true) &&
                    run->parser.parse(json.data(), json.size()).get(o) == simdjson::SUCCESS &&
                    item_put(run, o);
    ok ? ++job.imported_items : ++job.errors;
    return;
  }
  // DynamoDB JSON and Ion: one item per line.
  if (transfer_line_blank(line)) return;
  ++job.processed_items;
  job.processed_bytes += static_cast<int64_t>(line.size());
  object record;
  const bool ok = transfer_line_record(job.format, line, &run->parser, &run->memory, &record) &&
                  item_put(run, record);
  ok ? ++job.imported_items : ++job.errors;
}

void job_fail(Engine* engine, Import_Job* job, std::string code, std::string message) {
  job->status = "FAILED";
  job->failure_code = std::move(code);
  job->failure_message = std::move(message);
  job->end_time =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  transfer_record_put(engine, Transfer_Kind::Import, job->id, job_to_json(*job));
}

Compression compression_of(std::string_view name) {
  if (name == "GZIP") return Compression::Gzip;
  if (name == "ZSTD") return Compression::Zstd;
  return Compression::None;
}

// ---- the request ----

Api_Error import_not_found(Op_Context* ctx, std::string_view arn) {
  return api_error(Api_Error_Type::Import_Not_Found,
                   api_message(ctx->alloc, {"Import not found: ", arn}));
}

// The job an ImportArn names, when it is of this server's account and region.
Api_Error job_find(Op_Context* ctx, std::string_view arn, Import_Job* out) {
  const size_t slash = arn.rfind('/');
  if (slash == std::string_view::npos) return import_not_found(ctx, arn);
  std::string json;
  bool found = false;
  if (transfer_record_get(ctx->engine, Transfer_Kind::Import, arn.substr(slash + 1), &json,
                          &found) != Error::None) {
    return internal_error();
  }
  if (!found || !job_from_json(json, out) || out->arn != arn) return import_not_found(ctx, arn);
  return {};
}

}  // namespace

// Exposed for the thread (transfers.h).
void import_job_run(Engine* engine, const S3_Config& s3, const Transfer_Record& record,
                    const std::atomic<bool>& stopping) {
  Import_Job job;
  if (!job_from_json(record.json, &job)) return;
  Import_Run run;
  run.engine = engine;
  run.job = &job;
  run.table = catalog_find(&engine->catalog, job.table_name);
  if (run.table == nullptr || run.table->uuid != job.table_id) {
    job_fail(engine, &job, "ResourceNotFoundException",
             "The table " + job.table_name + " was deleted before the import completed");
    return;
  }
  std::vector<S3_Object_Info> objects;
  S3_Status s = s3_list_objects(s3, job.bucket, job.key_prefix, &objects);
  if (!s.ok) {
    job_fail(engine, &job, s.code, s.message);
    return;
  }
  // Keys ending in '/' are the folders some tools make, not objects to read.
  std::erase_if(objects, [](const S3_Object_Info& o) { return o.key.back() == '/'; });
  if (objects.size() > max_import_objects) {
    job_fail(engine, &job, "LimitExceededException",
             "The import source holds more than 50000 objects");
    return;
  }
  if (objects.empty()) {
    job_fail(engine, &job, "InvalidS3Source",
             "No objects were found under s3://" + job.bucket + "/" + job.key_prefix);
    return;
  }
  for (size_t i = static_cast<size_t>(job.objects_done); i < objects.size(); ++i) {
    if (stopping.load()) return;
    std::string bytes;
    s = s3_get_object(s3, job.bucket, objects[i].key, max_object_bytes, &bytes);
    if (!s.ok) {
      job_fail(engine, &job, s.code, s.message);
      return;
    }
    // The object is read again from its start: its counts too.
    job.processed_bytes = job.base_processed_bytes;
    job.processed_items = job.base_processed_items;
    job.imported_items = job.base_imported_items;
    job.errors = job.base_errors;
    run.headers = job.csv_headers;
    run.header_pending = job.format == "CSV" && job.csv_headers.empty();
    run.csv_record.clear();
    bool stopped = false;
    std::string error;
    const bool ok = lines_decompress(
        compression_of(job.compression), bytes, max_line_bytes,
        [&](std::string_view line) {
          if (stopping.load()) {
            stopped = true;
            return false;
          }
          line_import(&run, line);
          run.memory.release();
          if (++run.since_progress >= progress_every) {
            run.since_progress = 0;
            transfer_record_put(engine, Transfer_Kind::Import, job.id, job_to_json(job));
          }
          return true;
        },
        &error);
    if (stopped) return;
    if (!ok) {
      job_fail(engine, &job, "InvalidInput",
               "s3://" + job.bucket + "/" + objects[i].key + ": " + error);
      return;
    }
    if (!run.csv_record.empty()) {  // a quoted field never closed
      ++job.processed_items;
      ++job.errors;
    }
    job.objects_done = static_cast<int64_t>(i + 1);
    job.base_processed_bytes = job.processed_bytes;
    job.base_processed_items = job.processed_items;
    job.base_imported_items = job.imported_items;
    job.base_errors = job.errors;
    transfer_record_put(engine, Transfer_Kind::Import, job.id, job_to_json(job));
  }
  job.status = "COMPLETED";
  job.end_time =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  transfer_record_put(engine, Transfer_Kind::Import, job.id, job_to_json(job));
}

Api_Error op_import_table(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> token = request_string(&r, request, "ClientToken");
  if (token) shape_check_length(&r.shape, *token, "clientToken", 1, 36);
  Import_Job job;
  const std::optional<object> source = request_object(&r, request, "S3BucketSource");
  if (!source) {
    shape_error_add_null(&r.shape, "s3BucketSource");
  } else {
    const std::optional<std::string_view> bucket = request_string(&r, *source, "S3Bucket");
    if (!bucket) {
      shape_error_add_null(&r.shape, "s3BucketSource.s3Bucket");
    } else {
      shape_check_length(&r.shape, *bucket, "s3BucketSource.s3Bucket", 0, 255);
      job.bucket = std::string(*bucket);
    }
    if (auto owner = request_string(&r, *source, "S3BucketOwner")) job.bucket_owner = *owner;
    if (auto prefix = request_string(&r, *source, "S3KeyPrefix")) {
      shape_check_length(&r.shape, *prefix, "s3BucketSource.s3KeyPrefix", 0, 1024);
      job.key_prefix = *prefix;
    }
  }
  const std::optional<std::string_view> format = request_string(&r, request, "InputFormat");
  if (!format) {
    shape_error_add_null(&r.shape, "inputFormat");
  } else {
    shape_check_enum(&r.shape, *format, "inputFormat", input_formats);
    job.format = *format;
  }
  if (auto compression = request_string(&r, request, "InputCompressionType")) {
    shape_check_enum(&r.shape, *compression, "inputCompressionType", compression_types);
    job.compression = *compression;
  }
  std::optional<std::string_view> delimiter;
  if (const std::optional<object> options = request_object(&r, request, "InputFormatOptions")) {
    job.format_options = simdjson::minify(*options);
    if (const std::optional<object> csv = request_object(&r, *options, "Csv")) {
      delimiter = request_string(&r, *csv, "Delimiter");
      if (delimiter) {
        shape_check_length(&r.shape, *delimiter, "inputFormatOptions.csv.delimiter", 1, 1);
      }
      if (const std::optional<array> headers = request_array(&r, *csv, "HeaderList")) {
        for (element h : *headers) {
          const std::optional<std::string_view> name = request_as_string(&r, h);
          if (!name) continue;
          shape_check_length(&r.shape, *name, "inputFormatOptions.csv.headerList.member", 1, 65536);
          job.csv_headers.emplace_back(*name);
        }
        if (job.csv_headers.empty() || job.csv_headers.size() > 255) {
          shape_error_add_unquoted(&r.shape, "inputFormatOptions.csv.headerList",
                                   job.csv_headers.empty()
                                       ? "Member must have length greater than or equal to 1"
                                       : "Member must have length less than or equal to 255");
        }
      }
    }
  }
  const std::optional<object> creation = request_object(&r, request, "TableCreationParameters");
  if (!creation) shape_error_add_null(&r.shape, "tableCreationParameters");
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;

  if (!s3_bucket_name_valid(job.bucket)) {
    return validation_error(
        api_message(ctx->alloc, {"The specified S3 bucket name is not valid: ", job.bucket}));
  }
  if (!job.key_prefix.empty() && job.key_prefix.find("..") != std::string::npos) {
    return validation_error(
        api_message(ctx->alloc, {"The specified S3 key prefix is not valid: ", job.key_prefix}));
  }
  if (delimiter) {
    if (job.format != "CSV") {
      return validation_error("InputFormatOptions Csv can only be used with InputFormat CSV");
    }
    if (delimiter->size() != 1 || csv_delimiters.find((*delimiter)[0]) == std::string_view::npos) {
      return validation_error(api_message(
          ctx->alloc, {"Invalid delimiter: ", *delimiter,
                       ". The delimiter must be one of: comma, tab, colon, semicolon, pipe or "
                       "space"}));
    }
    job.csv_delimiter = std::string(*delimiter);
  }
  if (!job.csv_headers.empty() && job.format != "CSV") {
    return validation_error("InputFormatOptions Csv can only be used with InputFormat CSV");
  }

  // The request's own digest, ClientToken left out, decides idempotency;
  // an import's window runs from its end.
  const std::string digest =
      transfer_request_digest(request, {"S3BucketSource", "InputFormat", "InputFormatOptions",
                                        "InputCompressionType", "TableCreationParameters"});
  if (token) {
    Transfer_Earlier earlier;
    if (transfer_token_find(ctx->engine, Transfer_Kind::Import, *token, digest, ctx->now,
                            Token_Window::From_End, &earlier) != Error::None) {
      return internal_error();
    }
    if (!earlier.json.empty()) {
      if (!earlier.same) {
        return api_error(Api_Error_Type::Import_Conflict,
                         "There was a conflict when importing from the specified S3 source. This "
                         "can occur when the current import conflicts with a previous import "
                         "request that had the same client token.");
      }
      Import_Job started;
      job_from_json(earlier.json, &started);
      job_reply(reply, started);
      return {};
    }
  }

  // The table, as CreateTable makes it.
  std::pmr::string scratch(ctx->alloc);
  Json_Writer created = json_writer_init(&scratch);
  if (Api_Error e = op_create_table(ctx, *creation, &created); !api_ok(e)) return e;
  std::string_view table_name;
  if ((*creation)["TableName"].get(table_name) != simdjson::SUCCESS) {
    return internal_error();
  }
  const Table_Ref table = catalog_find(&ctx->engine->catalog, table_name);
  if (table == nullptr) {
    return internal_error();
  }

  job.id = transfer_id_new(ctx->now);
  job.table_name = table->name;
  job.table_arn = std::string(table_arn(ctx, table->name));
  job.arn = job.table_arn + "/import/" + job.id;
  job.table_id = table->uuid;
  job.client_token = token ? std::string(*token) : std::string();
  job.digest = digest;
  job.creation_parameters = simdjson::minify(*creation);
  job.region = std::string(ctx->region);
  job.account = ctx->engine->account_id;
  job.start_time = ctx->now;
  if (transfer_record_put(ctx->engine, Transfer_Kind::Import, job.id, job_to_json(job)) !=
      Error::None) {
    return internal_error();
  }
  transfers_wake();

  job_reply(reply, job);
  return {};
}

Api_Error op_describe_import(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> arn = request_string(&r, request, "ImportArn");
  if (!arn) {
    shape_error_add_null(&r.shape, "importArn");
  } else {
    shape_check_length(&r.shape, *arn, "importArn", 37, 1024);
  }
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  Import_Job job;
  if (Api_Error e = job_find(ctx, *arn, &job); !api_ok(e)) return e;
  job_reply(reply, job);
  return {};
}

Api_Error op_list_imports(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> table = request_string(&r, request, "TableArn");
  if (table) shape_check_length(&r.shape, *table, "tableArn", 1, 1024);
  const std::optional<int64_t> page =
      request_integer(&r, request, "PageSize", Json_Integer::Integer);
  if (page) shape_check_range(&r.shape, *page, "pageSize", 1, list_imports_max_page);
  const std::optional<std::string_view> token = request_string(&r, request, "NextToken");
  if (token) shape_check_length(&r.shape, *token, "nextToken", 112, 1024);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;

  // The token is the hex of the last id answered, padded with zero bytes.
  std::string after;
  if (token && !transfer_page_after(*token, &after)) return validation_error("Invalid NextToken");
  std::vector<Transfer_Record> records;
  if (transfer_records_list(ctx->engine, Transfer_Kind::Import, &records) != Error::None) {
    return internal_error();
  }
  const size_t limit = static_cast<size_t>(page.value_or(list_imports_max_page));
  json_object_begin(reply);
  json_key(reply, "ImportSummaryList");
  json_array_begin(reply);
  size_t answered = 0;
  std::string last;
  bool more = false;
  for (const Transfer_Record& record : records) {
    if (!after.empty() && record.id <= after) continue;
    Import_Job job;
    if (!job_from_json(record.json, &job)) continue;
    if (table && job.table_arn != *table) continue;
    if (answered == limit) {
      more = true;
      break;
    }
    json_object_begin(reply);
    json_key(reply, "ImportArn");
    json_string(reply, job.arn);
    json_key(reply, "ImportStatus");
    json_string(reply, job.status);
    json_key(reply, "TableArn");
    json_string(reply, job.table_arn);
    json_key(reply, "S3BucketSource");
    json_object_begin(reply);
    json_key(reply, "S3Bucket");
    json_string(reply, job.bucket);
    if (!job.bucket_owner.empty()) {
      json_key(reply, "S3BucketOwner");
      json_string(reply, job.bucket_owner);
    }
    if (!job.key_prefix.empty()) {
      json_key(reply, "S3KeyPrefix");
      json_string(reply, job.key_prefix);
    }
    json_object_end(reply);
    json_key(reply, "CloudWatchLogGroupArn");
    json_string(reply, "arn:aws:logs:" + job.region + ":" + job.account +
                           ":log-group:/aws-dynamodb/imports:*");
    json_key(reply, "InputFormat");
    json_string(reply, job.format);
    json_key(reply, "StartTime");
    json_double(reply, job.start_time);
    if (job.end_time > 0) {
      json_key(reply, "EndTime");
      json_double(reply, job.end_time);
    }
    json_object_end(reply);
    ++answered;
    last = record.id;
  }
  json_array_end(reply);
  if (more) {
    const std::string next = transfer_page_token(last, 112);
    json_key(reply, "NextToken");
    json_string(reply, next);
  }
  json_object_end(reply);
  return {};
}
