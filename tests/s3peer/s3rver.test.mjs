// The S3 endpoint path: kelmardb with KELMAR_S3_ENDPOINT set reads imports
// from a real S3 server (s3rver, started here on a loopback port) with
// SigV4-signed path-style requests; refused credentials and an unreachable
// endpoint end the job FAILED with the reason, and the server goes on
// answering meanwhile.
//
// KELMARDB_BINARY names the executable (CTest passes the one it built).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { gunzipSync, gzipSync } from "node:zlib";

import { S3Client, GetObjectCommand, PutObjectCommand } from "@aws-sdk/client-s3";
import {
  DynamoDBClient,
  DescribeExportCommand,
  DescribeTableCommand,
  DescribeImportCommand,
  ExportTableToPointInTimeCommand,
  ImportTableCommand,
  ListTablesCommand,
  ScanCommand,
  UpdateContinuousBackupsCommand,
} from "@aws-sdk/client-dynamodb";

import * as support from "../interop/support.mjs";

const require = createRequire(import.meta.url);
const S3rver = require("s3rver");

const JOB_LIMIT_MS = 20000;  // a small import must end within this
const KEY = "S3RVER";        // s3rver's own access key and secret

let s3server;
let s3port;
let dataDir;
const servers = [];

before(async () => {
  dataDir = support.makeDataDir("s3peer");
  s3port = await support.freePort();
  mkdirSync(path.join(dataDir, "s3rver"));
  s3server = new S3rver({
    port: s3port, address: "127.0.0.1", silent: true,
    directory: path.join(dataDir, "s3rver"),
    configureBuckets: [{ name: "peer-bucket" }],
  });
  await s3server.run();
});

after(async () => {
  for (const s of servers) {
    s.client.destroy();
    await support.stopServer(s.server);
  }
  await s3server?.close();
  support.removeDataDir(dataDir);
});

async function kelmar(name, env) {
  const dir = path.join(dataDir, name);
  mkdirSync(dir);
  const server = await support.startServer(dir, env);
  const client = new DynamoDBClient({
    region: "us-east-1", endpoint: `http://127.0.0.1:${server.port}`, maxAttempts: 1,
    credentials: { accessKeyId: "AKIDLOCALTEST", secretAccessKey: "local-secret" },
  });
  servers.push({ server, client });
  return { server, client };
}

function endpointEnv(port, key = KEY) {
  return {
    KELMAR_S3_ENDPOINT: `http://127.0.0.1:${port}`,
    KELMAR_S3_ACCESS_KEY_ID: key,
    KELMAR_S3_SECRET_ACCESS_KEY: KEY,
  };
}

async function importDone(k, arn) {
  const deadline = Date.now() + JOB_LIMIT_MS;
  for (;;) {
    const { ImportTableDescription: d } = await support.send(k.client, new DescribeImportCommand({ ImportArn: arn }), k.server);
    if (d.ImportStatus !== "IN_PROGRESS") return d;
    assert.ok(Date.now() < deadline, `import still IN_PROGRESS:\n${k.server.output}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function importRequest(table) {
  return {
    S3BucketSource: { S3Bucket: "peer-bucket", S3KeyPrefix: "seed/" },
    InputFormat: "DYNAMODB_JSON",
    InputCompressionType: "GZIP",
    TableCreationParameters: {
      TableName: table,
      AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }],
      KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }],
      BillingMode: "PAY_PER_REQUEST",
    },
  };
}

test("an import reads its objects from the S3 endpoint", async () => {
  const s3 = new S3Client({
    region: "us-east-1", endpoint: `http://127.0.0.1:${s3port}`, forcePathStyle: true,
    credentials: { accessKeyId: KEY, secretAccessKey: KEY },
  });
  const lines = [];
  for (let i = 0; i < 250; ++i) lines.push(JSON.stringify({ Item: { pk: { S: `k${i}` }, n: { N: String(i) } } }));
  await s3.send(new PutObjectCommand({ Bucket: "peer-bucket", Key: "seed/part-1.json.gz", Body: gzipSync(lines.slice(0, 100).join("\n")) }));
  await s3.send(new PutObjectCommand({ Bucket: "peer-bucket", Key: "seed/part 2 (copy).json.gz", Body: gzipSync(lines.slice(100).join("\n")) }));
  s3.destroy();

  const k = await kelmar("reader", endpointEnv(s3port));
  const { ImportTableDescription: started } = await support.send(k.client, new ImportTableCommand(importRequest("from_peer")), k.server);
  const done = await importDone(k, started.ImportArn);
  assert.equal(done.ImportStatus, "COMPLETED", JSON.stringify(done));
  assert.equal(done.ImportedItemCount, 250);
  const { Count } = await support.send(k.client, new ScanCommand({ TableName: "from_peer", Select: "COUNT" }), k.server);
  assert.equal(Count, 250);
  reader = k;
});

