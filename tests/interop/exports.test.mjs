// ExportTableToPointInTime, DescribeExport and ListExports through the AWS
// SDK for JavaScript v3, with the files read back from the server's bucket
// directory: a full export at a past moment holds the table as it was then
// (not as it is when the export runs), in DynamoDB's layout with manifests
// and checksums; an Ion export imports back into an equal table; an
// incremental export holds exactly the changes between its two moments;
// and the request checks answer DynamoDB's exceptions.
//
// KELMARDB_BINARY names the executable (CTest passes the one it built).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { gunzipSync } from "node:zlib";

import {
  CreateTableCommand,
  DeleteItemCommand,
  DescribeExportCommand,
  DescribeImportCommand,
  ExportTableToPointInTimeCommand,
  ImportTableCommand,
  ListExportsCommand,
  PutItemCommand,
  ScanCommand,
  UpdateContinuousBackupsCommand,
} from "@aws-sdk/client-dynamodb";

import * as support from "./support.mjs";

const JOB_LIMIT_MS = 20000;  // an export or import of a few items must end within this

let server;
let dataDir;
let client;
let tableArn;

function send(command) {
  return support.send(client, command, server);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function put(pk, v) {
  await send(new PutItemCommand({ TableName: "exported", Item: { pk: { S: pk }, v: { N: String(v) } } }));
}

// The moment between two writes: a millisecond after the last one was
// acknowledged, and a millisecond before the next one starts.
async function moment() {
  await sleep(5);
  const t = new Date();
  await sleep(5);
  return t;
}

before(async () => {
  dataDir = support.makeDataDir("exports");
  server = await support.startServer(dataDir);
  client = support.makeClient(server.port, { maxAttempts: 1 });
  mkdirSync(path.join(dataDir, "s3", "out-bucket"), { recursive: true });  // a bucket is a folder
  const { TableDescription } = await send(new CreateTableCommand({
    TableName: "exported",
    AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }],
    KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }],
    BillingMode: "PAY_PER_REQUEST",
  }));
  tableArn = TableDescription.TableArn;
});

after(async () => {
  client?.destroy();
  await support.stopServer(server);
  support.removeDataDir(dataDir);
});

async function exportDone(arn) {
  const deadline = Date.now() + JOB_LIMIT_MS;
  for (;;) {
    const { ExportDescription: d } = await send(new DescribeExportCommand({ ExportArn: arn }));
    if (d.ExportStatus !== "IN_PROGRESS") return d;
    assert.ok(Date.now() < deadline, `export still IN_PROGRESS:\n${server.output}`);
    await sleep(50);
  }
}

// The export's files: its summary, its file list, and every line of its data.
function readExport(bucket, manifestKey) {
  const root = path.join(dataDir, "s3", bucket);
  const summaryText = readFileSync(path.join(root, manifestKey), "utf8");
  const summary = JSON.parse(summaryText);
  const dir = path.dirname(manifestKey);
  assert.ok(existsSync(path.join(root, dir, "_started")));
  assert.equal(readFileSync(path.join(root, dir, "manifest-summary.md5"), "utf8"),
    createHash("md5").update(summaryText).digest("base64"));
  const filesText = readFileSync(path.join(root, summary.manifestFilesS3Key), "utf8");
  const files = filesText.split("\n").filter(Boolean).map((l) => JSON.parse(l));
  const lines = [];
  for (const f of files) {
    const body = readFileSync(path.join(root, f.dataFileS3Key));
    assert.equal(f.md5Checksum, createHash("md5").update(body).digest("base64"));
    assert.equal(f.etag, createHash("md5").update(body).digest("hex"));
    const text = gunzipSync(body).toString("utf8");
    const fileLines = text.split("\n").filter(Boolean);
    assert.equal(fileLines.length, f.itemCount);
    lines.push(...fileLines);
  }
  return { summary, files, lines };
}

let earlier;   // the moment of the full export
let between;   // the end of the incremental export
const modelAtEarlier = {};

