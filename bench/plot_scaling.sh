#!/usr/bin/env bash
# Draws scaling.sh's CSV: seconds over threads, stdout to /dev/null and to a
# file, with the exchange alone dashed in both. With PROGRAMS, only those
# and their exchange alone.
#
#   bench/plot_scaling.sh CSV PNG TITLE ["PROGRAMS ..."]
set -euo pipefail

csv=$1
png=$2
title=$3
only=${4:-}
source "$(dirname "$0")/common.sh"
need_gnuplot
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

programs=$(awk -F, -v only=" $only " 'NR > 1 && $3 != "none" && !seen[$2]++ && (only == "  " || index(only, " " $2 " ")) { printf "%s ", $2 }' "$csv")
exchanges=$(awk -F, -v only=" $only " 'NR > 1 && $3 == "none" && !seen[$2]++ { p = $2; sub(/_exchange$/, "", p); if (only == "  " || index(only, " " p " ")) printf "%s ", $2 }' "$csv")
for program in $programs $exchanges; do
  for sink in null file none; do
    awk -F, -v p="$program" -v s="$sink" '$2 == p && $3 == s { print $1, $4 }' "$csv" >"$scratch/$program.$sink"
  done
done

# an exchange alone in its program's colour
clauses=""
colour=0
for program in $programs; do
  colour=$((colour + 1))
  clauses+="sprintf(\"$scratch/$program.%s\", sink) using 1:2 with linespoints lc $colour title \"$program\", "
  if [[ " $exchanges " == *" ${program}_exchange "* ]]; then
    clauses+="\"$scratch/${program}_exchange.none\" using 1:2 with lines lc $colour dashtype 2 lw 2 "
    clauses+="title \"$program, exchange alone\", "
  fi
done
clauses=${clauses%, }

gnuplot <<GNUPLOT
set terminal pngcairo size 1200,520 font ",10" noenhanced
set output "$png"
set multiplot layout 1,2 title "$title"
set logscale x 2
set logscale y 2
set xlabel "threads"
set ylabel "seconds"
set key outside bottom center horizontal maxrows 3
set grid
do for [sink in "null file"] {
  set title sprintf("stdout to %s", sink eq "null" ? "/dev/null" : "a file")
  plot $clauses
}
unset multiplot
GNUPLOT
