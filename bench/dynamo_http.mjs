// What the benchmark scripts share: requests of the DynamoDB JSON protocol
// to a server on 127.0.0.1 over keep-alive connections, and a process's
// resident memory read from /proc.
//
// dynamo_client({ port, connections, headers, timeout_ms }) gives a client:
//   call(operation, request)     resolves to { status, body, text }: body is
//                                the reply parsed when it is JSON, else its
//                                text; rejects only when the connection
//                                fails or the request outlives timeout_ms
//   call_ok(operation, request)  resolves to the parsed reply of a 200 and
//                                rejects with "Operation: status text" on
//                                any other status
//   port                         may be changed between calls (a restart)
//   close()                      ends the keep-alive connections
// Up to `connections` requests (1 by default) are in flight at once; the
// extra `headers` go on every request (an SDK's, say); a timeout_ms of 0
// is none. Uses node's own http and fs modules only.
import fs from 'node:fs';
import http from 'node:http';

export function dynamo_client({ port = 0, connections = 1, headers = {}, timeout_ms = 0 } = {}) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: connections });
  const client = { port, call, call_ok, close: () => agent.destroy() };

  function call(operation, request) {
    const body = JSON.stringify(request);
    return new Promise((resolve, reject) => {
      const req = http.request({
        host: '127.0.0.1', port: client.port, method: 'POST', path: '/', agent,
        ...(timeout_ms > 0 ? { timeout: timeout_ms } : {}),
        headers: {
          'Content-Type': 'application/x-amz-json-1.0',
          'X-Amz-Target': `DynamoDB_20120810.${operation}`,
          ...headers,
          'Content-Length': Buffer.byteLength(body),
        },
      }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString();
          let parsed = text;
          try { parsed = JSON.parse(text); } catch { /* keep the text for the message */ }
          resolve({ status: res.statusCode, body: parsed, text });
        });
      });
      req.on('timeout', () => req.destroy(new Error(`${operation} timed out`)));
      req.on('error', reject);
      req.end(body);
    });
  }

  async function call_ok(operation, request) {
    const reply = await call(operation, request);
    if (reply.status !== 200) throw new Error(`${operation}: ${reply.status} ${reply.text}`);
    return reply.body;
  }

  return client;
}

// The resident memory (VmRSS) of process `pid` in MB, unrounded; throws
// when /proc has no such process or no VmRSS line for it.
export function rss_mb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const match = /VmRSS:\s+(\d+) kB/.exec(status);
  if (!match) throw new Error(`no VmRSS for pid ${pid}`);
  return Number(match[1]) / 1024;
}
