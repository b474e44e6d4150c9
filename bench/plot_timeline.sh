#!/usr/bin/env bash
# Draws a screenful of postprof traces with gnuplot: a few threads over a
# few tens of microseconds, each wait for a guard and each hold of one as a
# bar on its thread's lane. One panel per trace, stacked.
#
#   bench/plot_timeline.sh PNG SPAN_US "TITLE" TRACE ["TITLE" TRACE ...]
#
# Each panel shows the span in which the most threads are at work: the
# trace is cut in twentieths of the span, and the panel covers the twenty
# in a row with the most (thread, piece) pairs busy. It reads postprof's own
# trace, one event to a line.
set -euo pipefail

png=$1
span=$2
shift 2
[ $(($# % 2)) -eq 0 ] && [ $# -gt 0 ] || { echo "usage: plot_timeline.sh PNG SPAN_US \"TITLE\" TRACE ..." >&2; exit 2; }
source "$(dirname "$0")/common.sh"
need_gnuplot
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

panels=0
titles=()
while [ $# -gt 0 ]; do
  titles+=("$1")
  trace=$2
  shift 2
  # each slice: lane, begin, end, kind; lanes by OpenMP thread number
  awk -v span="$span" -v out="$scratch/$panels" '
    function field(name,   at, rest) {
      at = index($0, "\"" name "\":"); if (at == 0) return ""
      rest = substr($0, at + length(name) + 3)
      if (substr(rest, 1, 1) == "\"") { rest = substr(rest, 2); return substr(rest, 1, index(rest, "\"") - 1) }
      match(rest, /^[-0-9.e]+/); return substr(rest, 1, RLENGTH)
    }
    /"ph":"M"/ && /"thread_name"/ { n = $0; sub(/.*"args":\{"name":"thread /, "", n); sub(/".*/, "", n); lane[field("tid")] = n; next }
    /"ph":"B"/ { tid = field("tid"); depth[tid]++; start[tid, depth[tid]] = field("ts"); kind[tid, depth[tid]] = field("cat"); next }
    /"ph":"E"/ { tid = field("tid"); d = depth[tid]--; end = field("ts")
                 slices[++count] = tid " " start[tid, d] " " end " " kind[tid, d]
                 for (piece = int(start[tid, d] * 20 / span); piece <= int(end * 20 / span); piece++)
                   if (!((piece, tid) in busy)) { busy[piece, tid] = 1; lanes[piece]++ }
                 if (count == 1 || start[tid, d] < first_piece * span / 20) first_piece = int(start[tid, d] * 20 / span)
                 if (int(end * 20 / span) > last_piece) last_piece = int(end * 20 / span) }
    END {
      best = -1
      for (piece = first_piece; piece <= last_piece; piece++) {
        score += lanes[piece]; if (piece - 20 >= first_piece) score -= lanes[piece - 20]
        if (score > best) { best = score; from = (piece - 19) * span / 20 }
      }
      for (i = 1; i <= count; i++) {
        split(slices[i], s, " ")
        if (s[3] < from || s[2] > from + span) continue
        b = s[2] < from ? 0 : s[2] - from; e = s[3] > from + span ? span : s[3] - from
        file = out "." s[4]
        print lane[s[1]], (b + e) / 2, (e - b) / 2 > file
      }
    }' "$trace"
  touch "$scratch/$panels.wait" "$scratch/$panels.hold"
  panels=$((panels + 1))
done

{
  echo "set terminal pngcairo size 1200,$((150 + 230 * panels)) font \",10\" noenhanced"
  echo "set output \"$png\""
  echo "set multiplot layout $panels,1"
  echo "set xlabel \"microseconds\""
  echo "set ylabel \"OpenMP thread\""
  echo "set xrange [0:$span]"
  echo "set ytics 1"
  echo "set grid xtics"
  echo "set key outside right top"
  for ((panel = 0; panel < panels; panel++)); do
    lanes=$(cat "$scratch/$panel.wait" "$scratch/$panel.hold" | awk 'NR == 1 || $1 > m { m = $1 } END { print m + 0 }')
    echo "set title \"${titles[$panel]}\""
    echo "set yrange [-0.6:$lanes + 0.6] reverse"
    echo "plot \"$scratch/$panel.wait\" using 2:1:3:(0.18) with boxxyerror fs solid 0.6 noborder lc rgb \"#e8a33c\" title \"waiting\", \\"
    echo "     \"$scratch/$panel.hold\" using 2:1:3:(0.38) with boxxyerror fs solid 1.0 noborder lc rgb \"#2c5f9e\" title \"holding\""
  done
  echo "unset multiplot"
} | gnuplot
