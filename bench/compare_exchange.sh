#!/usr/bin/env bash
# Compares two builds of post_bench, interleaved: the median ns per message
# of each benchmark in each, and their ratio (first / second).
#
#   bench/compare_exchange.sh BENCH_A BENCH_B [ROUNDS] [FILTER]
#
# For example, against the first version of the exchange:
#   git worktree add ../first 26d55ad && (cd ../first && cmake --workflow --preset bench)
#   bench/compare_exchange.sh ../first/build/bench/post_bench build/bench/post_bench 7
set -euo pipefail

first=$1
second=$2
rounds=${3:-7}
filter=${4:-'(lockpost|critpost)/threads:(8|15)/'}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for ((round = 1; round <= rounds; round++)); do
  for side in 1 2; do
    bench=$first
    [ "$side" = 2 ] && bench=$second
    "$bench" --benchmark_filter="$filter" --benchmark_min_time=0.2 --benchmark_format=csv \
      --benchmark_counters_tabular=true 2>/dev/null |
      awk -F, -v side="$side" '
        NR == 1 { for (i = 1; i <= NF; i++) if ($i == "\"ns_per_msg\"" || $i == "ns_per_msg") col = i; next }
        { gsub(/"/, "", $1); print side, $1, $col }' >>"$scratch/raw"
  done
done

sort -k2,2 -k1,1n -k3,3g "$scratch/raw" | awk '
  function median(  m) { m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2; n = 0; return m }
  { key = $2 " " $1; if (key != last && n > 0) { result[lastname, lastside] = median() }
    last = key; lastname = $2; lastside = $1; names[$2] = 1; v[++n] = $3 }
  END {
    result[lastname, lastside] = median()
    printf "%-40s %10s %10s %7s\n", "benchmark", "first", "second", "ratio"
    for (name in names)
      printf "%-40s %10.1f %10.1f %7.2f\n", name, result[name, 1], result[name, 2], result[name, 1] / result[name, 2]
  }'
