// The DynamoDB Streams API driven by a real client, the AWS SDK for
// JavaScript v3's DynamoDBStreamsClient, against the built kelmardb binary
// on a loopback port: a table with a NEW_AND_OLD_IMAGES stream takes a mix of
// writes (single-item, batch and transaction), and a consumer walks the
// stream as it would DynamoDB's (ListStreams, DescribeStream, a
// TRIM_HORIZON iterator per shard, GetRecords until caught up) and finds
// every change in order with its images; once the stream is disabled its
// shard closes and reads to an end. The errors come as the SDK's classes.
//
// KELMARDB_BINARY names the executable (CTest passes the one it built).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import {
  BatchWriteItemCommand,
  CreateTableCommand,
  DeleteItemCommand,
  DescribeTableCommand,
  PutItemCommand,
  TransactWriteItemsCommand,
  UpdateItemCommand,
  UpdateTableCommand,
} from "@aws-sdk/client-dynamodb";
import {
  DynamoDBStreamsClient,
  DynamoDBStreamsServiceException,
  DescribeStreamCommand,
  GetRecordsCommand,
  GetShardIteratorCommand,
  ListStreamsCommand,
  ResourceNotFoundException,
} from "@aws-sdk/client-dynamodb-streams";

import {
  makeClient,
  makeDataDir,
  removeDataDir,
  send,
  sendExpectingError,
  startServer,
  stopServer,
} from "./support.mjs";

const ACTIVE_LIMIT_MS = 10000; // a new table must be ACTIVE within this
const MAX_PAGES = 50;          // GetRecords calls of one walk

const TABLE = "stream_events"; // pk S, sk N

let server;   // { child, output, exited, port }
let dataDir;
let client;
let streams;

function call(command, via = client) {
  return send(via, command, server);
}

async function failure(command) {
  const err = await sendExpectingError(streams, command, server);
  assert.ok(err instanceof DynamoDBStreamsServiceException, `not a service error: ${err.stack}`);
  return err;
}

