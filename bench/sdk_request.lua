-- wrk script: the GetItem request an SDK client sends, signed and tagged the
-- way SDKs do it (a head of about 600 bytes and a small JSON body).
--
-- Arguments after wrk's "--":
--   pipeline N   write N requests at once; wrk counts one request per response
--                and records one latency per batch (write to the N-th response)
--   close        add "Connection: close"; the server closes and wrk reconnects
--
-- done() prints one "BENCH" line of key=value pairs for bench/run.sh to parse;
-- latencies are in microseconds.

local depth = 1
local close = false
local batch

local body = '{"TableName":"Music","Key":{"Artist":{"S":"No One You Know"},' ..
             '"SongTitle":{"S":"Call Me Today"}},"ConsistentRead":false}'

local function one_request(host)
  local lines = {
    "POST / HTTP/1.1",
    "Host: " .. host,
    "Accept-Encoding: identity",
    "Content-Type: application/x-amz-json-1.0",
    "X-Amz-Target: DynamoDB_20120810.GetItem",
    "User-Agent: aws-sdk-js/3.600.0 ua/2.1 os/linux#6.1.0 lang/js md/nodejs#20.11.1 api/dynamodb#3.600.0 m/E",
    "x-amz-user-agent: aws-sdk-js/3.600.0",
    "amz-sdk-invocation-id: 3f9b2c4e-8d1a-4f6b-9e2d-7a5c1b0e4d93",
    "amz-sdk-request: attempt=1; max=3",
    "X-Amz-Date: 20240611T093015Z",
    "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240611/us-east-1/dynamodb/aws4_request, " ..
      "SignedHeaders=accept-encoding;amz-sdk-invocation-id;amz-sdk-request;content-length;content-type;host;" ..
      "x-amz-date;x-amz-target;x-amz-user-agent, " ..
      "Signature=9c2f4e8b1a7d3c6f0e5b2a9d8c7f6e1b4a3d2c5f8e7b6a9d0c1f2e3b4a5d6c7e",
  }
  if close then
    lines[#lines + 1] = "Connection: close"
  end
  lines[#lines + 1] = "Content-Length: " .. #body
  return table.concat(lines, "\r\n") .. "\r\n\r\n" .. body
end

function init(args)
  for i = 1, #args do
    if args[i] == "pipeline" then
      depth = tonumber(args[i + 1]) or 1
    elseif args[i] == "close" then
      close = true
    end
  end
  local host = wrk.host
  if wrk.port then
    host = host .. ":" .. wrk.port
  end
  batch = string.rep(one_request(host), depth)
end

function request()
  return batch
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d bytes=%d p50_us=%d p99_us=%d " ..
    "connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout))
end
