#!/usr/bin/env bash
# Both programs under postprof over thread counts, a fixed total of
# messages, stdout to /dev/null. Writes the medians of the rounds to a CSV,
# the waits at one count of threads to another, and the pictures: the share
# of the threads' time spent waiting for a guard, the mean wait per
# acquisition, the distribution of those waits, and a timeline of a few
# threads.
#
#   bench/guard_pictures.sh [OPTIONS] [OUT_DIR]
#
#   --gnu DIR        the release build, g++ on libgomp (build/release)
#   --llvm DIR       the llvm preset's build, clang++ on libomp (build/llvm)
#   --both           both runtimes; without it libgomp alone
#   --threads LIST   the thread counts, such as "1 2 4 8 15 30" (default 1, 2,
#                    4, ... below the processors, then the processors: never
#                    more threads than processors unless listed here)
#   --messages N     messages in all, for every run and the timeline (4000000)
#   --rounds N       rounds (3)
#
# Everything goes to OUT_DIR (made if need be); without it, to a new
# temporary folder that the last line names.
set -euo pipefail

usage() {
  sed -n '/^#   bench/,/^#   --rounds/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

gnu=build/release
llvm=build/llvm
runtimes=(libgomp)
threads_given=""
total=4000000
rounds=3
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage ;;
    --both) runtimes=(libgomp libomp); shift; continue ;;
    --*) [ $# -ge 2 ] || usage ;;
  esac
  case $1 in
    --gnu) gnu=$2 ;;
    --llvm) llvm=$2 ;;
    --threads) threads_given=$2 ;;
    --messages) total=$2 ;;
    --rounds) rounds=$2 ;;
    -*) echo "guard_pictures.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
  shift 2
