// The object store's two homes: a local directory of buckets, walked one
// path segment at a time with openat(O_NOFOLLOW) so that no name reaches
// outside it, and an S3-compatible endpoint through libcurl, whose
// CURLOPT_AWS_SIGV4 signs each request.
#include "s3/object_store.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

#include "model/utf8.h"

namespace {

constexpr size_t key_max_bytes = 1024;                    // S3's limit on a key
constexpr long connect_timeout_seconds = 5;               // reaching the endpoint
constexpr long transfer_timeout_seconds = 300;            // one request, whole
constexpr std::string_view temp_prefix = ".kelmar-tmp-";  // objects being written, never listed

S3_Status failure(std::string code, std::string message) {
  return S3_Status{false, std::move(code), std::move(message)};
}

S3_Status errno_failure(std::string_view what, int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return failure("AccessDenied", std::string(what) + ": " + std::strerror(error));
    case ELOOP:
    case ENOTDIR:
    case EISDIR:
      return failure("InvalidObjectName", std::string(what) +
                                              ": a symbolic link or a file stands where a folder "
                                              "belongs");
    case ENOSPC:
    case EDQUOT:
      return failure("InsufficientStorage", std::string(what) + ": " + std::strerror(error));
    default:
      return failure("InternalError", std::string(what) + ": " + std::strerror(error));
  }
}

