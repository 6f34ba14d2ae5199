// PutRecords over libcurl: the JSON body of Kinesis's 1.1 protocol, signed by
// curl for service "kinesis" in the stream's region, and the per-record
// outcome read back from the reply.
#include "kinesis/kinesis_client.h"

#include <curl/curl.h>
#include <simdjson.h>

#include <mutex>

#include "api/base64.h"
#include "api/json_writer.h"

namespace {

constexpr long connect_timeout_seconds = 5;
constexpr long transfer_timeout_seconds = 30;
constexpr size_t reply_max_bytes = 4 << 20;  // a PutRecords reply of 500 records is far smaller

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Reply {
  std::string body;
  bool too_large = false;
};

size_t reply_write(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const size_t n = size * count;
  if (reply->body.size() + n > reply_max_bytes) {
    reply->too_large = true;
    return 0;
  }
  reply->body.append(data, n);
  return n;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// The error a reply of another status carries: Kinesis's __type and message.
std::string reply_error(long status, const std::string& body) {
  std::string text = "HTTP " + std::to_string(status);
  simdjson::dom::parser parser;
  simdjson::dom::object o;
  if (parser.parse(body).get(o) == simdjson::SUCCESS) {
    std::string_view type, message;
    if (o["__type"].get(type) == simdjson::SUCCESS) text += ": " + std::string(type);
    if (o["message"].get(message) == simdjson::SUCCESS ||
        o["Message"].get(message) == simdjson::SUCCESS) {
      text += ": " + std::string(message);
    }
  }
  return text;
}

// Ends the transfer when the caller cancels it (a server stopping).
int transfer_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel != nullptr && cancel->load() ? 1 : 0;
}

}  // namespace

bool kinesis_stream_arn_parse(std::string_view arn, Kinesis_Stream_Name* out) {
  constexpr std::string_view prefix = "arn:aws:kinesis:";
  if (!arn.starts_with(prefix)) return false;
  std::string_view rest = arn.substr(prefix.size());
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  out->region = std::string(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  const size_t colon2 = rest.find(':');
  if (colon2 != 12) return false;
  out->account = std::string(rest.substr(0, 12));
  for (char c : out->account) {
    if (c < '0' || c > '9') return false;
  }
  rest.remove_prefix(13);
  constexpr std::string_view stream = "stream/";
  if (!rest.starts_with(stream)) return false;
  rest.remove_prefix(stream.size());
  if (rest.empty() || rest.size() > 128) return false;
  for (char c : rest) {
    if (!name_char(c)) return false;
  }
  for (char c : out->region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  out->name = std::string(rest);
  return true;
}

Kinesis_Put_Result kinesis_put_records(const Kinesis_Config& config,
                                       const Kinesis_Stream_Name& stream,
                                       std::span<const Kinesis_Entry> entries,
                                       const std::atomic<bool>* cancel) {
  Kinesis_Put_Result result;
  std::pmr::string body;
  Json_Writer w = json_writer_init(&body);
  json_object_begin(&w);
  json_key(&w, "StreamName");
  json_string(&w, stream.name);
  json_key(&w, "Records");
  json_array_begin(&w);
  for (const Kinesis_Entry& e : entries) {
    json_object_begin(&w);
    json_key(&w, "Data");
    json_base64(&w, e.data);
    json_key(&w, "PartitionKey");
    json_string(&w, e.partition_key);
    json_object_end(&w);
  }
  json_array_end(&w);
  json_object_end(&w);

  curl_init_once();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.error = "libcurl could not start a request";
    return result;
  }
  std::string url = config.endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/";
  const std::string sigv4 = "aws:amz:" + stream.region + ":kinesis";
  const std::string userpwd = config.access_key_id + ":" + config.secret_access_key;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-amz-json-1.1");
  headers = curl_slist_append(headers, "X-Amz-Target: Kinesis_20131202.PutRecords");
  headers = curl_slist_append(headers, "Expect:");
  Reply reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, reply_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, transfer_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (cancel != nullptr) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, transfer_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancel);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    result.error = "the Kinesis endpoint could not be reached: " + std::string(curl_easy_strerror(code));
    return result;
  }
  if (reply.too_large) {
    result.error = "the Kinesis endpoint's reply was too large";
    return result;
  }
  if (status != 200) {
    result.error = reply_error(status, reply.body);
    return result;
  }
  simdjson::dom::parser parser;
  simdjson::dom::object o;
  simdjson::dom::array records;
  if (parser.parse(reply.body).get(o) != simdjson::SUCCESS ||
      o["Records"].get(records) != simdjson::SUCCESS || records.size() != entries.size()) {
    result.error = "the Kinesis endpoint's PutRecords reply could not be read";
    return result;
  }
  result.sent = true;
  for (simdjson::dom::element r : records) {
    std::string_view error_code;
    const bool failed = r["ErrorCode"].get(error_code) == simdjson::SUCCESS;
    if (failed && result.error.empty()) {
      std::string_view message;
      result.error = std::string(error_code);
      if (r["ErrorMessage"].get(message) == simdjson::SUCCESS) {
        result.error += ": " + std::string(message);
      }
    }
    result.failed.push_back(failed);
  }
  return result;
}
