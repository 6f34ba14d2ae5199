// ImportTable, DescribeImport and ListImports through the AWS SDK for
// JavaScript v3, reading objects the test writes into the server's bucket
// directory: DynamoDB JSON (gzip, several objects, refused lines counted),
// CSV (a header list, a custom delimiter, a number key), Ion text (zstd,
// every attribute type), a missing bucket ending FAILED, ClientToken
// idempotency, paging, and the request checks.
//
// KELMARDB_BINARY names the executable (CTest passes the one it built).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { gzipSync } from "node:zlib";

import {
  DescribeImportCommand,
  GetItemCommand,
  ImportTableCommand,
  ListImportsCommand,
  QueryCommand,
  ScanCommand,
} from "@aws-sdk/client-dynamodb";

import * as support from "./support.mjs";

const IMPORT_LIMIT_MS = 20000;  // an import of a few items must end within this

let server;
let dataDir;
let client;

before(async () => {
  dataDir = support.makeDataDir("imports");
  server = await support.startServer(dataDir);
  client = support.makeClient(server.port, { maxAttempts: 1 });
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

function table(name, extra = {}) {
  return {
    TableName: name,
    AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }],
    KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }],
    BillingMode: "PAY_PER_REQUEST",
    ...extra,
  };
}

async function importDone(arn) {
  const deadline = Date.now() + IMPORT_LIMIT_MS;
  for (;;) {
    const { ImportTableDescription: d } = await send(new DescribeImportCommand({ ImportArn: arn }));
    if (d.ImportStatus !== "IN_PROGRESS") return d;
    assert.ok(Date.now() < deadline, `import still IN_PROGRESS:\n${server.output}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function scanAll(name) {
  const { Items } = await send(new ScanCommand({ TableName: name, ConsistentRead: true }));
  return Items.sort((a, b) => (a.pk.S ?? a.pk.N) < (b.pk.S ?? b.pk.N) ? -1 : 1);
}

test("DynamoDB JSON in gzip: every object under the prefix, refused lines counted, indexes kept", async () => {
  const line = (item) => JSON.stringify({ Item: item });
  putObject("seed-bucket", "exports/AWSDynamoDB/01/data/a.json.gz", gzipSync([
    line({ pk: { S: "a" }, g: { S: "x" }, n: { N: "01.50" } }),
    line({ pk: { S: "b" }, g: { S: "x" }, l: { L: [{ S: "v" }, { NULL: true }] } }),
    "this is not JSON",
    line({ other: { S: "no key" } }),
    line({ pk: { N: "1" } }),  // the key of the wrong type
    line({ pk: { S: "big" }, v: { S: "x".repeat(410 * 1024) } }),
    "",
  ].join("\n")));
  putObject("seed-bucket", "exports/AWSDynamoDB/01/data/b.json.gz",
    gzipSync(line({ pk: { S: "c" }, m: { M: { k: { BOOL: true } } } }) + "\n"));
  putObject("seed-bucket", "elsewhere/c.json.gz", gzipSync(line({ pk: { S: "z" } })));

  const { ImportTableDescription: started } = await send(new ImportTableCommand({
    S3BucketSource: { S3Bucket: "seed-bucket", S3KeyPrefix: "exports/AWSDynamoDB/01/data/" },
    InputFormat: "DYNAMODB_JSON",
    InputCompressionType: "GZIP",
    TableCreationParameters: table("imported_json", {
      AttributeDefinitions: [
        { AttributeName: "pk", AttributeType: "S" },
        { AttributeName: "g", AttributeType: "S" },
      ],
      GlobalSecondaryIndexes: [{
        IndexName: "by_g",
        KeySchema: [{ AttributeName: "g", KeyType: "HASH" }],
        Projection: { ProjectionType: "ALL" },
      }],
    }),
  }));
  assert.equal(started.ImportStatus, "IN_PROGRESS");
  assert.match(started.ImportArn, /^arn:aws:dynamodb:us-east-1:\d{12}:table\/imported_json\/import\/\d{14}-[0-9a-f]{8}$/);

  const done = await importDone(started.ImportArn);
  assert.equal(done.ImportStatus, "COMPLETED", JSON.stringify(done));
  assert.equal(done.ProcessedItemCount, 7);
  assert.equal(done.ImportedItemCount, 3);
  assert.equal(done.ErrorCount, 4);
  assert.ok(done.EndTime >= done.StartTime);

  const items = await scanAll("imported_json");
  assert.deepEqual(items.map((i) => i.pk.S), ["a", "b", "c"]);
  assert.deepEqual(items[0].n, { N: "1.5" });
  const { Items: byG } = await send(new QueryCommand({
    TableName: "imported_json", IndexName: "by_g",
    KeyConditionExpression: "g = :g", ExpressionAttributeValues: { ":g": { S: "x" } },
  }));
  assert.equal(byG.length, 2);
});

test("CSV with a header list, a pipe delimiter, quoted fields and a number key", async () => {
  putObject("csv-bucket", "in/people.csv", [
    "1|Ann|\"says \"\"hi\"\"\"",
    "2|Bob|\"two",
    "lines\"",
    "3||",
    "x|not a number|",
  ].join("\n") + "\n");
  const { ImportTableDescription: started } = await send(new ImportTableCommand({
    S3BucketSource: { S3Bucket: "csv-bucket", S3KeyPrefix: "in/" },
    InputFormat: "CSV",
    InputFormatOptions: { Csv: { Delimiter: "|", HeaderList: ["id", "name", "note"] } },
    TableCreationParameters: table("imported_csv", {
      AttributeDefinitions: [{ AttributeName: "id", AttributeType: "N" }],
      KeySchema: [{ AttributeName: "id", KeyType: "HASH" }],
    }),
  }));
  const done = await importDone(started.ImportArn);
  assert.equal(done.ImportStatus, "COMPLETED", JSON.stringify(done));
  assert.equal(done.ImportedItemCount, 3);
  assert.equal(done.ErrorCount, 1);
  assert.deepEqual(done.InputFormatOptions, { Csv: { Delimiter: "|", HeaderList: ["id", "name", "note"] } });
  const { Items } = await send(new ScanCommand({ TableName: "imported_csv" }));
  const byId = Object.fromEntries(Items.map((i) => [i.id.N, i]));
  assert.deepEqual(byId["1"], { id: { N: "1" }, name: { S: "Ann" }, note: { S: "says \"hi\"" } });
  assert.deepEqual(byId["2"].note, { S: "two\nlines" });
  assert.deepEqual(byId["3"], { id: { N: "3" } });  // empty values are no attributes
});

test("Ion text in zstd, with every attribute type", async () => {
  const ion = [
    "$ion_1_0 {Item:{pk:\"ion1\",n:103.,d:1.5d2,b:{{aGVsbG8=}},t:true,z:null,ss:$dynamodb_SS::[\"a\",\"b\"],ns:$dynamodb_NS::[1.,2.5],bs:$dynamodb_BS::[{{AQI=}}],l:[\"x\",1.],m:{'odd name':\"v\\u00e9\"}}}",
    "$ion_1_0 {Item:{pk:\"ion2\"}}",
    "$ion_1_0 {Item:{pk:",
  ].join("\n") + "\n";
  const compressed = execFileSync("zstd", ["-q", "-c"], { input: Buffer.from(ion) });
  putObject("ion-bucket", "data/part.ion.zst", compressed);
  const { ImportTableDescription: started } = await send(new ImportTableCommand({
    S3BucketSource: { S3Bucket: "ion-bucket" },
    InputFormat: "ION",
    InputCompressionType: "ZSTD",
    TableCreationParameters: table("imported_ion"),
  }));
  const done = await importDone(started.ImportArn);
  assert.equal(done.ImportStatus, "COMPLETED", JSON.stringify(done));
  assert.equal(done.ImportedItemCount, 2);
  assert.equal(done.ErrorCount, 1);
  const { Item } = await send(new GetItemCommand({ TableName: "imported_ion", Key: { pk: { S: "ion1" } } }));
  assert.deepEqual(Item.n, { N: "103" });
  assert.deepEqual(Item.d, { N: "150" });
  assert.deepEqual(Buffer.from(Item.b.B).toString(), "hello");
  assert.deepEqual(Item.t, { BOOL: true });
  assert.deepEqual(Item.z, { NULL: true });
  assert.deepEqual(Item.ss.SS.sort(), ["a", "b"]);
  assert.deepEqual(Item.ns.NS.sort(), ["1", "2.5"]);
  assert.deepEqual([...Item.bs.BS[0]], [1, 2]);
  assert.deepEqual(Item.l, { L: [{ S: "x" }, { N: "1" }] });
  assert.deepEqual(Item.m, { M: { "odd name": { S: "vé" } } });
});

test("a missing bucket ends the import FAILED with S3's reason", async () => {
  const { ImportTableDescription: started } = await send(new ImportTableCommand({
    S3BucketSource: { S3Bucket: "no-such-bucket" },
    InputFormat: "DYNAMODB_JSON",
    TableCreationParameters: table("imported_nothing"),
  }));
  const done = await importDone(started.ImportArn);
  assert.equal(done.ImportStatus, "FAILED");
  assert.equal(done.FailureCode, "NoSuchBucket");
  assert.match(done.FailureMessage, /no-such-bucket/);
});

test("a ClientToken makes ImportTable idempotent; other parameters under it conflict", async () => {
  putObject("token-bucket", "x.json", JSON.stringify({ Item: { pk: { S: "t" } } }));
  const request = {
    ClientToken: "token-1",
    S3BucketSource: { S3Bucket: "token-bucket" },
    InputFormat: "DYNAMODB_JSON",
    TableCreationParameters: table("imported_token"),
  };
  const first = await send(new ImportTableCommand(request));
  const again = await send(new ImportTableCommand(request));
  assert.equal(again.ImportTableDescription.ImportArn, first.ImportTableDescription.ImportArn);
  const err = await support.sendExpectingError(client, new ImportTableCommand({ ...request, InputFormat: "ION" }), server);
  assert.equal(err.name, "ImportConflictException");
  await importDone(first.ImportTableDescription.ImportArn);
});

test("ListImports pages and filters by table", async () => {
  const all = [];
  let token;
  do {
    const page = await send(new ListImportsCommand({ PageSize: 2, NextToken: token }));
    assert.ok(page.ImportSummaryList.length <= 2);
    all.push(...page.ImportSummaryList);
    token = page.NextToken;
  } while (token);
  const tables = all.map((s) => s.TableArn.split("/")[1]);
  for (const name of ["imported_json", "imported_csv", "imported_ion", "imported_nothing"]) {
    assert.ok(tables.includes(name), `${name} in ${tables}`);
  }
  assert.equal(new Set(all.map((s) => s.ImportArn)).size, all.length);
  const csvArn = all.find((s) => s.TableArn.endsWith("/imported_csv")).TableArn;
  const { ImportSummaryList } = await send(new ListImportsCommand({ TableArn: csvArn }));
  assert.equal(ImportSummaryList.length, 1);
  assert.equal(ImportSummaryList[0].InputFormat, "CSV");
});

const badRequests = [
  {
    note: "no S3BucketSource",
    request: { InputFormat: "CSV", TableCreationParameters: table("bad1") },
    name: "ValidationException", message: /s3BucketSource.*must not be null/,
  },
  {
    note: "an unknown format",
    request: { S3BucketSource: { S3Bucket: "b-bucket" }, InputFormat: "XML", TableCreationParameters: table("bad2") },
    name: "ValidationException", message: /inputFormat.*enum value set/,
  },
  {
    note: "a bucket name that leaves the bucket directory",
    request: { S3BucketSource: { S3Bucket: "../data" }, InputFormat: "CSV", TableCreationParameters: table("bad3") },
    name: "ValidationException", message: /bucket/,
  },
  {
    note: "a key prefix that climbs out",
    request: { S3BucketSource: { S3Bucket: "b-bucket", S3KeyPrefix: "../../etc" }, InputFormat: "CSV", TableCreationParameters: table("bad4") },
    name: "ValidationException", message: /prefix/,
  },
  {
    note: "CSV options for another format",
    request: { S3BucketSource: { S3Bucket: "b-bucket" }, InputFormat: "ION", InputFormatOptions: { Csv: { Delimiter: ";" } }, TableCreationParameters: table("bad5") },
    name: "ValidationException", message: /Csv/,
  },
  {
    note: "a table that exists",
    request: { S3BucketSource: { S3Bucket: "b-bucket" }, InputFormat: "CSV", TableCreationParameters: table("imported_csv", { AttributeDefinitions: [{ AttributeName: "id", AttributeType: "N" }], KeySchema: [{ AttributeName: "id", KeyType: "HASH" }] }) },
    name: "ResourceInUseException", message: /imported_csv/,
  },
];

test("bad ImportTable requests are refused before anything is created", async () => {
  for (const c of badRequests) {
    const err = await support.sendExpectingError(client, new ImportTableCommand(c.request), server);
    assert.equal(err.name, c.name, c.note);
    assert.match(err.message, c.message, c.note);
  }
  const err = await support.sendExpectingError(client, new DescribeImportCommand({
    ImportArn: "arn:aws:dynamodb:us-east-1:420719365812:table/x/import/01798854837960-d102e329",
  }), server);
  assert.equal(err.name, "ImportNotFoundException");
});
