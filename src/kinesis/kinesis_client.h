// The one call this server makes to Kinesis: PutRecords, signed with SigV4
// by libcurl (CURLOPT_AWS_SIGV4), to a Kinesis-compatible endpoint.
//
// Conventions: plain values in and out; nothing is thrown. A call blocks
// for at most its time-outs. Safe from several threads (each call has its
// own handle).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Kinesis_Config {
  std::string endpoint;  // "http://127.0.0.1:4567"
  std::string access_key_id;
  std::string secret_access_key;  // never printed
};

struct Kinesis_Entry {
  std::string_view data;           // the record's bytes (sent as base64)
  std::string_view partition_key;  // 1 to 256 characters
};

struct Kinesis_Put_Result {
  bool sent = false;          // the endpoint answered 200 with a readable reply
  std::string error;          // why not, or the first failed record's error
  std::vector<bool> failed;   // per entry, when sent: true for a record not taken
};

// A Kinesis stream ARN's parts: "arn:aws:kinesis:<region>:<account>:stream/<name>".
struct Kinesis_Stream_Name {
  std::string region;
  std::string account;
  std::string name;
};

// The parts of a stream ARN; false for a text of another form (a name of
// 1 to 128 characters of [a-zA-Z0-9_.-]).
bool kinesis_stream_arn_parse(std::string_view arn, Kinesis_Stream_Name* out);

// Sends the entries in one PutRecords to the stream (at most 500 entries
// and 5 MiB, Kinesis's limits), signed for the ARN's region. `cancel`, when
// not null, ends the call early (not sent) once it turns true.
Kinesis_Put_Result kinesis_put_records(const Kinesis_Config& config,
                                       const Kinesis_Stream_Name& stream,
                                       std::span<const Kinesis_Entry> entries,
                                       const std::atomic<bool>* cancel = nullptr);
