// The explicit-Deny decision of resource_policy_denies over a table of
// policies: principals (the account by id or root ARN names its every
// principal, another ARN only itself, NotPrincipal inverts), actions
// (wildcards, any case, NotAction), resources (wildcards, NotResource), and
// a Condition taken as met, so a Deny never lets more in.
#include "ops/resource_policy.h"

#include <gtest/gtest.h>

#include <string>


namespace {

constexpr std::string_view account = "111122223333";
constexpr std::string_view root = "arn:aws:iam::111122223333:root";
constexpr std::string_view role = "arn:aws:iam::111122223333:role/app";
constexpr std::string_view table = "arn:aws:dynamodb:us-east-1:111122223333:table/t";
constexpr std::string_view index = "arn:aws:dynamodb:us-east-1:111122223333:table/t/index/i";

struct Case {
  const char* name;
  std::string statement;  // one statement's members, without braces
  std::string_view principal;
  std::string_view action;
  std::string_view resource;
  bool denied;
};

std::string deny(const std::string& principal, const std::string& rest) {
  return R"("Effect":"Deny","Principal":)" + principal + "," + rest;
}

const std::string get_on_table = R"("Action":"dynamodb:GetItem","Resource":")" + std::string(table) + "\"";

const Case cases[] = {
    {"star_principal", deny(R"("*")", get_on_table), root, "dynamodb:GetItem", table, true},
    {"account_id_names_a_role", deny(R"({"AWS":"111122223333"})", get_on_table), role, "dynamodb:GetItem", table, true},
    {"root_arn_names_the_account", deny(R"({"AWS":"arn:aws:iam::111122223333:root"})", get_on_table), role, "dynamodb:GetItem", table, true},
    {"another_role_only", deny(R"({"AWS":["arn:aws:iam::111122223333:role/other"]})", get_on_table), role, "dynamodb:GetItem", table, false},
    {"another_account", deny(R"({"AWS":"444455556666"})", get_on_table), root, "dynamodb:GetItem", table, false},
    {"not_principal_spares_the_named",
     R"("Effect":"Deny","NotPrincipal":{"AWS":"arn:aws:iam::111122223333:root"},)" + get_on_table, root, "dynamodb:GetItem", table, false},
    {"not_principal_denies_the_rest",
     R"("Effect":"Deny","NotPrincipal":{"AWS":"arn:aws:iam::111122223333:role/other"},)" + get_on_table, role, "dynamodb:GetItem", table, true},
    {"action_wildcard_any_case", deny(R"("*")", R"("Action":"DynamoDB:get*","Resource":"*")"), root, "dynamodb:GetItem", table, true},
    {"other_action", deny(R"("*")", get_on_table), root, "dynamodb:PutItem", table, false},
    {"not_action", deny(R"("*")", R"("NotAction":["dynamodb:Describe*"],"Resource":"*")"), root, "dynamodb:DescribeTable", table, false},
    {"not_action_others", deny(R"("*")", R"("NotAction":["dynamodb:Describe*"],"Resource":"*")"), root, "dynamodb:Scan", table, true},
    {"table_is_not_its_index", deny(R"("*")", get_on_table), root, "dynamodb:GetItem", index, false},
    {"index_wildcard", deny(R"("*")", R"("Action":"dynamodb:Query","Resource":")" + std::string(table) + R"(/index/*")"), root, "dynamodb:Query", index, true},
    {"not_resource", deny(R"("*")", R"("Action":"*","NotResource":")" + std::string(table) + "\""), root, "dynamodb:Query", index, true},
    {"condition_counts_as_met", deny(R"("*")", get_on_table + R"(,"Condition":{"IpAddress":{"aws:SourceIp":"10.0.0.0/8"}})"), root, "dynamodb:GetItem", table, true},
    {"allow_is_not_a_deny", R"("Effect":"Allow","Principal":"*",)" + get_on_table, root, "dynamodb:GetItem", table, false},
};

class Policy_Test : public ::testing::TestWithParam<Case> {};

TEST_P(Policy_Test, Denies) {
  const Case& c = GetParam();
  const std::string policy = R"({"Version":"2012-10-17","Statement":[{)" + c.statement + "}]}";
  EXPECT_EQ(resource_policy_denies(policy, c.principal, account, c.action, c.resource), c.denied)
      << policy;
}

INSTANTIATE_TEST_SUITE_P(Cases, Policy_Test, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Policy_Revision, IncreasesWithinOneMillisecond) {
  EXPECT_EQ(resource_policy_revision(1700000000.5, ""), "1700000000500");
  EXPECT_EQ(resource_policy_revision(1700000000.5, "1700000000500"), "1700000000501");
  EXPECT_EQ(resource_policy_revision(1700000000.5, "1800000000000"), "1800000000001");
}

}  // namespace
