// Contributor insights through the AWS SDK for JavaScript v3: the setting of
// a table and of a global index goes ENABLING then ENABLED with DynamoDB's
// rule names, DISABLING then DISABLED, is listed in pages, and bad input
// gets DynamoDB's error types.
//
// KELMARDB_BINARY names the executable (CTest passes the one it built).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import {
  CreateTableCommand,
  DescribeContributorInsightsCommand,
  ListContributorInsightsCommand,
  UpdateContributorInsightsCommand,
} from "@aws-sdk/client-dynamodb";

import * as support from "./support.mjs";

let server;
let dataDir;
let client;

const send = (command) => support.send(client, command, server);
const fails = (command) => support.sendExpectingError(client, command, server);

before(async () => {
  dataDir = support.makeDataDir("insights");
  server = await support.startServer(dataDir);
  client = support.makeClient(server.port, { maxAttempts: 1 });
  for (const name of ["ci_a", "ci_b"]) {
    await send(new CreateTableCommand({
      TableName: name,
      AttributeDefinitions: [
        { AttributeName: "pk", AttributeType: "S" },
        { AttributeName: "sk", AttributeType: "N" },
        { AttributeName: "g", AttributeType: "S" },
      ],
      KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }, { AttributeName: "sk", KeyType: "RANGE" }],
      GlobalSecondaryIndexes: [{
        IndexName: "by_g",
        KeySchema: [{ AttributeName: "g", KeyType: "HASH" }],
        Projection: { ProjectionType: "KEYS_ONLY" },
      }],
      BillingMode: "PAY_PER_REQUEST",
    }));
  }
});

after(async () => {
  client?.destroy();
  await support.stopServer(server);
  support.removeDataDir(dataDir);
});

test("a table's setting goes from DISABLED to ENABLED with its four rules, and back", async () => {
  const before = await send(new DescribeContributorInsightsCommand({ TableName: "ci_a" }));
  assert.equal(before.ContributorInsightsStatus, "DISABLED");
  assert.equal(before.LastUpdateDateTime, undefined);

  const enabling = await send(new UpdateContributorInsightsCommand({
    TableName: "ci_a", ContributorInsightsAction: "ENABLE",
  }));
  assert.equal(enabling.ContributorInsightsStatus, "ENABLING");
  assert.equal(enabling.ContributorInsightsMode, "ACCESSED_AND_THROTTLED_KEYS");

  const on = await send(new DescribeContributorInsightsCommand({ TableName: "ci_a" }));
  assert.equal(on.ContributorInsightsStatus, "ENABLED");
  assert.ok(on.LastUpdateDateTime instanceof Date);
  assert.deepEqual(on.ContributorInsightsRuleList.map((r) => r.replace(/-\d+$/, "")), [
    "DynamoDBContributorInsights-PKC-ci_a",
    "DynamoDBContributorInsights-SKC-ci_a",
    "DynamoDBContributorInsights-PKT-ci_a",
    "DynamoDBContributorInsights-SKT-ci_a",
  ]);

  const disabling = await send(new UpdateContributorInsightsCommand({
    TableName: "ci_a", ContributorInsightsAction: "DISABLE",
  }));
  assert.equal(disabling.ContributorInsightsStatus, "DISABLING");
  const off = await send(new DescribeContributorInsightsCommand({ TableName: "ci_a" }));
  assert.equal(off.ContributorInsightsStatus, "DISABLED");
  assert.equal(off.ContributorInsightsRuleList, undefined);
});

test("an index's setting in THROTTLED_KEYS mode has only the throttle rule, and is listed in pages", async () => {
  await send(new UpdateContributorInsightsCommand({
    TableName: "ci_b", IndexName: "by_g", ContributorInsightsAction: "ENABLE",
    ContributorInsightsMode: "THROTTLED_KEYS",
  }));
  const index = await send(new DescribeContributorInsightsCommand({ TableName: "ci_b", IndexName: "by_g" }));
  assert.equal(index.IndexName, "by_g");
  assert.equal(index.ContributorInsightsMode, "THROTTLED_KEYS");
  assert.deepEqual(index.ContributorInsightsRuleList.map((r) => r.replace(/-\d+$/, "")),
    ["DynamoDBContributorInsights-PKT-ci_b-by_g"]);
  await send(new UpdateContributorInsightsCommand({ TableName: "ci_b", ContributorInsightsAction: "ENABLE" }));

  const seen = [];
  let NextToken;
  do {
    const page = await send(new ListContributorInsightsCommand({ MaxResults: 1, NextToken }));
    assert.ok(page.ContributorInsightsSummaries.length <= 1);
    seen.push(...page.ContributorInsightsSummaries.map((s) =>
      `${s.TableName}/${s.IndexName ?? ""}:${s.ContributorInsightsStatus}`));
    NextToken = page.NextToken;
  } while (NextToken);
  assert.deepEqual(seen, ["ci_a/:DISABLED", "ci_b/:ENABLED", "ci_b/by_g:ENABLED"]);
  const one = await send(new ListContributorInsightsCommand({ TableName: "ci_b" }));
  assert.equal(one.ContributorInsightsSummaries.length, 2);
});

test("bad input gets DynamoDB's errors", async () => {
  const cases = [
    [{ TableName: "ci_a" }, "ValidationException", /contributorInsightsAction.*must not be null/],
    [{ TableName: "ci_a", ContributorInsightsAction: "ON" }, "ValidationException", /enum value set: \[ENABLE, DISABLE\]/],
    [{ TableName: "ci_a", ContributorInsightsAction: "ENABLE", ContributorInsightsMode: "ALL" }, "ValidationException", /contributorInsightsMode/],
    [{ TableName: "nope", ContributorInsightsAction: "ENABLE" }, "ResourceNotFoundException", /Table: nope not found/],
    [{ TableName: "ci_a", IndexName: "missing", ContributorInsightsAction: "ENABLE" }, "ResourceNotFoundException", /Index: missing/],
  ];
  for (const [input, name, message] of cases) {
    const err = await fails(new UpdateContributorInsightsCommand(input));
    assert.equal(err.name, name, JSON.stringify(input));
    assert.match(err.message, message);
  }
  const list = await fails(new ListContributorInsightsCommand({ MaxResults: 101 }));
  assert.equal(list.name, "ValidationException");
  assert.match(list.message, /maxResults.*less than or equal to 100/);
});
