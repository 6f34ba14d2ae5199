#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# when they are missing, and the npm packages of the client tests.
# Usage: scripts/install-deps.sh [run|test|bench]
set -euo pipefail
mode=${1:-test}
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(g++ cmake ninja-build pkg-config librocksdb-dev libicu-dev)
case "$mode" in
  run) ;;
  test) packages+=(libgtest-dev libgmock-dev clang libclang-rt-14-dev nodejs npm apache2-utils) ;;
  bench) packages+=(libbenchmark-dev wrk nginx-light) ;;
  *) echo "usage: $0 [run|test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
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
