// The table operations driven by a real DynamoDB client, the AWS SDK for
// JavaScript v3, against the built kelmardb binary on a loopback port: a
// table's life (create, the SDK's table-exists waiter, describe, list with
// the SDK's paginator, tags, TTL, update, delete), the errors as the SDK's
// exception classes, two creators of one name, and the tables found again
// after the server restarts on the same data directory.
//
// KELMARDB_BINARY names the executable (CTest passes the one it built).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import {
  ResourceInUseException,
  ResourceNotFoundException,
  CreateTableCommand,
  DeleteTableCommand,
  DescribeContinuousBackupsCommand,
  DescribeLimitsCommand,
  DescribeTableCommand,
  DescribeTimeToLiveCommand,
  ListTablesCommand,
  ListTagsOfResourceCommand,
  TagResourceCommand,
  UntagResourceCommand,
  UpdateTableCommand,
  UpdateTimeToLiveCommand,
  paginateListTables,
  waitUntilTableExists,
  waitUntilTableNotExists,
} from "@aws-sdk/client-dynamodb";

import * as support from "./support.mjs";

const WAIT_LIMIT_S = 10;      // the SDK's waiters must be satisfied within this

let server; // { child, output, exited, port }
let dataDir;
let client;

function makeClient(port) {
  return support.makeClient(port, { maxAttempts: 1 });
}

function send(command) {
  return support.send(client, command, server);
}

function sendExpectingError(command) {
  return support.sendExpectingError(client, command, server);
}

function simpleTable(name, extra = {}) {
  return {
    TableName: name,
    AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }],
    KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }],
    BillingMode: "PAY_PER_REQUEST",
    ...extra,
  };
}

before(async () => {
  dataDir = support.makeDataDir("tables");
  server = await support.startServer(dataDir);
  client = makeClient(server.port);
});

after(async () => {
  if (client) client.destroy();
  await support.stopServer(server);
  support.removeDataDir(dataDir);
});

