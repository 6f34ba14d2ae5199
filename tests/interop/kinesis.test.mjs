// Kinesis streaming destinations through the AWS SDK for JavaScript v3,
// delivered to kinesalite (pinned in package.json, run in this process on
// 127.0.0.1) and read back with the SDK's Kinesis client: every change
// arrives in DynamoDB's record format, one item's changes in order, the
// precision as set; changes acknowledged while the endpoint is down and the
// server is then killed arrive once both are back; a disabled destination
// gets nothing more. A server without an endpoint takes the same calls, and
// the command line's. Bad input gets DynamoDB's errors.
//
// KELMARDB_BINARY names the executable (CTest passes the one it built).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { createRequire } from "node:module";
import { execFile, spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";

import {
  BatchWriteItemCommand,
  CreateTableCommand,
  DeleteItemCommand,
  DescribeKinesisStreamingDestinationCommand,
  DisableKinesisStreamingDestinationCommand,
  EnableKinesisStreamingDestinationCommand,
  PutItemCommand,
  UpdateItemCommand,
  UpdateKinesisStreamingDestinationCommand,
} from "@aws-sdk/client-dynamodb";
import {
  CreateStreamCommand,
  DescribeStreamCommand,
  GetRecordsCommand,
  GetShardIteratorCommand,
  KinesisClient,
} from "@aws-sdk/client-kinesis";
import { NodeHttpHandler } from "@smithy/node-http-handler";

import * as support from "./support.mjs";

const require = createRequire(import.meta.url);
const kinesalite = require("kinesalite");

const STREAM = "ddb-changes";
const STREAM_ARN = `arn:aws:kinesis:us-east-1:000000000000:stream/${STREAM}`;
const WAIT_MS = 10000; // records must arrive within this

let kinesisServer;
let kinesisPort;
let kinesis;
let server;
let dataDir;
let client;
let iterator; // where the next read of the shard starts

const send = (command, via = client, at = server) => support.send(via, command, at);
const fails = (command, via = client, at = server) => support.sendExpectingError(via, command, at);

function kinesisListen() {
  return new Promise((resolve) => http.Server.prototype.listen.call(kinesisServer, kinesisPort, "127.0.0.1", resolve));
}

// Stops taking connections without losing the stream's records.
function kinesisPause() {
  return new Promise((resolve) => {
    http.Server.prototype.close.call(kinesisServer, resolve);
    kinesisServer.closeAllConnections?.();
  });
}

async function startKelmar() {
  Object.assign(process.env, {
    KELMAR_KINESIS_ENDPOINT: `http://127.0.0.1:${kinesisPort}`,
    KELMAR_KINESIS_ACCESS_KEY_ID: "AKIDKINESIS",
    KELMAR_KINESIS_SECRET_ACCESS_KEY: "kinesis-secret",
  });
  try {
    server = await support.startServer(dataDir);
  } finally {
    delete process.env.KELMAR_KINESIS_ENDPOINT;
    delete process.env.KELMAR_KINESIS_ACCESS_KEY_ID;
    delete process.env.KELMAR_KINESIS_SECRET_ACCESS_KEY;
  }
  client?.destroy();
  client = support.makeClient(server.port, { maxAttempts: 1 });
}

// Reads the shard on until `count` more records came, or fails after WAIT_MS.
async function nextRecords(count) {
  const out = [];
  const deadline = Date.now() + WAIT_MS;
  while (out.length < count) {
    assert.ok(Date.now() < deadline, `only ${out.length} of ${count} records arrived:\n${server.output}`);
    const page = await kinesis.send(new GetRecordsCommand({ ShardIterator: iterator }));
    iterator = page.NextShardIterator;
    out.push(...page.Records.map((r) => ({ partitionKey: r.PartitionKey, ...JSON.parse(Buffer.from(r.Data).toString("utf8")) })));
    if (page.Records.length === 0) await new Promise((r) => setTimeout(r, 50));
  }
  return out;
}

async function describe(via = client, at = server) {
  const d = await send(new DescribeKinesisStreamingDestinationCommand({ TableName: "kin" }), via, at);
  return d.KinesisDataStreamDestinations;
}

before(async () => {
  kinesisPort = await support.freePort();
  kinesisServer = kinesalite({ createStreamMs: 0, deleteStreamMs: 0, updateStreamMs: 0 });
  await kinesisListen();
  kinesis = new KinesisClient({
    region: "us-east-1", endpoint: `http://127.0.0.1:${kinesisPort}`,
    credentials: { accessKeyId: "AKIDKINESIS", secretAccessKey: "kinesis-secret" },
    // kinesalite speaks HTTP/1.1; the Kinesis client would otherwise use HTTP/2.
    requestHandler: new NodeHttpHandler(),
  });
  await kinesis.send(new CreateStreamCommand({ StreamName: STREAM, ShardCount: 1 }));
  const described = await kinesis.send(new DescribeStreamCommand({ StreamName: STREAM }));
  const shard = described.StreamDescription.Shards[0].ShardId;
  iterator = (await kinesis.send(new GetShardIteratorCommand({
    StreamName: STREAM, ShardId: shard, ShardIteratorType: "TRIM_HORIZON",
  }))).ShardIterator;
  dataDir = support.makeDataDir("kinesis");
  await startKelmar();
  await send(new CreateTableCommand({
    TableName: "kin",
    AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }],
    KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }],
    BillingMode: "PAY_PER_REQUEST",
  }));
});

