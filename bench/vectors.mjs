// The vector search benchmark: kelmardb on one CPU (taskset), a table of
// --items vectors of --dims dimensions in --clusters clusters (generated
// here from a fixed seed) with a COSINE vector index, and beside it the same
// items in a table without one. It prints:
//   - the load's items/s into each table (BatchWriteItem of 25, 16 in flight)
//     and PutItem/s into each (the vector index's cost on a write), before
//     the first search and again after the searches, when the index's
//     in-memory copy is made and trained and follows every write;
//   - SearchVectors TopK 10: p50 and p99 latency on one connection, requests/s
//     on 8, and recall@10 against an exact search made here;
//   - the server's RSS after the load and after the searches, the time from a restart to its
//     listening line on that store, and whether the first search after it
//     is right.
//
// Usage: node bench/vectors.mjs --binary build/release/kelmardb [--items 100000]
//            [--dims 128] [--clusters 100] [--queries 200] [--cpu 0]
// Uses node's own modules and bench/dynamo_http.mjs only; every request has
// a time limit, and the server and its data directory go when it ends.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { dynamo_client, rss_mb } from './dynamo_http.mjs';

const options = { binary: '', items: 100000, dims: 128, clusters: 100, queries: 200, cpu: '0' };
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, '');
  options[name] = name === 'binary' || name === 'cpu' ? process.argv[i + 1] : Number(process.argv[i + 1]);
}
if (!options.binary) {
  console.error('usage: node bench/vectors.mjs --binary <kelmardb> [--items N] [--dims D]');
  process.exit(2);
}
const CALL_LIMIT_MS = 60000;

// ---- a seeded generator ----
let state = 20270102n;
function random() {
  state = (state * 6364136223846793005n + 1442695040888963407n) & ((1n << 64n) - 1n);
  return Number(state >> 11n) / 2 ** 53;
}
function normal() {
  const u = Math.max(random(), 1e-12);
  return Math.sqrt(-2 * Math.log(u)) * Math.cos(2 * Math.PI * random());
}

// ---- the server ----
const dataDir = mkdtempSync(path.join(os.tmpdir(), 'kelmardb-vectors-'));
let server = null;
let port = 0;

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const p = probe.address().port;
      probe.close(() => resolve(p));
    });
  });
}

