// PartiQL driven by a real client, the DocumentClient of the AWS SDK for
// JavaScript v3 (lib-dynamodb's ExecuteStatementCommand,
// BatchExecuteStatementCommand and ExecuteTransactionCommand), against the
// built kelmardb binary on a loopback port: a query and a scan and their
// pages, each write and its errors as the SDK's exception classes, a batch
// answered per statement, and a transaction that writes all or nothing.
//
// KELMARDB_BINARY names the executable (CTest passes the one it built).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import {
  DynamoDBServiceException,
  ConditionalCheckFailedException,
  DuplicateItemException,
  ResourceNotFoundException,
  TransactionCanceledException,
  CreateTableCommand,
  DescribeTableCommand,
} from "@aws-sdk/client-dynamodb";
import {
  DynamoDBDocumentClient,
  BatchExecuteStatementCommand,
  ExecuteStatementCommand,
  ExecuteTransactionCommand,
  GetCommand,
  PutCommand,
} from "@aws-sdk/lib-dynamodb";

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

const TABLE = "partiql_range"; // pk S, sk N

let server; // { child, output, exited, port }
let dataDir;
let client;
let doc;

function call(command) {
  return send(doc, command, server);
}

async function failure(command) {
  const err = await sendExpectingError(doc, command, server);
  assert.ok(err instanceof DynamoDBServiceException, `not a service error: ${err.stack}`);
  return err;
}

function statement(Statement, Parameters) {
  return new ExecuteStatementCommand(Parameters ? { Statement, Parameters } : { Statement });
}

async function get(pk, sk) {
  const { Item } = await call(new GetCommand({ TableName: TABLE, Key: { pk, sk }, ConsistentRead: true }));
  return Item;
}

