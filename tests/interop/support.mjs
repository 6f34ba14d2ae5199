// What the interop tests share: the built kelmardb binary started on
// 127.0.0.1, a free port and a temp data directory, ready once its listening
// line appears; stopped with SIGTERM and required to exit with status 0; and
// a DynamoDB client pointed at it whose calls each carry a deadline.
//
// Every wait here has a time limit, and a failure message carries the
// server's output when the server is at hand. KELMARDB_BINARY names the
// executable (CTest passes the one it built).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { DynamoDBClient } from "@aws-sdk/client-dynamodb";

export const CALL_LIMIT_MS = 5000;  // every call must end within this
const START_LIMIT_MS = 15000;       // the listening line must appear within this
const STOP_LIMIT_MS = 10000;        // SIGTERM must end the server within this

// A fresh directory under the system's temp folder, kelmardb-<name>-XXXXXX.
export function makeDataDir(name) {
  return mkdtempSync(path.join(os.tmpdir(), `kelmardb-${name}-`));
}

export function removeDataDir(dir) {
  if (dir) rmSync(dir, { recursive: true, force: true });
}

// A port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts the binary on a free port with its store in <dataDir>/data, its
// bucket directory in <dataDir>/s3 and `extraEnv` added to its environment, and
// resolves, once it prints its listening line, to { child, output, exited,
// port }: `output` gathers stdout and stderr, `exited` resolves to { code,
// signal }. Rejects with the output when the line does not come in time or
// the server ends first; a server that is still running then is killed, so
// a failed start leaves no process behind.
export async function startServer(dataDir, extraEnv = {}) {
  const binary = process.env.KELMARDB_BINARY;
  assert.ok(binary, "KELMARDB_BINARY must name the kelmardb executable");
  const port = await freePort();
  const env = {
    ...process.env,
    KELMAR_HOST: "127.0.0.1",
    KELMAR_PORT: String(port),
    KELMAR_DATA_DIR: path.join(dataDir, "data"),
    KELMAR_S3_DIR: path.join(dataDir, "s3"),
    ...extraEnv,
  };
  const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  const state = { child, output: "", exited: null, port };
  state.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no listening line within ${START_LIMIT_MS} ms:\n${state.output}`)), START_LIMIT_MS);
      child.stdout.setEncoding("utf8").on("data", (chunk) => {
        state.output += chunk;
        if (state.output.includes("HTTP server listening on")) {
          clearTimeout(timer);
          resolve();
        }
      });
      child.stderr.setEncoding("utf8").on("data", (chunk) => { state.output += chunk; });
      child.once("error", (err) => { clearTimeout(timer); reject(err); });
      state.exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`server exited early (code ${code}, signal ${signal}):\n${state.output}`));
      });
    });
  } catch (err) {
    // A child that never spawned has no pid and sends no exit.
    if (child.pid !== undefined && child.exitCode === null && child.signalCode === null) {
      child.kill("SIGKILL");
      await state.exited;
    }
    throw err;
  }
  return state;
}

// Sends SIGTERM to a server that still runs and asserts that it exits with
// status 0 within the stop limit (after which it is killed).
export async function stopServer(state) {
  if (!state || state.child.exitCode !== null || state.child.signalCode !== null) return;
  state.child.kill("SIGTERM");
  const timer = setTimeout(() => state.child.kill("SIGKILL"), STOP_LIMIT_MS);
  const { code, signal } = await state.exited;
  clearTimeout(timer);
  assert.equal(signal, null, `server ended by ${signal}:\n${state.output}`);
  assert.equal(code, 0, `server exit status after SIGTERM:\n${state.output}`);
}

// A client of the server on 127.0.0.1:port with fixed test credentials;
// `options` adds to or overrides the client's configuration.
export function makeClient(port, options = {}) {
  return new DynamoDBClient({
    region: "us-east-1",
    endpoint: `http://127.0.0.1:${port}`,
    credentials: { accessKeyId: "AKIDLOCALTEST", secretAccessKey: "local-secret" },
    ...options,
  });
}

function timedOut(err) {
  return err.name === "AbortError" || err.name === "TimeoutError";
}

function timeOutMessage(command, server) {
  const output = server ? `\n${server.output}` : "";
  return `${command.constructor.name} did not end within ${CALL_LIMIT_MS} ms${output}`;
}

// Sends with a deadline: a call that hangs fails the test instead of the
// run, showing the output of `server` when given.
export async function send(client, command, server) {
  try {
    return await client.send(command, { abortSignal: AbortSignal.timeout(CALL_LIMIT_MS) });
  } catch (err) {
    if (timedOut(err)) assert.fail(timeOutMessage(command, server));
    throw err;
  }
}

// Sends, with the same deadline, a command that must fail and returns its
// error; a reply or a time-out fails the test.
export async function sendExpectingError(client, command, server) {
  let output;
  try {
    output = await client.send(command, { abortSignal: AbortSignal.timeout(CALL_LIMIT_MS) });
  } catch (err) {
    if (timedOut(err)) assert.fail(timeOutMessage(command, server));
    return err;
  }
  assert.fail(`${command.constructor.name} should have failed, got ${JSON.stringify(output)}`);
}
