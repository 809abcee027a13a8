#!/usr/bin/env bash
# Instructions per run of ours and of OpenCV's peer for each bench_cpu_path
# case, counted by callgrind (hardware counters are not always exposed), and
# their ratio (peer / ours: above 1, ours executes fewer instructions).
#   count_instructions.sh BENCH_CPU_PATH [FILTER]
# Each case runs once under callgrind for a short time; the instructions
# inside the never-inlined counted_ours / counted_peer wrappers of the timed
# loop are divided by the calls the program reports at exit.
set -euo pipefail
bench=${1:?usage: count_instructions.sh BENCH_CPU_PATH [FILTER]}
filter=${2:-.}
if ! command -v valgrind >/dev/null || ! command -v callgrind_annotate >/dev/null; then
  echo "valgrind not installed: no instruction counts"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-58s %14s %14s %8s\n' case ours_instr opencv_instr ratio
"$bench" --benchmark_list_tests --benchmark_filter="$filter" | while read -r name; do
  # Exact match of the case's name.
  re="^$(printf '%s' "$name" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$"
  out="$work/cg.out"
  if ! ZELK_BENCH_CALLS=1 valgrind --tool=callgrind --callgrind-out-file="$out" \
      "$bench" --benchmark_filter="$re" --benchmark_min_time=0.01 >"$work/stdout" 2>"$work/stderr"; then
    printf '%-58s failed under callgrind\n' "$name"
    continue
  fi
  calls=$(grep '^counted calls:' "$work/stderr" || true)
  n_ours=$(printf '%s' "$calls" | awk '{print $4}')
  n_peer=$(printf '%s' "$calls" | awk '{print $6}')
  if [ -z "$n_ours" ] || [ "${n_ours:-0}" -eq 0 ] || [ "${n_peer:-0}" -eq 0 ]; then
    printf '%-58s not run (%s)\n' "$name" "$(grep -m1 -i 'error' "$work/stdout" || echo 'no timed calls')"
    continue
  fi
  callgrind_annotate --inclusive=yes --threshold=100 "$out" >"$work/annotate" 2>/dev/null
  # Inclusive instructions of each wrapper (one instantiation per case).
  sum_of() { awk -v pat="$1" 'index($0, pat) { gsub(",", "", $1); s += $1 } END { printf "%.0f", s }' "$work/annotate"; }
  i_ours=$(sum_of "counted_ours<")
  i_peer=$(sum_of "counted_peer<")
  awk -v n="$name" -v a="$i_ours" -v na="$n_ours" -v b="$i_peer" -v nb="$n_peer" 'BEGIN {
    ours = a / na; peer = b / nb;
    printf "%-58s %14.0f %14.0f %8.2f\n", n, ours, peer, (ours > 0 ? peer / ours : 0) }'
done