before(async () => {
  dataDir = makeDataDir("partiql");
  server = await startServer(dataDir);
  client = makeClient(server.port, { maxAttempts: 1 });
  doc = DynamoDBDocumentClient.from(client);
  await send(client, new CreateTableCommand({
    TableName: TABLE,
    BillingMode: "PAY_PER_REQUEST",
    KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }, { AttributeName: "sk", KeyType: "RANGE" }],
    AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }, { AttributeName: "sk", AttributeType: "N" }],
  }), server);
  const deadline = Date.now() + ACTIVE_LIMIT_MS;
  for (;;) {
    const { Table } = await send(client, new DescribeTableCommand({ TableName: TABLE }), server);
    if (Table.TableStatus === "ACTIVE") break;
    assert.ok(Date.now() < deadline, `${TABLE} not ACTIVE within ${ACTIVE_LIMIT_MS} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  for (let sk = 1; sk <= 5; ++sk) {
    await call(new PutCommand({ TableName: TABLE, Item: { pk: "q", sk, v: sk * 10, tags: new Set(["a"]) } }));
  }
  await call(new PutCommand({ TableName: TABLE, Item: { pk: "r", sk: 1, v: 20 } }));
});

after(async () => {
  doc?.destroy();
  client?.destroy();
  await stopServer(server);
  removeDataDir(dataDir);
});

test("a SELECT on the partition key is a Query, in sort-key order either way", async () => {
  const up = await call(statement(`SELECT sk, v FROM "${TABLE}" WHERE pk = ? AND sk >= ?`, ["q", 3]));
  assert.deepEqual(up.Items, [{ sk: 3, v: 30 }, { sk: 4, v: 40 }, { sk: 5, v: 50 }]);
  assert.equal(up.NextToken, undefined);
  const down = await call(statement(`SELECT sk FROM "${TABLE}" WHERE pk = 'q' ORDER BY sk DESC`));
  assert.deepEqual(down.Items.map((i) => i.sk), [5, 4, 3, 2, 1]);
  const set = await call(statement(`SELECT pk, sk FROM "${TABLE}" WHERE pk IN ['r', 'q'] AND sk IN [1, 5]`));
  assert.deepEqual(set.Items.map((i) => `${i.pk}/${i.sk}`), ["r/1", "q/1", "q/5"]);
  const whole = await call(statement(`SELECT * FROM "${TABLE}" WHERE pk = 'q' AND sk = 2`));
  assert.deepEqual(whole.Items, [{ pk: "q", sk: 2, v: 20, tags: new Set(["a"]) }]);
});

test("any other SELECT is a Scan filtered by its WHERE, paged by NextToken", async () => {
  const filtered = await call(statement(`SELECT pk, sk FROM "${TABLE}" WHERE v = 20`));
  assert.deepEqual(filtered.Items.map((i) => `${i.pk}/${i.sk}`).sort(), ["q/2", "r/1"]);

  const seen = [];
  let NextToken;
  for (let page = 0; page < 10; ++page) {
    const reply = await call(new ExecuteStatementCommand({ Statement: `SELECT * FROM "${TABLE}"`, Limit: 2, NextToken }));
    assert.ok(reply.Items.length <= 2);
    seen.push(...reply.Items.map((i) => `${i.pk}/${i.sk}`));
    NextToken = reply.NextToken;
    if (!NextToken) break;
  }
  assert.equal(NextToken, undefined);
  assert.deepEqual(seen.sort(), ["q/1", "q/2", "q/3", "q/4", "q/5", "r/1"]);

  const bad = await failure(new ExecuteStatementCommand({ Statement: `SELECT * FROM "${TABLE}"`, NextToken: "bm9wZQ==" }));
  assert.equal(bad.name, "ValidationException");
});

test("INSERT, UPDATE and DELETE write as DynamoDB does", async () => {
  const inserted = await call(statement(`INSERT INTO "${TABLE}" VALUE {'pk': ?, 'sk': ?, 'n': ?}`, ["w", 1, 7]));
  assert.deepEqual(inserted.Items, []);
  assert.deepEqual(await get("w", 1), { pk: "w", sk: 1, n: 7 });
  const duplicate = await failure(statement(`INSERT INTO "${TABLE}" VALUE {'pk': 'w', 'sk': 1}`));
  assert.ok(duplicate instanceof DuplicateItemException, duplicate.name);
  assert.equal(duplicate.message, "Duplicate primary key exists in table");

  const updated = await call(statement(`UPDATE "${TABLE}" SET n = n + 1 WHERE pk = 'w' AND sk = 1 RETURNING MODIFIED NEW *`));
  assert.deepEqual(updated.Items, [{ n: 8 }]);
  const missing = await failure(statement(`UPDATE "${TABLE}" SET n = 1 WHERE pk = 'w' AND sk = 2`));
  assert.ok(missing instanceof ConditionalCheckFailedException, missing.name);
  assert.equal(await get("w", 2), undefined);
  const noKey = await failure(statement(`UPDATE "${TABLE}" SET n = 1 WHERE pk = 'w'`));
  assert.equal(noKey.name, "ValidationException");
  assert.equal(noKey.message, "Where clause does not contain a mandatory equality on all key attributes");

  const refused = await failure(statement(`DELETE FROM "${TABLE}" WHERE pk = 'w' AND sk = 1 AND n = 0`));
  assert.ok(refused instanceof ConditionalCheckFailedException, refused.name);
  const deleted = await call(statement(`DELETE FROM "${TABLE}" WHERE pk = 'w' AND sk = 1 RETURNING ALL OLD *`));
  assert.deepEqual(deleted.Items, [{ pk: "w", sk: 1, n: 8 }]);
  assert.equal(await get("w", 1), undefined);

  const unknown = await failure(statement(`SELECT * FROM "nothing" WHERE pk = 'w'`));
  assert.ok(unknown instanceof ResourceNotFoundException, unknown.name);
});

test("BatchExecuteStatement answers each statement in order", async () => {
  const reads = await call(new BatchExecuteStatementCommand({
    Statements: [
      { Statement: `SELECT v FROM "${TABLE}" WHERE pk = ? AND sk = ?`, Parameters: ["q", 4] },
      { Statement: `SELECT * FROM "${TABLE}" WHERE pk = 'none' AND sk = 1` },
      { Statement: `SELECT * FROM "${TABLE}" WHERE pk = 'q'` },
    ],
  }));
  assert.deepEqual(reads.Responses[0], { TableName: TABLE, Item: { v: 40 } });
  assert.deepEqual(reads.Responses[1], { TableName: TABLE });
  assert.equal(reads.Responses[2].Error.Code, "ValidationError");

  const writes = await call(new BatchExecuteStatementCommand({
    Statements: [
      { Statement: `INSERT INTO "${TABLE}" VALUE {'pk': 'b', 'sk': 1}` },
      { Statement: `INSERT INTO "${TABLE}" VALUE {'pk': 'q', 'sk': 1}` },
      { Statement: `UPDATE "${TABLE}" SET v = 0 WHERE pk = 'q' AND sk = 2 AND v = 1`, ReturnValuesOnConditionCheckFailure: "ALL_OLD" },
    ],
  }));
  assert.deepEqual(writes.Responses[0], { TableName: TABLE });
  assert.equal(writes.Responses[1].Error.Code, "DuplicateItem");
  assert.equal(writes.Responses[2].Error.Code, "ConditionalCheckFailed");
  assert.deepEqual(writes.Responses[2].Error.Item, { pk: "q", sk: 2, v: 20, tags: new Set(["a"]) });
  assert.deepEqual(await get("b", 1), { pk: "b", sk: 1 });
});

test("ExecuteTransaction writes everything or nothing, and reads under one snapshot", async () => {
  const done = await call(new ExecuteTransactionCommand({
    TransactStatements: [
      { Statement: `UPDATE "${TABLE}" SET v = v + 1 WHERE pk = 'r' AND sk = 1` },
      { Statement: `INSERT INTO "${TABLE}" VALUE {'pk': 't', 'sk': 1}` },
      { Statement: `EXISTS(SELECT * FROM "${TABLE}" WHERE pk = 'q' AND sk = 1)` },
    ],
    ClientRequestToken: "partiql-once",
  }));
  assert.deepEqual(done.Responses, []);
  assert.equal((await get("r", 1)).v, 21);

  const canceled = await failure(new ExecuteTransactionCommand({
    TransactStatements: [
      { Statement: `UPDATE "${TABLE}" SET v = 0 WHERE pk = 'r' AND sk = 1` },
      { Statement: `INSERT INTO "${TABLE}" VALUE {'pk': 't', 'sk': 1}` },
    ],
  }));
  assert.ok(canceled instanceof TransactionCanceledException, canceled.name);
  assert.deepEqual(canceled.CancellationReasons.map((r) => r.Code), ["None", "DuplicateItem"]);
  assert.equal((await get("r", 1)).v, 21);

  const read = await call(new ExecuteTransactionCommand({
    TransactStatements: [
      { Statement: `SELECT v FROM "${TABLE}" WHERE pk = 'r' AND sk = 1` },
      { Statement: `SELECT * FROM "${TABLE}" WHERE pk = 't' AND sk = 1` },
    ],
  }));
  assert.deepEqual(read.Responses, [{ Item: { v: 21 } }, { Item: { pk: "t", sk: 1 } }]);
});
