// Full Scans of one table back to back on one keep-alive connection, with the
// server's resident memory (VmRSS of /proc/<pid>/status) after each: whether
// reading a store larger than the block cache again and again keeps memory
// within the README's bound. Load the table first with bench/load_items.mjs.
//
// Usage: node bench/scan_rss.mjs --port P --pid PID [--table bench] [--scans 5]
//            [--time-limit 600]
// Prints one line per scan (items, seconds, RSS in MB) and exits 0; on a
// failed request or the time limit says why on stderr and exits 1. Uses
// bench/dynamo_http.mjs only.
import { dynamo_client, rss_mb } from './dynamo_http.mjs';

const options = { port: 0, pid: 0, table: 'bench', scans: 5, 'time-limit': 600 };
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in options)) {
    console.error(`scan_rss: unknown option ${process.argv[i]}`);
    process.exit(2);
  }
  options[key] = key === 'table' ? process.argv[i + 1] : Number(process.argv[i + 1]);
}
if (!options.port || !options.pid) {
  console.error('usage: node bench/scan_rss.mjs --port P --pid PID [--table T] [--scans N]');
  process.exit(2);
}

function fail(message) {
  console.error(`scan_rss (port ${options.port}): ${message}`);
  process.exit(1);
}
setTimeout(() => fail(`not done within ${options['time-limit']} s`), options['time-limit'] * 1000).unref();

const client = dynamo_client({ port: options.port });

function rss() {
  try {
    return Math.round(rss_mb(options.pid));
  } catch (err) {
    fail(err.message);
  }
}

console.log(`before: RSS ${rss()} MB`);
for (let scan = 1; scan <= options.scans; scan++) {
  const started = Date.now();
  let items = 0;
  let start;
  do {
    const request = { TableName: options.table };
    if (start) request.ExclusiveStartKey = start;
    const reply = await client.call('Scan', request);
    if (reply.status !== 200) fail(`Scan answered ${reply.status} ${reply.text.slice(0, 300)}`);
    const page = JSON.parse(reply.text);
    items += page.Count;
    start = page.LastEvaluatedKey;
  } while (start);
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  console.log(`scan ${scan}: ${items} items in ${seconds} s, RSS ${rss()} MB`);
}
client.close();
