#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time and fails if any of
# them finds a crash, a leak, a time-out or a broken property.
# Usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]   (default 15)
#
# Each target starts from a copy of its seed corpus in a work directory, so
# the committed corpus is never changed; a finding is kept there as
# crash-*, leak-*, timeout-* or oom-* and named in the output.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]}
seconds=${2:-15}
build=$(cd "$build" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kelmar-fuzz.XXXXXX")
echo "fuzz work directory: $work"

targets=(reader integer case_match endpoint expr model request partiql)
failed=()
for name in "${targets[@]}"; do
  binary="$build/fuzz/${name}_fuzz"
  [ -x "$binary" ] || { echo "missing fuzz target $binary" >&2; exit 1; }
  corpus="$work/$name/corpus"
  artifacts="$work/$name/findings"
  mkdir -p "$corpus" "$artifacts"
  cp "$here/corpus/$name/"* "$corpus/"
  options=(-max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len=4096
           -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ "$name" = reader ] && options+=(-dict="$here/http.dict")
  [ -f "$here/$name.dict" ] && options+=(-dict="$here/$name.dict")
  echo "== $name: $seconds s"
  if ! "$binary" "${options[@]}" "$corpus" >"$work/$name/log" 2>&1; then
    tail -n 40 "$work/$name/log"
    failed+=("$name")
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/$name/log" | tail -n 2 || true
  fi
  if compgen -G "$artifacts/*" >/dev/null; then
    echo "$name findings:"; ls -l "$artifacts"
    [[ " ${failed[*]-} " == *" $name "* ]] || failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs under $work)" >&2
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets, no findings"
rm -rf "$work"