let reader;  // the server of the test above, and its imported table

test("an export writes its files to the S3 endpoint, where the S3 client reads them", async () => {
  const k = reader;
  await support.send(k.client, new UpdateContinuousBackupsCommand({
    TableName: "from_peer", PointInTimeRecoverySpecification: { PointInTimeRecoveryEnabled: true },
  }), k.server);
  const { TableArn } = (await support.send(k.client, new DescribeTableCommand({ TableName: "from_peer" }), k.server)).Table;
  const { ExportDescription: started } = await support.send(k.client, new ExportTableToPointInTimeCommand({
    TableArn, S3Bucket: "peer-bucket", S3Prefix: "out2",
  }), k.server);
  const deadline = Date.now() + JOB_LIMIT_MS;
  let d;
  do {
    ({ ExportDescription: d } = await support.send(k.client, new DescribeExportCommand({ ExportArn: started.ExportArn }), k.server));
    if (d.ExportStatus === "IN_PROGRESS") await new Promise((resolve) => setTimeout(resolve, 50));
  } while (d.ExportStatus === "IN_PROGRESS" && Date.now() < deadline);
  assert.equal(d.ExportStatus, "COMPLETED", JSON.stringify(d));

  const s3 = new S3Client({
    region: "us-east-1", endpoint: `http://127.0.0.1:${s3port}`, forcePathStyle: true,
    credentials: { accessKeyId: KEY, secretAccessKey: KEY },
  });
  const text = async (key) => (await s3.send(new GetObjectCommand({ Bucket: "peer-bucket", Key: key }))).Body.transformToString();
  const summary = JSON.parse(await text(d.ExportManifest));
  assert.equal(summary.itemCount, 250);
  const files = (await text(summary.manifestFilesS3Key)).split("\n").filter(Boolean).map((l) => JSON.parse(l));
  let items = 0;
  for (const f of files) {
    const body = await (await s3.send(new GetObjectCommand({ Bucket: "peer-bucket", Key: f.dataFileS3Key }))).Body.transformToByteArray();
    items += gunzipSync(body).toString("utf8").split("\n").filter(Boolean).length;
  }
  assert.equal(items, 250);
  s3.destroy();
});

test("refused credentials and an unreachable endpoint end the import FAILED", async () => {
  const wrong = await kelmar("wrong", endpointEnv(s3port, "AKIDNOTKNOWNHERE"));
  const { ImportTableDescription: a } = await support.send(wrong.client, new ImportTableCommand(importRequest("refused")), wrong.server);
  const refused = await importDone(wrong, a.ImportArn);
  assert.equal(refused.ImportStatus, "FAILED");
  assert.match(refused.FailureCode, /Signature|AccessDenied|InvalidAccessKeyId/);
  assert.ok(refused.FailureMessage.length > 0);

  const closedPort = await support.freePort();  // nothing listens there
  const gone = await kelmar("gone", endpointEnv(closedPort));
  const { ImportTableDescription: b } = await support.send(gone.client, new ImportTableCommand(importRequest("unreachable")), gone.server);
  // The server answers other requests while the job fails.
  await support.send(gone.client, new ListTablesCommand({}), gone.server);
  const unreachable = await importDone(gone, b.ImportArn);
  assert.equal(unreachable.ImportStatus, "FAILED");
  assert.equal(unreachable.FailureCode, "EndpointUnreachable");
});
