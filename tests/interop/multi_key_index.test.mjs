// Global indexes with multi-attribute keys driven by the AWS SDK for
// JavaScript v3 against the built kelmardb binary on a loopback port: the
// Developer Guide's tournament matches, kept under their match id and
// queried by tournament and region (two HASH attributes) with prefixes of
// round, bracket and match id (three RANGE attributes), and ranges on the
// last one named; pages both ways, whose LastEvaluatedKey carries every key
// attribute; a parallel scan of the index; DynamoDB's refusals; an index of
// a player's matches by date and round added to the table with its items;
// and PartiQL, which refuses a read of such an index but reads the table.
//
// KELMARDB_BINARY names the executable (CTest passes the one it built).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import {
  CreateTableCommand,
  DescribeTableCommand,
  DynamoDBServiceException,
  UpdateTableCommand,
} from "@aws-sdk/client-dynamodb";
import {
  BatchWriteCommand,
  DynamoDBDocumentClient,
  ExecuteStatementCommand,
  PutCommand,
  QueryCommand,
  UpdateCommand,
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

const ACTIVE_LIMIT_MS = 20000; // a new index must be ACTIVE within this
const TABLE = "TournamentMatches";
const BY_TOURNAMENT = "TournamentRegionIndex";
const BY_PLAYER = "PlayerMatchHistoryIndex";

let server;  // { child, output, exited, port }
let dataDir;
let base;    // the low-level client
let docs;    // the DocumentClient over it

function call(command) {
  return send(docs, command, server);
}

async function expectError(command, message) {
  const err = await sendExpectingError(docs, command, server);
  assert.ok(err instanceof DynamoDBServiceException, `not a service error: ${err.stack}`);
  assert.equal(err.name, "ValidationException", `${err.name}: ${err.message}`);
  assert.equal(err.message, message);
}

async function allItems(paginator) {
  const items = [];
  const lastKeys = [];
  for await (const page of paginator) {
    items.push(...page.Items);
    if (page.LastEvaluatedKey) lastKeys.push(page.LastEvaluatedKey);
    assert.ok(lastKeys.length < 1000, "the paginator does not end");
  }
  return { items, lastKeys };
}

// 2 tournaments × 2 regions × 3 rounds × 2 brackets × 3 matches; every
// seventh match has no region yet, so it is in no tournament partition.
const TOURNAMENTS = ["WINTER2024", "SPRING2025"];
const REGIONS = ["NA-EAST", "EU-WEST"];
const ROUNDS = ["FINALS", "QUARTERFINALS", "SEMIFINALS"];
const BRACKETS = ["LOWER", "UPPER"];
const matches = [];
for (const tournamentId of TOURNAMENTS) {
  for (const region of REGIONS) {
    for (const round of ROUNDS) {
      for (const bracket of BRACKETS) {
        for (let m = 0; m < 3; m++) {
          const n = matches.length;
          const match = {
            matchId: `match-${String(n).padStart(3, "0")}`,
            tournamentId, region, round, bracket,
            player1Id: `p${n % 5}`,
            matchDate: `2024-0${1 + (n % 6)}-${String(10 + (n % 17)).padStart(2, "0")}`,
            score: n % 11,
          };
          if (n % 7 === 6) delete match.region;
          matches.push(match);
        }
      }
    }
  }
}

// The matches the index holds in a partition, in its order: by round, then
// bracket, then match id.
function partition(tournamentId, region) {
  return matches
    .filter((m) => m.tournamentId === tournamentId && m.region === region)
    .sort((a, b) => (a.round + "\0" + a.bracket + "\0" + a.matchId < b.round + "\0" + b.bracket + "\0" + b.matchId ? -1 : 1));
}

before(async () => {
  dataDir = makeDataDir("multi-key");
  server = await startServer(dataDir);
  base = makeClient(server.port, { maxAttempts: 1 });
  docs = DynamoDBDocumentClient.from(base);
  const created = await send(base, new CreateTableCommand({
    TableName: TABLE,
    BillingMode: "PAY_PER_REQUEST",
    KeySchema: [{ AttributeName: "matchId", KeyType: "HASH" }],
    AttributeDefinitions: ["matchId", "tournamentId", "region", "round", "bracket"]
      .map((name) => ({ AttributeName: name, AttributeType: "S" })),
    GlobalSecondaryIndexes: [{
      IndexName: BY_TOURNAMENT,
      KeySchema: [
        { AttributeName: "tournamentId", KeyType: "HASH" },
        { AttributeName: "region", KeyType: "HASH" },
        { AttributeName: "round", KeyType: "RANGE" },
        { AttributeName: "bracket", KeyType: "RANGE" },
        { AttributeName: "matchId", KeyType: "RANGE" },
      ],
      Projection: { ProjectionType: "ALL" },
    }],
  }), server);
  assert.deepEqual(created.TableDescription.GlobalSecondaryIndexes[0].KeySchema.map((k) => `${k.AttributeName} ${k.KeyType}`),
    ["tournamentId HASH", "region HASH", "round RANGE", "bracket RANGE", "matchId RANGE"]);
  for (let at = 0; at < matches.length; at += 25) {
    await call(new BatchWriteCommand({
      RequestItems: { [TABLE]: matches.slice(at, at + 25).map((Item) => ({ PutRequest: { Item } })) },
    }));
  }
});

after(async () => {
  base?.destroy();
  await stopServer(server);
  removeDataDir(dataDir);
});

test("a tournament's region in round, bracket and match order, in pages both ways", async () => {
  const want = partition("WINTER2024", "NA-EAST").map((m) => m.matchId);
  for (const forward of [true, false]) {
    const { items, lastKeys } = await allItems(paginateQuery({ client: docs, pageSize: 4 }, {
      TableName: TABLE,
      IndexName: BY_TOURNAMENT,
      KeyConditionExpression: "tournamentId = :t AND #region = :r",
      ExpressionAttributeNames: { "#region": "region" },
      ExpressionAttributeValues: { ":t": "WINTER2024", ":r": "NA-EAST" },
      ScanIndexForward: forward,
    }));
    assert.deepEqual(items.map((m) => m.matchId), forward ? want : [...want].reverse());
    assert.ok(lastKeys.length >= 4);
    for (const key of lastKeys) {
      assert.deepEqual(Object.keys(key).sort(), ["bracket", "matchId", "region", "round", "tournamentId"]);
    }
  }
});

test("prefixes of the RANGE attributes and a condition on the last one named", async () => {
  const region = partition("SPRING2025", "EU-WEST");
  const cases = [
    ["#round = :round", { ":round": "SEMIFINALS" }, (m) => m.round === "SEMIFINALS"],
    ["#round = :round AND bracket = :b", { ":round": "FINALS", ":b": "UPPER" },
      (m) => m.round === "FINALS" && m.bracket === "UPPER"],
    ["#round = :round AND bracket = :b AND matchId > :m", { ":round": "FINALS", ":b": "LOWER", ":m": region[0].matchId },
      (m) => m.round === "FINALS" && m.bracket === "LOWER" && m.matchId > region[0].matchId],
    ["#round = :round AND begins_with(bracket, :b)", { ":round": "QUARTERFINALS", ":b": "UP" },
      (m) => m.round === "QUARTERFINALS" && m.bracket.startsWith("UP")],
    ["#round BETWEEN :from AND :to", { ":from": "FINALS", ":to": "QUARTERFINALS" },
      (m) => m.round >= "FINALS" && m.round <= "QUARTERFINALS"],
    ["#round > :round", { ":round": "QUARTERFINALS" }, (m) => m.round > "QUARTERFINALS"],
  ];
  for (const [condition, values, keep] of cases) {
    const { items } = await allItems(paginateQuery({ client: docs, pageSize: 2 }, {
      TableName: TABLE,
      IndexName: BY_TOURNAMENT,
      KeyConditionExpression: `tournamentId = :t AND #region = :r AND ${condition}`,
      ExpressionAttributeNames: { "#region": "region", "#round": "round" },
      ExpressionAttributeValues: { ":t": "SPRING2025", ":r": "EU-WEST", ...values },
    }));
    const want = region.filter(keep).map((m) => m.matchId);
    assert.ok(want.length > 0, condition);
    assert.deepEqual(items.map((m) => m.matchId), want, condition);
  }
});

test("a parallel scan of the index reads each match with a region once", async () => {
  const segments = await Promise.all([0, 1, 2, 3].map((Segment) => allItems(paginateScan({ client: docs, pageSize: 7 }, {
    TableName: TABLE, IndexName: BY_TOURNAMENT, Segment, TotalSegments: 4, ProjectionExpression: "matchId",
  }))));
  const ids = segments.flatMap((s) => s.items.map((m) => m.matchId)).sort();
  assert.deepEqual(ids, matches.filter((m) => m.region !== undefined).map((m) => m.matchId).sort());
});

test("writes move a match between partitions and out of the index", async () => {
  const absent = matches.find((m) => m.region === undefined);
  await call(new UpdateCommand({
    TableName: TABLE, Key: { matchId: absent.matchId },
    UpdateExpression: "SET #region = :r", ExpressionAttributeNames: { "#region": "region" },
    ExpressionAttributeValues: { ":r": "APAC" },
  }));
  const moved = await call(new QueryCommand({
    TableName: TABLE, IndexName: BY_TOURNAMENT,
    KeyConditionExpression: "tournamentId = :t AND #region = :r",
    ExpressionAttributeNames: { "#region": "region" },
    ExpressionAttributeValues: { ":t": absent.tournamentId, ":r": "APAC" },
  }));
  assert.deepEqual(moved.Items.map((m) => m.matchId), [absent.matchId]);
  await call(new UpdateCommand({
    TableName: TABLE, Key: { matchId: absent.matchId }, UpdateExpression: "REMOVE bracket",
  }));
  const gone = await call(new QueryCommand({
    TableName: TABLE, IndexName: BY_TOURNAMENT,
    KeyConditionExpression: "tournamentId = :t AND #region = :r",
    ExpressionAttributeNames: { "#region": "region" },
    ExpressionAttributeValues: { ":t": absent.tournamentId, ":r": "APAC" },
  }));
  assert.equal(gone.Count, 0);
});

test("the refusals are DynamoDB's", async () => {
  await expectError(new QueryCommand({
    TableName: TABLE, IndexName: BY_TOURNAMENT,
    KeyConditionExpression: "tournamentId = :t", ExpressionAttributeValues: { ":t": "WINTER2024" },
  }), "HASH key attributes region must have equality conditions specified in the query");
  await expectError(new QueryCommand({
    TableName: TABLE, IndexName: BY_TOURNAMENT,
    KeyConditionExpression: "tournamentId = :t AND #region = :r AND bracket = :b",
    ExpressionAttributeNames: { "#region": "region" },
    ExpressionAttributeValues: { ":t": "WINTER2024", ":r": "NA-EAST", ":b": "UPPER" },
  }), "RANGE key attributes round must have equality conditions specified in the query because a condition is present on key attribute bracket");
  await expectError(new PutCommand({
    TableName: TABLE, Item: { matchId: "bad", tournamentId: "WINTER2024", region: 7 },
  }), "One or more parameter values were invalid: Type mismatch for Index Key region Expected: S Actual: N IndexName: TournamentRegionIndex");
  await expectError(new UpdateTableCommand({
    TableName: TABLE,
    AttributeDefinitions: [{ AttributeName: "player1Id", AttributeType: "S" }, { AttributeName: "matchDate", AttributeType: "S" }],
    GlobalSecondaryIndexUpdates: [{
      Create: {
        IndexName: "Mixed",
        KeySchema: [
          { AttributeName: "player1Id", KeyType: "HASH" },
          { AttributeName: "matchDate", KeyType: "RANGE" },
          { AttributeName: "region", KeyType: "HASH" },
        ],
        Projection: { ProjectionType: "KEYS_ONLY" },
      },
    }],
  }), "One or more parameter values were invalid: All HASH key attributes must precede RANGE key attributes in the KeySchema");
});

test("an index of a player's matches by date and round, added to the table with its items", async () => {
  const reply = await send(base, new UpdateTableCommand({
    TableName: TABLE,
    AttributeDefinitions: [
      { AttributeName: "player1Id", AttributeType: "S" },
      { AttributeName: "matchDate", AttributeType: "S" },
      { AttributeName: "round", AttributeType: "S" },
    ],
    GlobalSecondaryIndexUpdates: [{
      Create: {
        IndexName: BY_PLAYER,
        KeySchema: [
          { AttributeName: "player1Id", KeyType: "HASH" },
          { AttributeName: "matchDate", KeyType: "RANGE" },
          { AttributeName: "round", KeyType: "RANGE" },
        ],
        Projection: { ProjectionType: "INCLUDE", NonKeyAttributes: ["score"] },
      },
    }],
  }), server);
  assert.equal(reply.TableDescription.GlobalSecondaryIndexes.find((i) => i.IndexName === BY_PLAYER).IndexStatus, "CREATING");
  const deadline = Date.now() + ACTIVE_LIMIT_MS;
  for (;;) {
    const { Table } = await send(base, new DescribeTableCommand({ TableName: TABLE }), server);
    const index = Table.GlobalSecondaryIndexes.find((i) => i.IndexName === BY_PLAYER);
    if (index.IndexStatus === "ACTIVE") {
      assert.equal(index.ItemCount, matches.length);
      assert.deepEqual(index.KeySchema.map((k) => `${k.AttributeName} ${k.KeyType}`),
        ["player1Id HASH", "matchDate RANGE", "round RANGE"]);
      break;
    }
    assert.ok(Date.now() < deadline, `${BY_PLAYER} ACTIVE within ${ACTIVE_LIMIT_MS} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const want = matches
    .filter((m) => m.player1Id === "p2" && m.matchDate >= "2024-02" && m.matchDate < "2024-05")
    .sort((a, b) => (a.matchDate + "\0" + a.round + "\0" + a.matchId < b.matchDate + "\0" + b.round + "\0" + b.matchId ? -1 : 1));
  const { items } = await allItems(paginateQuery({ client: docs, pageSize: 3 }, {
    TableName: TABLE,
    IndexName: BY_PLAYER,
    KeyConditionExpression: "player1Id = :p AND matchDate BETWEEN :from AND :to",
    ExpressionAttributeValues: { ":p": "p2", ":from": "2024-02", ":to": "2024-05" },
  }));
  assert.ok(want.length > 0);
  assert.deepEqual(items.map((m) => m.matchId), want.map((m) => m.matchId));
  assert.deepEqual(Object.keys(items[0]).sort(), ["matchDate", "matchId", "player1Id", "round", "score"]);
});

test("PartiQL refuses a read of the index and reads the table", async () => {
  await expectError(new ExecuteStatementCommand({
    Statement: `SELECT * FROM "${TABLE}"."${BY_TOURNAMENT}" WHERE tournamentId = ? AND region = ?`,
    Parameters: ["WINTER2024", "NA-EAST"],
  }), "PartiQL statements cannot be executed on tables with multi-attribute HASH keys or multi-attribute RANGE keys.");
  const read = await call(new ExecuteStatementCommand({
    Statement: `SELECT matchId, round FROM "${TABLE}" WHERE matchId = ?`,
    Parameters: [matches[0].matchId],
  }));
  assert.deepEqual(read.Items, [{ matchId: matches[0].matchId, round: matches[0].round }]);
});
