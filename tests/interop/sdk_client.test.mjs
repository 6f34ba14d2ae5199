// A real DynamoDB client (the AWS SDK for JavaScript v3) against the built
// kelmardb binary on a loopback port: the front door's replies. An operation
// the server does not carry out must come back at once, without retries, as
// the SDK's error for a 501 whose body names the operation; a request
// stripped of X-Amz-Target gets 400.
//
// KELMARDB_BINARY names the executable (CTest passes the one it built).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { Readable } from "node:stream";

import {
  DynamoDBServiceException,
  ListTablesCommand,
  CreateBackupCommand,
  ListBackupsCommand,
  ListImportsCommand,
  ListExportsCommand,
  DescribeExportCommand,
  DescribeImportCommand,
  RestoreTableFromBackupCommand,
} from "@aws-sdk/client-dynamodb";
import { NodeHttpHandler } from "@smithy/node-http-handler";

import {
  CALL_LIMIT_MS,
  makeClient,
  makeDataDir,
  removeDataDir,
  sendExpectingError,
  startServer,
  stopServer,
} from "./support.mjs";

const PREFIX = "DynamoDB_20120810.";

let server;   // { child, output, exited, port }
let dataDir;

before(async () => {
  dataDir = makeDataDir("interop");
  server = await startServer(dataDir);
});

after(async () => {
  await stopServer(server);
  removeDataDir(dataDir);
});

// Reads the raw reply body before the SDK parses it, and keeps it on the
// response object, which the SDK hands out again as the error's $response.
function captureRawBody(client) {
  client.middlewareStack.add(
    (next) => async (args) => {
      const result = await next(args);
      const response = result.response;
      const chunks = [];
      for await (const chunk of response.body) chunks.push(Buffer.from(chunk));
      const raw = Buffer.concat(chunks);
      response.rawBody = raw.toString("utf8");
      response.body = Readable.from([raw]);
      return result;
    },
    { step: "deserialize", priority: "low", name: "captureRawBody" },
  );
}

// A client with the SDK's default retry strategy that keeps each raw reply.
function capturingClient(requestHandler) {
  const client = makeClient(server.port, requestHandler ? { requestHandler } : {});
  captureRawBody(client);
  return client;
}

// The command sent under a target no operation has: the name of its own
// operation with "Preview" after it, so that it stays without a row as
// every real operation gains one.
function unknownTarget(command) {
  const operation = command.constructor.name.replace(/Command$/, "") + "Preview";
  command.middlewareStack.add(
    (next) => async (args) => {
      args.request.headers["x-amz-target"] = PREFIX + operation;
      return next(args);
    },
    { step: "build", name: "unknownTarget" },
  );
  command.unknownOperation = operation;
  return command;
}

async function expectNotImplemented(client, command) {
  const operation = command.unknownOperation;
  const err = await sendExpectingError(client, command, server);
  assert.ok(err instanceof DynamoDBServiceException, `${operation}: not a service error: ${err.stack}`);
  assert.equal(err.$fault, "server", operation);
  assert.equal(err.$metadata.httpStatusCode, 501, operation);
  assert.equal(err.$metadata.requestId, "local-request-id", operation);
  // The default retry strategy ran and chose not to retry.
  assert.equal(err.$metadata.attempts, 1, `${operation}: attempts`);
  assert.equal(err.$metadata.totalRetryDelay, 0, `${operation}: retry delay`);
  assert.equal(err.$response.headers["content-type"], "application/x-amz-json-1.0", operation);
  assert.deepEqual(JSON.parse(err.$response.rawBody), { operation: PREFIX + operation, status: "not_implemented" }, operation);
}

const bigValue = "v".repeat(100 * 1024);

// Commands with inputs a real application would send (one of them with a
// 100 KiB body), each under a target the server does not carry out.
function spread(table) {
  return [
    new ListBackupsCommand({ TableName: table, Limit: 10 }),
    new CreateBackupCommand({ TableName: table, BackupName: `${table}-backup` }),
    new ListImportsCommand({ PageSize: 5 }),
    new ListExportsCommand({ MaxResults: 5 }),
    new DescribeExportCommand({ ExportArn: `arn:aws:dynamodb:us-east-1:420719365812:table/${table}/export/01234567890123-abcdefgh` }),
    new DescribeImportCommand({ ImportArn: `arn:aws:dynamodb:us-east-1:420719365812:table/${table}/import/01234567890123-abcdefgh` }),
    new RestoreTableFromBackupCommand({
      TargetTableName: `${table}-restored`,
      BackupArn: `arn:aws:dynamodb:us-east-1:420719365812:table/${table}/backup/${bigValue}`,
    }),
  ].map(unknownTarget);
}

test("operations not carried out, in turn on one kept-alive connection, get 501 naming them", async () => {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let connections = 0;
  const createConnection = agent.createConnection.bind(agent);
  agent.createConnection = (...args) => {
    connections += 1;
    return createConnection(...args);
  };
  const client = capturingClient(new NodeHttpHandler({ httpAgent: agent, requestTimeout: CALL_LIMIT_MS }));
  try {
    for (const command of spread("interop_serial")) {
      await expectNotImplemented(client, command);
    }
    assert.equal(connections, 1, "all calls should share one connection");
  } finally {
    client.destroy();
    agent.destroy();
  }
});

test("32 calls at once over the client's connection pool all get 501", async () => {
  const client = capturingClient();
  try {
    const commands = [];
    while (commands.length < 32) commands.push(...spread(`interop_pool_${commands.length}`));
    await Promise.all(commands.slice(0, 32).map((command) => expectNotImplemented(client, command)));
  } finally {
    client.destroy();
  }
});

test("a request without X-Amz-Target gets 400 and the fixed error body", async () => {
  const client = capturingClient();
  client.middlewareStack.add(
    (next) => async (args) => {
      for (const name of Object.keys(args.request.headers)) {
        if (name.toLowerCase() === "x-amz-target") delete args.request.headers[name];
      }
      return next(args);
    },
    { step: "build", name: "dropTarget" },
  );
  try {
    const err = await sendExpectingError(client, new ListTablesCommand({}), server);
    assert.equal(err.$metadata.httpStatusCode, 400);
    assert.equal(err.$metadata.requestId, "local-request-id");
    assert.equal(err.$metadata.attempts, 1);
    assert.equal(err.$response.rawBody, '{"error":"Missing X-Amz-Target header"}');
  } finally {
    client.destroy();
  }
});