// A file descriptor closed with its owner.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<std::string_view> key_segments(std::string_view key) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    out.push_back(
        key.substr(start, slash == std::string_view::npos ? key.size() - start : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The bucket's folder, opened without following a link; nothing for a
// bucket that does not exist.
S3_Status bucket_open(const S3_Config& config, std::string_view bucket, Fd* out) {
  Fd root(::open(config.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) {
    if (errno == ENOENT) {
      return failure("NoSuchBucket", "The specified bucket does not exist: " + std::string(bucket));
    }
    return errno_failure("opening the bucket directory " + config.dir, errno);
  }
  const std::string name(bucket);
  Fd b(::openat(root.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (b.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
      return failure("NoSuchBucket", "The specified bucket does not exist: " + name);
    }
    return errno_failure("opening bucket " + name, errno);
  }
  *out = std::move(b);
  return {};
}

// Walks the key's folders from the bucket's, making them when `make`;
// leaves *out at the folder of the key's last segment.
S3_Status folders_walk(Fd bucket_fd, const std::vector<std::string_view>& segments, bool make,
                       Fd* out) {
  Fd at = std::move(bucket_fd);
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string name(segments[i]);
    int fd = ::openat(at.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make) {
      if (::mkdirat(at.fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
        return errno_failure("making folder " + name, errno);
      }
      fd = ::openat(at.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ENOENT) return failure("NoSuchKey", "The specified key does not exist.");
      return errno_failure("opening folder " + name, errno);
    }
    at = Fd(fd);
  }
  *out = std::move(at);
  return {};
}

S3_Status local_put(const S3_Config& config, std::string_view bucket, std::string_view key,
                    std::string_view bytes) {
  Fd b;
  if (S3_Status s = bucket_open(config, bucket, &b); !s.ok) return s;
  const std::vector<std::string_view> segments = key_segments(key);
  Fd folder;
  if (S3_Status s = folders_walk(std::move(b), segments, true, &folder); !s.ok) return s;
  static std::atomic<uint64_t> counter{0};
  const std::string temp = std::string(temp_prefix) + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  Fd file(::openat(folder.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0644));
  if (file.fd < 0) return errno_failure("writing " + std::string(key), errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::unlinkat(folder.fd, temp.c_str(), 0);
      return errno_failure("writing " + std::string(key), error);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(file.fd) != 0) {
    const int error = errno;
    ::unlinkat(folder.fd, temp.c_str(), 0);
    return errno_failure("writing " + std::string(key), error);
  }
  const std::string last(segments.back());
  // renameat replaces a link of that name rather than following it.
  if (::renameat(folder.fd, temp.c_str(), folder.fd, last.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder.fd, temp.c_str(), 0);
    return errno_failure("writing " + std::string(key), error);
  }
  return {};
}

S3_Status local_get(const S3_Config& config, std::string_view bucket, std::string_view key,
                    uint64_t max_bytes, std::string* out) {
  Fd b;
  if (S3_Status s = bucket_open(config, bucket, &b); !s.ok) return s;
  const std::vector<std::string_view> segments = key_segments(key);
  Fd folder;
  if (S3_Status s = folders_walk(std::move(b), segments, false, &folder); !s.ok) return s;
  const std::string last(segments.back());
  Fd file(::openat(folder.fd, last.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd < 0) {
    if (errno == ENOENT) return failure("NoSuchKey", "The specified key does not exist: " + last);
    return errno_failure("reading " + std::string(key), errno);
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return errno_failure("reading " + std::string(key), errno);
  if (!S_ISREG(st.st_mode)) return failure("NoSuchKey", "The specified key does not exist.");
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return failure("EntityTooLarge", "The object " + std::string(key) + " is larger than " +
                                         std::to_string(max_bytes) + " bytes");
  }
  out->assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = ::read(file.fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_failure("reading " + std::string(key), errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out->resize(done);
  return {};
}

// Appends the objects under the folder `fd` (whose key prefix is `path`)
// that begin with `prefix`; folders that cannot lead to one are skipped.
S3_Status local_walk(int fd, const std::string& path, std::string_view prefix,
                     std::vector<S3_Object_Info>* out) {
  const int dup_fd = ::dup(fd);
  if (dup_fd < 0) return errno_failure("listing", errno);
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    ::close(dup_fd);
    return errno_failure("listing", errno);
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name.substr(0, temp_prefix.size()) == temp_prefix) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      entries.emplace_back(std::string(name), true);
    } else if (S_ISREG(st.st_mode)) {
      const std::string key = path + std::string(name);
      if (key.compare(0, prefix.size(), prefix) == 0 && s3_key_valid(key)) {
        out->push_back(S3_Object_Info{key, static_cast<uint64_t>(st.st_size)});
      }
    }
  }
  ::closedir(dir);
  for (const auto& [name, is_folder] : entries) {
    if (!is_folder) continue;
    const std::string sub = path + name + "/";
    const size_t common = std::min(sub.size(), prefix.size());
    if (sub.compare(0, common, prefix.substr(0, common)) != 0) continue;
    Fd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.fd < 0) continue;
    if (S3_Status s = local_walk(child.fd, sub, prefix, out); !s.ok) return s;
  }
  return {};
}

S3_Status local_list(const S3_Config& config, std::string_view bucket, std::string_view prefix,
                     std::vector<S3_Object_Info>* out) {
  Fd b;
  if (S3_Status s = bucket_open(config, bucket, &b); !s.ok) return s;
  if (S3_Status s = local_walk(b.fd, "", prefix, out); !s.ok) return s;
  std::sort(out->begin(), out->end(),
            [](const S3_Object_Info& a, const S3_Object_Info& b) { return a.key < b.key; });
  return {};
}

// ---- the endpoint ----

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Percent-encodes as SigV4's canonical URI wants: unreserved characters
// stay, and so does '/' when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string xml_unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto& [name, c] : entities) {
      if (text.substr(i, name.size()) == name) {
        out.push_back(c);
        i += name.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out.push_back('&');
  }
  return out;
}

// The raw text of the first <tag>...</tag> at or after `from`; `from` moves
// past it.
std::optional<std::string_view> xml_element(std::string_view xml, std::string_view tag,
                                            size_t* from) {
  // Built by appends: GCC 12 at -O3 warns falsely (-Wrestrict) on "<" + text.
  std::string open(1, '<');
  open.append(tag).push_back('>');
  std::string close("</");
  close.append(tag).push_back('>');
  const size_t start = xml.find(open, *from);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = xml.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  *from = end + close.size();
  return xml.substr(start + open.size(), end - start - open.size());
}

// The text of the first <tag> at or after `from`, its entities decoded.
std::optional<std::string> xml_next(std::string_view xml, std::string_view tag, size_t* from) {
  const std::optional<std::string_view> raw = xml_element(xml, tag, from);
  if (!raw) return std::nullopt;
  return xml_unescape(*raw);
}

struct Http_Reply {
  long status = 0;
  std::string body;
  uint64_t max_bytes = UINT64_MAX;
  bool too_large = false;
};

size_t curl_write(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Http_Reply*>(user);
  const size_t n = size * count;
  if (reply->body.size() + n > reply->max_bytes) {
    reply->too_large = true;
    return 0;  // ends the transfer
  }
  reply->body.append(data, n);
  return n;
}

struct Upload {
  std::string_view bytes;
  size_t done = 0;
};

size_t curl_read(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, up->bytes.size() - up->done);
  std::memcpy(buffer, up->bytes.data() + up->done, n);
  up->done += n;
  return n;
}

