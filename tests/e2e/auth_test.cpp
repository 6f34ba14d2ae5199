// The built binary with credentials configured, as a user sees it: half a
// credential pair refuses to start with one line on standard error and
// status 1; the banner says whether signatures are checked; an implemented
// operation answers only a valid signature, refusals in DynamoDB's error
// shape, while the not-implemented and missing-target replies stay as they
// are; and the secret appears nowhere in what the server prints, access log
// included.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/sigv4.h"
#include "support/process.h"

namespace {

using support::Env_Var;

constexpr const char* access_key = "AKIDE2ETEST";
constexpr const char* secret = "e2e-secret-never-printed";

bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

struct Refusal_Case {
  const char* note;
  std::vector<Env_Var> env;
  const char* line;
};

void PrintTo(const Refusal_Case& c, std::ostream* os) { *os << c.note; }

class Half_Pair_Test : public ::testing::TestWithParam<Refusal_Case> {};

TEST_P(Half_Pair_Test, RefusesToStart) {
  const Refusal_Case& c = GetParam();
  support::Temp_Dir dir;
  ASSERT_FALSE(dir.path().empty());
  support::Server_Process server;
  support::Process_Options options;
  options.env = {{"KELMAR_HOST", "127.0.0.1"},
                 {"KELMAR_PORT", "0"},
                 {"KELMAR_DATA_DIR", dir.path() + "/data"}};
  for (const Env_Var& var : c.env) options.env.push_back(var);
  ASSERT_TRUE(server.start(options)) << server.error();
  const std::optional<int> status = server.wait_exit(support::listening_timeout);
  ASSERT_TRUE(exited_with(status, 1)) << c.note << "\n" << server.describe();
  EXPECT_EQ(server.stderr_text(), std::string(c.line) + "\n") << c.note;
  EXPECT_EQ(server.stdout_text(), "") << c.note << ": nothing starts before the refusal";
}

const Refusal_Case refusal_cases[] = {
    {"only the access key",
     {{"KELMAR_ACCESS_KEY_ID", access_key}},
     "KELMAR_ACCESS_KEY_ID is set but KELMAR_SECRET_ACCESS_KEY is not: set both to check "
     "request signatures, or neither"},
    {"only the secret",
     {{"KELMAR_SECRET_ACCESS_KEY", secret}},
     "KELMAR_SECRET_ACCESS_KEY is set but KELMAR_ACCESS_KEY_ID is not: set both to check "
     "request signatures, or neither"},
    {"an account that is not 12 digits",
     {{"KELMAR_ACCOUNT_ID", "12345"}},
     "KELMAR_ACCOUNT_ID must be exactly 12 digits (the account of every ARN)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Half_Pair_Test, ::testing::ValuesIn(refusal_cases));

// ---- requests on the wire ----

// YYYYMMDDTHHMMSSZ of `t`.
std::string iso_basic(time_t t) {
  tm fields{};
  gmtime_r(&t, &fields);
  char text[17];
  strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &fields);
  return text;
}

struct Wire_Request {
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length added on writing
  std::string body;

  std::string text() const {
    std::string out = "POST / HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
  }
};

// An operation's request; signed with `signing_secret` at `date` when given.
Wire_Request operation_request(const std::string& target, const std::string& body,
                               std::optional<std::string> signing_secret = std::nullopt,
                               time_t date = time(nullptr)) {
  Wire_Request r;
  r.headers = {{"Host", "127.0.0.1"},
               {"Content-Type", "application/x-amz-json-1.0"},
               {"X-Amz-Target", target}};
  r.body = body;
  if (!signing_secret) return r;
  const std::string iso = iso_basic(date);
  r.headers.emplace_back("X-Amz-Date", iso);
  r.headers.emplace_back("Authorization",
                         std::string("AWS4-HMAC-SHA256 Credential=") + access_key + "/" +
                             iso.substr(0, 8) +
                             "/us-west-2/dynamodb/aws4_request, "
                             "SignedHeaders=content-type;host;x-amz-date;x-amz-target, "
                             "Signature=0");
  // The signature over exactly these headers and this body.
  std::vector<HTTP_Header> views;
  for (const auto& [name, value] : r.headers) views.push_back({name, value});
  HTTP_Request request;
  request.method = HTTP_Method::POST;
  request.path = "/";
  request.headers = views;
  request.body = r.body;
  Sigv4_Credentials credentials;
  credentials.access_key_id = access_key;
  credentials.secret_access_key = *signing_secret;
  std::string& authorization = r.headers.back().second;
  authorization.replace(authorization.size() - 1, 1,
                        sigv4_expected_signature(&request, credentials));
  return r;
}

class Signed_Server_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start({{"KELMAR_ACCESS_KEY_ID", access_key},
                               {"KELMAR_SECRET_ACCESS_KEY", secret},
                               {"KELMAR_VERBOSE", "1"}}));
  }

  support::HTTP_Reply send(const Wire_Request& request) {
    support::Client client = server_.connect();
    EXPECT_TRUE(client.valid());
    EXPECT_TRUE(client.send_all(request.text()));
    std::optional<support::HTTP_Reply> reply = client.read_http_response();
    EXPECT_TRUE(reply) << server_.process().describe();
    return reply ? *reply : support::HTTP_Reply{};
  }

  support::Loopback_Server server_;
};

