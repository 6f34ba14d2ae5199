// StartBulkPutItems and ImportTable side by side on the same input: one
// gzip object of DynamoDB JSON lines (items of about 150 bytes) written into
// the server's bucket directory, put into an existing table by the one and
// into a new table by the other, each timed from its start to its end, with
// the server's resident memory (VmRSS) after each when --pid is given.
//
// Usage: node bench/bulk_put.mjs --port P --s3-dir DIR [--pid PID]
//            [--items 100000] [--time-limit 600]
// DIR is the server's KELMAR_S3_DIR. Prints one line per job (items, seconds,
// items/s, RSS in MB) and exits 0; on a failed request, a job that does not
// complete or the time limit says why on stderr and exits 1. Uses node's own
// fs, path and zlib modules and bench/dynamo_http.mjs only.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

import { dynamo_client, rss_mb } from './dynamo_http.mjs';

const options = { port: 0, 's3-dir': '', pid: 0, items: 100000, 'time-limit': 600 };
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in options)) {
    console.error(`bulk_put: unknown option ${process.argv[i]}`);
    process.exit(2);
  }
  options[key] = key === 's3-dir' ? process.argv[i + 1] : Number(process.argv[i + 1]);
}
if (!options.port || !options['s3-dir']) {
  console.error('usage: node bench/bulk_put.mjs --port P --s3-dir DIR [--pid PID] [--items N]');
  process.exit(2);
}

function fail(message) {
  console.error(`bulk_put (port ${options.port}): ${message}`);
  process.exit(1);
}
setTimeout(() => fail(`not done within ${options['time-limit']} s`), options['time-limit'] * 1000).unref();

const client = dynamo_client({ port: options.port });
const call = client.call_ok;

function rssMb() {
  return options.pid ? rss_mb(options.pid).toFixed(0) : '-';
}

async function waitFor(describe) {
  for (;;) {
    const status = await describe();
    if (status !== 'IN_PROGRESS') return status;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function report(name, status, seconds) {
  if (status !== 'COMPLETED') fail(`${name} ended ${status}`);
  const rate = Math.round(options.items / seconds);
  console.log(`${name}: ${options.items} items in ${seconds.toFixed(2)} s, ${rate} items/s, RSS ${rssMb()} MB`);
}

const bucket = 'bench-bulk';
const run = Date.now().toString(36);
const lines = [];
for (let i = 0; i < options.items; ++i) {
  lines.push(JSON.stringify({ Item: { pk: { S: `k${i}` }, a: { S: 'x'.repeat(100) }, n: { N: String(i) } } }));
}
fs.mkdirSync(path.join(options['s3-dir'], bucket, run), { recursive: true });
fs.writeFileSync(path.join(options['s3-dir'], bucket, run, 'items.json.gz'), zlib.gzipSync(lines.join('\n')));
const source = { S3Bucket: bucket, S3KeyPrefix: `${run}/`, InputFormat: 'DYNAMODB_JSON', InputCompressionType: 'GZIP' };
const table = (name) => ({
  TableName: name,
  AttributeDefinitions: [{ AttributeName: 'pk', AttributeType: 'S' }],
  KeySchema: [{ AttributeName: 'pk', KeyType: 'HASH' }],
  BillingMode: 'PAY_PER_REQUEST',
});

try {
  await call('CreateTable', table(`bulk_${run}`));
  let start = process.hrtime.bigint();
  const { BulkOperationDescription: bulk } = await call('StartBulkPutItems', {
    TableName: `bulk_${run}`,
    InputS3Configuration: source,
    OutputS3Configuration: { S3Bucket: bucket, S3KeyPrefix: `${run}-report`, OutputType: ['ERROR'] },
  });
  let status = await waitFor(async () => (await call('DescribeBulkOperation',
    { BulkOperationArn: bulk.BulkOperationArn })).BulkOperationDescription.BulkOperationStatus);
  report('StartBulkPutItems', status, Number(process.hrtime.bigint() - start) / 1e9);

  start = process.hrtime.bigint();
  const { ImportTableDescription: imported } = await call('ImportTable', {
    S3BucketSource: { S3Bucket: bucket, S3KeyPrefix: `${run}/` },
    InputFormat: 'DYNAMODB_JSON', InputCompressionType: 'GZIP',
    TableCreationParameters: table(`import_${run}`),
  });
  status = await waitFor(async () => (await call('DescribeImport',
    { ImportArn: imported.ImportArn })).ImportTableDescription.ImportStatus);
  report('ImportTable', status, Number(process.hrtime.bigint() - start) / 1e9);
} catch (err) {
  fail(err.message);
}
client.close();
