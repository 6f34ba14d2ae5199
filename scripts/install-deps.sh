#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# when they are missing, and the npm packages of the client tests.
# Usage: scripts/install-deps.sh [run|test|bench]
set -euo pipefail
mode=${1:-test}
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(g++ cmake ninja-build pkg-config librocksdb-dev libicu-dev libsimdjson-dev libdeflate-dev libssl-dev libcurl4-openssl-dev zlib1g-dev libzstd-dev)
case "$mode" in
  run) ;;
  test) packages+=(libgtest-dev libgmock-dev clang libclang-rt-14-dev nodejs npm apache2-utils awscli) ;;
  bench) packages+=(libbenchmark-dev wrk nginx-light nodejs npm) ;;
  *) echo "usage: $0 [run|test|bench]" >&2; exit 2 ;;
esac

# node and npm may come from elsewhere (a nodejs build that bundles npm and
# conflicts with Debian's npm package): a working command counts as installed.
installed() {
  case "$1" in
    nodejs) command -v node >/dev/null && return 0 ;;
    npm) command -v npm >/dev/null && return 0 ;;
  esac
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$mode" = test ] && [ -f "$here/tests/interop/package-lock.json" ]; then
  (cd "$here/tests/interop" && npm ci --no-audit --no-fund --loglevel=error)
fi
# The S3 server the import and export tests run against, and its client.
if [ "$mode" = test ] && [ -f "$here/tests/s3peer/package-lock.json" ]; then
  (cd "$here/tests/s3peer" && npm ci --no-audit --no-fund --loglevel=error)
fi
# The peer server the data-plane benchmarks measure against.
if [ "$mode" = bench ] && [ -f "$here/bench/peer/package-lock.json" ]; then
  (cd "$here/bench/peer" && npm ci --no-audit --no-fund --loglevel=error)
fi