after(async () => {
  client?.destroy();
  kinesis?.destroy();
  await support.stopServer(server);
  support.removeDataDir(dataDir);
  await new Promise((resolve) => kinesisServer.close(() => resolve()));
});

test("every change arrives in DynamoDB's format, each item's in order", async () => {
  const enabled = await send(new EnableKinesisStreamingDestinationCommand({ TableName: "kin", StreamArn: STREAM_ARN }));
  assert.equal(enabled.DestinationStatus, "ENABLING");
  assert.deepEqual(enabled.EnableKinesisStreamingConfiguration, { ApproximateCreationDateTimePrecision: "MILLISECOND" });
  const [destination] = await describe();
  assert.equal(destination.DestinationStatus, "ACTIVE");
  assert.equal(destination.StreamArn, STREAM_ARN);

  const started = Date.now();
  await send(new PutItemCommand({ TableName: "kin", Item: { pk: { S: "a" }, n: { N: "1" } } }));
  await send(new UpdateItemCommand({ TableName: "kin", Key: { pk: { S: "a" } }, UpdateExpression: "SET n = n + :one", ExpressionAttributeValues: { ":one": { N: "1" } } }));
  await send(new PutItemCommand({ TableName: "kin", Item: { pk: { S: "b" } } }));
  await send(new PutItemCommand({ TableName: "kin", Item: { pk: { S: "b" } } })); // changes nothing: no record
  await send(new DeleteItemCommand({ TableName: "kin", Key: { pk: { S: "a" } } }));
  await send(new BatchWriteItemCommand({ RequestItems: { kin: [1, 2, 3].map((i) => ({ PutRequest: { Item: { pk: { S: "c" }, i: { N: String(i) } } } })).slice(0, 1) } }));
  for (let i = 2; i <= 3; ++i) await send(new PutItemCommand({ TableName: "kin", Item: { pk: { S: "c" }, i: { N: String(i) } } }));

  const records = await nextRecords(7);
  const first = records[0];
  assert.equal(first.eventName, "INSERT");
  assert.equal(first.tableName, "kin");
  assert.equal(first.recordFormat, "application/json");
  assert.equal(first.eventSource, "aws:dynamodb");
  assert.equal(first.awsRegion, "us-east-1");
  assert.equal(first.userIdentity, null);
  assert.deepEqual(first.dynamodb.Keys, { pk: { S: "a" } });
  assert.deepEqual(first.dynamodb.NewImage, { pk: { S: "a" }, n: { N: "1" } });
  assert.equal(first.dynamodb.ApproximateCreationDateTimePrecision, "MILLISECOND");
  assert.ok(Math.abs(first.dynamodb.ApproximateCreationDateTime - started) < 5000);
  assert.ok(first.dynamodb.SizeBytes > 0);

  const byItem = {};
  for (const r of records) (byItem[r.dynamodb.Keys.pk.S] ??= []).push(r);
  assert.deepEqual(byItem.a.map((r) => r.eventName), ["INSERT", "MODIFY", "REMOVE"]);
  assert.deepEqual(byItem.a[1].dynamodb.OldImage, { pk: { S: "a" }, n: { N: "1" } });
  assert.deepEqual(byItem.a[1].dynamodb.NewImage, { pk: { S: "a" }, n: { N: "2" } });
  assert.deepEqual(byItem.a[2].dynamodb.OldImage, { pk: { S: "a" }, n: { N: "2" } });
  assert.equal(byItem.a[2].dynamodb.NewImage, undefined);
  assert.deepEqual(byItem.b.map((r) => r.eventName), ["INSERT"]);
  assert.deepEqual(byItem.c.map((r) => r.dynamodb.NewImage.i.N), ["1", "2", "3"]);
  assert.equal(new Set(records.map((r) => r.eventID)).size, 7);
  assert.equal(new Set(byItem.c.map((r) => r.partitionKey)).size, 1, "one item, one partition key");
});

