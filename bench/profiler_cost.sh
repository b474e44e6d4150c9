#!/usr/bin/env bash
# What the guard profiler costs end to end: each program plain, under
# postprof, and under postprof with a trace, interleaved, stdout to
# /dev/null; prints the median seconds of each and the ratios to the plain
# run.
#
#   bench/profiler_cost.sh [BUILD_DIR] [ROUNDS] [TOTAL_MESSAGES] ["THREADS ..."]
#
# BUILD_DIR holds lockpost, critpost and postprof (default build/release).
set -euo pipefail

build=${1:-build/release}
rounds=${2:-7}
total=${3:-4000000}
read -r -a threads_list <<<"${4:-1 8 15}"
for program in lockpost critpost postprof; do
  [ -x "$build/$program" ] || { echo "profiler_cost.sh: no $build/$program" >&2; exit 1; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for ((round = 1; round <= rounds; round++)); do
  for threads in "${threads_list[@]}"; do
    messages=$((total / threads))
    for program in lockpost critpost; do
      for how in plain profiled traced; do
        start=$(date +%s%N)
        case $how in
          plain) "$build/$program" "$threads" "$messages" >/dev/null ;;
          profiled) "$build/postprof" -o "$scratch/report" "$build/$program" "$threads" "$messages" >/dev/null ;;
          traced) "$build/postprof" -o "$scratch/report" --trace "$scratch/trace.json" \
                    "$build/$program" "$threads" "$messages" >/dev/null ;;
        esac
        end=$(date +%s%N)
        echo "$program $threads $how $(((end - start) / 1000))" >>"$scratch/raw"
      done
    done
  done
  echo "profiler_cost.sh: round $round of $rounds done" >&2
done

printf "%-9s %7s %9s %9s %9s %9s %9s\n" program threads plain_s profiled_s traced_s profiled traced
sort -k1,1 -k2,2n -k3,3 -k4,4n "$scratch/raw" | awk '
  function median(key,   n) { n = count[key]; return n % 2 ? v[key, (n + 1) / 2] : (v[key, n / 2] + v[key, n / 2 + 1]) / 2 }
  { key = $1 " " $2 " " $3; v[key, ++count[key]] = $4; runs[$1 " " $2] = 1 }
  END {
    for (run in runs) {
      split(run, part, " ")
      plain = median(run " plain"); profiled = median(run " profiled"); traced = median(run " traced")
      printf "%-9s %7s %9.3f %9.3f %9.3f %8.2fx %8.2fx\n", part[1], part[2], plain / 1e6, profiled / 1e6,
             traced / 1e6, profiled / plain, traced / plain
    }
  }' | sort -k1,1 -k2,2n
