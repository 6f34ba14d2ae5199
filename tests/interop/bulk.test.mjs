// StartBulkPutItems, DescribeBulkOperation, ListBulkOperations and
// CancelBulkOperation through the AWS SDK for JavaScript v3, reading objects
// the test writes into the server's bucket directory: a put of a few hundred
// items into a table with an index, with refused lines and a failed
// condition in the report; Ion text; ClientToken idempotency; a paced
// operation cancelled; a missing bucket FAILED; paging; the request checks;
// an operation cut off by a stop that goes on after the restart, its counts
// and report exact.
//
// KELMARDB_BINARY names the executable (CTest passes the one it built).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { gzipSync } from "node:zlib";

import {
  CancelBulkOperationCommand,
  CreateTableCommand,
  DescribeBulkOperationCommand,
  GetItemCommand,
  ListBulkOperationsCommand,
  PutItemCommand,
  QueryCommand,
  ScanCommand,
  StartBulkPutItemsCommand,
} from "@aws-sdk/client-dynamodb";

import * as support from "./support.mjs";

const BULK_LIMIT_MS = 20000;  // an operation of a few hundred items must end within this

let server;
let dataDir;
let client;

before(async () => {
  dataDir = support.makeDataDir("bulk");
  server = await support.startServer(dataDir);
  client = support.makeClient(server.port, { maxAttempts: 1 });
  mkdirSync(path.join(dataDir, "s3", "reports"), { recursive: true });
  await send(new CreateTableCommand({
    TableName: "target",
    AttributeDefinitions: [
      { AttributeName: "pk", AttributeType: "S" },
      { AttributeName: "g", AttributeType: "S" },
    ],
    KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }],
    BillingMode: "PAY_PER_REQUEST",
    GlobalSecondaryIndexes: [{
      IndexName: "by_g",
      KeySchema: [{ AttributeName: "g", KeyType: "HASH" }],
      Projection: { ProjectionType: "ALL" },
    }],
  }));
});

after(async () => {
  client?.destroy();
  await support.stopServer(server);
  support.removeDataDir(dataDir);
});

function send(command) {
  return support.send(client, command, server);
}

function putObject(bucket, key, bytes) {
  const file = path.join(dataDir, "s3", bucket, key);
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, bytes);
}

function reportDir(prefix, arn) {
  return path.join(dataDir, "s3", "reports", prefix, "AWSDynamoDB", arn.split("/").pop());
}

function reportLines(dir, folder) {
  let names;
  try {
    names = readdirSync(path.join(dir, folder)).sort();
  } catch {
    return [];
  }
  return names.flatMap((n) => readFileSync(path.join(dir, folder, n), "utf8").split("\n").filter(Boolean))
    .map((l) => JSON.parse(l));
}