test("a table's life: create, wait, describe, tag, TTL, update, delete", async () => {
  const created = await send(new CreateTableCommand({
    TableName: "life",
    AttributeDefinitions: [
      { AttributeName: "pk", AttributeType: "S" },
      { AttributeName: "sk", AttributeType: "N" },
      { AttributeName: "g", AttributeType: "S" },
    ],
    KeySchema: [
      { AttributeName: "pk", KeyType: "HASH" },
      { AttributeName: "sk", KeyType: "RANGE" },
    ],
    ProvisionedThroughput: { ReadCapacityUnits: 5, WriteCapacityUnits: 5 },
    GlobalSecondaryIndexes: [{
      IndexName: "by_g",
      KeySchema: [{ AttributeName: "g", KeyType: "HASH" }],
      Projection: { ProjectionType: "ALL" },
      ProvisionedThroughput: { ReadCapacityUnits: 1, WriteCapacityUnits: 1 },
    }],
    Tags: [{ Key: "team", Value: "core" }],
  }));
  const description = created.TableDescription;
  assert.equal(description.TableStatus, "CREATING");
  assert.equal(description.TableArn, "arn:aws:dynamodb:us-east-1:420719365812:table/life");
  assert.match(description.TableId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.ok(description.CreationDateTime instanceof Date);
  assert.ok(Math.abs(description.CreationDateTime.getTime() - Date.now()) < 60000);
  assert.equal(description.GlobalSecondaryIndexes[0].IndexStatus, "CREATING");

  await waitUntilTableExists({ client, maxWaitTime: WAIT_LIMIT_S, minDelay: 1 }, { TableName: "life" });
  const { Table } = await send(new DescribeTableCommand({ TableName: "life" }));
  assert.equal(Table.TableStatus, "ACTIVE");
  assert.equal(Table.TableId, description.TableId);
  assert.equal(Table.ItemCount, 0);
  assert.equal(Table.TableSizeBytes, 0);
  assert.deepEqual(Table.KeySchema, [
    { AttributeName: "pk", KeyType: "HASH" },
    { AttributeName: "sk", KeyType: "RANGE" },
  ]);
  assert.equal(Table.GlobalSecondaryIndexes[0].IndexStatus, "ACTIVE");
  assert.equal(Table.GlobalSecondaryIndexes[0].IndexArn, `${Table.TableArn}/index/by_g`);
  assert.equal(Table.ProvisionedThroughput.ReadCapacityUnits, 5);
  assert.equal(Table.DeletionProtectionEnabled, false);

  const arn = Table.TableArn;
  await send(new TagResourceCommand({ ResourceArn: arn, Tags: [{ Key: "env", Value: "test" }] }));
  await send(new UntagResourceCommand({ ResourceArn: arn, TagKeys: ["team"] }));
  const { Tags } = await send(new ListTagsOfResourceCommand({ ResourceArn: arn }));
  assert.deepEqual(Tags, [{ Key: "env", Value: "test" }]);

  await send(new UpdateTimeToLiveCommand({
    TableName: "life",
    TimeToLiveSpecification: { Enabled: true, AttributeName: "expires" },
  }));
  const ttl = await send(new DescribeTimeToLiveCommand({ TableName: "life" }));
  assert.deepEqual(ttl.TimeToLiveDescription, { TimeToLiveStatus: "ENABLED", AttributeName: "expires" });

  const updated = await send(new UpdateTableCommand({
    TableName: "life",
    ProvisionedThroughput: { ReadCapacityUnits: 10, WriteCapacityUnits: 5 },
    StreamSpecification: { StreamEnabled: true, StreamViewType: "NEW_AND_OLD_IMAGES" },
  }));
  assert.equal(updated.TableDescription.TableStatus, "UPDATING");
  const after = (await send(new DescribeTableCommand({ TableName: "life" }))).Table;
  assert.equal(after.TableStatus, "ACTIVE");
  assert.equal(after.ProvisionedThroughput.ReadCapacityUnits, 10);
  assert.ok(after.ProvisionedThroughput.LastIncreaseDateTime instanceof Date);
  assert.deepEqual(after.StreamSpecification, { StreamEnabled: true, StreamViewType: "NEW_AND_OLD_IMAGES" });
  assert.equal(after.LatestStreamArn, `${arn}/stream/${after.LatestStreamLabel}`);
  assert.match(after.LatestStreamLabel, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$/);

  const backups = await send(new DescribeContinuousBackupsCommand({ TableName: "life" }));
  assert.equal(backups.ContinuousBackupsDescription.ContinuousBackupsStatus, "ENABLED");
  assert.equal(backups.ContinuousBackupsDescription.PointInTimeRecoveryDescription.PointInTimeRecoveryStatus, "DISABLED");

  const deleted = await send(new DeleteTableCommand({ TableName: "life" }));
  assert.equal(deleted.TableDescription.TableStatus, "DELETING");
  await waitUntilTableNotExists({ client, maxWaitTime: WAIT_LIMIT_S, minDelay: 1 }, { TableName: "life" });
  const missing = await sendExpectingError(new DescribeTableCommand({ TableName: "life" }));
  assert.ok(missing instanceof ResourceNotFoundException, missing.stack);
});

test("ListTables pages through the SDK's paginator in name order", async () => {
  const names = ["page_c", "page_a", "page_e", "page_b", "page_d"];
  await Promise.all(names.map((name) => send(new CreateTableCommand(simpleTable(name)))));
  const seen = [];
  let pages = 0;
  for await (const page of paginateListTables({ client, pageSize: 2 }, { ExclusiveStartTableName: "page" })) {
    seen.push(...page.TableNames.filter((n) => n.startsWith("page_")));
    pages += 1;
  }
  assert.deepEqual(seen, ["page_a", "page_b", "page_c", "page_d", "page_e"]);
  assert.ok(pages >= 3, `pages: ${pages}`);
  const one = await send(new ListTablesCommand({ ExclusiveStartTableName: "page_d", Limit: 1 }));
  assert.deepEqual(one.TableNames, ["page_e"]);
  await Promise.all(names.map((name) => send(new DeleteTableCommand({ TableName: name }))));
});

test("errors arrive as the SDK's exception classes with DynamoDB's messages", async () => {
  const invalid = await sendExpectingError(new CreateTableCommand(simpleTable("ab")));
  assert.equal(invalid.name, "ValidationException");
  assert.equal(invalid.$metadata.httpStatusCode, 400);
  assert.equal(invalid.message,
    "1 validation error detected: Value 'ab' at 'tableName' failed to satisfy constraint: " +
    "Member must have length greater than or equal to 3");

  const unused = await sendExpectingError(new CreateTableCommand(simpleTable("unused", {
    AttributeDefinitions: [
      { AttributeName: "pk", AttributeType: "S" },
      { AttributeName: "x", AttributeType: "S" },
    ],
  })));
  assert.equal(unused.name, "ValidationException");
  assert.equal(unused.message,
    "One or more parameter values were invalid: Number of attributes in KeySchema does not " +
    "exactly match number of attributes defined in AttributeDefinitions");

  const missing = await sendExpectingError(new DeleteTableCommand({ TableName: "no_such_table" }));
  assert.ok(missing instanceof ResourceNotFoundException, missing.stack);
  assert.equal(missing.message, "Requested resource not found: Table: no_such_table not found");

  await send(new CreateTableCommand(simpleTable("twice", { DeletionProtectionEnabled: true })));
  const again = await sendExpectingError(new CreateTableCommand(simpleTable("twice")));
  assert.ok(again instanceof ResourceInUseException, again.stack);
  assert.equal(again.message, "Table already exists: twice");

  const protectedDelete = await sendExpectingError(new DeleteTableCommand({ TableName: "twice" }));
  assert.equal(protectedDelete.name, "ValidationException");
  await send(new UpdateTableCommand({ TableName: "twice", DeletionProtectionEnabled: false }));
  await send(new DeleteTableCommand({ TableName: "twice" }));

  const foreign = await sendExpectingError(new ListTagsOfResourceCommand({
    ResourceArn: "arn:aws:dynamodb:us-east-1:111111111111:table/twice",
  }));
  assert.equal(foreign.name, "AccessDeniedException");
});

test("two clients creating one table at once: exactly one succeeds", async () => {
  const other = makeClient(server.port);
  try {
    const results = await Promise.allSettled([
      client.send(new CreateTableCommand(simpleTable("contested"))),
      other.send(new CreateTableCommand(simpleTable("contested"))),
    ]);
    const won = results.filter((r) => r.status === "fulfilled");
    const lost = results.filter((r) => r.status === "rejected");
    assert.equal(won.length, 1);
    assert.equal(lost.length, 1);
    assert.ok(lost[0].reason instanceof ResourceInUseException, lost[0].reason.stack);
  } finally {
    other.destroy();
  }
  await send(new DeleteTableCommand({ TableName: "contested" }));
});

test("tables and their settings survive a restart of the server", async () => {
  await send(new CreateTableCommand(simpleTable("kept", { Tags: [{ Key: "k", Value: "v" }] })));
  await send(new UpdateTimeToLiveCommand({
    TableName: "kept",
    TimeToLiveSpecification: { Enabled: true, AttributeName: "ttl" },
  }));
  const before = (await send(new DescribeTableCommand({ TableName: "kept" }))).Table;

  client.destroy();
  await support.stopServer(server);
  server = await support.startServer(dataDir);
  client = makeClient(server.port);

  const after = (await send(new DescribeTableCommand({ TableName: "kept" }))).Table;
  assert.deepEqual(after, before);
  assert.equal(after.BillingModeSummary.BillingMode, "PAY_PER_REQUEST");
  const ttl = await send(new DescribeTimeToLiveCommand({ TableName: "kept" }));
  assert.equal(ttl.TimeToLiveDescription.AttributeName, "ttl");
  const { Tags } = await send(new ListTagsOfResourceCommand({ ResourceArn: after.TableArn }));
  assert.deepEqual(Tags, [{ Key: "k", Value: "v" }]);
  const { TableNames } = await send(new ListTablesCommand({}));
  assert.ok(TableNames.includes("kept"));
  const limits = await send(new DescribeLimitsCommand({}));
  assert.equal(limits.AccountMaxReadCapacityUnits, 80000);
});
