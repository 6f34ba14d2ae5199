// The local bucket directory: names checked by S3's rules, objects written
// whole and read back, listings by prefix, and no name or link that leads
// outside the directory.
#include "s3/object_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Name_Case {
  const char* name;
  bool valid;
};

const Name_Case bucket_cases[] = {
    {"my-bucket", true},    {"a.b.c", true},       {"abc", true},           {"ab", false},
    {"Upper", false},       {"-lead", false},      {"trail-", false},       {"two..dots", false},
    {"192.168.1.1", false}, {"xn--prefix", false}, {"name-s3alias", false}, {"under_score", false},
    {"../escape", false},   {"a/b", false},
};

TEST(S3_Names, BucketNamesFollowS3Rules) {
  for (const Name_Case& c : bucket_cases) {
    EXPECT_EQ(s3_bucket_name_valid(c.name), c.valid) << c.name;
  }
  EXPECT_TRUE(s3_bucket_name_valid(std::string(63, 'a')));
  EXPECT_FALSE(s3_bucket_name_valid(std::string(64, 'a')));
}

const Name_Case key_cases[] = {
    {"data/file.json.gz", true},
    {"a", true},
    {"ünï/cødé", true},
    {"/absolute", false},
    {"../up", false},
    {"a/../b", false},
    {"a/./b", false},
    {"a//b", false},
    {"trailing/", false},
    {"", false},
    {"tab\there", false},
};

TEST(S3_Names, KeysThatCouldLeaveTheBucketAreRefused) {
  for (const Name_Case& c : key_cases) EXPECT_EQ(s3_key_valid(c.name), c.valid) << c.name;
  EXPECT_FALSE(s3_key_valid("\xff\xfe"));
  EXPECT_FALSE(s3_key_valid(std::string(1025, 'k')));
  EXPECT_TRUE(s3_key_valid(std::string(1024, 'k')));
}

class Local_Store : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TEST_TMPDIR");
    root = fs::path(tmp ? tmp : "/tmp") /
           ("s3_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "buckets" / "bkt");
    config.dir = (root / "buckets").string();
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path root;
  S3_Config config;
};

TEST_F(Local_Store, ObjectsRoundTripAndListByPrefix) {
  ASSERT_TRUE(s3_put_object(config, "bkt", "p/AWSDynamoDB/1/data/a.json.gz", "one").ok);
  ASSERT_TRUE(s3_put_object(config, "bkt", "p/AWSDynamoDB/1/manifest-summary.json", "two").ok);
  ASSERT_TRUE(s3_put_object(config, "bkt", "q/other", "three").ok);
  ASSERT_TRUE(s3_put_object(config, "bkt", "p/AWSDynamoDB/1/data/a.json.gz", "replaced").ok);

  std::string got;
  ASSERT_TRUE(s3_get_object(config, "bkt", "p/AWSDynamoDB/1/data/a.json.gz", 1 << 20, &got).ok);
  EXPECT_EQ(got, "replaced");

  std::vector<S3_Object_Info> listed;
  ASSERT_TRUE(s3_list_objects(config, "bkt", "p/AWS", &listed).ok);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].key, "p/AWSDynamoDB/1/data/a.json.gz");
  EXPECT_EQ(listed[0].size, 8u);
  EXPECT_EQ(listed[1].key, "p/AWSDynamoDB/1/manifest-summary.json");

  ASSERT_TRUE(s3_list_objects(config, "bkt", "", &listed).ok);
  EXPECT_EQ(listed.size(), 3u);
}

TEST_F(Local_Store, MissingBucketsKeysAndOversizedObjectsFail) {
  std::string got;
  S3_Status s = s3_get_object(config, "nobucket", "k", 100, &got);
  EXPECT_EQ(s.code, "NoSuchBucket");
  s = s3_put_object(config, "nobucket", "k", "x");
  EXPECT_EQ(s.code, "NoSuchBucket");
  s = s3_get_object(config, "bkt", "missing/key", 100, &got);
  EXPECT_EQ(s.code, "NoSuchKey");
  ASSERT_TRUE(s3_put_object(config, "bkt", "big", std::string(200, 'x')).ok);
  s = s3_get_object(config, "bkt", "big", 100, &got);
  EXPECT_EQ(s.code, "EntityTooLarge");
}

TEST_F(Local_Store, SymbolicLinksAreNeverFollowedOutOfTheDirectory) {
  fs::create_directories(root / "outside");
  std::ofstream(root / "outside" / "secret") << "secret";
  // A bucket, a folder and an object that are links to the outside.
  fs::create_directory_symlink(root / "outside", root / "buckets" / "linked");
  fs::create_directory_symlink(root / "outside", root / "buckets" / "bkt" / "dir");
  fs::create_symlink(root / "outside" / "secret", root / "buckets" / "bkt" / "file");

  std::string got;
  EXPECT_EQ(s3_get_object(config, "linked", "secret", 100, &got).code, "NoSuchBucket");
  EXPECT_FALSE(s3_get_object(config, "bkt", "dir/secret", 100, &got).ok);
  EXPECT_FALSE(s3_get_object(config, "bkt", "file", 100, &got).ok);
  EXPECT_FALSE(s3_put_object(config, "bkt", "dir/new", "x").ok);
  EXPECT_FALSE(fs::exists(root / "outside" / "new"));
  EXPECT_EQ(s3_put_object(config, "bkt", "../escape", "x").code, "InvalidObjectName");
  EXPECT_EQ(s3_put_object(config, "..", "escape", "x").code, "InvalidBucketName");

  // Writing over a link replaces the link; the file it pointed to is intact.
  ASSERT_TRUE(s3_put_object(config, "bkt", "file", "mine").ok);
  EXPECT_FALSE(fs::is_symlink(root / "buckets" / "bkt" / "file"));
  std::ifstream in(root / "outside" / "secret");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "secret");

  std::vector<S3_Object_Info> listed;
  ASSERT_TRUE(s3_list_objects(config, "bkt", "", &listed).ok);
  ASSERT_EQ(listed.size(), 1u);  // the links are not listed
  EXPECT_EQ(listed[0].key, "file");
}

TEST(S3_Endpoint, AnUnreachableEndpointFailsPromptly) {
  S3_Config config;
  config.endpoint = "http://127.0.0.1:1";  // nothing listens on port 1
  config.access_key_id = "id";
  config.secret_access_key = "secret";
  std::string got;
  const S3_Status s = s3_get_object(config, "bkt", "k", 100, &got);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.code, "EndpointUnreachable");
}

}  // namespace
