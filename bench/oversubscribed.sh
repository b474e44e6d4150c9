#!/usr/bin/env bash
# Far more threads than processors: runs two builds of a program, interleaved,
# at 1x, 10x, 100x and 1000x the processors it is given, with one message and
# with a few hundred per thread, and prints the median seconds of each; a run
# that passes the time limit counts as the limit and is marked with ">".
#
#   bench/oversubscribed.sh PROGRAM_A PROGRAM_B [CPUS] [ROUNDS] [LIMIT_S] [MESSAGES]
#
# CPUS is a taskset list (default 0,1: two processors).
set -euo pipefail

first=$1
second=$2
cpus=${3:-0,1}
rounds=${4:-3}
limit=${5:-60}
many=${6:-200}
processors=$(taskset -c "$cpus" nproc)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for ((round = 1; round <= rounds; round++)); do
  for factor in 1 10 100 1000; do
    threads=$((factor * processors))
    for messages in 1 "$many"; do
      for program in "$first" "$second"; do
        start=$(date +%s%N)
        status=0
        timeout "$limit" taskset -c "$cpus" "$program" "$threads" "$messages" >/dev/null || status=$?
        end=$(date +%s%N)
        mark=""
        [ "$status" = 124 ] && mark=">"
        echo "$program $threads $messages $(((end - start) / 1000)) $mark" >>"$scratch/raw"
      done
    done
  done
  echo "oversubscribed.sh: round $round of $rounds done" >&2
done

echo "processors: $processors ($cpus); median of $rounds rounds, seconds"
printf "%-40s %7s %8s %10s\n" program threads messages median_s
sort -k1,1 -k2,2n -k3,3n -k4,4n "$scratch/raw" | awk '
  function flush() {
    if (n == 0) return
    median = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    printf "%-40s %7s %8s %9s%.3f\n", p, t, m, (over ? ">" : ""), median / 1e6
    n = 0; over = 0
  }
  { key = $1 " " $2 " " $3; if (key != last) { flush(); last = key; p = $1; t = $2; m = $3 }
    v[++n] = $4; if ($5 == ">") over = 1 }
  END { flush() }'
