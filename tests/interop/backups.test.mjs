// Backups and point-in-time recovery through the AWS SDK for JavaScript v3
// against the built kelmardb binary on a loopback port: a table with a local
// index and two global indexes (one sparse) is backed up while writes go on
// and restored, with and without overrides, into tables whose items, counts
// and index queries are the source's at the backup; the backup survives a
// restart; with point-in-time recovery on, restores to moments between
// writes a few milliseconds apart hold exactly the writes acknowledged by
// then; backups and restores taken while transactions move amounts between
// items each hold the constant total; DeleteTable leaves a SYSTEM backup;
// bad requests get DynamoDB's error types.
//
// KELMARDB_BINARY names the executable (CTest passes the one it built).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import {
  CreateBackupCommand,
  CreateTableCommand,
  DeleteBackupCommand,
  DeleteTableCommand,
  DescribeBackupCommand,
  DescribeContinuousBackupsCommand,
  DescribeTableCommand,
  DynamoDBServiceException,
  ListBackupsCommand,
  RestoreTableFromBackupCommand,
  RestoreTableToPointInTimeCommand,
  UpdateContinuousBackupsCommand,
} from "@aws-sdk/client-dynamodb";
import {
  DeleteCommand,
  DynamoDBDocumentClient,
  PutCommand,
  TransactWriteCommand,
  paginateQuery,
  paginateScan,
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

const READY_LIMIT_MS = 20000; // a backup AVAILABLE, a restored table ACTIVE, within this
const SOURCE = "orders";

let server;
let dataDir;
let base;
let docs;

function connect() {
  base = makeClient(server.port, { maxAttempts: 1 });
  docs = DynamoDBDocumentClient.from(base);
}

const call = (command) => send(docs, command, server);

async function expectError(command, name) {
  const err = await sendExpectingError(docs, command, server);
  assert.ok(err instanceof DynamoDBServiceException, `not a service error: ${err.stack}`);
  assert.equal(err.name, name, `${err.name}: ${err.message}`);
  assert.equal(err.$metadata.httpStatusCode, 400);
  return err;
}

async function waitFor(what, read, check) {
  const deadline = Date.now() + READY_LIMIT_MS;
  for (;;) {
    const value = await read();
    if (check(value)) return value;
    assert.ok(Date.now() < deadline, `${what} within ${READY_LIMIT_MS} ms: ${JSON.stringify(value)}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const describe = async (name) => (await call(new DescribeTableCommand({ TableName: name }))).Table;
const active = (name) => waitFor(`${name} ACTIVE`, () => describe(name), (t) => t.TableStatus === "ACTIVE");
const available = (arn) =>
  waitFor(`${arn} AVAILABLE`, async () => (await call(new DescribeBackupCommand({ BackupArn: arn }))).BackupDescription,
    (d) => d.BackupDetails.BackupStatus === "AVAILABLE");

async function all(paginator) {
  const items = [];
  for await (const page of paginator) items.push(...page.Items);
  return items;
}

// A table's items, or an index's, in a fixed order, for comparing two tables.
const key = (i) => `${i.pk}|${String(i.sk).padStart(6, "0")}`;
const sorted = (items) => items.sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0));
const scan = async (name, index) => sorted(await all(paginateScan({ client: docs }, { TableName: name, IndexName: index })));

async function query(name, index, keyName, value) {
  return sorted(await all(paginateQuery({ client: docs }, {
    TableName: name, IndexName: index,
    KeyConditionExpression: "#k = :v", ExpressionAttributeNames: { "#k": keyName }, ExpressionAttributeValues: { ":v": value },
  })));
}

function item(p, s) {
  const i = { pk: `p${p}`, sk: s, lsk: (p * 7 + s * 3) % 50, g: `g${s % 4}`, body: "x".repeat(20 + ((p + s) % 30)) };
  if (s % 3 === 0) i.sparse = `s${p % 2}`; // only a third of the items are in the sparse index
  return i;
}

async function createSource(name, pitr) {
  await call(new CreateTableCommand({
    TableName: name,
    BillingMode: "PAY_PER_REQUEST",
    KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }, { AttributeName: "sk", KeyType: "RANGE" }],
    AttributeDefinitions: [
      { AttributeName: "pk", AttributeType: "S" }, { AttributeName: "sk", AttributeType: "N" },
      { AttributeName: "lsk", AttributeType: "N" }, { AttributeName: "g", AttributeType: "S" },
      { AttributeName: "sparse", AttributeType: "S" },
    ],
    LocalSecondaryIndexes: [{
      IndexName: "by_lsk", KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }, { AttributeName: "lsk", KeyType: "RANGE" }],
      Projection: { ProjectionType: "KEYS_ONLY" },
    }],
    GlobalSecondaryIndexes: [
      { IndexName: "by_g", KeySchema: [{ AttributeName: "g", KeyType: "HASH" }, { AttributeName: "sk", KeyType: "RANGE" }], Projection: { ProjectionType: "ALL" } },
      { IndexName: "by_sparse", KeySchema: [{ AttributeName: "sparse", KeyType: "HASH" }], Projection: { ProjectionType: "INCLUDE", NonKeyAttributes: ["g"] } },
    ],
    StreamSpecification: { StreamEnabled: true, StreamViewType: "NEW_IMAGE" },
    Tags: [{ Key: "team", Value: "a" }],
  }));
  await active(name);
  if (pitr) {
    await call(new UpdateContinuousBackupsCommand({ TableName: name, PointInTimeRecoverySpecification: { PointInTimeRecoveryEnabled: true } }));
  }
}

// Everything a restored table must share with its source: items, counts,
// sizes and each index's contents.
async function snapshot(name) {
  const t = await describe(name);
  return {
    items: await scan(name),
    count: t.ItemCount,
    size: t.TableSizeBytes,
    lsi: await query(name, "by_lsk", "pk", "p1"),
    byG: await query(name, "by_g", "g", "g1"),
    sparse: [...await query(name, "by_sparse", "sparse", "s0"), ...await query(name, "by_sparse", "sparse", "s1")],
    indexCounts: Object.fromEntries([...(t.LocalSecondaryIndexes ?? []), ...(t.GlobalSecondaryIndexes ?? [])]
      .map((i) => [i.IndexName, [i.ItemCount, i.IndexSizeBytes]])),
  };
}

async function restore(command, target) {
  const { TableDescription } = await call(command);
  assert.equal(TableDescription.TableStatus, "CREATING");
  assert.equal(TableDescription.TableName, target);
  return active(target);
}

before(async () => {
  dataDir = makeDataDir("backups");
  server = await startServer(dataDir);
  connect();
});

after(async () => {
  await stopServer(server);
  removeDataDir(dataDir);
});

test("a backup is the table at its request, restores with its indexes, and survives a restart", async () => {
  await createSource(SOURCE, false);
  for (let p = 0; p < 8; ++p) for (let s = 0; s < 30; ++s) await call(new PutCommand({ TableName: SOURCE, Item: item(p, s) }));
  const before = await snapshot(SOURCE);

  const { BackupDetails } = await call(new CreateBackupCommand({ TableName: SOURCE, BackupName: "nightly-1" }));
  assert.equal(BackupDetails.BackupStatus, "CREATING");
  assert.equal(BackupDetails.BackupType, "USER");
  assert.match(BackupDetails.BackupArn, new RegExp(`^arn:aws:dynamodb:us-east-1:\\d{12}:table/${SOURCE}/backup/\\d{13}-[0-9a-f]{8}$`));
  // Writes after the reply are not in the backup.
  await call(new PutCommand({ TableName: SOURCE, Item: item(100, 1) }));
  await call(new DeleteCommand({ TableName: SOURCE, Key: { pk: "p1", sk: 3 } }));

  const described = await available(BackupDetails.BackupArn);
  assert.equal(described.SourceTableDetails.ItemCount, before.count);
  assert.equal(described.SourceTableDetails.TableSizeBytes, before.size);
  assert.equal(described.BackupDetails.BackupSizeBytes, before.size);
  assert.deepEqual(described.SourceTableFeatureDetails.GlobalSecondaryIndexes.map((i) => i.IndexName), ["by_g", "by_sparse"]);
  assert.equal(described.SourceTableFeatureDetails.StreamDescription.StreamViewType, "NEW_IMAGE");

  const restored = await restore(new RestoreTableFromBackupCommand({ TargetTableName: "restored", BackupArn: BackupDetails.BackupArn }), "restored");
  assert.deepEqual(await snapshot("restored"), before);
  assert.equal(restored.RestoreSummary.SourceBackupArn, BackupDetails.BackupArn);
  assert.equal(restored.RestoreSummary.RestoreInProgress, false);
  assert.equal(restored.StreamSpecification, undefined, "a restore carries no stream");
  assert.equal(restored.BillingModeSummary.BillingMode, "PAY_PER_REQUEST");

  // Overrides: provisioned, one global index only, no local index.
  const overridden = await restore(new RestoreTableFromBackupCommand({
    TargetTableName: "restored-lean", BackupArn: BackupDetails.BackupArn,
    BillingModeOverride: "PROVISIONED", ProvisionedThroughputOverride: { ReadCapacityUnits: 7, WriteCapacityUnits: 3 },
    LocalSecondaryIndexOverride: [],
    GlobalSecondaryIndexOverride: [{
      IndexName: "by_sparse", KeySchema: [{ AttributeName: "sparse", KeyType: "HASH" }], Projection: { ProjectionType: "KEYS_ONLY" },
      ProvisionedThroughput: { ReadCapacityUnits: 2, WriteCapacityUnits: 2 },
    }],
  }), "restored-lean");
  assert.equal(overridden.ProvisionedThroughput.ReadCapacityUnits, 7);
  assert.equal(overridden.LocalSecondaryIndexes, undefined);
  assert.deepEqual(overridden.GlobalSecondaryIndexes.map((i) => [i.IndexName, i.ItemCount, i.Projection.ProjectionType]),
    [["by_sparse", before.indexCounts.by_sparse[0], "KEYS_ONLY"]]);
  assert.equal(overridden.ItemCount, before.count);

  // After a restart the backup is still there and restores again.
  await stopServer(server);
  server = await startServer(dataDir);
  connect();
  const listed = await call(new ListBackupsCommand({ TableName: SOURCE }));
  assert.deepEqual(listed.BackupSummaries.map((b) => [b.BackupName, b.BackupStatus]), [["nightly-1", "AVAILABLE"]]);
  await restore(new RestoreTableFromBackupCommand({ TargetTableName: "restored-2", BackupArn: BackupDetails.BackupArn }), "restored-2");
  assert.deepEqual((await snapshot("restored-2")).items, before.items);

  await call(new DeleteBackupCommand({ BackupArn: BackupDetails.BackupArn }));
  await expectError(new DescribeBackupCommand({ BackupArn: BackupDetails.BackupArn }), "BackupNotFoundException");
});

test("a restore to a point in time holds exactly the writes acknowledged by then", async () => {
  const name = "travel";
  await createSource(name, true);
  const pitr = (await call(new DescribeContinuousBackupsCommand({ TableName: name }))).ContinuousBackupsDescription;
  assert.equal(pitr.PointInTimeRecoveryDescription.PointInTimeRecoveryStatus, "ENABLED");
  assert.equal(pitr.PointInTimeRecoveryDescription.RecoveryPeriodInDays, 35);

  // The model: after each acknowledged write, the table's items and the time.
  const model = new Map();
  const moments = [];
  const remember = () => moments.push({ at: Date.now(), items: sorted([...model.values()].map((i) => ({ ...i }))) });
  const pause = () => new Promise((resolve) => setTimeout(resolve, 3));
  remember();
  for (let round = 0; round < 12; ++round) {
    for (let j = 0; j < 4; ++j) {
      const i = { ...item(round % 3, j), round };
      await call(new PutCommand({ TableName: name, Item: i }));
      model.set(key(i), i);
    }
    if (round % 4 === 3) {
      const victim = [...model.keys()][0];
      const [pk, sk] = [model.get(victim).pk, model.get(victim).sk];
      await call(new DeleteCommand({ TableName: name, Key: { pk, sk } }));
      model.delete(victim);
    }
    await pause();
    remember();
    await pause();
  }
  const ends = moments.length;
  for (let m = 0; m < ends; m += 1) {
    const target = `travel-${m}`;
    // A moment just after an acknowledgement and before the next write began.
    await restore(new RestoreTableToPointInTimeCommand({
      SourceTableName: name, TargetTableName: target, RestoreDateTime: new Date(moments[m].at),
    }), target);
    assert.deepEqual(await scan(target), moments[m].items, `the table as of moment ${m}`);
    const t = await describe(target);
    assert.equal(t.ItemCount, moments[m].items.length);
    assert.equal(t.RestoreSummary.RestoreDateTime.getTime(), moments[m].at);
    await call(new DeleteTableCommand({ TableName: target }));
  }
  await restore(new RestoreTableToPointInTimeCommand({ SourceTableName: name, TargetTableName: "travel-latest", UseLatestRestorableTime: true }), "travel-latest");
  assert.deepEqual(await scan("travel-latest"), await scan(name));
});

test("backups and point-in-time restores taken under transactions hold the whole total", async () => {
  const name = "ledger";
  await call(new CreateTableCommand({
    TableName: name, BillingMode: "PAY_PER_REQUEST",
    KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }], AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }],
  }));
  await active(name);
  await call(new UpdateContinuousBackupsCommand({ TableName: name, PointInTimeRecoverySpecification: { PointInTimeRecoveryEnabled: true, RecoveryPeriodInDays: 1 } }));
  const ACCOUNTS = 10;
  const TOTAL = ACCOUNTS * 1000;
  for (let a = 0; a < ACCOUNTS; ++a) await call(new PutCommand({ TableName: name, Item: { pk: `a${a}`, amount: 1000 } }));

  let stop = false;
  const writer = async (seed) => {
    let n = seed;
    while (!stop) {
      n = (n * 1103515245 + 12345) % 2147483648;
      const from = n % ACCOUNTS;
      const to = (from + 1 + (n >> 8) % (ACCOUNTS - 1)) % ACCOUNTS;
      await call(new TransactWriteCommand({ TransactItems: [
        { Update: { TableName: name, Key: { pk: `a${from}` }, UpdateExpression: "SET amount = amount - :x", ExpressionAttributeValues: { ":x": 7 } } },
        { Update: { TableName: name, Key: { pk: `a${to}` }, UpdateExpression: "SET amount = amount + :x", ExpressionAttributeValues: { ":x": 7 } } },
      ] })).catch((err) => { if (err.name !== "TransactionCanceledException") throw err; });
    }
  };
  const writers = [1, 2, 3, 4].map(writer);
  const backups = [];
  const targets = [];
  for (let k = 0; k < 4; ++k) {
    await new Promise((resolve) => setTimeout(resolve, 40 + k * 17));
    backups.push((await call(new CreateBackupCommand({ TableName: name, BackupName: `cut-${k}` }))).BackupDetails.BackupArn);
    const target = `ledger-at-${k}`;
    await call(new RestoreTableToPointInTimeCommand({ SourceTableName: name, TargetTableName: target, RestoreDateTime: new Date(Date.now() - 5) }));
    targets.push(target);
  }
  stop = true;
  await Promise.all(writers);
  const total = (items) => items.reduce((sum, i) => sum + i.amount, 0);
  for (const target of targets) {
    await active(target);
    assert.equal(total(await scan(target)), TOTAL, target);
  }
  for (const [k, arn] of backups.entries()) {
    await available(arn);
    await restore(new RestoreTableFromBackupCommand({ TargetTableName: `ledger-b-${k}`, BackupArn: arn }), `ledger-b-${k}`);
    const items = await scan(`ledger-b-${k}`);
    assert.equal(items.length, ACCOUNTS);
    assert.equal(total(items), TOTAL, arn);
  }

  // DeleteTable with point-in-time recovery on keeps a SYSTEM backup.
  const last = await scan(name);
  await call(new DeleteTableCommand({ TableName: name }));
  const system = await call(new ListBackupsCommand({ TableName: name, BackupType: "SYSTEM" }));
  assert.equal(system.BackupSummaries.length, 1);
  assert.equal(system.BackupSummaries[0].BackupType, "SYSTEM");
  assert.ok(system.BackupSummaries[0].BackupExpiryDateTime > system.BackupSummaries[0].BackupCreationDateTime);
  await available(system.BackupSummaries[0].BackupArn);
  await restore(new RestoreTableFromBackupCommand({ TargetTableName: name, BackupArn: system.BackupSummaries[0].BackupArn }), name);
  assert.deepEqual(await scan(name), last);
  const users = await call(new ListBackupsCommand({ TableName: name }));
  assert.deepEqual(users.BackupSummaries.map((b) => b.BackupName), ["cut-0", "cut-1", "cut-2", "cut-3"]);
  const paged = await call(new ListBackupsCommand({ TableName: name, BackupType: "ALL", Limit: 2 }));
  assert.equal(paged.BackupSummaries.length, 2);
  const rest = await call(new ListBackupsCommand({ TableName: name, BackupType: "ALL", ExclusiveStartBackupArn: paged.LastEvaluatedBackupArn }));
  assert.equal(rest.BackupSummaries.length, 3);
  assert.equal(rest.LastEvaluatedBackupArn, undefined);
});

test("bad requests get DynamoDB's error types", async () => {
  const name = "plain";
  await call(new CreateTableCommand({
    TableName: name, BillingMode: "PAY_PER_REQUEST",
    KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }], AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }],
  }));
  const arn = `arn:aws:dynamodb:us-east-1:420719365812:table/${name}/backup/0000000000000-00000000`;
  const cases = [
    [new CreateBackupCommand({ TableName: "missing", BackupName: "b1x" }), "TableNotFoundException"],
    [new CreateBackupCommand({ TableName: name, BackupName: "no spaces" }), "ValidationException"],
    [new CreateBackupCommand({ TableName: name, BackupName: "ab" }), "ValidationException"],
    [new DescribeBackupCommand({ BackupArn: arn }), "BackupNotFoundException"],
    [new DeleteBackupCommand({ BackupArn: arn }), "BackupNotFoundException"],
    [new RestoreTableFromBackupCommand({ TargetTableName: "t-new", BackupArn: arn }), "BackupNotFoundException"],
    [new ListBackupsCommand({ BackupType: "WEEKLY" }), "ValidationException"],
    [new ListBackupsCommand({ Limit: 0 }), "ValidationException"],
    [new UpdateContinuousBackupsCommand({ TableName: "missing", PointInTimeRecoverySpecification: { PointInTimeRecoveryEnabled: true } }), "TableNotFoundException"],
    [new UpdateContinuousBackupsCommand({ TableName: name, PointInTimeRecoverySpecification: { PointInTimeRecoveryEnabled: true, RecoveryPeriodInDays: 36 } }), "ValidationException"],
    [new UpdateContinuousBackupsCommand({ TableName: name, PointInTimeRecoverySpecification: { PointInTimeRecoveryEnabled: true, RecoveryPeriodInDays: 0 } }), "ValidationException"],
    [new DescribeContinuousBackupsCommand({ TableName: "missing" }), "TableNotFoundException"],
    [new RestoreTableToPointInTimeCommand({ SourceTableName: name, TargetTableName: "t-new", UseLatestRestorableTime: true }), "PointInTimeRecoveryUnavailableException"],
    [new RestoreTableToPointInTimeCommand({ SourceTableName: "missing", TargetTableName: "t-new", UseLatestRestorableTime: true }), "TableNotFoundException"],
    [new RestoreTableToPointInTimeCommand({ SourceTableName: name, TargetTableName: name, UseLatestRestorableTime: true }), "TableAlreadyExistsException"],
  ];
  for (const [command, type] of cases) await expectError(command, type);

  await call(new UpdateContinuousBackupsCommand({ TableName: name, PointInTimeRecoverySpecification: { PointInTimeRecoveryEnabled: true } }));
  const hourAgo = new Date(Date.now() - 3600 * 1000);
  await expectError(new RestoreTableToPointInTimeCommand({ SourceTableName: name, TargetTableName: "t-new", RestoreDateTime: hourAgo }), "InvalidRestoreTimeException");
  await expectError(new RestoreTableToPointInTimeCommand({ SourceTableName: name, TargetTableName: "t-new", RestoreDateTime: new Date(Date.now() + 60000) }), "InvalidRestoreTimeException");
  const backup = (await call(new CreateBackupCommand({ TableName: name, BackupName: "b-ok" }))).BackupDetails.BackupArn;
  await available(backup);
  await expectError(new RestoreTableFromBackupCommand({ TargetTableName: name, BackupArn: backup }), "TableAlreadyExistsException");
  // Disabling drops the window: no restore to a point in time afterwards.
  await call(new UpdateContinuousBackupsCommand({ TableName: name, PointInTimeRecoverySpecification: { PointInTimeRecoveryEnabled: false } }));
  const off = (await call(new DescribeContinuousBackupsCommand({ TableName: name }))).ContinuousBackupsDescription;
  assert.deepEqual(off.PointInTimeRecoveryDescription, { PointInTimeRecoveryStatus: "DISABLED" });
});

test("after SIGKILL during writes with history on, a restore to the last acknowledgement holds every acknowledged write", async () => {
  const name = "killed";
  await call(new CreateTableCommand({
    TableName: name, BillingMode: "PAY_PER_REQUEST",
    KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }], AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }],
  }));
  await active(name);
  await call(new UpdateContinuousBackupsCommand({ TableName: name, PointInTimeRecoverySpecification: { PointInTimeRecoveryEnabled: true } }));
  const model = new Map();
  let lastAck = 0;
  for (let n = 0; n < 150; ++n) {
    const i = { pk: `k${n % 40}`, n };
    await call(new PutCommand({ TableName: name, Item: i }));
    lastAck = Date.now();
    model.set(i.pk, i);
  }
  // One more write on its way when the server is killed.
  const inFlight = { pk: "k0", n: 150 };
  docs.send(new PutCommand({ TableName: name, Item: inFlight })).catch(() => {});
  await new Promise((resolve) => setImmediate(resolve));
  server.child.kill("SIGKILL");
  await server.exited;
  server = await startServer(dataDir);
  connect();
  await restore(new RestoreTableToPointInTimeCommand({ SourceTableName: name, TargetTableName: "killed-at", RestoreDateTime: new Date(lastAck) }), "killed-at");
  const restored = (await scan("killed-at")).sort((a, b) => (a.pk < b.pk ? -1 : 1));
  const expected = [...model.values()].sort((a, b) => (a.pk < b.pk ? -1 : 1));
  const withInFlight = expected.map((i) => (i.pk === inFlight.pk ? inFlight : i));
  // The write in flight may have been taken (in the same millisecond as the
  // last acknowledgement) or not; every acknowledged one is there.
  assert.ok(JSON.stringify(restored) === JSON.stringify(expected) || JSON.stringify(restored) === JSON.stringify(withInFlight),
    JSON.stringify(restored.filter((i, k) => i.n !== expected[k].n)));
  assert.equal(restored.length, 40);
  const table = (await scan(name)).sort((a, b) => (a.pk < b.pk ? -1 : 1));
  assert.ok(JSON.stringify(table) === JSON.stringify(expected) || JSON.stringify(table) === JSON.stringify(withInFlight));
});