async function bulkDone(arn) {
  const deadline = Date.now() + BULK_LIMIT_MS;
  for (;;) {
    const { BulkOperationDescription: d } =
      await send(new DescribeBulkOperationCommand({ BulkOperationArn: arn }));
    if (d.BulkOperationStatus !== "IN_PROGRESS" && d.BulkOperationStatus !== "CANCELLING") return d;
    assert.ok(Date.now() < deadline, `bulk operation still ${d.BulkOperationStatus}:\n${server.output}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function start(input, output = {}, extra = {}) {
  return send(new StartBulkPutItemsCommand({
    TableName: "target",
    InputS3Configuration: { InputFormat: "DYNAMODB_JSON", ...input },
    OutputS3Configuration: { S3Bucket: "reports", OutputType: ["ERROR", "CONDITION_CHECK_FAILURE"], ...output },
    ...extra,
  }));
}

const line = (record) => JSON.stringify(record);

test("a few hundred items into a table with an index; refused lines and a failed condition reported", async () => {
  await send(new PutItemCommand({ TableName: "target", Item: { pk: { S: "kept" }, v: { N: "1" } } }));
  const first = [];
  for (let i = 0; i < 200; ++i) first.push(line({ Item: { pk: { S: `a${i}` }, g: { S: i % 2 ? "odd" : "even" }, n: { N: String(i) } } }));
  first.splice(50, 0, "not JSON at all");
  first.splice(120, 0, line({ Item: { other: { S: "no key" } } }));
  putObject("bulk-in", "load/part-1.json.gz", gzipSync(first.join("\n") + "\n"));
  putObject("bulk-in", "load/part-2.json.gz", gzipSync([
    ...Array.from({ length: 100 }, (_, i) => line({ Item: { pk: { S: `b${i}` }, g: { S: "second" } } })),
    line({ Item: { pk: { N: "7" } } }),  // the key of the wrong type
    line({ Item: { pk: { S: "kept" }, v: { N: "2" } }, ConditionExpression: "attribute_not_exists(pk)" }),
    line({
      Item: { pk: { S: "fresh" } },
      ConditionExpression: "attribute_not_exists(#k)",
      ExpressionAttributeNames: { "#k": "pk" },
    }),
    line({ Item: { pk: { S: "unused" } }, ConditionExpression: "attribute_exists(pk)", ExpressionAttributeValues: { ":x": { S: "x" } } }),
  ].join("\n")));
  putObject("bulk-in", "elsewhere/c.json.gz", gzipSync(line({ Item: { pk: { S: "zz" } } })));

  const { BulkOperationDescription: started } = await start(
    { S3Bucket: "bulk-in", S3KeyPrefix: "load/", InputCompressionType: "GZIP" },
    { S3KeyPrefix: "runs" });
  assert.equal(started.BulkOperationStatus, "IN_PROGRESS");
  assert.match(started.BulkOperationArn, /^arn:aws:dynamodb:us-east-1:\d{12}:bulk-operation\/\d{14}-[0-9a-f]{8}$/);
  assert.equal(started.TableDetails[0].TableName, "target");
  assert.equal(started.PerformanceTier, "STANDARD");

  const done = await bulkDone(started.BulkOperationArn);
  assert.equal(done.BulkOperationStatus, "COMPLETED_WITH_ERRORS", JSON.stringify(done));
  assert.equal(done.ProcessedItemCount, 306);
  assert.equal(done.FailedItemCount, 4);  // not JSON, no key, wrong key type, unused value
  assert.ok(done.EndTime >= done.StartTime);
  assert.ok(done.TotalInputBytes > 0);
  assert.equal(done.ProcessedInputBytes, done.TotalInputBytes);
  const [usage] = done.BulkOperationUsage;
  assert.equal(usage.TableName, "target");
  assert.ok(usage.Table.BulkPutBytes > 0);
  assert.ok(usage.GlobalSecondaryIndexes.by_g.BulkPutBytes > 0);
  assert.equal(usage.BulkPutBytes, usage.Table.BulkPutBytes + usage.GlobalSecondaryIndexes.by_g.BulkPutBytes);

  const { Items } = await send(new ScanCommand({ TableName: "target", ConsistentRead: true }));
  assert.equal(Items.length, 302);  // 300 items, "fresh", and "kept" left as it was
  const { Item: kept } = await send(new GetItemCommand({ TableName: "target", Key: { pk: { S: "kept" } } }));
  assert.deepEqual(kept.v, { N: "1" });
  const { Count } = await send(new QueryCommand({
    TableName: "target", IndexName: "by_g",
    KeyConditionExpression: "g = :g", ExpressionAttributeValues: { ":g": { S: "odd" } },
  }));
  assert.equal(Count, 100);

  const dir = reportDir("runs", started.BulkOperationArn);
  const manifest = JSON.parse(readFileSync(path.join(dir, "manifest.json"), "utf8"));
  assert.equal(manifest.bulkOperationArn, started.BulkOperationArn);
  assert.equal(manifest.status, "COMPLETED_WITH_ERRORS");
  assert.equal(manifest.failedItemCount, 4);
  assert.equal(manifest.conditionCheckFailedItemCount, 1);
  const errors = reportLines(dir, "error");
  assert.deepEqual(errors.map((e) => [e.S3Key, e.LineNumber]),
    [["load/part-1.json.gz", 51], ["load/part-1.json.gz", 121], ["load/part-2.json.gz", 101], ["load/part-2.json.gz", 104]]);
  assert.equal(errors[0].Record, "not JSON at all");
  assert.equal(errors[2].ErrorCode, "ValidationException");
  assert.deepEqual(errors[2].Item, { pk: { N: "7" } });
  const conditions = reportLines(dir, "condition-check-failure");
  assert.equal(conditions.length, 1);
  assert.deepEqual(conditions[0].Item, { pk: { S: "kept" }, v: { N: "2" } });
  assert.deepEqual(conditions[0].ExistingItem, { pk: { S: "kept" }, v: { N: "1" } });
  assert.equal(conditions[0].LineNumber, 102);
  // A part for each object with entries, every one listed in the manifest.
  assert.deepEqual(manifest.files.map((f) => f.outputType), ["ERROR", "ERROR", "CONDITION_CHECK_FAILURE"]);
  for (const f of manifest.files) readFileSync(path.join(dataDir, "s3", "reports", f.s3Key));
});

test("Ion text, and a ClientToken that returns the same operation", async () => {
  putObject("bulk-ion", "data.ion", [
    "$ion_1_0 {Item:{pk:\"ion1\",g:\"ion\",n:103.,ss:$dynamodb_SS::[\"a\",\"b\"]}}",
    "$ion_1_0 {Item:{pk:\"ion2\",g:\"ion\"}}",
  ].join("\n") + "\n");
  const input = { S3Bucket: "bulk-ion", InputFormat: "ION" };
  const { BulkOperationDescription: a } = await start(input, { OutputType: ["ERROR"] }, { ClientToken: "ion-token" });
  const { BulkOperationDescription: b } = await start(input, { OutputType: ["ERROR"] }, { ClientToken: "ion-token" });
  assert.equal(b.BulkOperationArn, a.BulkOperationArn);
  const mismatch = await support.sendExpectingError(client, new StartBulkPutItemsCommand({
    TableName: "target",
    InputS3Configuration: input,
    OutputS3Configuration: { S3Bucket: "reports", OutputType: ["ERROR", "CONDITION_CHECK_FAILURE"] },
    ClientToken: "ion-token",
  }), server);
  assert.equal(mismatch.name, "IdempotentParameterMismatchException");

  const done = await bulkDone(a.BulkOperationArn);
  assert.equal(done.BulkOperationStatus, "COMPLETED", JSON.stringify(done));
  assert.equal(done.ProcessedItemCount, 2);
  assert.equal(done.FailedItemCount, 0);
  assert.equal(done.ClientToken, "ion-token");
  const { Item } = await send(new GetItemCommand({ TableName: "target", Key: { pk: { S: "ion1" } } }));
  assert.deepEqual(Item.n, { N: "103" });
  assert.deepEqual(Item.ss.SS.sort(), ["a", "b"]);
});

test("a paced operation cancelled between batches ends CANCELLED with what it wrote kept", async () => {
  putObject("bulk-slow", "all.json", Array.from({ length: 400 },
    (_, i) => line({ Item: { pk: { S: `slow${i}` } } })).join("\n"));
  const { BulkOperationDescription: started } = await start(
    { S3Bucket: "bulk-slow" }, { S3KeyPrefix: "slow" }, { MaxWriteRequestUnits: 100, PerformanceTier: "ACCELERATED" });
  assert.equal(started.MaxWriteRequestUnits, 100);
  await new Promise((resolve) => setTimeout(resolve, 300));
  const cancel = await send(new CancelBulkOperationCommand({ BulkOperationArn: started.BulkOperationArn }));
  assert.deepEqual([cancel.BulkOperationArn, cancel.BulkOperationStatus], [started.BulkOperationArn, "CANCELLING"]);

  const done = await bulkDone(started.BulkOperationArn);
  assert.equal(done.BulkOperationStatus, "CANCELLED", JSON.stringify(done));
  assert.ok(done.FailureCode && done.FailureMessage);
  assert.ok(done.ProcessedItemCount > 0 && done.ProcessedItemCount < 400, String(done.ProcessedItemCount));
  const { Count } = await send(new ScanCommand({
    TableName: "target", ConsistentRead: true, Select: "COUNT",
    FilterExpression: "begins_with(pk, :p)", ExpressionAttributeValues: { ":p": { S: "slow" } },
  }));
  assert.equal(Count, done.ProcessedItemCount);
  const manifest = JSON.parse(readFileSync(path.join(reportDir("slow", started.BulkOperationArn), "manifest.json"), "utf8"));
  assert.equal(manifest.status, "CANCELLED");

  const again = await support.sendExpectingError(client,
    new CancelBulkOperationCommand({ BulkOperationArn: started.BulkOperationArn }), server);
  assert.equal(again.name, "ValidationException");
});

test("a missing bucket ends FAILED with S3's reason; ListBulkOperations pages, the most recent first", async () => {
  const { BulkOperationDescription: started } = await start({ S3Bucket: "no-such-bucket" });
  const done = await bulkDone(started.BulkOperationArn);
  assert.equal(done.BulkOperationStatus, "FAILED");
  assert.equal(done.FailureCode, "NoSuchBucket");

  const seen = [];
  let NextToken;
  do {
    const page = await send(new ListBulkOperationsCommand({ MaxResults: 2, NextToken }));
    assert.ok(page.BulkOperationsSummaryList.length <= 2);
    seen.push(...page.BulkOperationsSummaryList);
    NextToken = page.NextToken;
    if (NextToken) assert.match(NextToken, /^([0-9a-f]{16})+$/);
  } while (NextToken);
  assert.equal(seen.length, 4);
  assert.equal(seen[0].BulkOperationArn, started.BulkOperationArn);
  assert.equal(seen[0].BulkOperationStatus, "FAILED");
  assert.ok(seen.every((s, i) => i === 0 || s.StartTime <= seen[i - 1].StartTime));
  assert.ok(seen.every((s) => s.EndTime));
});

test("bad requests get DynamoDB's error types", async () => {
  const valid = {
    TableName: "target",
    InputS3Configuration: { S3Bucket: "bulk-in", InputFormat: "DYNAMODB_JSON" },
    OutputS3Configuration: { S3Bucket: "reports", OutputType: ["ERROR"] },
  };
  const cases = [
    ["a missing table", { ...valid, TableName: "nope" }, "ResourceNotFoundException"],
    ["CSV input", { ...valid, InputS3Configuration: { S3Bucket: "bulk-in", InputFormat: "CSV" } }, "ValidationException", /inputFormat/],
    ["no output type", { ...valid, OutputS3Configuration: { S3Bucket: "reports", OutputType: [] } }, "ValidationException", /outputType/],
    ["an unknown output type", { ...valid, OutputS3Configuration: { OutputType: ["ALL"] } }, "ValidationException", /outputType.member/],
    ["no rate", { ...valid, MaxWriteRequestUnits: 0 }, "ValidationException", /maxWriteRequestUnits/],
    ["a bad tier", { ...valid, PerformanceTier: "FAST" }, "ValidationException", /performanceTier/],
    ["a bucket name S3 refuses", { ...valid, InputS3Configuration: { S3Bucket: "../up", InputFormat: "ION" } }, "ValidationException", /bucket name/],
    ["a prefix leaving the bucket", { ...valid, OutputS3Configuration: { S3Bucket: "reports", S3KeyPrefix: "a/../../x", OutputType: ["ERROR"] } }, "ValidationException", /key prefix/],
    ["a KMS key without KMS", { ...valid, OutputS3Configuration: { S3Bucket: "reports", OutputType: ["ERROR"], S3SseAlgorithm: "AES256", S3SseKmsKeyId: "k" } }, "ValidationException", /S3SseKmsKeyId/],
  ];
  for (const [name, input, type, message] of cases) {
    const err = await support.sendExpectingError(client, new StartBulkPutItemsCommand(input), server);
    assert.equal(err.name, type, name);
    if (message) assert.match(err.message, message, name);
  }
  const arn = "arn:aws:dynamodb:us-east-1:000000000000:bulk-operation/00000000000000-00000000";
  const missing = await support.sendExpectingError(client, new DescribeBulkOperationCommand({ BulkOperationArn: arn }), server);
  assert.equal(missing.name, "ResourceNotFoundException");
  const short = await support.sendExpectingError(client, new CancelBulkOperationCommand({ BulkOperationArn: "arn:short" }), server);
  assert.equal(short.name, "ValidationException");
  const page = await support.sendExpectingError(client, new ListBulkOperationsCommand({ MaxResults: 26 }), server);
  assert.match(page.message, /maxResults/);
});

test("an operation cut off by a stop goes on after the restart with exact counts and report", async () => {
  putObject("bulk-restart", "1.json", [
    ...Array.from({ length: 100 }, (_, i) => line({ Item: { pk: { S: `r1-${i}` } } })), "bad one"].join("\n"));
  putObject("bulk-restart", "2.json", [
    ...Array.from({ length: 200 }, (_, i) => line({ Item: { pk: { S: `r2-${i}` } } })), "bad two"].join("\n"));
  const { BulkOperationDescription: started } = await start(
    { S3Bucket: "bulk-restart" }, { S3KeyPrefix: "restart" }, { MaxWriteRequestUnits: 250 });
  await new Promise((resolve) => setTimeout(resolve, 700));  // into the second object
  client.destroy();
  await support.stopServer(server);
  server = await support.startServer(dataDir);
  client = support.makeClient(server.port, { maxAttempts: 1 });
  // At its pace the operation needs 1.2 s: the stop cut it off.
  const { BulkOperationDescription: resumed } =
    await send(new DescribeBulkOperationCommand({ BulkOperationArn: started.BulkOperationArn }));
  assert.equal(resumed.BulkOperationStatus, "IN_PROGRESS");

  const done = await bulkDone(started.BulkOperationArn);
  assert.equal(done.BulkOperationStatus, "COMPLETED_WITH_ERRORS", JSON.stringify(done));
  assert.equal(done.ProcessedItemCount, 302);
  assert.equal(done.FailedItemCount, 2);
  assert.equal(done.ProcessedInputBytes, done.TotalInputBytes);
  const errors = reportLines(reportDir("restart", started.BulkOperationArn), "error");
  assert.deepEqual(errors.map((e) => e.Record), ["bad one", "bad two"]);
  const { Count } = await send(new ScanCommand({
    TableName: "target", ConsistentRead: true, Select: "COUNT",
    FilterExpression: "begins_with(pk, :p)", ExpressionAttributeValues: { ":p": { S: "r" } },
  }));
  assert.equal(Count, 300);
});
