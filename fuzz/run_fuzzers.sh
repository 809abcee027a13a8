#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time, each from
# its committed seed corpus (fuzz/corpus/<name>), and fails on any report.
set -euo pipefail
BUILD=$1
SECONDS_EACH=${FUZZ_SECONDS:-60}
HERE=$(cd "$(dirname "$0")" && pwd)
status=0
found=0
for f in $(find "$BUILD/fuzz" -type f -name 'fuzz_*' -perm -u+x 2>/dev/null | sort); do
  found=1
  name=$(basename "$f")
  work=$(mktemp -d)
  seeds="$HERE/corpus/${name#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  echo "== fuzz: $name (${SECONDS_EACH}s)"
  if ! (cd "$work" && "$f" -max_total_time="$SECONDS_EACH" -print_final_stats=1 "$work" > "$work.log" 2>&1); then
    tail -n 60 "$work.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$work.log" | tail -n 2 || true
  fi
  rm -rf "$work" "$work.log"
done
[ $found -eq 1 ] || echo "no fuzz targets built"
exit $status