async function start() {
  port = await freePort();
  client.port = port;
  const began = process.hrtime.bigint();
  const child = spawn('taskset', ['-c', options.cpu, options.binary], {
    env: { ...process.env, KELMAR_HOST: '127.0.0.1', KELMAR_PORT: String(port), KELMAR_DATA_DIR: path.join(dataDir, 'data') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  server = child;
  let output = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no listening line:\n${output}`)), 30000);
    child.stdout.on('data', (c) => {
      output += c;
      if (output.includes('HTTP server listening on')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.stderr.on('data', (c) => { output += c; });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`server exited ${code}:\n${output}`)); });
  });
  return Number(process.hrtime.bigint() - began) / 1e6;
}

async function stop() {
  if (!server) return;
  const exited = new Promise((resolve) => server.once('exit', resolve));
  server.kill('SIGTERM');
  const timer = setTimeout(() => server.kill('SIGKILL'), 20000);
  await exited;
  clearTimeout(timer);
  server = null;
}

function rssMb() {
  // taskset execs the server, so the child's pid is the server's.
  return rss_mb(server.pid);
}

const client = dynamo_client({ connections: 64, timeout_ms: CALL_LIMIT_MS });
const call = client.call_ok;

// Runs `count` tasks, `parallel` at a time; resolves to the seconds taken.
async function run(count, parallel, task) {
  const began = process.hrtime.bigint();
  let next = 0;
  await Promise.all(Array.from({ length: parallel }, async () => {
    while (next < count) await task(next++);
  }));
  return Number(process.hrtime.bigint() - began) / 1e9;
}

// ---- the data ----
const { items, dims, clusters } = options;
const centers = Array.from({ length: clusters }, () => Float32Array.from({ length: dims }, normal));
const vectors = Array.from({ length: items }, (_, i) => {
  const c = centers[i % clusters];
  return Float32Array.from({ length: dims }, (_, d) => c[d] + 0.3 * normal());
});
const asList = (v) => ({ L: Array.from(v, (x) => ({ N: String(x) })) });
const item = (i) => ({ id: { S: `v${i}` }, emb: asList(vectors[i]) });

function cosine(a, b) {
  let dot = 0, aa = 0, bb = 0;
  for (let d = 0; d < a.length; d++) { dot += a[d] * b[d]; aa += a[d] * a[d]; bb += b[d] * b[d]; }
  return 1 - dot / Math.sqrt(aa * bb);
}
function exactTop(query, k) {
  const scored = vectors.map((v, i) => [cosine(query, v), i]);
  scored.sort((x, y) => x[0] - y[0]);
  return scored.slice(0, k).map(([, i]) => `v${i}`);
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

try {
  await start();
  for (const [name, withIndex] of [['plain', false], ['vec', true]]) {
    const body = {
      TableName: name, BillingMode: 'PAY_PER_REQUEST',
      KeySchema: [{ AttributeName: 'id', KeyType: 'HASH' }],
      AttributeDefinitions: [{ AttributeName: 'id', AttributeType: 'S' }],
    };
    if (withIndex) {
      body.VectorIndexes = [{ IndexName: 'by-emb', VectorAttribute: { AttributeName: 'emb' }, Projection: { ProjectionType: 'KEYS_ONLY' }, Dimensions: dims, DistanceFunction: 'COSINE' }];
    }
    await call('CreateTable', body);
  }
  for (const name of ['plain', 'vec']) {
    const batches = Math.ceil(items / 25);
    const seconds = await run(batches, 16, async (b) => {
      const requests = [];
      for (let i = b * 25; i < Math.min(items, (b + 1) * 25); i++) requests.push({ PutRequest: { Item: item(i) } });
      let pending = { [name]: requests };
      while (pending[name]?.length) pending = (await call('BatchWriteItem', { RequestItems: pending })).UnprocessedItems;
    });
    console.log(`load ${name}: ${items} items in ${seconds.toFixed(1)} s, ${Math.round(items / seconds)} items/s`);
  }
  const puts = Math.min(items, 20000);
  const putRate = {};
  for (const name of ['plain', 'vec']) {
    const seconds = await run(puts, 16, (i) => call('PutItem', { TableName: name, Item: item(i) }));
    putRate[name] = puts / seconds;
    console.log(`PutItem ${name}: ${Math.round(putRate[name])}/s`);
  }
  console.log(`PutItem with a vector index / without: ${(putRate.vec / putRate.plain).toFixed(2)}x`);
  console.log(`RSS after the load: ${rssMb().toFixed(0)} MB`);

  const queries = Array.from({ length: options.queries }, (_, q) => {
    const c = centers[q % clusters];
    return Float32Array.from({ length: dims }, (_, d) => c[d] + 0.3 * normal());
  });
  const search = (q) => call('SearchVectors', { TableName: 'vec', IndexName: 'by-emb', TopK: 10, SearchVector: Array.from(queries[q], (x) => ({ N: String(x) })) });
  const latencies = [];
  let hits = 0;
  for (let q = 0; q < queries.length; q++) {
    const began = process.hrtime.bigint();
    const reply = await search(q);
    latencies.push(Number(process.hrtime.bigint() - began) / 1e6);
    const want = new Set(exactTop(queries[q], 10));
    hits += reply.SearchResults.filter((r) => want.has(r.Item.id.S)).length;
  }
  const first_ms = latencies[0];
  latencies.sort((a, b) => a - b);
  console.log(`SearchVectors TopK 10, 1 connection: p50 ${percentile(latencies, 0.5).toFixed(2)} ms, p99 ${percentile(latencies, 0.99).toFixed(2)} ms, the first (which makes the index's copy) ${first_ms.toFixed(0)} ms, recall@10 ${(hits / (10 * queries.length)).toFixed(3)}`);
  const many = queries.length * 2;
  const seconds = await run(many, 8, (i) => search(i % queries.length));
  console.log(`SearchVectors TopK 10, 8 connections: ${Math.round(many / seconds)}/s`);
  console.log(`RSS after the searches (the index's in-memory copy made): ${rssMb().toFixed(0)} MB`);
  // Again now that the copy follows every write into its lists.
  for (const name of ['plain', 'vec']) {
    const seconds = await run(puts, 16, (i) => call('PutItem', { TableName: name, Item: item(i) }));
    putRate[name] = puts / seconds;
  }
  console.log(`PutItem with the copy trained: plain ${Math.round(putRate.plain)}/s, vec ${Math.round(putRate.vec)}/s, ${(putRate.vec / putRate.plain).toFixed(2)}x`);

  await stop();
  const ms = await start();
  const first = await search(0);
  const right = first.SearchResults.map((r) => r.Item.id.S).join() === exactTop(queries[0], 10).join();
  console.log(`restart to listening: ${ms.toFixed(0)} ms; first search ${right ? 'exact' : 'NOT exact'}`);
  await stop();
} catch (err) {
  console.error(err.message);
  process.exitCode = 1;
  if (server) server.kill('SIGKILL');
} finally {
  client.close();
  rmSync(dataDir, { recursive: true, force: true });
}
