#!/usr/bin/env bash
# What the guard profiler costs end to end: each program plain, under
# postprof, and under postprof with a trace, interleaved, stdout to
# /dev/null; prints the median seconds of each and the ratios to the plain
# run. Given a second build, its postprof also runs the same programs, in
# the same rounds, and the last column is the ratio of the two profiled runs.
#
#   bench/profiler_cost.sh [BUILD_DIR] [ROUNDS] [TOTAL_MESSAGES] ["THREADS ..."] [BASELINE_DIR]
#
# BUILD_DIR holds lockpost, critpost and postprof (default build/release);
# BASELINE_DIR another build's postprof, such as one from before a change.
set -euo pipefail

build=${1:-build/release}
rounds=${2:-7}
total=${3:-4000000}
read -r -a threads_list <<<"${4:-1 8 15}"
baseline=${5:-}
for program in lockpost critpost postprof; do
  [ -x "$build/$program" ] || { echo "profiler_cost.sh: no $build/$program" >&2; exit 1; }
done
hows="plain profiled traced"
if [ -n "$baseline" ]; then
  [ -x "$baseline/postprof" ] || { echo "profiler_cost.sh: no $baseline/postprof" >&2; exit 1; }
  hows="$hows baseline"
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for ((round = 1; round <= rounds; round++)); do
  for threads in "${threads_list[@]}"; do
    messages=$((total / threads))
    for program in lockpost critpost; do
      for how in $hows; do
        start=$(date +%s%N)
        case $how in
          plain) "$build/$program" "$threads" "$messages" >/dev/null ;;
          profiled) "$build/postprof" -o "$scratch/report" "$build/$program" "$threads" "$messages" >/dev/null ;;
          traced) "$build/postprof" -o "$scratch/report" --trace "$scratch/trace.json" \
                    "$build/$program" "$threads" "$messages" >/dev/null ;;
          baseline) "$baseline/postprof" -o "$scratch/report" "$build/$program" "$threads" "$messages" >/dev/null ;;
        esac
        end=$(date +%s%N)
        echo "$program $threads $how $(((end - start) / 1000))" >>"$scratch/raw"
      done
    done
  done
  echo "profiler_cost.sh: round $round of $rounds done" >&2
done

printf "%-9s %7s %9s %9s %9s %9s %9s" program threads plain_s profiled_s traced_s profiled traced
[ -n "$baseline" ] && printf " %10s %11s" baseline_s vs_baseline
printf "\n"
sort -k1,1 -k2,2n -k3,3 -k4,4n "$scratch/raw" | awk -v with_baseline="${baseline:+1}" '
  function median(key,   n) { n = count[key]; return n % 2 ? v[key, (n + 1) / 2] : (v[key, n / 2] + v[key, n / 2 + 1]) / 2 }
  { key = $1 " " $2 " " $3; v[key, ++count[key]] = $4; runs[$1 " " $2] = 1 }
  END {
    for (run in runs) {
      split(run, part, " ")
      plain = median(run " plain"); profiled = median(run " profiled"); traced = median(run " traced")
      printf "%-9s %7s %9.3f %9.3f %9.3f %8.2fx %8.2fx", part[1], part[2], plain / 1e6, profiled / 1e6,
             traced / 1e6, profiled / plain, traced / plain
      if (with_baseline) {
        base = median(run " baseline")
        printf " %10.3f %10.3fx", base / 1e6, profiled / base
      }
      printf "\n"
    }
  }' | sort -k1,1 -k2,2n
