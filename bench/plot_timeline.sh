#!/usr/bin/env bash
# Draws a screenful of postprof traces with gnuplot: a few threads over a
# span of microseconds, on each thread's lane every hold of a guard as a
# tall solid bar in the guard's own colour and every wait for one as a thin,
# lighter bar of the same colour; one panel per trace, stacked, each with a
# legend of the guards it shows (past ten, the rest in grey as one entry).
#
#   bench/plot_timeline.sh PNG SPAN_US "TITLE" TRACE ["TITLE" TRACE ...]
#
# A panel shows the SPAN_US microseconds (0: all) in which the most threads
# are at work: the time is cut in twentieths of the span, and the panel
# covers the twenty in a row where the most (thread, piece) pairs begin or
# end a wait or a hold. It
# looks only inside the window of time that every thread's events share,
# where the trace's metadata gives its bounds (keys such as "window_from_us"
# and "window_to_us", or "from_ns" and "to_ns" in a record that names the
# window), and inside the events' own span otherwise, as in a trace where
# each thread kept its own first events. It reads postprof's trace (JSON,
# begin and end events, or complete ones with a duration); every slice is
# named by its guard, "wait lock of thread 3" or "hold critical (unnamed)".
set -euo pipefail

[ $# -ge 4 ] && [ $(($# % 2)) -eq 0 ] || { echo "usage: plot_timeline.sh PNG SPAN_US \"TITLE\" TRACE ..." >&2; exit 2; }
png=$1
span=$2
shift 2
[[ $span =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "plot_timeline.sh: '$span' is not a span in microseconds" >&2; exit 2; }
source "$(dirname "$0")/common.sh"
need_gnuplot
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# the guards' colours, and the lighter tint of each for its waits
palette=(1f77b4 ff7f0e 2ca02c d62728 9467bd 8c564b e377c2 17becf bcbd22 393b79)
shown_guards=${#palette[@]}
other=999999
other_colour=9a9a9a
tint() {
  local hex=$1 c out=""
  for c in "${hex:0:2}" "${hex:2:2}" "${hex:4:2}"; do
    out+=$(printf "%02x" $(((16#$c * 45 + 255 * 55) / 100)))
  done
  echo "$out"
}

# One trace: its slices, clipped to the panel's span, as "guard TAB kind TAB
# lane TAB centre TAB half-width" in $1.slices, each guard's busy time in
# the span in $1.guards, and the panel's facts in $1.facts.
read_trace() {
  local base=$1 trace=$2
  # one JSON object to a line, whatever the writer's layout
  sed 's/},[[:space:]]*{/},\n{/g' "$trace" | awk -v span="$span" -v base="$base" '
    function field(name,   rest) {
      if (!match($0, "\"" name "\"[ \t]*:[ \t]*")) return ""
      rest = substr($0, RSTART + RLENGTH)
      if (substr(rest, 1, 1) == "\"") { rest = substr(rest, 2); return substr(rest, 1, index(rest, "\"") - 1) }
      if (match(rest, /^-?[0-9.]+([eE][-+]?[0-9]+)?/)) return substr(rest, 1, RLENGTH)
      return ""
    }
    # a bound of the window: the first number under any of the keys, in microseconds
    function bound(kinds,   n, k, units, u, key, v, i) {
      n = split(kinds, k, " ")
      split("_us 1 _ns 0.001 _ms 1000 _s 1000000", units, " ")
      for (i = 1; i <= n; i++)
        for (u = 1; u <= 8; u += 2) {
          key = k[i] units[u]; v = field(key)
          if (v == "") { key = "window_" key; v = field(key) }
          if (v != "") return v * units[u + 1]
        }
      for (i = 1; i <= n; i++) { v = field("window_" k[i]); if (v == "") v = field(k[i]); if (v != "") return v + 0 }
      return ""
    }
    function slice(tid, begin, end, name, kind,   guard) {
      guard = name
      if (sub(/^wait /, "", guard)) { if (kind == "") kind = "wait" }
      else if (sub(/^hold /, "", guard)) { if (kind == "") kind = "hold" }
      if (kind != "wait" && kind != "hold") return
      count++; s_tid[count] = tid; s_begin[count] = begin + 0; s_end[count] = end + 0
      s_guard[count] = guard; s_kind[count] = kind
      if (count == 1 || begin + 0 < first) first = begin + 0
      if (count == 1 || end + 0 > last) last = end + 0
    }
    /window/ && w_from == "" {
      f = bound("from begin start"); t = bound("to end")
      if (f != "" && t != "" && t + 0 > f + 0) { w_from = f + 0; w_to = t + 0 }
    }
    /"ph":[ ]*"M"/ && /"thread_name"/ {
      n = $0; sub(/.*"args":[ ]*\{[ ]*"name":[ ]*"/, "", n); sub(/".*/, "", n)
      label = n; sub(/^thread /, "", label)
      lane[field("tid")] = label ~ /^[0-9]+$/ ? label : field("tid"); next
    }
    /"ph":[ ]*"B"/ { tid = field("tid"); d = ++depth[tid]; o_ts[tid, d] = field("ts"); o_name[tid, d] = field("name")
                 o_cat[tid, d] = field("cat"); next }
    /"ph":[ ]*"E"/ { tid = field("tid"); d = depth[tid]; if (d < 1) next; depth[tid]--
                 slice(tid, o_ts[tid, d], field("ts"), o_name[tid, d], o_cat[tid, d]); next }
    /"ph":[ ]*"X"/ { ts = field("ts"); slice(field("tid"), ts, ts + field("dur"), field("name"), field("cat")) }
    END {
      if (w_from != "") { from = w_from; to = w_to; source = "the trace'"'"'s window" }
      else { from = first; to = last; source = "the events'"'"' span" }
      if (count == 0) { from = 0; to = span > 0 ? span : 1 }
      width = span > 0 && span < to - from ? span : to - from
      if (width <= 0) width = 1
      # the busiest twenty pieces in a row inside [from, to]: a piece counts
      # each thread that begins or ends a slice in it, so that one long stall
      # does not make a span look busy
      for (i = 1; i <= count; i++) {
        if (s_end[i] < from || s_begin[i] > to) continue
        for (edge = 0; edge < 2; edge++) {
          t = edge ? s_end[i] : s_begin[i]
          if (t < from || t > to) continue
          p = int((t - from) * 20 / width)
          if (!((p, s_tid[i]) in busy)) { busy[p, s_tid[i]] = 1; lanes[p]++ }
        }
      }
      pieces = int((to - from) * 20 / width)
      best = -1; start = from
      for (p = 0; p <= pieces; p++) {
        score += lanes[p]; if (p >= 20) score -= lanes[p - 20]
        if (p >= 19 || p == pieces) if (score > best) { best = score; start = from + (p < 19 ? 0 : p - 19) * width / 20 }
      }
      if (start + width > to) start = to - width
      if (start < from) start = from
      for (i = 1; i <= count; i++) {
        if (s_end[i] < start || s_begin[i] > start + width) continue
        b = s_begin[i] < start ? 0 : s_begin[i] - start; e = s_end[i] > start + width ? width : s_end[i] - start
        l = (s_tid[i] in lane) ? lane[s_tid[i]] : s_tid[i]
        printf "%s\t%s\t%s\t%.4f\t%.4f\n", s_guard[i], s_kind[i], l, (b + e) / 2, (e - b) / 2 > (base ".slices")
        busy_time[s_guard[i]] += e - b; seen[l] = 1
      }
      for (g in busy_time) printf "%s\t%.4f\n", g, busy_time[g] > (base ".guards")
      lanes_named = 0; top = 0
      for (t in lane) { lanes_named++; if (lane[t] + 0 > top) top = lane[t] + 0 }
      for (l in seen) { lanes_busy++; if (l + 0 > top) top = l + 0 }
      printf "width=%g\nstart_ms=%.3f\nfrom_ms=%.3f\nto_ms=%.3f\nwithin=%s\nlanes_named=%d\nlanes_busy=%d\ntop_lane=%d\n",
             width, start / 1000, from / 1000, to / 1000, source, lanes_named, lanes_busy, top > (base ".facts")
    }'
  touch "$base.slices" "$base.guards"
}

panels=0
titles=()
while [ $# -gt 0 ]; do
  titles+=("$1")
  [ -r "$2" ] || { echo "plot_timeline.sh: cannot read $2" >&2; exit 1; }
  read_trace "$scratch/$panels" "$2"
  shift 2
  panels=$((panels + 1))
done

# every panel as tall as the one with the most lanes needs
panel_height=250
for ((panel = 0; panel < panels; panel++)); do
  lanes=$(sed -n 's/^top_lane=//p' "$scratch/$panel.facts")
  [ $((90 + 18 * lanes)) -gt $panel_height ] && panel_height=$((90 + 18 * lanes))
done
{
  echo "set terminal pngcairo size 1200,$((60 + panel_height * panels)) font \",10\" noenhanced"
  echo "set output \"$png\""
  echo "set multiplot layout $panels,1"
  echo "set ylabel \"OpenMP thread\""
  echo "set grid xtics"
  echo "set key outside right top samplen 2"
  for ((panel = 0; panel < panels; panel++)); do
    base=$scratch/$panel
    # shellcheck disable=SC1090
    declare -A fact=()
    while IFS='=' read -r key value; do fact[$key]=$value; done <"$base.facts"
    # the guards shown, by name; past the palette, the busiest by name and the rest as one
    mapfile -t guards < <(sort -t$'\t' -k2,2gr "$base.guards" | head -n "$shown_guards" | cut -f1 | sort -V)
    others=$(($(wc -l <"$base.guards") - ${#guards[@]}))
    : >"$base.index"
    for ((g = 0; g < ${#guards[@]}; g++)); do printf "%s\t%d\n" "${guards[g]}" "$g" >>"$base.index"; done
    awk -F'\t' -v base="$base" -v other="$other" '
      FNR == NR { index_of[$1] = $2; next }
      { g = ($1 in index_of) ? index_of[$1] : other; print $3, $4, $5 > (base "." g "." $2) }' \
      "$base.index" "$base.slices"
    lanes=${fact[top_lane]}
    [ "$lanes" -lt 1 ] && lanes=1
    where="${fact[width]} us from ${fact[start_ms]} ms, inside ${fact[within]} (${fact[from_ms]}-${fact[to_ms]} ms)"
    where+="; ${fact[lanes_busy]} of ${fact[lanes_named]} threads have events here"
    echo "set title \"${titles[$panel]}\\n$where\""
    echo "set xlabel \"microseconds from ${fact[start_ms]} ms into the run\""
    echo "set xrange [0:${fact[width]}]"
    echo "set yrange [-0.6:$lanes + 0.6] reverse"
    if [ "$lanes" -le 16 ]; then echo "set ytics 1"; else echo "set ytics autofreq"; fi
    # a point out of sight, so that a panel with no slices still has a plot
    echo "-1 -10 0" >"$base.none"
    plot="plot \"$base.none\" using 1:2:3:(0) with boxxyerror notitle, \\
    "
    line() { printf "%s %s" "$plot" "$1"; plot=", \\
     "; }
    # holds first, so that a wait drawn over a hold stays in sight
    for kind in hold wait; do
      half=0.38 tinted=""
      [ $kind = wait ] && half=0.16 tinted=1
      for ((g = 0; g < ${#guards[@]}; g++)); do
        colour=${palette[g]}
        [ -n "$tinted" ] && colour=$(tint "$colour")
        [ -e "$base.$g.$kind" ] && line "\"$base.$g.$kind\" using 2:1:3:($half) with boxxyerror fs solid 1.0 noborder lc rgb \"#$colour\" notitle"
      done
      colour=$other_colour
      [ -n "$tinted" ] && colour=$(tint "$colour")
      [ -e "$base.$other.$kind" ] && line "\"$base.$other.$kind\" using 2:1:3:($half) with boxxyerror fs solid 1.0 noborder lc rgb \"#$colour\" notitle"
    done
    # the legend: each guard shown, then what tells a hold from a wait
    for ((g = 0; g < ${#guards[@]}; g++)); do
      line "keyentry with boxes fs solid 1.0 noborder lc rgb \"#${palette[g]}\" title \"${guards[g]//\"/\\\"}\""
    done
    [ "$others" -gt 0 ] && line "keyentry with boxes fs solid 1.0 noborder lc rgb \"#$other_colour\" title \"$others other guards\""
    line "keyentry with boxes fs solid 1.0 noborder lc rgb \"#555555\" title \"hold: tall, solid\""
    line "keyentry with boxes fs solid 1.0 noborder lc rgb \"#$(tint 555555)\" title \"wait: thin, lighter\""
    echo
  done
  echo "unset multiplot"
} >"$scratch/plot.gp"
gnuplot "$scratch/plot.gp"