// One signed request; `query` is already encoded. A reply of status 300 or
// more is turned into the failure S3's XML error names.
S3_Status endpoint_request(const S3_Config& config, std::string_view method,
                           std::string_view bucket, std::string_view key, std::string_view query,
                           std::string_view upload, Http_Reply* reply) {
  curl_init_once();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return failure("InternalError", "libcurl could not start a request");
  std::string endpoint = config.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  std::string url = endpoint + "/" + uri_encode(bucket, false) + "/" + uri_encode(key, true);
  if (!query.empty()) url += "?" + std::string(query);
  const std::string sigv4 = "aws:amz:" + config.region + ":s3";
  const std::string userpwd = config.access_key_id + ":" + config.secret_access_key;
  curl_slist* headers = nullptr;
  const std::string content_hash = "x-amz-content-sha256: " + sha256_hex(upload);
  headers = curl_slist_append(headers, content_hash.c_str());
  headers = curl_slist_append(headers, "Expect:");
  Upload up{upload};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, transfer_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, curl_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &up);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply->status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (reply->too_large) {
    return failure("EntityTooLarge", "The object " + std::string(key) + " is larger than " +
                                         std::to_string(reply->max_bytes) + " bytes");
  }
  if (code != CURLE_OK) {
    return failure("EndpointUnreachable", "The S3 endpoint " + config.endpoint +
                                              " could not be reached: " + curl_easy_strerror(code));
  }
  if (reply->status >= 300) {
    size_t at = 0;
    std::optional<std::string> s3_code = xml_next(reply->body, "Code", &at);
    at = 0;
    std::optional<std::string> message = xml_next(reply->body, "Message", &at);
    return failure(
        s3_code.value_or("HTTP" + std::to_string(reply->status)),
        message.value_or("The S3 endpoint answered with status " + std::to_string(reply->status)));
  }
  return {};
}

}  // namespace

bool s3_bucket_name_valid(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : bucket) {
    if (!alnum(c) && c != '.' && c != '-') return false;
  }
  if (!alnum(bucket.front()) || !alnum(bucket.back())) return false;
  if (bucket.find("..") != std::string_view::npos) return false;
  for (std::string_view prefix : {"xn--", "sthree-", "amzn-s3-demo-"}) {
    if (bucket.substr(0, prefix.size()) == prefix) return false;
  }
  for (std::string_view suffix : {"-s3alias", "--ol-s3", ".mrap", "--x-s3", "--table-s3"}) {
    if (bucket.size() >= suffix.size() && bucket.substr(bucket.size() - suffix.size()) == suffix) {
      return false;
    }
  }
  // Not formatted as an IP address: four dot-separated groups of digits.
  int groups = 1;
  bool digits_only = true;
  for (char c : bucket) {
    if (c == '.') {
      ++groups;
    } else if (c < '0' || c > '9') {
      digits_only = false;
    }
  }
  return !(digits_only && groups == 4);
}

