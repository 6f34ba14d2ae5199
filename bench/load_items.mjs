// Prepares a server for the data-plane benchmarks of bench/run.sh: creates
// the table (string hash key "pk", on demand), waits until it is ACTIVE, and
// writes the items item00000000 .. item<N-1>, each with a number "c" of 0 and
// a string "payload" of --size bytes: about 1 KB per item at the default.
// bench/sdk_request.lua asks for the same keys and writes the same shape.
//
// Items go 25 to a BatchWriteItem (UnprocessedItems are sent again); a server
// that answers BatchWriteItem with 501 gets them one PutItem at a time
// instead. Either way --connections requests are in flight on keep-alive
// connections. Requests carry the headers an SDK sends; nothing is signed.
//
// --shape query makes a table of string "pk" and number sort key "sk" instead:
// item n is part<n/10> / n%10, so every partition holds 10 items (about
// 200 bytes each with --size 160). --shape gsi adds strings "g1" and "g2" to
// every item, and --gsi 2 creates the table with a global index on each
// (projecting ALL), so the same items can go to a table with and without them.
//
// --processes N splits the writing between N node processes (one thread
// each, so that the loader is not what limits a fast server): this one makes
// the table and sends the first batch, then N children each write every N-th
// batch on --connections / N connections, and this one reads the last item
// back. The work is the same whatever N is.
//
// Usage: node bench/load_items.mjs --port P [--table bench] [--items 100000]
//            [--size 1000] [--connections 64] [--time-limit 150]
//            [--shape plain|query|gsi] [--gsi 0|2] [--processes 1]
//            [--stream NEW_AND_OLD_IMAGES (or another view type)] [--pitr 1]
// Prints one line on success, with the loader's CPU time (user + system, of
// all its processes) beside the wall time and the busiest process's share of
// a core; on any failure says why on stderr and exits 1. Uses node's own
// child_process module and bench/dynamo_http.mjs only.
import { fork } from 'node:child_process';

import { dynamo_client } from './dynamo_http.mjs';

// part and how are for the children: "k/N" (write every N-th batch from the
// k-th) and BatchWriteItem or PutItem.
const options = { port: 0, table: 'bench', items: 100000, size: 1000, connections: 64, 'time-limit': 150,
  shape: 'plain', gsi: 0, stream: '', pitr: 0, processes: 1, part: '', how: '' };
const text_options = new Set(['table', 'shape', 'stream', 'part', 'how']);
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in options)) {
    console.error(`load_items: unknown option ${process.argv[i]}`);
    process.exit(2);
  }
  options[key] = text_options.has(key) ? process.argv[i + 1] : Number(process.argv[i + 1]);
}
if (!(options.processes >= 1) || !(options.connections >= options.processes)) {
  console.error('load_items: --processes must be at least 1 and at most --connections');
  process.exit(2);
}
if (!options.port) {
  console.error('usage: node bench/load_items.mjs --port P [--table T] [--items N] [--size B] [--connections C]');
  process.exit(2);
}

const batch_size = 25;  // items per BatchWriteItem, DynamoDB's limit
const deadline = Date.now() + options['time-limit'] * 1000;

function fail(message) {
  console.error(`load_items (port ${options.port}): ${message}`);
  process.exit(1);
}

setTimeout(() => fail(`not done within ${options['time-limit']} s`), options['time-limit'] * 1000).unref();

// The headers an SDK sends beside the protocol's own; nothing is signed.
const sdk_headers = {
  'X-Amz-Date': '20240611T093015Z',
  'Authorization': 'AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240611/us-east-1/dynamodb/aws4_request, ' +
    'SignedHeaders=content-length;content-type;host;x-amz-date;x-amz-target, ' +
    'Signature=9c2f4e8b1a7d3c6f0e5b2a9d8c7f6e1b4a3d2c5f8e7b6a9d0c1f2e3b4a5d6c7e',
};
const client = dynamo_client({ port: options.port, connections: options.connections, headers: sdk_headers });
const call = client.call;

function expect_ok(operation, reply) {
  if (reply.status !== 200) fail(`${operation} answered ${reply.status} ${reply.text.slice(0, 300)}`);
  return reply.body;
}

