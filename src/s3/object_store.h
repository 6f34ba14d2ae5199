// The object store that exports write to and imports read from: S3's
// buckets and keys, kept either in a local directory (the default: bucket b,
// key k is the file DIR/b/k) or on an S3-compatible endpoint reached over
// HTTP with path-style, SigV4-signed requests (libcurl signs them).
//
// Conventions: every function is blocking and meant for the background
// jobs, never for an event loop. Failures come back as an S3_Status whose
// `code` is S3's error code ("NoSuchBucket", "AccessDenied", ...) and whose
// `message` says what happened, for a job's FailureCode and FailureMessage.
// Bucket and key names are checked before anything is touched; in the local
// directory no bucket or key can name a file outside it (no "." or ".."
// segment, no absolute path, no symbolic link followed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct S3_Config {
  std::string dir = "./s3";  // the local directory of buckets, when no endpoint is set
  std::string endpoint;      // "http://host:port" of an S3-compatible server; empty: local
  std::string access_key_id;
  std::string secret_access_key;
  std::string region = "us-east-1";
};

struct S3_Status {
  bool ok = true;
  std::string code;     // S3's error code when !ok
  std::string message;  // what happened, when !ok
};

struct S3_Object_Info {
  std::string key;
  uint64_t size = 0;
};

// Whether a bucket name follows S3's naming rules (3 to 63 characters of
// lower-case letters, digits, dots and hyphens, beginning and ending with a
// letter or digit, no two dots together, not an IP address, none of the
// reserved prefixes and suffixes).
bool s3_bucket_name_valid(std::string_view bucket);

// Whether a key is one this server reads or writes: 1 to 1024 bytes of
// valid UTF-8 without control characters, no segment (between slashes)
// empty, "." or "..", and not beginning with a slash.
bool s3_key_valid(std::string_view key);

// Writes the object whole (replacing one of the same key). In the local
// directory the bucket must exist; the key's folders are made as needed,
// and the object appears at once complete (written aside, then renamed).
S3_Status s3_put_object(const S3_Config& config, std::string_view bucket, std::string_view key,
                        std::string_view bytes);

// Reads the object whole into *out; at most `max_bytes` of it (more is an
// "EntityTooLarge" failure, so a job's memory stays bounded).
S3_Status s3_get_object(const S3_Config& config, std::string_view bucket, std::string_view key,
                        uint64_t max_bytes, std::string* out);

// The objects whose keys begin with `prefix`, in key order.
S3_Status s3_list_objects(const S3_Config& config, std::string_view bucket, std::string_view prefix,
                          std::vector<S3_Object_Info>* out);