bool s3_key_valid(std::string_view key) {
  if (key.empty() || key.size() > key_max_bytes || key.front() == '/') return false;
  for (size_t i = 0; i < key.size();) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7F) return false;
    const size_t n = utf8_sequence_length(key, i);
    if (n == 0) return false;
    i += n;
  }
  for (std::string_view segment : key_segments(key)) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (segment.substr(0, temp_prefix.size()) == temp_prefix) return false;
  }
  return true;
}

S3_Status s3_put_object(const S3_Config& config, std::string_view bucket, std::string_view key,
                        std::string_view bytes) {
  if (!s3_bucket_name_valid(bucket)) {
    return failure("InvalidBucketName",
                   "The specified bucket is not valid: " + std::string(bucket));
  }
  if (!s3_key_valid(key)) {
    return failure("InvalidObjectName", "The specified key is not valid: " + std::string(key));
  }
  if (config.endpoint.empty()) return local_put(config, bucket, key, bytes);
  Http_Reply reply;
  return endpoint_request(config, "PUT", bucket, key, "", bytes, &reply);
}

S3_Status s3_get_object(const S3_Config& config, std::string_view bucket, std::string_view key,
                        uint64_t max_bytes, std::string* out) {
  out->clear();
  if (!s3_bucket_name_valid(bucket)) {
    return failure("InvalidBucketName",
                   "The specified bucket is not valid: " + std::string(bucket));
  }
  if (!s3_key_valid(key)) {
    return failure("InvalidObjectName", "The specified key is not valid: " + std::string(key));
  }
  if (config.endpoint.empty()) return local_get(config, bucket, key, max_bytes, out);
  Http_Reply reply;
  reply.max_bytes = max_bytes;
  S3_Status s = endpoint_request(config, "GET", bucket, key, "", "", &reply);
  if (s.ok) *out = std::move(reply.body);
  return s;
}

S3_Status s3_list_objects(const S3_Config& config, std::string_view bucket, std::string_view prefix,
                          std::vector<S3_Object_Info>* out) {
  out->clear();
  if (!s3_bucket_name_valid(bucket)) {
    return failure("InvalidBucketName",
                   "The specified bucket is not valid: " + std::string(bucket));
  }
  if (prefix.size() > key_max_bytes) {
    return failure("InvalidObjectName", "The specified prefix is not valid");
  }
  if (config.endpoint.empty()) return local_list(config, bucket, prefix, out);
  std::string token;
  for (int page = 0; page < 100000; ++page) {
    // The query's parameters in name order, as SigV4's canonical query wants.
    std::string query = "list-type=2";
    if (!token.empty()) query = "continuation-token=" + uri_encode(token, false) + "&" + query;
    if (!prefix.empty()) query += "&prefix=" + uri_encode(prefix, false);
    Http_Reply reply;
    reply.max_bytes = uint64_t{64} << 20;
    if (S3_Status s = endpoint_request(config, "GET", bucket, "", query, "", &reply); !s.ok) {
      return s;
    }
    size_t at = 0;
    while (std::optional<std::string_view> contents = xml_element(reply.body, "Contents", &at)) {
      size_t inner = 0;
      std::optional<std::string> key = xml_next(*contents, "Key", &inner);
      inner = 0;
      std::optional<std::string> size = xml_next(*contents, "Size", &inner);
      if (!key) continue;
      out->push_back(S3_Object_Info{*key, size ? std::strtoull(size->c_str(), nullptr, 10) : 0});
    }
    at = 0;
    std::optional<std::string> truncated = xml_next(reply.body, "IsTruncated", &at);
    at = 0;
    std::optional<std::string> next = xml_next(reply.body, "NextContinuationToken", &at);
    if (truncated != "true" || !next || next->empty()) break;
    token = *next;
  }
  std::sort(out->begin(), out->end(),
            [](const S3_Object_Info& a, const S3_Object_Info& b) { return a.key < b.key; });
  return {};
}
