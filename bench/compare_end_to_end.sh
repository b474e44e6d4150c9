#!/usr/bin/env bash
# Runs programs end to end, interleaved, and prints the median seconds of
# each (program, threads, stdout) with a fixed total of messages. stdout is
# /dev/null, a regular file, or a pipe into cat.
#
#   bench/compare_end_to_end.sh ROUNDS TOTAL "THREADS ..." "null file pipe" PROGRAM ...
#
# For example, the batched output against the per-line build:
#   bench/compare_end_to_end.sh 7 4000000 "8 15" "null file pipe" \
#     build/bench/lockpost build/bench/lockpost_perline
set -euo pipefail

rounds=$1
total=$2
read -r -a threads_list <<<"$3"
read -r -a sinks <<<"$4"
shift 4
programs=("$@")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for ((round = 1; round <= rounds; round++)); do
  for threads in "${threads_list[@]}"; do
    messages=$((total / threads))
    for sink in "${sinks[@]}"; do
      for program in "${programs[@]}"; do
        start=$(date +%s%N)
        case $sink in
          null) "$program" "$threads" "$messages" >/dev/null ;;
          file) "$program" "$threads" "$messages" >"$scratch/out" ;;
          pipe) "$program" "$threads" "$messages" | cat >/dev/null ;;
        esac
        end=$(date +%s%N)
        echo "$program $threads $sink $(((end - start) / 1000))" >>"$scratch/raw"
      done
    done
  done
  echo "compare_end_to_end.sh: round $round of $rounds done" >&2
done

printf "%-40s %7s %5s %10s\n" program threads sink median_s
sort -k1,1 -k2,2n -k3,3 -k4,4n "$scratch/raw" | awk '
  function flush() {
    if (n == 0) return
    median = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    printf "%-40s %7s %5s %10.3f\n", p, t, s, median / 1e6
    n = 0
  }
  { key = $1 " " $2 " " $3; if (key != last) { flush(); last = key; p = $1; t = $2; s = $3 } v[++n] = $4 }
  END { flush() }'