function key_of(n) {
  return `item${String(n).padStart(8, '0')}`;
}

// A payload that does not compress to nothing, different for every item.
function payload_of(n) {
  const alphabet = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
  let x = (n * 2654435761 + 12345) >>> 0;
  let s = '';
  for (let i = 0; i < options.size; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    s += alphabet[(x >>> 16) % alphabet.length];
  }
  return s;
}

function item_of(n) {
  if (options.shape === 'query') {
    return { pk: { S: `part${String(Math.floor(n / 10)).padStart(7, '0')}` }, sk: { N: String(n % 10) },
      c: { N: '0' }, payload: { S: payload_of(n) } };
  }
  const item = { pk: { S: key_of(n) }, c: { N: '0' }, payload: { S: payload_of(n) } };
  if (options.shape === 'gsi') {
    item.g1 = { S: `g1-${n % 1000}` };
    item.g2 = { S: `g2-${n % 997}` };
  }
  return item;
}

// The table's key schema and indexes for --shape and --gsi.
function table_definition() {
  const definition = {
    TableName: options.table,
    AttributeDefinitions: [{ AttributeName: 'pk', AttributeType: 'S' }],
    KeySchema: [{ AttributeName: 'pk', KeyType: 'HASH' }],
    BillingMode: 'PAY_PER_REQUEST',
  };
  if (options.shape === 'query') {
    definition.AttributeDefinitions.push({ AttributeName: 'sk', AttributeType: 'N' });
    definition.KeySchema.push({ AttributeName: 'sk', KeyType: 'RANGE' });
  }
  if (options.gsi > 0) {
    definition.GlobalSecondaryIndexes = [];
    for (let i = 1; i <= options.gsi; i++) {
      definition.AttributeDefinitions.push({ AttributeName: `g${i}`, AttributeType: 'S' });
      definition.GlobalSecondaryIndexes.push({
        IndexName: `g${i}-index`,
        KeySchema: [{ AttributeName: `g${i}`, KeyType: 'HASH' }],
        Projection: { ProjectionType: 'ALL' },
      });
    }
  }
  if (options.stream) {
    definition.StreamSpecification = { StreamEnabled: true, StreamViewType: options.stream };
  }
  return definition;
}

async function create_table() {
  expect_ok('CreateTable', await call('CreateTable', table_definition()));
  for (;;) {
    const description = expect_ok('DescribeTable', await call('DescribeTable', { TableName: options.table }));
    if (description.Table && description.Table.TableStatus === 'ACTIVE') break;
    if (Date.now() > deadline) fail('the table did not become ACTIVE');
    await new Promise((r) => setTimeout(r, 50));
  }
  if (options.pitr) {
    // A server without point-in-time recovery is loaded all the same; its
    // row is then a table without it, which the note says.
    const reply = await call('UpdateContinuousBackups', { TableName: options.table,
      PointInTimeRecoverySpecification: { PointInTimeRecoveryEnabled: true } });
    if (reply.status !== 200) console.error(`note: no point-in-time recovery (${reply.status})`);
  }
}

// Writes items [first, last) in one BatchWriteItem, again and again until
// nothing is left unprocessed. False when the server has no BatchWriteItem.
async function batch_write(first, last) {
  let requests = [];
  for (let n = first; n < last; n++) requests.push({ PutRequest: { Item: item_of(n) } });
  for (let attempt = 0; requests.length > 0; attempt++) {
    const reply = await call('BatchWriteItem', { RequestItems: { [options.table]: requests } });
    if (reply.status === 501) return false;
    const body = expect_ok('BatchWriteItem', reply);
    requests = (body.UnprocessedItems && body.UnprocessedItems[options.table]) || [];
    if (requests.length > 0) await new Promise((r) => setTimeout(r, Math.min(100, 5 << attempt)));
  }
  return true;
}

async function put_item(n) {
  expect_ok('PutItem', await call('PutItem', { TableName: options.table, Item: item_of(n) }));
}

// Runs work(i) for i in [0, count) with `options.connections` in flight.
async function in_parallel(count, work) {
  let next = 0;
  const lane = async () => {
    while (next < count) await work(next++);
  };
  await Promise.all(Array.from({ length: Math.min(options.connections, count) }, lane));
}