TEST_F(Signed_Server_Test, AnswersOnlyValidSignatures) {
  const std::string list = "DynamoDB_20120810.ListTables";

  support::HTTP_Reply valid = send(operation_request(list, "{}", secret));
  EXPECT_EQ(valid.status, 200) << valid.raw;
  EXPECT_EQ(valid.body, "{\"TableNames\":[]}");

  struct Refused {
    const char* note;
    Wire_Request request;
    const char* body;
  };
  const Refused refusals[] = {
      {"unsigned", operation_request(list, "{}"),
       "{\"__type\":\"com.amazon.coral.service#MissingAuthenticationTokenException\","
       "\"message\":\"Request is missing Authentication Token\"}"},
      {"unsigned, a body that is not JSON: the signature is looked at first",
       operation_request(list, "{not json"),
       "{\"__type\":\"com.amazon.coral.service#MissingAuthenticationTokenException\","
       "\"message\":\"Request is missing Authentication Token\"}"},
      {"wrong secret", operation_request(list, "{}", std::string("another-secret")),
       "{\"__type\":\"com.amazon.coral.service#InvalidSignatureException\",\"message\":\"The "
       "request signature we calculated does not match the signature you provided. Check your "
       "AWS Secret Access Key and signing method. Consult the service documentation for "
       "details.\"}"},
      {"signed an hour ago", operation_request(list, "{}", secret, time(nullptr) - 3600), nullptr},
  };
  for (const Refused& r : refusals) {
    const support::HTTP_Reply reply = send(r.request);
    EXPECT_EQ(reply.status, 400) << r.note << "\n" << reply.raw;
    EXPECT_TRUE(reply.header("x-amz-crc32").has_value()) << r.note;
    if (r.body != nullptr) {
      EXPECT_EQ(reply.body, r.body) << r.note;
    } else {
      EXPECT_NE(reply.body.find("InvalidSignatureException\",\"message\":\"Signature expired: "),
                std::string::npos)
          << r.note << "\n"
          << reply.body;
    }
  }

  // The front door's own replies do not look at signatures.
  const support::HTTP_Reply unknown = send(operation_request("DynamoDB_20120810.ListGizmos", "{}"));
  EXPECT_EQ(unknown.status, 501) << unknown.raw;
  EXPECT_EQ(unknown.body,
            "{\"operation\":\"DynamoDB_20120810.ListGizmos\",\"status\":\"not_implemented\"}");
  Wire_Request no_target = operation_request(list, "{}");
  no_target.headers.pop_back();
  const support::HTTP_Reply missing = send(no_target);
  EXPECT_EQ(missing.status, 400) << missing.raw;
  EXPECT_EQ(missing.body, "{\"error\":\"Missing X-Amz-Target header\"}");

  // Banner, access log, everything printed: the key is named, the secret never.
  ASSERT_TRUE(server_.stop().has_value());
  const std::string out = server_.process().stdout_text();
  const std::string err = server_.process().stderr_text();
  EXPECT_NE(out.find(" | Data Dir: " + server_.data_dir() +
                     "\n  Signatures: checked for access key AKIDE2ETEST\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ListTables"), std::string::npos) << "no access log to look at:\n" << out;
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
  EXPECT_EQ(err.find(secret), std::string::npos) << err;
  EXPECT_EQ(out.find("Signature="), std::string::npos) << "the access log shows Authorization";
}

TEST(Unsigned_Server, WithoutCredentialsAnySignatureOrNoneIsAccepted) {
  support::Loopback_Server server;
  ASSERT_TRUE(server.start());
  for (const Wire_Request& request :
       {operation_request("DynamoDB_20120810.ListTables", "{}"),
        operation_request("DynamoDB_20120810.ListTables", "{}", std::string("any-secret"),
                          time(nullptr) - 86400)}) {
    support::Client client = server.connect();
    ASSERT_TRUE(client.send_all(request.text()));
    const std::optional<support::HTTP_Reply> reply = client.read_http_response();
    ASSERT_TRUE(reply) << server.process().describe();
    EXPECT_EQ(reply->status, 200) << reply->raw;
  }
  ASSERT_TRUE(server.stop().has_value());
  EXPECT_NE(server.process().stdout_text().find("\n  Signatures: not checked\n\n"),
            std::string::npos)
      << server.process().stdout_text();
}

}  // namespace
