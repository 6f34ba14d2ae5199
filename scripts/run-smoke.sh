#!/usr/bin/env bash
# Proves the README's first command: the binary `make run` builds (the same
# Makefile target, build type and flags) starts on a loopback port with a
# fresh data directory, serves one round trip through the AWS CLI
# (CreateTable, PutItem, GetItem of that item, DeleteTable) and exits with
# status 0 on SIGTERM. Every wait is bounded.
# Usage: scripts/run-smoke.sh   (after `make build`; needs the aws command)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
binary="$here/build/release/kelmardb"
[ -x "$binary" ] || { echo "run-smoke: $binary is missing: run make build first" >&2; exit 1; }
command -v aws >/dev/null || { echo "run-smoke: the aws command is not on PATH" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
KELMAR_HOST=127.0.0.1 KELMAR_PORT="$port" KELMAR_DATA_DIR="$work/data" \
  "$binary" >"$work/out" 2>"$work/err" &
pid=$!

for _ in $(seq 100); do
  grep -q "HTTP server listening on" "$work/out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "HTTP server listening on" "$work/out"; then
  echo "run-smoke: the server did not print its listening line within 10 s" >&2
  cat "$work/out" "$work/err" >&2
  exit 1
fi

export AWS_ACCESS_KEY_ID=local AWS_SECRET_ACCESS_KEY=local AWS_DEFAULT_REGION=us-east-1
export AWS_EC2_METADATA_DISABLED=true AWS_PAGER=""
ddb() { timeout 30 aws dynamodb --endpoint-url "http://127.0.0.1:$port" --output json "$@"; }

ddb create-table --table-name smoke \
  --attribute-definitions AttributeName=pk,AttributeType=S \
  --key-schema AttributeName=pk,KeyType=HASH --billing-mode PAY_PER_REQUEST >/dev/null
ddb put-item --table-name smoke --item '{"pk":{"S":"k1"},"v":{"N":"42"}}'
got=$(ddb get-item --table-name smoke --key '{"pk":{"S":"k1"}}' --consistent-read)
python3 - "$got" <<'EOF'
import json, sys
item = json.loads(sys.argv[1]).get("Item")
if item != {"pk": {"S": "k1"}, "v": {"N": "42"}}:
    sys.exit("run-smoke: GetItem returned %r" % (item,))
EOF
ddb delete-table --table-name smoke >/dev/null

kill -TERM "$pid"
status=0
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "run-smoke: the server did not stop within 10 s of SIGTERM" >&2
  exit 1
fi
wait "$pid" || status=$?
pid=""
if [ "$status" -ne 0 ]; then
  echo "run-smoke: the server exited with status $status on SIGTERM" >&2
  cat "$work/err" >&2
  exit 1
fi
echo "run-smoke: make run's binary served CreateTable, PutItem, GetItem, DeleteTable and stopped with status 0"
