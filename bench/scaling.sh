#!/usr/bin/env bash
# End-to-end scaling: lockpost, critpost, their per-line and printf builds,
# and the print-only floor (through the programs' batches and through the
# per-line sink), over
# thread counts from 1 to twice the cores, with a fixed total of messages,
# stdout to /dev/null and to a file. Runs are interleaved; medians go to a
# CSV and PNG plots (gnuplot), with the exchange alone (post_bench's ns per
# message times the same total) drawn beside them: every build, and the two
# programs alone.
#
#   bench/scaling.sh [BUILD_DIR] [TOTAL_MESSAGES] [ROUNDS] [OUT_DIR]
#
# BUILD_DIR is a build configured with -DPOST_BENCH=ON (default build/bench).
set -euo pipefail

build=${1:-build/bench}
total=${2:-4000000}
rounds=${3:-5}
out=${4:-bench/results}
programs=(printfloor printfloor_perline lockpost critpost lockpost_perline critpost_perline
          lockpost_printf critpost_printf)

for program in "${programs[@]}"; do
  [ -x "$build/$program" ] || { echo "scaling.sh: no $build/$program (configure with -DPOST_BENCH=ON)" >&2; exit 1; }
done
source "$(dirname "$0")/common.sh"
need_gnuplot

cores=$(nproc)
read -r -a threads_list <<<"$(thread_counts)"

mkdir -p "$out"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
raw="$scratch/raw"

for ((round = 1; round <= rounds; round++)); do
  for threads in "${threads_list[@]}"; do
    messages=$((total / threads))
    for sink in null file; do
      for program in "${programs[@]}"; do
        target=/dev/null
        [ "$sink" = file ] && target="$scratch/out"
        start=$(date +%s.%N)
        "$build/$program" "$threads" "$messages" >"$target"
        end=$(date +%s.%N)
        echo "$threads $program $sink $(echo "$end - $start" | bc -l) $((threads * messages))" >>"$raw"
      done
    done
  done
  echo "scaling.sh: round $round of $rounds done" >&2
done

# the median of each (threads, program, sink), and ns per message
csv="$out/scaling.csv"
echo "threads,program,sink,median_seconds,ns_per_message" >"$csv"
sort -k1,1n -k2,2 -k3,3 -k4,4g "$raw" | awk '
  function flush() {
    if (n == 0) return
    median = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    printf "%s,%s,%s,%.4f,%.1f\n", t, p, s, median, median * 1e9 / m
    n = 0
  }
  { key = $1 " " $2 " " $3; if (key != last) { flush(); last = key; t = $1; p = $2; s = $3; m = $5 } v[++n] = $4 }
  END { flush() }' >>"$csv"

# the exchange alone at the same thread counts, as seconds for the same total
if [ -x "$build/post_bench" ]; then
  "$build/post_bench" --benchmark_filter='^(lockpost|critpost)/' --benchmark_min_time=0.5 \
    --benchmark_format=csv 2>/dev/null | awk -F, -v total="$total" '
      NR == 1 { for (i = 1; i <= NF; i++) if ($i ~ /ns_per_msg/) col = i; next }
      { gsub(/"/, "", $1); split($1, part, "[/:]")
        printf "%s,%s_exchange,none,%.4f,%.1f\n", part[3], part[1], $col * total / 1e9, $col }' >>"$csv"
fi

bench/plot_scaling.sh "$csv" "$out/scaling.png" \
  "$total messages in all, median of $rounds interleaved runs, $cores cores"
# the README's: the two programs and their exchange alone
bench/plot_scaling.sh "$csv" "$out/scaling_programs.png" \
  "$total messages in all, median of $rounds interleaved runs, $cores cores" "lockpost critpost"
echo "scaling.sh: wrote $csv, $out/scaling.png and $out/scaling_programs.png" >&2