test("the request checks answer DynamoDB's exceptions", async () => {
  const cases = [
    [{ TableArn: tableArn, S3Bucket: "out-bucket" }, "PointInTimeRecoveryUnavailableException"],
    [{ TableArn: tableArn.replace("exported", "missing_table"), S3Bucket: "out-bucket" }, "TableNotFoundException"],
    [{ TableArn: tableArn, S3Bucket: "Not_A_Bucket" }, "ValidationException"],
    [{ TableArn: tableArn, S3Bucket: "out-bucket", S3Prefix: "../../up" }, "ValidationException"],
    [{ TableArn: tableArn, S3Bucket: "out-bucket", ExportFormat: "CSV" }, "ValidationException"],
  ];
  for (const [input, name] of cases) {
    const err = await support.sendExpectingError(client, new ExportTableToPointInTimeCommand(input), server);
    assert.equal(err.name, name, JSON.stringify(input));
  }
  const err = await support.sendExpectingError(client, new DescribeExportCommand({
    ExportArn: `${tableArn}/export/01798854837960-d102e329`,
  }), server);
  assert.equal(err.name, "ExportNotFoundException");
});

test("a full export at a past moment holds the table as it was then", async () => {
  await send(new UpdateContinuousBackupsCommand({
    TableName: "exported",
    PointInTimeRecoverySpecification: { PointInTimeRecoveryEnabled: true },
  }));
  await sleep(5);
  for (let i = 0; i < 30; ++i) {
    await put(`k${i}`, i);
    modelAtEarlier[`k${i}`] = String(i);
  }
  earlier = await moment();
  for (let i = 0; i < 10; ++i) await put(`k${i}`, 100 + i);      // changed after the moment
  await send(new DeleteItemCommand({ TableName: "exported", Key: { pk: { S: "k29" } } }));
  await put("late", 1);                                            // new after the moment
  between = await moment();
  await put("later", 2);

  const future = new Date(Date.now() + 3600 * 1000);
  const err = await support.sendExpectingError(client, new ExportTableToPointInTimeCommand({
    TableArn: tableArn, S3Bucket: "out-bucket", ExportTime: future,
  }), server);
  assert.equal(err.name, "InvalidExportTimeException");

  const { ExportDescription: started } = await send(new ExportTableToPointInTimeCommand({
    TableArn: tableArn, S3Bucket: "out-bucket", S3Prefix: "exports/daily", ExportTime: earlier,
    ClientToken: "export-token",
  }));
  assert.equal(started.ExportStatus, "IN_PROGRESS");
  assert.match(started.ExportArn, /\/export\/\d{14}-[0-9a-f]{8}$/);
  const done = await exportDone(started.ExportArn);
  assert.equal(done.ExportStatus, "COMPLETED", JSON.stringify(done));
  assert.equal(done.ItemCount, 30);
  assert.equal(done.ExportFormat, "DYNAMODB_JSON");
  assert.equal(done.ExportTime.getTime(), earlier.getTime());

  const { summary, lines } = readExport("out-bucket", done.ExportManifest);
  assert.equal(summary.itemCount, 30);
  assert.equal(summary.exportArn, done.ExportArn);
  assert.equal(summary.outputFormat, "DYNAMODB_JSON");
  assert.match(summary.manifestFilesS3Key, /^exports\/daily\/AWSDynamoDB\/\d{14}-[0-9a-f]{8}\/manifest-files\.json$/);
  const got = {};
  for (const line of lines) {
    const { Item } = JSON.parse(line);
    got[Item.pk.S] = Item.v.N;
  }
  assert.deepEqual(got, modelAtEarlier);

  // The same token with the same request is the same export; other parameters conflict.
  const again = await send(new ExportTableToPointInTimeCommand({
    TableArn: tableArn, S3Bucket: "out-bucket", S3Prefix: "exports/daily", ExportTime: earlier,
    ClientToken: "export-token",
  }));
  assert.equal(again.ExportDescription.ExportArn, started.ExportArn);
  const conflict = await support.sendExpectingError(client, new ExportTableToPointInTimeCommand({
    TableArn: tableArn, S3Bucket: "other-bucket", ClientToken: "export-token",
  }), server);
  assert.equal(conflict.name, "ExportConflictException");
});