done
[ $# -le 1 ] || usage
for count in "$total" "$rounds"; do
  [[ $count =~ ^[1-9][0-9]*$ ]] || { echo "guard_pictures.sh: '$count' is not a count" >&2; exit 2; }
done
declare -A builds=([libgomp]=$gnu [libomp]=$llvm)
for runtime in "${runtimes[@]}"; do
  for program in lockpost critpost postprof; do
    [ -x "${builds[$runtime]}/$program" ] || { echo "guard_pictures.sh: no ${builds[$runtime]}/$program" >&2; exit 1; }
  done
done
source "$(dirname "$0")/common.sh"
need_gnuplot
processors=$(nproc)
if [ -n "$threads_given" ]; then
  read -r -a threads_list <<<"$threads_given"
  for threads in "${threads_list[@]}"; do
    [[ $threads =~ ^[1-9][0-9]*$ ]] || { echo "guard_pictures.sh: '$threads' is not a thread count" >&2; exit 2; }
  done
else
  read -r -a threads_list <<<"$(thread_counts_to "$processors")"
fi
largest=$(printf "%s\n" "${threads_list[@]}" | sort -n | tail -1)
# the waits are shown at one count of threads: 8 where the list holds it, else the most
histogram_threads=$largest
for threads in "${threads_list[@]}"; do [ "$threads" = 8 ] && histogram_threads=8; done
# the timeline's team: 4 threads, or fewer where the list stops below 4
timeline_threads=$((largest < 4 ? largest : 4))

if [ $# -eq 1 ]; then
  out=$1
  mkdir -p "$out"
else
  out=$(mktemp -d "${TMPDIR:-/tmp}/guard_pictures.XXXXXX")
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# a column of the report's CSV, by its header (the row that begins "record,"), for one (record, name)
field() {
  awk -F, -v record="$2" -v name="$3" -v column="$4" '
    c == 0 && $1 == "record" { for (i = 1; i <= NF; i++) if ($i == column) c = i; next }
    c > 0 && $1 == record && $2 == name { print $c; exit }' "$1"
}

for ((round = 1; round <= rounds; round++)); do
  for threads in "${threads_list[@]}"; do
    messages=$((total / threads))
    for runtime in "${runtimes[@]}"; do
      build=${builds[$runtime]}
      for program in lockpost critpost; do
        report="$scratch/report.csv"
        start=$(date +%s%N)
        "$build/postprof" --csv -o "$report" "$build/$program" "$threads" "$messages" >/dev/null
        end=$(date +%s%N)
        echo "$runtime $program $threads $(((end - start) / 1000))" \
          "$(field "$report" total "all guards" acquisitions)" \
          "$(field "$report" total "all guards" found_held)" \
          "$(field "$report" total "all threads" waiting_share)" \
          "$(field "$report" total "all threads" holding_share)" \
          "$(field "$report" total "all guards" wait_mean_ns)" \
          "$(field "$report" total "all guards" wait_median_ns)" \
          "$(field "$report" total "all guards" wait_p99_ns)" \
          "$(field "$report" total "all guards" hold_mean_ns)" >>"$scratch/raw"
        if [ "$threads" = "$histogram_threads" ]; then
          # the columns by the header's names, as field() finds them
          awk -F, -v key="$runtime $program" '
            $1 == "record" { for (i = 1; i <= NF; i++) column[$i] = i; next }
            $1 == "bucket" && $2 == "all guards" { print key, $column["low_ns"], $column["high_ns"], $column["count"] }' \
            "$report" >>"$scratch/buckets"
        fi
      done
    done
  done
  echo "guard_pictures.sh: round $round of $rounds done" >&2
done

# the median of each figure over the rounds
csv="$out/guards.csv"
echo "runtime,program,threads,seconds,acquisitions,found_held,waiting_share,holding_share,wait_mean_ns,wait_median_ns,wait_p99_ns,hold_mean_ns" >"$csv"
awk '
  { key = $1 "," $2 "," $3; keys[key] = 1; n[key]++; for (f = 4; f <= NF; f++) v[key, f, n[key]] = $f; width = NF }
  function median(key, f,   i, j, t, m) {
    m = n[key]; for (i = 1; i <= m; i++) s[i] = v[key, f, i] + 0
    for (i = 2; i <= m; i++) { t = s[i]; for (j = i - 1; j >= 1 && s[j] > t; j--) s[j + 1] = s[j]; s[j + 1] = t }
    return m % 2 ? s[(m + 1) / 2] : (s[m / 2] + s[m / 2 + 1]) / 2
  }
  END {
    for (key in keys) {
      line = key "," sprintf("%.3f", median(key, 4) / 1e6)
      for (f = 5; f <= width; f++) line = line "," median(key, f)
      print line
    }
  }' "$scratch/raw" | sort -t, -k1,1 -k2,2 -k3,3n >>"$csv"

# the waits at $histogram_threads threads over all rounds, each bucket as a share of the acquisitions
waits="$out/guard_waits.csv"
echo "runtime,program,low_ns,high_ns,count,share" >"$waits"
awk '{ key = $1 "," $2 "," $3 "," $4; count[key] += $5; all[$1 "," $2] += $5 }
     END { for (key in count) { split(key, k, ","); printf "%s,%s,%s,%s,%d,%.6f\n", k[1], k[2], k[3], k[4], count[key], count[key] / all[k[1] "," k[2]] } }' \
  "$scratch/buckets" | sort -t, -k1,1 -k2,2 -k3,3g >>"$waits"

for runtime in "${runtimes[@]}"; do
  for program in lockpost critpost; do
    awk -F, -v r="$runtime" -v p="$program" '$1 == r && $2 == p { print $3, $7, $9 }' "$csv" >"$scratch/$program.$runtime"
    awk -F, -v r="$runtime" -v p="$program" '$1 == r && $2 == p { print $3, $4, $6 }' "$waits" >"$scratch/$program.$runtime.waits"
  done
done

if [ "$rounds" = 1 ]; then runs="1 run"; medians="1 run"; else runs="$rounds runs"; medians="medians of $rounds runs"; fi
title="$total messages in all, $medians, $processors processors"
tallest=$(awk -F, 'NR > 1 && $6 > m { m = $6 } END { print 100 * m * 1.08 + 1 }' "$waits")
xtics=$(printf "%s, " "${threads_list[@]}")
# the lines of one plot: each program on each runtime, libomp dashed
lines() {
  local using=$1 plot="plot" style runtime program
  for program in lockpost critpost; do
    for runtime in "${runtimes[@]}"; do
      style=$([ "$program" = lockpost ] && echo 1 || echo 3)
      [ "$runtime" = libomp ] && style=$((style + 1))
      printf "%s '%s' using %s with linespoints ls %s title '%s, %s'" \
        "$plot" "$scratch/$program.$runtime" "$using" "$style" "$program" "$runtime"
      plot=", \\
    "
    done
  done
  echo
}
histogram() {
  local plot="plot" runtime colour
  for runtime in "${runtimes[@]}"; do
    colour=$([ "$runtime" = libgomp ] && echo "#2c5f9e" || echo "#c0392b")
    printf "%s sprintf(\"%s/%%s.%s.waits\", p) using (sqrt(\$1*\$2)):(50*\$3):1:2:(0):(100*\$3) with boxxyerror lc rgb \"%s\" title \"%s\"" \
      "$plot" "$scratch" "$runtime" "$colour" "$runtime"
    plot=", \\
       "
  done
  echo
}
gnuplot <<GNUPLOT
set terminal pngcairo size 900,520 font ",10" noenhanced
set logscale x 2
set xtics (${xtics%, })
set xrange [${threads_list[0]} / 1.15:$largest * 1.15]
set xlabel "threads"
set key top left
set grid
set style line 1 lc rgb "#2c5f9e" lw 2 pt 7
set style line 2 lc rgb "#2c5f9e" lw 2 pt 6 dt 2
set style line 3 lc rgb "#c0392b" lw 2 pt 5
set style line 4 lc rgb "#c0392b" lw 2 pt 4 dt 2

set output "$out/guard_wait_share.png"
set title "Share of the threads' time in the parallel region spent waiting for a guard\n$title"
set ylabel "waiting"
set yrange [0:100]
set format y "%.0f%%"
$(lines '1:(100*$2)')

set output "$out/guard_mean_wait.png"
set title "Mean wait per acquisition\n$title"
set ylabel "nanoseconds"
set autoscale y
set format y "%g"
set logscale y 10
$(lines '1:3')

set terminal pngcairo size 1200,480 font ",10" noenhanced
set output "$out/guard_wait_histogram.png"
set multiplot layout 1,2 title "Waits per acquisition at $histogram_threads threads, log buckets (four to each doubling), over $runs of $total messages"
set logscale x 10
unset logscale y
set xlabel "wait"
set ylabel "share of acquisitions"
set format y "%.0f%%"
set xrange [5:1e6]
set xtics ("10 ns" 10, "100 ns" 100, "1 us" 1e3, "10 us" 1e4, "100 us" 1e5, "1 ms" 1e6)
set yrange [0:$tallest]
set style fill transparent solid 0.45 noborder
do for [p in "lockpost critpost"] {
  set title p
  $(histogram)
}
unset multiplot
GNUPLOT

# the timeline: a screenful of a few threads of each program, on libgomp, with the messages given
for program in critpost lockpost; do
  "$gnu/postprof" -o /dev/null --trace "$scratch/$program.json" --trace-events 60000 \
    "$gnu/$program" "$timeline_threads" $((total / timeline_threads)) >/dev/null
done
"$(dirname "$0")/plot_timeline.sh" "$out/guard_timeline.png" 20 \
  "critpost, $timeline_threads threads, $total messages: the one critical section" "$scratch/critpost.json" \
  "lockpost, $timeline_threads threads, $total messages: a lock per queue" "$scratch/lockpost.json"
echo "guard_pictures.sh: wrote $csv, $waits and the pictures in $out" >&2
echo "$out"