test("changes made while the endpoint is down survive a kill and arrive once both are back", async () => {
  await kinesisPause();
  for (let i = 0; i < 5; ++i) await send(new PutItemCommand({ TableName: "kin", Item: { pk: { S: "d" }, i: { N: String(i) } } }));
  await send(new PutItemCommand({ TableName: "kin", Item: { pk: { S: "e" } } }));
  const deadline = Date.now() + WAIT_MS;
  let description;
  while (!description) {
    assert.ok(Date.now() < deadline, "the failing delivery was never described");
    [{ DestinationStatusDescription: description }] = await describe();
    if (!description) await new Promise((r) => setTimeout(r, 50));
  }
  assert.match(description, /retried/);

  server.child.kill("SIGKILL");
  await server.exited;
  await kinesisListen();
  await startKelmar();
  const records = await nextRecords(6);
  const d = records.filter((r) => r.dynamodb.Keys.pk.S === "d").map((r) => r.dynamodb.NewImage.i.N);
  assert.deepEqual(d.filter((v, i) => d.indexOf(v) === i), ["0", "1", "2", "3", "4"], "in order, at least once");
  assert.ok(records.some((r) => r.dynamodb.Keys.pk.S === "e"));
  const [after] = await describe();
  assert.equal(after.DestinationStatus, "ACTIVE");
});

test("the precision is updated, and a disabled destination gets nothing more", async () => {
  const updated = await send(new UpdateKinesisStreamingDestinationCommand({
    TableName: "kin", StreamArn: STREAM_ARN,
    UpdateKinesisStreamingConfiguration: { ApproximateCreationDateTimePrecision: "MICROSECOND" },
  }));
  assert.equal(updated.DestinationStatus, "UPDATING");
  const before = Date.now() * 1000;
  await send(new PutItemCommand({ TableName: "kin", Item: { pk: { S: "f" } } }));
  const [micro] = await nextRecords(1);
  assert.equal(micro.dynamodb.ApproximateCreationDateTimePrecision, "MICROSECOND");
  assert.ok(Math.abs(micro.dynamodb.ApproximateCreationDateTime - before) < 5e6);

  const disabled = await send(new DisableKinesisStreamingDestinationCommand({ TableName: "kin", StreamArn: STREAM_ARN }));
  assert.equal(disabled.DestinationStatus, "DISABLING");
  assert.equal((await describe())[0].DestinationStatus, "DISABLED");
  await send(new PutItemCommand({ TableName: "kin", Item: { pk: { S: "g" } } }));
  await new Promise((r) => setTimeout(r, 300));
  const page = await kinesis.send(new GetRecordsCommand({ ShardIterator: iterator }));
  assert.equal(page.Records.length, 0);
});