test("an Ion export of now imports back into an equal table", async () => {
  const { ExportDescription: started } = await send(new ExportTableToPointInTimeCommand({
    TableArn: tableArn, S3Bucket: "out-bucket", ExportFormat: "ION",
  }));
  const done = await exportDone(started.ExportArn);
  assert.equal(done.ExportStatus, "COMPLETED", JSON.stringify(done));
  const { Items: now } = await send(new ScanCommand({ TableName: "exported", ConsistentRead: true }));
  assert.equal(done.ItemCount, now.length);
  const dataPrefix = path.dirname(done.ExportManifest) + "/data/";
  assert.ok(readdirSync(path.join(dataDir, "s3", "out-bucket", dataPrefix)).every((f) => f.endsWith(".ion.gz")));

  const { ImportTableDescription: imp } = await send(new ImportTableCommand({
    S3BucketSource: { S3Bucket: "out-bucket", S3KeyPrefix: dataPrefix },
    InputFormat: "ION", InputCompressionType: "GZIP",
    TableCreationParameters: {
      TableName: "reimported",
      AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }],
      KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }],
      BillingMode: "PAY_PER_REQUEST",
    },
  }));
  const deadline = Date.now() + JOB_LIMIT_MS;
  let d;
  do {
    ({ ImportTableDescription: d } = await send(new DescribeImportCommand({ ImportArn: imp.ImportArn })));
    if (d.ImportStatus === "IN_PROGRESS") await sleep(50);
  } while (d.ImportStatus === "IN_PROGRESS" && Date.now() < deadline);
  assert.equal(d.ImportStatus, "COMPLETED", JSON.stringify(d));
  assert.equal(d.ErrorCount, 0);
  const { Items: back } = await send(new ScanCommand({ TableName: "reimported", ConsistentRead: true }));
  const byKey = (items) => Object.fromEntries(items.map((i) => [i.pk.S, i]));
  assert.deepEqual(byKey(back), byKey(now));
});

test("an incremental export holds exactly the changes between its two moments", async () => {
  const { ExportDescription: started } = await send(new ExportTableToPointInTimeCommand({
    TableArn: tableArn, S3Bucket: "out-bucket", S3Prefix: "incremental",
    ExportType: "INCREMENTAL_EXPORT",
    IncrementalExportSpecification: { ExportFromTime: earlier, ExportToTime: between, ExportViewType: "NEW_AND_OLD_IMAGES" },
  }));
  const done = await exportDone(started.ExportArn);
  assert.equal(done.ExportStatus, "COMPLETED", JSON.stringify(done));
  const { lines } = readExport("out-bucket", done.ExportManifest);
  const changes = Object.fromEntries(lines.map((l) => JSON.parse(l)).map((r) => [r.Keys.pk.S, r]));
  // k0..k9 changed, k29 removed, "late" new; "later" came after the period.
  assert.deepEqual(Object.keys(changes).sort(), [...Array(10).keys()].map((i) => `k${i}`).concat(["k29", "late"]).sort());
  assert.deepEqual(changes.k3.OldImage.v, { N: "3" });
  assert.deepEqual(changes.k3.NewImage.v, { N: "103" });
  assert.equal(changes.k29.NewImage, undefined);
  assert.deepEqual(changes.k29.OldImage.v, { N: "29" });
  assert.equal(changes.late.OldImage, undefined);
  assert.ok(changes.late.Metadata.WriteTimestampMicros.N);
});

test("ListExports pages and filters by table", async () => {
  const all = [];
  let token;
  do {
    const page = await send(new ListExportsCommand({ TableArn: tableArn, MaxResults: 1, NextToken: token }));
    all.push(...page.ExportSummaries);
    token = page.NextToken;
  } while (token);
  assert.equal(all.length, 3);
  assert.deepEqual(all.map((s) => s.ExportType), ["FULL_EXPORT", "FULL_EXPORT", "INCREMENTAL_EXPORT"]);
  assert.ok(all.every((s) => s.ExportStatus === "COMPLETED"));
});
