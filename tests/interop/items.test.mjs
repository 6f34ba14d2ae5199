// The item operations (PutItem, GetItem, UpdateItem, DeleteItem) driven by a
// real DynamoDB client, the AWS SDK for JavaScript v3, against the built
// kelmardb binary on a loopback port: every attribute type stored and read
// back exactly, projections, conditional writes and the item a failed one
// returns, every ReturnValues mode, the update actions, the legacy
// parameters, the errors as the SDK's exception classes, consumed capacity;
// then the same operations through the DocumentClient with plain JS values.
//
// KELMARDB_BINARY names the executable (CTest passes the one it built).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import {
  DynamoDBServiceException,
  ConditionalCheckFailedException,
  ResourceNotFoundException,
  CreateTableCommand,
  DescribeTableCommand,
  PutItemCommand,
  GetItemCommand,
  UpdateItemCommand,
  DeleteItemCommand,
} from "@aws-sdk/client-dynamodb";
import {
  DynamoDBDocumentClient,
  PutCommand,
  GetCommand,
  UpdateCommand,
  DeleteCommand,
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

const HASH = "items_hash";    // pk S
const RANGE = "items_range";  // pk S, sk N

let server;   // { child, output, exited, port }
let dataDir;
let client;
let doc;

// Sends with a deadline; a call that hangs fails the test instead of the run.
function call(command, via = client) {
  return send(via, command, server);
}

// Sends a command that must fail and returns its error.
async function failure(command, via = client) {
  const err = await sendExpectingError(via, command, server);
  assert.ok(err instanceof DynamoDBServiceException, `not a service error: ${err.stack}`);
  return err;
}

async function expectValidation(command, message) {
  const err = await failure(command);
  assert.equal(err.name, "ValidationException", `${err.name}: ${err.message}`);
  assert.equal(err.$fault, "client");
  assert.equal(err.$metadata.httpStatusCode, 400);
  if (message instanceof RegExp) assert.match(err.message, message);
  else assert.equal(err.message, message);
}

async function createTable(name, keys) {
  await call(new CreateTableCommand({
    TableName: name,
    BillingMode: "PAY_PER_REQUEST",
    KeySchema: keys.map(([attr], i) => ({ AttributeName: attr, KeyType: i === 0 ? "HASH" : "RANGE" })),
    AttributeDefinitions: keys.map(([attr, type]) => ({ AttributeName: attr, AttributeType: type })),
  }));
  const deadline = Date.now() + ACTIVE_LIMIT_MS;
  for (;;) {
    const { Table } = await call(new DescribeTableCommand({ TableName: name }));
    if (Table.TableStatus === "ACTIVE") return;
    assert.ok(Date.now() < deadline, `${name} not ACTIVE within ${ACTIVE_LIMIT_MS} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

before(async () => {
  dataDir = makeDataDir("items");
  server = await startServer(dataDir);
  client = makeClient(server.port, {
    maxAttempts: 1,  // a fault shows as it is, not hidden by a retry
  });
  doc = DynamoDBDocumentClient.from(client);
  await createTable(HASH, [["pk", "S"]]);
  await createTable(RANGE, [["pk", "S"], ["sk", "N"]]);
});

after(async () => {
  doc?.destroy();
  client?.destroy();
  await stopServer(server);
  removeDataDir(dataDir);
});

// ---- values ----

const S = (s) => ({ S: s });
const N = (n) => ({ N: String(n) });
const bytes = (...b) => new Uint8Array(b);

// Sets are unordered: sort their members so two equal sets compare equal.
function canonical(value) {
  if (Array.isArray(value)) return value.map(canonical);
  if (value instanceof Uint8Array || value === null || typeof value !== "object") return value;
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    if (k === "SS") out.SS = [...v].sort();
    else if (k === "NS") out.NS = [...v].sort();
    else if (k === "BS") out.BS = [...v].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    else out[k] = canonical(v);
  }
  return out;
}

function assertItem(actual, expected, note) {
  assert.deepEqual(canonical(actual), canonical(expected), note);
}

// Only the placeholders an expression uses: DynamoDB refuses unused ones.
function placeholders(all, prefix, ...expressions) {
  const used = {};
  for (const expression of expressions) {
    for (const token of expression.match(new RegExp(`\\${prefix}[A-Za-z0-9_]+`, "g")) ?? []) {
      assert.ok(token in all, `test table lacks ${token}`);
      used[token] = all[token];
    }
  }
  return Object.keys(used).length ? used : undefined;
}

async function put(table, item) {
  await call(new PutItemCommand({ TableName: table, Item: item }));
}

async function get(table, key, extra = {}) {
  return (await call(new GetItemCommand({ TableName: table, Key: key, ConsistentRead: true, ...extra }))).Item;
}

// ---- every attribute type ----

const digits38 = "12345678901234567890123456789012345678";

test("an item of every attribute type is stored and read back exactly", async () => {
  const item = {
    pk: S("types"),
    sk: N(1),
    s: S("héllo \u{1F600} \"quoted\" \\ \n"),
    empty: S(""),
    n: N("0.1"),
    big: N(digits38),
    neg: N(`-${digits38}`),
    frac: N(`0.${digits38}`),
    b: { B: bytes(0, 1, 2, 255, 254) },
    emptyB: { B: bytes() },
    bs: { BS: [bytes(1), bytes(0, 0), bytes(255)] },
    ss: { SS: ["b", "a", "ü"] },
    ns: { NS: ["3", "-1.5", "0.1", digits38] },
    m: { M: { inner: { M: { deep: { L: [N(1), S("x"), { NULL: true }] } } }, emptyM: { M: {} } } },
    l: { L: [{ L: [] }, { M: { k: { BOOL: false } } }, { SS: ["z"] }, { B: bytes(7) }] },
    nul: { NULL: true },
    t: { BOOL: true },
    f: { BOOL: false },
  };
  await put(RANGE, item);
  assertItem(await get(RANGE, { pk: S("types"), sk: N(1) }), item);
  // An eventually consistent read sees the same item.
  assertItem((await call(new GetItemCommand({ TableName: RANGE, Key: { pk: S("types"), sk: N(1) } }))).Item, item);
});

const numberCases = [
  // [sent, read back]
  ["0.1", "0.1"],
  ["01.50", "1.5"],
  ["-0", "0"],
  ["0.000", "0"],
  ["1E2", "100"],
  ["1.5e-3", "0.0015"],
  ["+7", "7"],
  [digits38, digits38],
  [`1234567890.${digits38.slice(0, 28)}`, `1234567890.${digits38.slice(0, 28)}`],
  ["9.9999999999999999999999999999999999999E+125", "99999999999999999999999999999999999999" + "0".repeat(88)],
];

test("numbers keep every digit and come back normalised", async () => {
  const item = { pk: S("numbers") };
  numberCases.forEach(([sent], i) => { item[`n${i}`] = N(sent); });
  item.set = { NS: ["01.50", "2.0", "-0.10"] };
  await put(HASH, item);
  const back = await get(HASH, { pk: S("numbers") });
  numberCases.forEach(([sent, expected], i) => assert.equal(back[`n${i}`].N, expected, `sent ${sent}`));
  assert.deepEqual([...back.set.NS].sort(), ["-0.1", "1.5", "2"]);
});

test("a number sort key is one key however it is written", async () => {
  await put(RANGE, { pk: S("numkey"), sk: N("01.50"), v: S("first") });
  assertItem(await get(RANGE, { pk: S("numkey"), sk: N("1.5") }), { pk: S("numkey"), sk: N("1.5"), v: S("first") });
  await put(RANGE, { pk: S("numkey"), sk: N("15E-1"), v: S("second") });
  assert.equal((await get(RANGE, { pk: S("numkey"), sk: N("1.50") })).v.S, "second");
  assert.equal(await get(RANGE, { pk: S("numkey"), sk: N("15") }), undefined);
});

test("GetItem of a missing item returns no Item", async () => {
  const output = await call(new GetItemCommand({ TableName: RANGE, Key: { pk: S("nobody"), sk: N(0) } }));
  assert.equal(output.Item, undefined);
  assert.equal(output.$metadata.httpStatusCode, 200);
  assert.equal(await get(HASH, { pk: S("nobody") }, { ProjectionExpression: "a" }), undefined);
});

// ---- projections ----

test("ProjectionExpression picks nested paths, list elements and #names", async () => {
  const item = {
    pk: S("proj"),
    a: { M: { b: { L: [N(0), { M: { c: S("c"), d: S("d") } }, N(2)] }, e: S("e") } },
    list: { L: [N(10), N(11), N(12), N(13)] },
    "dotted.name": S("dotted"),
    name: S("reserved"),
    s: S("scalar"),
  };
  await put(HASH, item);
  const names = { "#dn": "dotted.name", "#n": "name", "#l": "list" };
  const cases = [
    ["a.b[1].c", { a: { M: { b: { L: [{ M: { c: S("c") } }] } } } }],
    ["a.b[1].c, a.e", { a: { M: { b: { L: [{ M: { c: S("c") } }] }, e: S("e") } } }],
    ["#l[2], #l[0]", { list: { L: [N(10), N(12)] } }],
    ["#dn, #n", { "dotted.name": S("dotted"), name: S("reserved") }],
    ["pk, absent, #l[9], s.x, a.b[1].nope", { pk: S("proj") }],
    ["a", { a: item.a }],
  ];
  for (const [projection, expected] of cases) {
    const got = await get(HASH, { pk: S("proj") }, {
      ProjectionExpression: projection,
      ExpressionAttributeNames: placeholders(names, "#", projection),
    });
    assertItem(got, expected, projection);
  }
  // Nothing selected: an empty Item, not a missing one.
  assert.deepEqual(await get(HASH, { pk: S("proj") }, { ProjectionExpression: "absent" }), {});
});

// ---- conditional writes ----

const condItem = {
  pk: S("cond"),
  n: N(5),
  s: S("abc"),
  l: { L: [N(1), N(2)] },
  m: { M: { x: N(1) } },
  ss: { SS: ["a", "b"] },
  "odd name": S("odd"),
};
const condValues = {
  ":one": N(1), ":two": N(2), ":four": N(4), ":five": N(5), ":six": N(6),
  ":ab": S("ab"), ":bc": S("bc"), ":a": S("a"), ":x": S("x"), ":M": S("M"), ":SS": S("SS"), ":abc": S("abc"),
};
const condNames = { "#odd": "odd name", "#n": "n" };

const conditionCases = [
  // [condition, passes]
  ["attribute_exists(n)", true],
  ["attribute_not_exists(n)", false],
  ["attribute_not_exists(nope)", true],
  ["attribute_exists(pk)", true],
  ["n = :five", true],
  ["#n <> :five", false],
  ["n > :six", false],
  ["n >= :five AND n <= :five", true],
  ["n BETWEEN :four AND :six", true],
  ["n BETWEEN :six AND :six", false],
  ["n IN (:one, :five)", true],
  ["n IN (:one, :two)", false],
  ["begins_with(s, :ab)", true],
  ["begins_with(s, :bc)", false],
  ["contains(s, :bc)", true],
  ["contains(ss, :a)", true],
  ["contains(ss, :x)", false],
  ["contains(l, :two)", true],
  ["size(l) = :two", true],
  ["size(s) > :four", false],
  ["attribute_type(m, :M)", true],
  ["attribute_type(ss, :SS)", true],
  ["attribute_type(s, :M)", false],
  ["m.x = :one", true],
  ["l[1] = :two", true],
  ["l[5] = :two", false],
  ["#odd = :x", false],
  ["NOT (n = :five)", false],
  ["n = :five AND s = :x", false],
  ["n = :six OR s = :abc", true],
  ["(n = :six OR s = :abc) AND NOT contains(ss, :x)", true],
  ["n < s", false],     // different types never compare
  ["nope = s", false],  // a missing attribute equals nothing
];

test("conditions decide whether a PutItem is carried out", async () => {
  await put(HASH, condItem);
  for (const [condition, passes] of conditionCases) {
    const command = new PutItemCommand({
      TableName: HASH,
      Item: { ...condItem, seen: S(condition) },
      ConditionExpression: condition,
      ExpressionAttributeNames: placeholders(condNames, "#", condition),
      ExpressionAttributeValues: placeholders(condValues, ":", condition),
    });
    if (passes) {
      await call(command).catch((err) => assert.fail(`${condition}: ${err.name}: ${err.message}`));
      assert.equal((await get(HASH, { pk: S("cond") })).seen.S, condition);
    } else {
      const err = await failure(command);
      assert.ok(err instanceof ConditionalCheckFailedException, `${condition}: ${err.name}: ${err.message}`);
    }
  }
});

test("a failed condition leaves the item, and returns it with ALL_OLD", async () => {
  const key = { pk: S("guarded") };
  const item = { ...key, v: N(1), tag: { SS: ["x"] } };
  await put(HASH, item);
  const condition = { ConditionExpression: "v = :two", ExpressionAttributeValues: { ":two": N(2) } };
  const commands = (returnOld) => {
    const rv = returnOld ? { ReturnValuesOnConditionCheckFailure: "ALL_OLD" } : {};
    return [
      new PutItemCommand({ TableName: HASH, Item: { ...key, v: N(9) }, ...condition, ...rv }),
      new UpdateItemCommand({ TableName: HASH, Key: key, UpdateExpression: "SET v = :two", ...condition, ...rv }),
      new DeleteItemCommand({ TableName: HASH, Key: key, ...condition, ...rv }),
    ];
  };
  for (const returnOld of [false, true]) {
    for (const command of commands(returnOld)) {
      const what = `${command.constructor.name} returnOld=${returnOld}`;
      const err = await failure(command);
      assert.ok(err instanceof ConditionalCheckFailedException, `${what}: ${err.name}: ${err.message}`);
      assert.equal(err.name, "ConditionalCheckFailedException");
      assert.equal(err.message, "The conditional request failed", what);
      assert.equal(err.$metadata.httpStatusCode, 400, what);
      if (returnOld) assertItem(err.Item, item, what);
      else assert.equal(err.Item, undefined, what);
    }
  }
  assertItem(await get(HASH, key), item);

  // On a missing item there is nothing to return.
  const err = await failure(new PutItemCommand({
    TableName: HASH, Item: { pk: S("never") }, ConditionExpression: "attribute_exists(pk)",
    ReturnValuesOnConditionCheckFailure: "ALL_OLD",
  }));
  assert.ok(err instanceof ConditionalCheckFailedException);
  assert.equal(err.Item, undefined);
  assert.equal(await get(HASH, { pk: S("never") }), undefined);
});

test("attribute_not_exists(pk) puts once, then refuses", async () => {
  const command = () => new PutItemCommand({
    TableName: RANGE, Item: { pk: S("once"), sk: N(1), v: S("x") }, ConditionExpression: "attribute_not_exists(pk)",
  });
  await call(command());
  assert.ok((await failure(command())) instanceof ConditionalCheckFailedException);
  // The same pk under another sort key is another item.
  await call(new PutItemCommand({
    TableName: RANGE, Item: { pk: S("once"), sk: N(2) }, ConditionExpression: "attribute_not_exists(pk)",
  }));
  // A condition on DeleteItem and UpdateItem passes as well as fails.
  await call(new DeleteItemCommand({
    TableName: RANGE, Key: { pk: S("once"), sk: N(1) }, ConditionExpression: "v = :x", ExpressionAttributeValues: { ":x": S("x") },
  }));
  assert.equal(await get(RANGE, { pk: S("once"), sk: N(1) }), undefined);
});

// ---- ReturnValues ----

const rvItem = { pk: S("rv"), a: N(1), b: S("x"), m: { M: { p: N(1), q: N(2) } } };
const rvCases = [
  ["NONE", undefined],
  ["ALL_OLD", rvItem],
  ["UPDATED_OLD", { a: N(1), b: S("x"), m: { M: { p: N(1) } } }],
  ["ALL_NEW", { pk: S("rv"), a: N(2), m: { M: { p: N(10), q: N(2) } }, c: S("new") }],
  ["UPDATED_NEW", { a: N(2), m: { M: { p: N(10) } }, c: S("new") }],
];

test("UpdateItem returns what each ReturnValues mode names", async () => {
  for (const [mode, expected] of rvCases) {
    await put(HASH, rvItem);
    const output = await call(new UpdateItemCommand({
      TableName: HASH,
      Key: { pk: S("rv") },
      UpdateExpression: "SET a = a + :one, m.p = :ten, c = :new REMOVE b",
      ExpressionAttributeValues: { ":one": N(1), ":ten": N(10), ":new": S("new") },
      ReturnValues: mode,
    }));
    if (expected === undefined) assert.equal(output.Attributes, undefined, mode);
    else assertItem(output.Attributes, expected, mode);
  }
  // Only the updated elements of lists and maps come back.
  const nested = { pk: S("rv2"), l: { L: [N(10), N(11), N(12)] }, m: { M: { p: { M: { q: N(1), r: N(2) } } } } };
  for (const [mode, expected] of [
    ["UPDATED_OLD", { l: { L: [N(11)] }, m: { M: { p: { M: { q: N(1) } } } } }],
    ["UPDATED_NEW", { l: { L: [S("x")] } }],
  ]) {
    await put(HASH, nested);
    const output = await call(new UpdateItemCommand({
      TableName: HASH, Key: { pk: S("rv2") }, UpdateExpression: "SET l[1] = :x REMOVE m.p.q",
      ExpressionAttributeValues: { ":x": S("x") }, ReturnValues: mode,
    }));
    assertItem(output.Attributes, expected, `nested ${mode}`);
  }
  // Without the parameter it is NONE.
  const output = await call(new UpdateItemCommand({
    TableName: HASH, Key: { pk: S("rv") }, UpdateExpression: "SET a = :one", ExpressionAttributeValues: { ":one": N(1) },
  }));
  assert.equal(output.Attributes, undefined);
});

test("PutItem and DeleteItem return the old item with ALL_OLD, and nothing when there was none", async () => {
  const key = { pk: S("old") };
  const first = { ...key, v: S("first") };
  const putOld = (item) => call(new PutItemCommand({ TableName: HASH, Item: item, ReturnValues: "ALL_OLD" }));
  const deleteOld = () => call(new DeleteItemCommand({ TableName: HASH, Key: key, ReturnValues: "ALL_OLD" }));
  assert.equal((await putOld(first)).Attributes, undefined);
  assertItem((await putOld({ ...key, v: S("second") })).Attributes, first);
  assertItem((await deleteOld()).Attributes, { ...key, v: S("second") });
  assert.equal((await deleteOld()).Attributes, undefined);
  assert.equal(await get(HASH, key), undefined);
  // NONE is the default and returns nothing.
  assert.equal((await call(new PutItemCommand({ TableName: HASH, Item: first, ReturnValues: "NONE" }))).Attributes, undefined);
  await expectValidation(new PutItemCommand({ TableName: HASH, Item: first, ReturnValues: "ALL_NEW" }), /ReturnValues|Return values/);
  await expectValidation(new DeleteItemCommand({ TableName: HASH, Key: key, ReturnValues: "UPDATED_OLD" }), /ReturnValues|Return values/);
});

// ---- update actions ----

const upItem = {
  pk: S("up"),
  n: N(10),
  s: S("text"),
  l: { L: [N(1)] },
  l3: { L: [N(0), N(1), N(2)] },
  ss: { SS: ["a", "b"] },
  ns: { NS: ["1", "2"] },
  bs: { BS: [bytes(1), bytes(2)] },
  m: { M: { x: N(1), y: { M: {} } } },
};
const upValues = {
  ":max": N("9".repeat(38)), ":one": N(1), ":zero": N(0), ":two": N(2), ":three": N(3), ":five": N(5), ":neg": N("-15.5"), ":p1": N("0.1"), ":p2": N("0.2"),
  ":l0": { L: [N(0)] }, ":l23": { L: [N(2), N(3)] }, ":x": S("x"),
  ":ssA": { SS: ["a"] }, ":ssCD": { SS: ["c", "d", "a"] }, ":ssZ": { SS: ["z"] }, ":ns3": { NS: ["3"] }, ":ns12": { NS: ["1", "2"] },
  ":bs3": { BS: [bytes(3)] }, ":bs1": { BS: [bytes(1)] }, ":huge": S("x".repeat(409600)),
};
const upNames = { "#m": "m", "#new": "new attr" };

const { pk: _upKey, ...upRest } = upItem;
const updateCases = [
  // [update expression, the item afterwards (pk added)]
  ["SET n = n + :two, d = n - :three", { ...upRest, n: N(12), d: N(7) }],
  ["SET f = :p1 + :p2, g = n + :neg", { ...upRest, f: N("0.3"), g: N("-5.5") }],
  ["SET n = if_not_exists(n, :zero), z = if_not_exists(z, :zero)", { ...upRest, z: N(0) }],
  ["SET l = list_append(l, :l23), k = list_append(:l0, l)", { ...upRest, l: { L: [N(1), N(2), N(3)] }, k: { L: [N(0), N(1)] } }],
  ["SET l[5] = :x", { ...upRest, l: { L: [N(1), S("x")] } }],
  ["SET l[0] = :x", { ...upRest, l: { L: [S("x")] } }],
  ["REMOVE l3[0], l3[2]", { ...upRest, l3: { L: [N(1)] } }],
  ["SET l3[1] = :x REMOVE l3[0]", { ...upRest, l3: { L: [S("x"), N(2)] } }],
  ["SET big = :max + :one, small = :zero - :max", { ...upRest, big: N("1" + "0".repeat(38)), small: N("-" + "9".repeat(38)) }],
  ["SET #m.y.z = :x, #m.x = :x, #new = :x", { ...upRest, m: { M: { x: S("x"), y: { M: { z: S("x") } } } }, "new attr": S("x") }],
  ["REMOVE m.x, n, l[0], nope", { ...upRest, n: undefined, l: { L: [] }, m: { M: { y: { M: {} } } } }],
  ["ADD n :five, fresh :five", { ...upRest, n: N(15), fresh: N(5) }],
  ["ADD n :neg", { ...upRest, n: N("-5.5") }],
  ["ADD ss :ssCD, ns :ns3, bs :bs3, nss :ssZ", { ...upRest, ss: { SS: ["a", "b", "c", "d"] }, ns: { NS: ["1", "2", "3"] }, bs: { BS: [bytes(1), bytes(2), bytes(3)] }, nss: { SS: ["z"] } }],
  ["DELETE ss :ssA, ns :ns12, bs :bs1", { ...upRest, ss: { SS: ["b"] }, ns: undefined, bs: { BS: [bytes(2)] } }],
  ["DELETE ss :ssZ, nope :ssZ", upRest],
  ["SET n = :two REMOVE l ADD ss :ssZ DELETE ns :ns12", { ...upRest, n: N(2), l: undefined, ss: { SS: ["a", "b", "z"] }, ns: undefined }],
];

function withoutUndefined(item) {
  return Object.fromEntries(Object.entries(item).filter(([, v]) => v !== undefined));
}

test("UpdateItem carries out SET, REMOVE, ADD and DELETE", async () => {
  for (const [expression, after] of updateCases) {
    await put(HASH, upItem);
    await call(new UpdateItemCommand({
      TableName: HASH,
      Key: { pk: S("up") },
      UpdateExpression: expression,
      ExpressionAttributeNames: placeholders(upNames, "#", expression),
      ExpressionAttributeValues: placeholders(upValues, ":", expression),
    }));
    assertItem(await get(HASH, { pk: S("up") }), withoutUndefined({ pk: S("up"), ...after }), expression);
  }
});

const updateErrorCases = [
  // [update expression, message]
  ["SET n = nope + :two", "The provided expression refers to an attribute that does not exist in the item"],
  ["ADD ss :five", "An operand in the update expression has an incorrect data type"],
  ["SET d = s + :two", "An operand in the update expression has an incorrect data type"],
  ["SET n = :two, n = :three", "Invalid UpdateExpression: Two document paths overlap with each other; must remove or rewrite one of these paths; path one: [n], path two: [n]"],
  ["SET n.x = :two", "The document path provided in the update expression is invalid for update"],
  ["SET nope.x = :two", "The document path provided in the update expression is invalid for update"],
  ["SET huge = :huge", "Item size to update has exceeded the maximum allowed size"],
];

test("an update that cannot apply is refused and changes nothing", async () => {
  await put(HASH, upItem);
  for (const [expression, message] of updateErrorCases) {
    await expectValidation(new UpdateItemCommand({
      TableName: HASH,
      Key: { pk: S("up") },
      UpdateExpression: expression,
      ExpressionAttributeValues: placeholders(upValues, ":", expression),
    }), message);
  }
  assertItem(await get(HASH, { pk: S("up") }), upItem);
});

test("an update of a missing item creates it, key included", async () => {
  const key = { pk: S("created"), sk: N("2.50") };
  const output = await call(new UpdateItemCommand({
    TableName: RANGE,
    Key: key,
    UpdateExpression: "SET a = :one ADD c :one",
    ExpressionAttributeValues: { ":one": N(1) },
    ReturnValues: "ALL_NEW",
  }));
  const expected = { pk: S("created"), sk: N("2.5"), a: N(1), c: N(1) };
  assertItem(output.Attributes, expected);
  assertItem(await get(RANGE, key), expected);
  // ALL_OLD of a created item: nothing.
  const again = await call(new UpdateItemCommand({
    TableName: RANGE, Key: { pk: S("created2"), sk: N(1) }, UpdateExpression: "ADD c :one",
    ExpressionAttributeValues: { ":one": N(1) }, ReturnValues: "ALL_OLD",
  }));
  assert.equal(again.Attributes, undefined);
  assertItem(await get(RANGE, { pk: S("created2"), sk: N(1) }), { pk: S("created2"), sk: N(1), c: N(1) });
  // A condition that needs the item keeps it from being created.
  const err = await failure(new UpdateItemCommand({
    TableName: RANGE, Key: { pk: S("created3"), sk: N(1) }, UpdateExpression: "SET a = :one",
    ConditionExpression: "attribute_exists(pk)", ExpressionAttributeValues: { ":one": N(1) },
  }));
  assert.ok(err instanceof ConditionalCheckFailedException);
  assert.equal(await get(RANGE, { pk: S("created3"), sk: N(1) }), undefined);
});

// ---- legacy parameters ----

test("Expected decides a write like a condition", async () => {
  const item = { pk: S("legacy"), n: N(5), s: S("abc") };
  const cases = [
    // [Expected, ConditionalOperator, passes]
    [{ n: { Value: N(5) } }, undefined, true],
    [{ n: { Value: N(6) } }, undefined, false],
    [{ n: { Exists: true, Value: N(5) } }, undefined, true],
    [{ n: { Exists: false } }, undefined, false],
    [{ nope: { Exists: false } }, undefined, true],
    [{ n: { ComparisonOperator: "GT", AttributeValueList: [N(4)] } }, undefined, true],
    [{ n: { ComparisonOperator: "BETWEEN", AttributeValueList: [N(6), N(9)] } }, undefined, false],
    [{ s: { ComparisonOperator: "BEGINS_WITH", AttributeValueList: [S("ab")] } }, undefined, true],
    [{ nope: { ComparisonOperator: "NULL" } }, undefined, true],
    [{ n: { ComparisonOperator: "NOT_NULL" } }, undefined, true],
    [{ n: { Value: N(6) }, s: { Value: S("abc") } }, "OR", true],
    [{ n: { Value: N(6) }, s: { Value: S("abc") } }, "AND", false],
  ];
  for (const [expected, operator, passes] of cases) {
    await put(HASH, item);
    const command = new PutItemCommand({ TableName: HASH, Item: { ...item, done: { BOOL: true } }, Expected: expected, ConditionalOperator: operator });
    const what = `${JSON.stringify(expected)} ${operator ?? ""}`;
    if (passes) {
      await call(command);
      assert.equal((await get(HASH, { pk: S("legacy") })).done?.BOOL, true, what);
    } else {
      const err = await failure(command);
      assert.ok(err instanceof ConditionalCheckFailedException, `${what}: ${err.name}: ${err.message}`);
    }
  }
  // DeleteItem honours it too.
  await put(HASH, item);
  assert.ok((await failure(new DeleteItemCommand({ TableName: HASH, Key: { pk: S("legacy") }, Expected: { n: { Value: N(1) } } }))) instanceof ConditionalCheckFailedException);
  await call(new DeleteItemCommand({ TableName: HASH, Key: { pk: S("legacy") }, Expected: { n: { Value: N(5) } } }));
  assert.equal(await get(HASH, { pk: S("legacy") }), undefined);
});

test("AttributesToGet and AttributeUpdates", async () => {
  const key = { pk: S("legacy-up") };
  await put(HASH, { ...key, a: S("a"), n: N(1), ss: { SS: ["x", "y"] }, gone: S("gone"), keep: S("keep") });
  assertItem(await get(HASH, key, { AttributesToGet: ["a", "n", "missing"] }), { a: S("a"), n: N(1) });

  const output = await call(new UpdateItemCommand({
    TableName: HASH,
    Key: key,
    AttributeUpdates: {
      a: { Action: "PUT", Value: S("A") },
      n: { Action: "ADD", Value: N(2) },
      ss: { Action: "DELETE", Value: { SS: ["x"] } },
      gone: { Action: "DELETE" },
      fresh: { Value: N(7) },  // PUT is the default action
      counter: { Action: "ADD", Value: N(3) },
    },
    ReturnValues: "UPDATED_NEW",
  }));
  assertItem(output.Attributes, { a: S("A"), n: N(3), ss: { SS: ["y"] }, fresh: N(7), counter: N(3) });
  assertItem(await get(HASH, key), { ...key, a: S("A"), n: N(3), ss: { SS: ["y"] }, fresh: N(7), counter: N(3), keep: S("keep") });

  // An AttributeUpdates update of a missing item creates it.
  await call(new UpdateItemCommand({ TableName: HASH, Key: { pk: S("legacy-new") }, AttributeUpdates: { v: { Action: "PUT", Value: S("v") } } }));
  assertItem(await get(HASH, { pk: S("legacy-new") }), { pk: S("legacy-new"), v: S("v") });
});

// ---- errors ----

const errorCases = [
  // [what, command, message]
  ["key of the wrong type", () => new GetItemCommand({ TableName: HASH, Key: { pk: N(1) } }),
    "The provided key element does not match the schema"],
  ["missing sort key", () => new GetItemCommand({ TableName: RANGE, Key: { pk: S("a") } }),
    "The provided key element does not match the schema"],
  ["extra key attribute", () => new GetItemCommand({ TableName: HASH, Key: { pk: S("a"), other: S("b") } }),
    "The provided key element does not match the schema"],
  ["DeleteItem key of the wrong type", () => new DeleteItemCommand({ TableName: RANGE, Key: { pk: S("a"), sk: S("1") } }),
    "The provided key element does not match the schema"],
  ["UpdateItem missing key attribute", () => new UpdateItemCommand({ TableName: RANGE, Key: { sk: N(1) }, UpdateExpression: "REMOVE a" }),
    "The provided key element does not match the schema"],
  ["PutItem without the sort key", () => new PutItemCommand({ TableName: RANGE, Item: { pk: S("a"), v: S("v") } }),
    "One or more parameter values were invalid: Missing the key sk in the item"],
  ["PutItem key of the wrong type", () => new PutItemCommand({ TableName: HASH, Item: { pk: N(1) } }),
    "One or more parameter values were invalid: Type mismatch for key pk expected: S actual: N"],
  ["PutItem empty string key", () => new PutItemCommand({ TableName: HASH, Item: { pk: S("") } }),
    "One or more parameter values are not valid. The AttributeValue for a key attribute cannot contain an empty string value. Key: pk"],
  ["unknown attribute name placeholder", () => new GetItemCommand({ TableName: HASH, Key: { pk: S("a") }, ProjectionExpression: "#nope" }),
    "Invalid ProjectionExpression: An expression attribute name used in the document path is not defined; attribute name: #nope"],
  ["unknown attribute value placeholder", () => new PutItemCommand({ TableName: HASH, Item: { pk: S("a") }, ConditionExpression: "v = :nope" }),
    "Invalid ConditionExpression: An expression attribute value used in expression is not defined; attribute value: :nope"],
  ["unused attribute value", () => new UpdateItemCommand({ TableName: HASH, Key: { pk: S("a") }, UpdateExpression: "SET v = :v", ExpressionAttributeValues: { ":v": N(1), ":extra": N(2) } }),
    "Value provided in ExpressionAttributeValues unused in expressions: keys: {:extra}"],
  ["unused attribute name", () => new GetItemCommand({ TableName: HASH, Key: { pk: S("a") }, ProjectionExpression: "v", ExpressionAttributeNames: { "#x": "x" } }),
    "Value provided in ExpressionAttributeNames unused in expressions: keys: {#x}"],
  ["the same operand on both sides", () => new PutItemCommand({ TableName: HASH, Item: { pk: S("a") }, ConditionExpression: "s = s" }),
    "Invalid ConditionExpression: The first operand must be distinct from the remaining operands for this operator or function; operator: =, first operand: [s]"],
  ["overlapping projection paths", () => new GetItemCommand({ TableName: HASH, Key: { pk: S("a") }, ProjectionExpression: "a, a.b" }),
    "Invalid ProjectionExpression: Two document paths overlap with each other; must remove or rewrite one of these paths; path one: [a], path two: [a, b]"],
  ["an empty update expression", () => new UpdateItemCommand({ TableName: HASH, Key: { pk: S("a") }, UpdateExpression: "" }),
    "Invalid UpdateExpression: The expression can not be empty;"],
  ["empty ExpressionAttributeValues", () => new UpdateItemCommand({ TableName: HASH, Key: { pk: S("a") }, UpdateExpression: "REMOVE a", ExpressionAttributeValues: {} }),
    "ExpressionAttributeValues must not be empty"],
  ["syntax error in an update", () => new UpdateItemCommand({ TableName: HASH, Key: { pk: S("a") }, UpdateExpression: "SET = :v", ExpressionAttributeValues: { ":v": N(1) } }),
    'Invalid UpdateExpression: Syntax error; token: "=", near: "SET = :v"'],
  ["syntax error in a condition", () => new DeleteItemCommand({ TableName: HASH, Key: { pk: S("a") }, ConditionExpression: "a = = b" }),
    /^Invalid ConditionExpression: Syntax error; token: "=", near: /],
  ["reserved word in a projection", () => new GetItemCommand({ TableName: HASH, Key: { pk: S("a") }, ProjectionExpression: "name" }),
    "Invalid ProjectionExpression: Attribute name is a reserved keyword; reserved keyword: name"],
  ["updating the partition key", () => new UpdateItemCommand({ TableName: HASH, Key: { pk: S("a") }, UpdateExpression: "SET pk = :v", ExpressionAttributeValues: { ":v": S("b") } }),
    "One or more parameter values were invalid: Cannot update attribute pk. This attribute is part of the key"],
  ["removing the sort key", () => new UpdateItemCommand({ TableName: RANGE, Key: { pk: S("a"), sk: N(1) }, UpdateExpression: "REMOVE sk" }),
    "One or more parameter values were invalid: Cannot update attribute sk. This attribute is part of the key"],
  ["AttributeUpdates on a key", () => new UpdateItemCommand({ TableName: HASH, Key: { pk: S("a") }, AttributeUpdates: { pk: { Action: "PUT", Value: S("b") } } }),
    "One or more parameter values were invalid: Cannot update attribute pk. This attribute is part of the key"],
  ["legacy and expression parameters together", () => new GetItemCommand({ TableName: HASH, Key: { pk: S("a") }, AttributesToGet: ["a"], ProjectionExpression: "a" }),
    "Can not use both expression and non-expression parameters in the same request: Non-expression parameters: {AttributesToGet} Expression parameters: {ProjectionExpression}"],
  ["an empty set", () => new PutItemCommand({ TableName: HASH, Item: { pk: S("a"), ss: { SS: [] } } }),
    /^One or more parameter values were invalid: An string set {1,2}may not be empty$/],
  // The members in byte order up to the first repeat.
  ["a string set with duplicates", () => new PutItemCommand({ TableName: HASH, Item: { pk: S("a"), ss: { SS: ["c", "b", "a", "b"] } } }),
    "One or more parameter values were invalid: Input collection [a, b, b] contains duplicates."],
  ["a number set with equal members", () => new PutItemCommand({ TableName: HASH, Item: { pk: S("a"), ns: { NS: ["1", "1.0"] } } }),
    /^One or more parameter values were invalid: Input collection .*contains duplicates\.$/],
  ["NULL false", () => new PutItemCommand({ TableName: HASH, Item: { pk: S("a"), z: { NULL: false } } }),
    "One or more parameter values were invalid: Null attribute value types must have the value of true"],
  ["a number that is not one", () => new PutItemCommand({ TableName: HASH, Item: { pk: S("a"), n: N("12abc") } }),
    "The parameter cannot be converted to a numeric value: 12abc"],
  ["a number of 39 significant digits", () => new PutItemCommand({ TableName: HASH, Item: { pk: S("a"), n: N(digits38 + "9") } }),
    "Attempting to store more than 38 significant digits in a Number"],
  ["a number too large", () => new PutItemCommand({ TableName: HASH, Item: { pk: S("a"), n: N("1E126") } }),
    "Number overflow. Attempting to store a number with magnitude larger than supported range"],
  ["a number too small", () => new PutItemCommand({ TableName: HASH, Item: { pk: S("a"), n: N("1E-131") } }),
    "Number underflow. Attempting to store a number with magnitude smaller than supported range"],
  ["a partition key over 2048 bytes", () => new PutItemCommand({ TableName: HASH, Item: { pk: S("k".repeat(2049)) } }),
    /^One or more parameter values were invalid: Size of hashkey has exceeded the maximum size limit of ?2048 bytes$/],
  ["a table name too short", () => new GetItemCommand({ TableName: "ab", Key: { pk: S("a") } }),
    "1 validation error detected: Value 'ab' at 'tableName' failed to satisfy constraint: Member must have length greater than or equal to 3"],
  ["an item over 400 KB", () => new PutItemCommand({ TableName: HASH, Item: { pk: S("big"), data: S("x".repeat(409592)) } }),
    "Item size has exceeded the maximum allowed size"],
  ["an item over 400 KB in UTF-8", () => new PutItemCommand({ TableName: HASH, Item: { pk: S("big2"), data: S("é".repeat(204796)) } }),
    "Item size has exceeded the maximum allowed size"],
];

test("invalid requests get ValidationException with DynamoDB's message", async (t) => {
  for (const [what, command, message] of errorCases) {
    await t.test(what, () => expectValidation(command(), message));
  }
  // A partition key of 2048 bytes is accepted.
  await put(HASH, { pk: S("k".repeat(2048)) });
  // At exactly 400 KB (names and values counted) the item is accepted.
  await call(new PutItemCommand({ TableName: HASH, Item: { pk: S("big"), data: S("x".repeat(409591)) } }));
  assert.equal((await get(HASH, { pk: S("big") }, { ProjectionExpression: "pk" })).pk.S, "big");
  await call(new PutItemCommand({ TableName: HASH, Item: { pk: S("big2"), data: S("é".repeat(204795)) } }));
  // The smallest and largest magnitudes are accepted.
  await put(HASH, { pk: S("extremes"), lo: N("1E-130"), hi: N("-9.9999999999999999999999999999999999999E+125") });
});

test("an unknown table gets ResourceNotFoundException from every item operation", async () => {
  const key = { pk: S("a") };
  for (const command of [
    new GetItemCommand({ TableName: "no_such_table", Key: key }),
    new PutItemCommand({ TableName: "no_such_table", Item: key }),
    new UpdateItemCommand({ TableName: "no_such_table", Key: key, UpdateExpression: "REMOVE a" }),
    new DeleteItemCommand({ TableName: "no_such_table", Key: key }),
  ]) {
    const err = await failure(command);
    assert.ok(err instanceof ResourceNotFoundException, `${command.constructor.name}: ${err.name}: ${err.message}`);
    assert.equal(err.$metadata.httpStatusCode, 400);
    assert.match(err.message, /^Requested resource not found/);
  }
});

// ---- consumed capacity ----

test("ReturnConsumedCapacity TOTAL reports the units by item size", async () => {
  const key = { pk: S("cap"), sk: N(1) };
  const large = { ...key, data: S("x".repeat(5000)) };  // about 4.9 KB: 5 write units, 2 strong read units
  const total = { ReturnConsumedCapacity: "TOTAL" };
  const units = (output) => {
    assert.equal(output.ConsumedCapacity?.TableName, RANGE);
    return output.ConsumedCapacity.CapacityUnits;
  };
  assert.equal(units(await call(new PutItemCommand({ TableName: RANGE, Item: large, ...total }))), 5);
  assert.equal(units(await call(new GetItemCommand({ TableName: RANGE, Key: key, ConsistentRead: true, ...total }))), 2);
  assert.equal(units(await call(new GetItemCommand({ TableName: RANGE, Key: key, ...total }))), 1);
  // Writes count the larger of the item before and after.
  assert.equal(units(await call(new UpdateItemCommand({
    TableName: RANGE, Key: key, UpdateExpression: "SET #d = :small", ExpressionAttributeNames: { "#d": "data" },
    ExpressionAttributeValues: { ":small": S("s") }, ...total,
  }))), 5);
  assert.equal(units(await call(new PutItemCommand({ TableName: RANGE, Item: { ...key, v: S("v") }, ...total }))), 1);
  assert.equal(units(await call(new DeleteItemCommand({ TableName: RANGE, Key: key, ...total }))), 1);
  // A missing item still costs the minimum.
  assert.equal(units(await call(new GetItemCommand({ TableName: RANGE, Key: key, ConsistentRead: true, ...total }))), 1);
  assert.equal(units(await call(new GetItemCommand({ TableName: RANGE, Key: key, ...total }))), 0.5);
  assert.equal(units(await call(new DeleteItemCommand({ TableName: RANGE, Key: key, ...total }))), 1);
  // Not asked for, not given.
  assert.equal((await call(new PutItemCommand({ TableName: RANGE, Item: key }))).ConsumedCapacity, undefined);
  assert.equal((await call(new GetItemCommand({ TableName: RANGE, Key: key, ReturnConsumedCapacity: "NONE" }))).ConsumedCapacity, undefined);
});

// ---- DocumentClient ----

test("the DocumentClient stores and reads plain JS values", async () => {
  const item = {
    pk: "doc",
    count: 42,
    price: 1.25,
    negative: -7,
    name: "widget",
    flag: true,
    nothing: null,
    tags: new Set(["red", "blue"]),
    sizes: new Set([1, 2.5, 10]),
    blob: new Uint8Array([1, 2, 3]),
    nested: { inner: { deep: [1, "two", { three: 3 }], empty: {} }, list: [] },
  };
  await call(new PutCommand({ TableName: HASH, Item: item }), doc);
  const { Item } = await call(new GetCommand({ TableName: HASH, Key: { pk: "doc" }, ConsistentRead: true }), doc);
  assert.deepEqual(Item, item);

  const updated = await call(new UpdateCommand({
    TableName: HASH,
    Key: { pk: "doc" },
    UpdateExpression: "SET nested.#i.added = :v, price = price + :more ADD tags :t, #c :one REMOVE negative",
    ExpressionAttributeNames: { "#c": "count", "#i": "inner" },
    ExpressionAttributeValues: { ":v": { k: [true, null] }, ":more": 0.5, ":t": new Set(["green"]), ":one": 1 },
    ReturnValues: "ALL_NEW",
  }), doc);
  const { negative: _gone, ...rest } = item;
  const expected = {
    ...rest,
    count: 43,
    price: 1.75,
    tags: new Set(["red", "blue", "green"]),
    nested: { ...item.nested, inner: { ...item.nested.inner, added: { k: [true, null] } } },
  };
  assert.deepEqual(updated.Attributes, expected);

  const deleted = await call(new DeleteCommand({ TableName: HASH, Key: { pk: "doc" }, ReturnValues: "ALL_OLD" }), doc);
  assert.deepEqual(deleted.Attributes, expected);
  assert.equal((await call(new GetCommand({ TableName: HASH, Key: { pk: "doc" } }), doc)).Item, undefined);
});

test("the DocumentClient's conditional writes", async () => {
  const key = { pk: "doc-cond" };
  await call(new PutCommand({ TableName: HASH, Item: { ...key, v: 1 }, ConditionExpression: "attribute_not_exists(pk)" }), doc);
  const err = await failure(new PutCommand({ TableName: HASH, Item: { ...key, v: 2 }, ConditionExpression: "attribute_not_exists(pk)" }), doc);
  assert.ok(err instanceof ConditionalCheckFailedException, `${err.name}: ${err.message}`);
  await call(new UpdateCommand({
    TableName: HASH, Key: key, UpdateExpression: "SET v = v + :one", ConditionExpression: "v = :one",
    ExpressionAttributeValues: { ":one": 1 },
  }), doc);
  assert.deepEqual((await call(new GetCommand({ TableName: HASH, Key: key, ConsistentRead: true }), doc)).Item, { ...key, v: 2 });
});