test("bad input gets DynamoDB's errors", async () => {
  await send(new EnableKinesisStreamingDestinationCommand({ TableName: "kin", StreamArn: STREAM_ARN }));
  const cases = [
    [new EnableKinesisStreamingDestinationCommand({ TableName: "kin", StreamArn: STREAM_ARN }), "ValidationException", /already streaming/],
    [new EnableKinesisStreamingDestinationCommand({ TableName: "kin", StreamArn: `${STREAM_ARN}-other` }), "ValidationException", /one Kinesis data stream at a time/],
    [new DisableKinesisStreamingDestinationCommand({
      TableName: "kin", StreamArn: STREAM_ARN, EnableKinesisStreamingConfiguration: { ApproximateCreationDateTimePrecision: "MILLISECOND" },
    }), "ValidationException", /cannot be given when disabling/],
    [new EnableKinesisStreamingDestinationCommand({ TableName: "kin", StreamArn: "arn:aws:sqs:us-east-1:000000000000:queue" }), "ValidationException", /Invalid StreamArn/],
    [new EnableKinesisStreamingDestinationCommand({ TableName: "kin", StreamArn: "short" }), "ValidationException", /streamArn.*length greater than or equal to 37/],
    [new EnableKinesisStreamingDestinationCommand({ TableName: "kin" }), "ValidationException", /streamArn.*must not be null/],
    [new EnableKinesisStreamingDestinationCommand({ TableName: "nope", StreamArn: STREAM_ARN }), "ResourceNotFoundException", /nope/],
    [new EnableKinesisStreamingDestinationCommand({
      TableName: "kin", StreamArn: STREAM_ARN, EnableKinesisStreamingConfiguration: { ApproximateCreationDateTimePrecision: "SECOND" },
    }), "ValidationException", /enum value set: \[MILLISECOND, MICROSECOND\]/],
    [new DisableKinesisStreamingDestinationCommand({ TableName: "kin", StreamArn: `${STREAM_ARN}-other` }), "ValidationException", /not streaming/],
    [new UpdateKinesisStreamingDestinationCommand({
      TableName: "kin", StreamArn: STREAM_ARN, UpdateKinesisStreamingConfiguration: { ApproximateCreationDateTimePrecision: "MILLISECOND" },
    }), "ValidationException", /Precision is already set/],
  ];
  for (const [command, name, message] of cases) {
    const err = await fails(command);
    assert.equal(err.name, name, `${command.constructor.name}: ${err.message}`);
    assert.match(err.message, message);
  }
});

const found = spawnSync("aws", ["--version"], { encoding: "utf8" });
const noCli = found.error || found.status !== 0;

test("without an endpoint a destination is ACTIVE and says nothing is sent; the command line's calls", async () => {
  const otherDir = support.makeDataDir("kinesis-none");
  const other = await support.startServer(otherDir);
  const via = support.makeClient(other.port, { maxAttempts: 1 });
  try {
    await send(new CreateTableCommand({
      TableName: "kin", AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }],
      KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }], BillingMode: "PAY_PER_REQUEST",
    }), via, other);
    if (noCli) {
      await send(new EnableKinesisStreamingDestinationCommand({ TableName: "kin", StreamArn: STREAM_ARN }), via, other);
    } else {
      const home = path.join(otherDir, "home");
      mkdirSync(home);
      const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith("AWS_")));
      Object.assign(env, { HOME: home, AWS_ACCESS_KEY_ID: "AKIDLOCALTEST", AWS_SECRET_ACCESS_KEY: "local-secret", AWS_DEFAULT_REGION: "us-east-1", AWS_PAGER: "" });
      const aws = (...args) => new Promise((resolve) => {
        const argv = ["dynamodb", ...args, "--endpoint-url", `http://127.0.0.1:${other.port}`, "--output", "json"];
        execFile("aws", argv, { env, timeout: 20000, encoding: "utf8" }, (err, stdout, stderr) => {
          assert.equal(err, null, `aws dynamodb ${args.join(" ")}:\n${stderr}`);
          resolve(JSON.parse(stdout));
        });
      });
      const enabled = await aws("enable-kinesis-streaming-destination", "--table-name", "kin", "--stream-arn", STREAM_ARN);
      assert.equal(enabled.DestinationStatus, "ENABLING");
      const described = await aws("describe-kinesis-streaming-destination", "--table-name", "kin");
      assert.equal(described.KinesisDataStreamDestinations[0].DestinationStatus, "ACTIVE");
    }
    const [destination] = await describe(via, other);
    assert.equal(destination.DestinationStatus, "ACTIVE");
    assert.match(destination.DestinationStatusDescription, /not delivered/);
  } finally {
    via.destroy();
    await support.stopServer(other);
    support.removeDataDir(otherDir);
  }
});