before(async () => {
  dataDir = makeDataDir("streams");
  server = await startServer(dataDir);
  client = makeClient(server.port, { maxAttempts: 1 });
  streams = new DynamoDBStreamsClient({
    region: "us-east-1",
    endpoint: `http://127.0.0.1:${server.port}`,
    credentials: { accessKeyId: "AKIDLOCALTEST", secretAccessKey: "local-secret" },
    maxAttempts: 1,
  });
  await call(new CreateTableCommand({
    TableName: TABLE,
    BillingMode: "PAY_PER_REQUEST",
    KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }, { AttributeName: "sk", KeyType: "RANGE" }],
    AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }, { AttributeName: "sk", AttributeType: "N" }],
    StreamSpecification: { StreamEnabled: true, StreamViewType: "NEW_AND_OLD_IMAGES" },
  }));
  const deadline = Date.now() + ACTIVE_LIMIT_MS;
  for (;;) {
    const { Table } = await call(new DescribeTableCommand({ TableName: TABLE }));
    if (Table.TableStatus === "ACTIVE") break;
    assert.ok(Date.now() < deadline, `${TABLE} not ACTIVE within ${ACTIVE_LIMIT_MS} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
});

after(async () => {
  streams?.destroy();
  client?.destroy();
  await stopServer(server);
  removeDataDir(dataDir);
});

const S = (s) => ({ S: s });
const N = (n) => ({ N: String(n) });
const key = (pk, sk) => ({ pk: S(pk), sk: N(sk) });

// Reads one shard from `iterator` until a page comes back empty with a next
// iterator (caught up) or without one (the shard ended).
async function readShard(iterator) {
  const records = [];
  let next = iterator;
  for (let pages = 0; pages < MAX_PAGES; ++pages) {
    const page = await call(new GetRecordsCommand({ ShardIterator: next, Limit: 2 }), streams);
    records.push(...page.Records);
    next = page.NextShardIterator;
    if (next === undefined) return { records, ended: true };
    if (page.Records.length === 0) return { records, ended: false };
  }
  assert.fail(`shard not read within ${MAX_PAGES} pages`);
}

// A consumer's walk: every shard of every stream of the table, parents first.
async function walk() {
  const { Streams } = await call(new ListStreamsCommand({ TableName: TABLE }), streams);
  const all = [];
  for (const { StreamArn } of Streams) {
    const { StreamDescription } = await call(new DescribeStreamCommand({ StreamArn }), streams);
    for (const shard of StreamDescription.Shards) {
      const { ShardIterator } = await call(new GetShardIteratorCommand({
        StreamArn, ShardId: shard.ShardId, ShardIteratorType: "TRIM_HORIZON",
      }), streams);
      const read = await readShard(ShardIterator);
      all.push({ stream: StreamDescription, shard, ...read });
    }
  }
  return all;
}

function summary(record) {
  const out = [record.eventName, record.dynamodb.Keys];
  if (record.dynamodb.NewImage) out.push({ new: record.dynamodb.NewImage });
  if (record.dynamodb.OldImage) out.push({ old: record.dynamodb.OldImage });
  return out;
}

test("a consumer finds every change in order, then the closed shard's end", async () => {
  const started = Math.floor(Date.now() / 1000);
  await call(new PutItemCommand({ TableName: TABLE, Item: { ...key("a", 1), v: S("one") } }));
  await call(new PutItemCommand({ TableName: TABLE, Item: { ...key("b", 2), v: N(2) } }));
  await call(new UpdateItemCommand({
    TableName: TABLE, Key: key("a", 1), UpdateExpression: "SET v = :v, w = :w",
    ExpressionAttributeValues: { ":v": S("two"), ":w": { BOOL: true } },
  }));
  await call(new DeleteItemCommand({ TableName: TABLE, Key: key("b", 2) }));
  await call(new DeleteItemCommand({ TableName: TABLE, Key: key("none", 0) }));  // no change
  await call(new BatchWriteItemCommand({ RequestItems: { [TABLE]: [
    { PutRequest: { Item: { ...key("c", 3), l: { L: [N(1), S("x")] } } } },
  ] } }));
  await call(new TransactWriteItemsCommand({ TransactItems: [
    { Put: { TableName: TABLE, Item: { ...key("d", 4), m: { M: { in: { SS: ["p"] } } } } } },
    { Delete: { TableName: TABLE, Key: key("a", 1) } },
  ] }));

  const expected = [
    ["INSERT", key("a", 1), { new: { ...key("a", 1), v: S("one") } }],
    ["INSERT", key("b", 2), { new: { ...key("b", 2), v: N(2) } }],
    ["MODIFY", key("a", 1), { new: { ...key("a", 1), v: S("two"), w: { BOOL: true } } },
      { old: { ...key("a", 1), v: S("one") } }],
    ["REMOVE", key("b", 2), { old: { ...key("b", 2), v: N(2) } }],
    ["INSERT", key("c", 3), { new: { ...key("c", 3), l: { L: [N(1), S("x")] } } }],
  ];
  // The two writes of the transaction, in either order.
  const transaction = [
    ["INSERT", key("d", 4), { new: { ...key("d", 4), m: { M: { in: { SS: ["p"] } } } } }],
    ["REMOVE", key("a", 1), { old: { ...key("a", 1), v: S("two"), w: { BOOL: true } } }],
  ];

  const [open] = await walk();
  assert.equal(open.stream.StreamStatus, "ENABLED");
  assert.equal(open.stream.StreamViewType, "NEW_AND_OLD_IMAGES");
  assert.equal(open.stream.TableName, TABLE);
  assert.deepEqual(open.stream.KeySchema, [
    { AttributeName: "pk", KeyType: "HASH" }, { AttributeName: "sk", KeyType: "RANGE" },
  ]);
  assert.ok(open.stream.CreationRequestDateTime instanceof Date);
  assert.equal(open.shard.SequenceNumberRange.EndingSequenceNumber, undefined);
  assert.equal(open.ended, false);
  const got = open.records.map(summary);
  assert.deepEqual(got.slice(0, 5), expected);
  assert.deepEqual(got.slice(5).sort((x, y) => x[0].localeCompare(y[0])), transaction);

  let previous = open.shard.SequenceNumberRange.StartingSequenceNumber;
  for (const r of open.records) {
    assert.equal(r.eventVersion, "1.1");
    assert.equal(r.eventSource, "aws:dynamodb");
    assert.equal(r.awsRegion, "us-east-1");
    assert.equal(r.dynamodb.StreamViewType, "NEW_AND_OLD_IMAGES");
    assert.ok(r.dynamodb.SizeBytes > 0);
    assert.ok(r.dynamodb.ApproximateCreationDateTime instanceof Date);
    assert.ok(r.dynamodb.ApproximateCreationDateTime.getTime() / 1000 >= started - 1);
    assert.ok(BigInt(r.dynamodb.SequenceNumber) > BigInt(previous), r.dynamodb.SequenceNumber);
    previous = r.dynamodb.SequenceNumber;
  }
  assert.equal(new Set(open.records.map((r) => r.eventID)).size, open.records.length);

  // Disabled: the shard closes at the last record and a walk reads to its end.
  await call(new UpdateTableCommand({ TableName: TABLE, StreamSpecification: { StreamEnabled: false } }));
  const [closed] = await walk();
  assert.equal(closed.stream.StreamStatus, "DISABLED");
  assert.equal(closed.ended, true);
  assert.equal(closed.records.length, open.records.length);
  assert.equal(closed.shard.SequenceNumberRange.EndingSequenceNumber, previous);
});

test("the errors come as the SDK's exception classes", async () => {
  const { Streams } = await call(new ListStreamsCommand({}), streams);
  assert.ok(Streams.length >= 1);
  const { StreamArn } = Streams[0];

  const missing = await failure(new DescribeStreamCommand({
    StreamArn: StreamArn.replace(/stream\/.*$/, "stream/2000-01-01T00:00:00.000"),
  }));
  assert.ok(missing instanceof ResourceNotFoundException, missing.name);
  assert.match(missing.message, /^Requested resource not found: Stream: .* not found$/);

  const invalid = await failure(new GetRecordsCommand({ ShardIterator: "not an iterator" }));
  assert.equal(invalid.name, "ValidationException");
  assert.equal(invalid.message, "Invalid ShardIterator");

  const { StreamDescription } = await call(new DescribeStreamCommand({ StreamArn }), streams);
  const shard = await failure(new GetShardIteratorCommand({
    StreamArn, ShardId: StreamDescription.Shards[0].ShardId.replace(/.$/, "x"),
    ShardIteratorType: "LATEST",
  }));
  assert.ok(shard instanceof ResourceNotFoundException, shard.name);
});