// Writes this process's share: batch b (from the second) when b % parts is
// `part`, or item n when n % parts is `part` through PutItem.
async function load_share(how, part, parts) {
  if (how === 'PutItem') {
    const mine = Math.ceil((options.items - part) / parts);
    await in_parallel(mine, (i) => put_item(part + i * parts));
    return;
  }
  const batches = Math.ceil(options.items / batch_size);
  const mine = [];
  for (let b = 1; b < batches; b++) if (b % parts === part) mine.push(b);
  await in_parallel(mine.length, (i) => {
    const b = mine[i];
    return batch_write(b * batch_size, Math.min((b + 1) * batch_size, options.items)).then((had) => {
      if (!had) fail('BatchWriteItem answered 501 after it had worked');
    });
  });
}

// Runs the children and resolves to the CPU seconds each reported.
function run_children(how) {
  const each = Math.floor(options.connections / options.processes);
  const base = [];
  for (const key of ['port', 'table', 'items', 'size', 'time-limit', 'shape', 'gsi', 'stream']) {
    base.push(`--${key}`, String(options[key]));
  }
  return Promise.all(Array.from({ length: options.processes }, (_, k) => new Promise((resolve) => {
    const child = fork(process.argv[1], [...base, '--connections', String(each), '--part',
      `${k}/${options.processes}`, '--how', how], { stdio: ['ignore', 'pipe', 'inherit', 'ipc'] });
    let out = '';
    child.stdout.on('data', (c) => { out += c; });
    child.on('exit', (code) => {
      if (code !== 0) fail(`loader process ${k} exited with ${code}`);
      const cpu = Number(out.trim());
      if (!Number.isFinite(cpu)) fail(`loader process ${k} printed ${JSON.stringify(out)}`);
      resolve(cpu);
    });
  })));
}

function cpu_seconds_since(cpu_start) {
  const cpu = process.cpuUsage(cpu_start);
  return (cpu.user + cpu.system) / 1e6;
}

async function main() {
  const start = Date.now();
  const cpu_start = process.cpuUsage();
  if (options.part !== '') {
    // A child: its share, then its CPU time as its only output.
    const [part, parts] = options.part.split('/').map(Number);
    await load_share(options.how, part, parts);
    client.close();
    console.log(cpu_seconds_since(cpu_start).toFixed(3));
    return;
  }
  await create_table();
  // The first batch alone tells whether the server has BatchWriteItem.
  const how = (await batch_write(0, Math.min(batch_size, options.items))) ? 'BatchWriteItem' : 'PutItem';
  let child_cpu = [];
  if (options.processes === 1) {
    await load_share(how, 0, 1);
  } else {
    child_cpu = await run_children(how);
  }
  // The last item must read back whole, or the rows would read nothing.
  const wanted = item_of(options.items - 1);
  const key = { pk: wanted.pk };
  if (wanted.sk) key.sk = wanted.sk;
  const last = expect_ok('GetItem', await call('GetItem', { TableName: options.table, Key: key }));
  if (!last.Item || !last.Item.payload || last.Item.payload.S !== wanted.payload.S) {
    fail(`GetItem of ${JSON.stringify(key)} did not return the item written`);
  }
  const seconds = (Date.now() - start) / 1000;
  const own_cpu = cpu_seconds_since(cpu_start);
  const cpu_seconds = own_cpu + child_cpu.reduce((a, b) => a + b, 0);
  const busiest = Math.max(own_cpu, ...child_cpu);
  const processes = options.processes === 1 ? '' : ` in ${options.processes + 1} processes, the busiest`;
  console.log(`loaded ${options.items} items (${options.size}-byte payloads) into ${options.table} through ${how} ` +
    `in ${seconds.toFixed(1)} s (${Math.round(options.items / seconds)} items/s; ${options.connections} writers; ` +
    `loader cpu ${cpu_seconds.toFixed(1)} s${processes} = ${Math.round(100 * busiest / seconds)}% of one core)`);
  client.close();
}

main().catch((e) => fail(e.message));
