#!/usr/bin/env bash
# What the guard profiler costs, against its cost targets: the loop of
# one guard (bench/guard_loop.cpp) at 4 threads in each mode and at one
# thread, and lockpost and critpost at 8 and 15 threads, each plain, under
# postprof and under postprof --trace, on libgomp and on libomp, over
# interleaved rounds (the order of the runs turns from one round to the
# next); the loop's cases also run under the floor's preload
# (bench/floor_preload.cpp: the three readings of the cycle counter an
# acquisition, a first try of a lock as postprof makes it, two sums, no
# more), in the same rounds, so that each target stands
# beside what timing alone costs and what the profiler costs; and, plain,
# the counter's floor (the loop at one thread reading the cycle counter
# three times a turn, no guard). Writes every run to OUT_DIR/runs.csv as
# it goes, the medians and their ratios to OUT_DIR/cost.csv (a row of
# build "floor" per loop case), the counter's floor to OUT_DIR/floor.csv,
# the medians of the loop's handoffs (the share of its acquisitions that
# followed another thread's, which on libgomp's lock what a profiler adds
# to each turn raises) to OUT_DIR/handoffs.csv, and prints them with "ok" or "over" beside each
# target; the targets never fail the script.
#
#   bench/profiler_cost.sh [OPTIONS] OUT_DIR
#
#   --gnu DIR         the libgomp programs: lockpost, critpost, guard_loop (build/bench)
#   --llvm DIR        the libomp programs: lockpost, critpost (build/llvm), and
#                     guard_loop, compiled into OUT_DIR/libomp with clang++-14
#                     where DIR has none
#   --profiler NAME=DIR  a build of the profiler: DIR holds postprof and
#                     libpostprof.so; give it again for more builds, all
#                     run in the same rounds (default: now=the --gnu folder)
#   --floor FILE      the floor's preload (default: libpostprof_floor.so in the
#                     --gnu folder; where that has none, the floor is not run)
#   --runtimes LIST   "libgomp libomp" (the default), or one of them
#   --rounds N        rounds (7)
#   --each N          acquisitions of each thread of the loop at 4 threads (1000000)
#   --single N        acquisitions of the loop at one thread (10000000)
#   --work-ns N       the spin between acquisitions in the "work" modes, ns (300)
#   --spin N          that spin in iterations, the same on both runtimes (by
#                     default guard_loop calibrates it to --work-ns)
#   --messages N      the programs' messages in all (4000000), stdout to /dev/null
#   --timeout S       a run that takes longer counts as failed (300)
#   --again           run nothing: the medians of OUT_DIR/runs.csv again
#
# BEFORE=DIR AFTER=DIR in the environment stand for --profiler before=DIR
# --profiler after=DIR: two builds interleaved, and the ratio of the second's
# profiled runs to the first's. The loop's figure is its own timing of its
# parallel region; the programs' is the whole run, launcher included.
set -euo pipefail

usage() {
  sed -n '/^#   bench/,/^#   --again/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

gnu=build/bench
llvm=build/llvm
runtimes="libgomp libomp"
rounds=7
each=1000000
single=10000000
work_ns=300
spin=""
messages=4000000
limit=300
again=""
floor=""
names=()
dirs=()
add_profiler() {
  [[ $1 == ?*=?* ]] || { echo "profiler_cost.sh: --profiler wants NAME=DIR, not '$1'" >&2; exit 2; }
  case ${1%%=*} in plain | floor) echo "profiler_cost.sh: '${1%%=*}' names the runs of no profiler" >&2; exit 2 ;; esac
  names+=("${1%%=*}")
  dirs+=("${1#*=}")
}
[ -n "${BEFORE:-}" ] && add_profiler "before=$BEFORE"
[ -n "${AFTER:-}" ] && add_profiler "after=$AFTER"
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage ;;
    --again) again=1; shift; continue ;;
    --*) [ $# -ge 2 ] || usage ;;
  esac
  case $1 in
    --gnu) gnu=$2 ;;
    --llvm) llvm=$2 ;;
    --profiler) add_profiler "$2" ;;
    --floor) floor=$2 ;;
    --runtimes) runtimes=$2 ;;
    --rounds) rounds=$2 ;;
    --each) each=$2 ;;
    --single) single=$2 ;;
    --work-ns) work_ns=$2 ;;
    --spin) spin=$2 ;;
    --messages) messages=$2 ;;
    --timeout) limit=$2 ;;
    -*) echo "profiler_cost.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
  shift 2
done
[ $# -eq 1 ] || usage
out=$1
for count in "$rounds" "$each" "$single" "$work_ns" "$messages" "$limit" ${spin:+"$spin"}; do
  [[ $count =~ ^[1-9][0-9]*$ ]] || { echo "profiler_cost.sh: '$count' is not a count" >&2; exit 2; }
done
runs=$out/runs.csv
if [ -z "$again" ]; then
  [ ${#names[@]} -gt 0 ] || add_profiler "now=$gnu"
  for ((b = 0; b < ${#names[@]}; b++)); do
    for file in postprof libpostprof.so; do
      [ -e "${dirs[b]}/$file" ] || { echo "profiler_cost.sh: no ${dirs[b]}/$file" >&2; exit 1; }
    done
  done
  if [ -n "$floor" ]; then
    [ -f "$floor" ] || { echo "profiler_cost.sh: no $floor" >&2; exit 1; }
  elif [ -f "$gnu/libpostprof_floor.so" ]; then
    floor=$gnu/libpostprof_floor.so
  else
    echo "profiler_cost.sh: no $gnu/libpostprof_floor.so (the bench preset builds it): the floor is not run" >&2
  fi
  # absolute, for the loader takes a name without a slash as one to search for
  [ -n "$floor" ] && floor=$(cd "$(dirname "$floor")" && pwd)/$(basename "$floor")
  if [ -n "$floor" ]; then
    # LD_PRELOAD splits at spaces and colons, and skips what it cannot load with
    # no more than a message: a run that had no floor must not be counted as one
    [[ $floor != *[[:space:]:]* ]] || { echo "profiler_cost.sh: '$floor': LD_PRELOAD cannot name a path with a space or a colon" >&2; exit 2; }
    loaded=$(env LD_PRELOAD="$floor" true 2>&1)
    [ -z "$loaded" ] || { echo "profiler_cost.sh: $floor does not preload: $loaded" >&2; exit 1; }
  fi
  mkdir -p "$out"

  # each runtime's programs, and its loop, built or compiled here
  declare -A programs loops spins
  for runtime in $runtimes; do
    case $runtime in
      libgomp) dir=$gnu ;;
      libomp) dir=$llvm ;;
      *) echo "profiler_cost.sh: no runtime '$runtime' (libgomp, libomp)" >&2; exit 2 ;;
    esac
    for program in lockpost critpost; do
      [ -x "$dir/$program" ] || { echo "profiler_cost.sh: no $dir/$program" >&2; exit 1; }
    done
    programs[$runtime]=$dir
    loop=$dir/guard_loop
    if [ ! -x "$loop" ] && [ "$runtime" = libomp ]; then
      mkdir -p "$out/libomp"
      loop=$out/libomp/guard_loop
      clang++-14 -std=c++20 -O2 -fopenmp "$(dirname "$0")/guard_loop.cpp" -o "$loop"
    fi
    [ -x "$loop" ] || { echo "profiler_cost.sh: no $loop (the bench preset builds it)" >&2; exit 1; }
    loops[$runtime]=$loop
    spins[$runtime]=${spin:-$("$loop" calibrate "$work_ns")}
  done

  # a case: its name, its threads, and what it runs after the program's path
  cases=(
    "lock 4 lock 4 $each 0"
    "critical 4 critical 4 $each 0"
    "lock+work 4 lock 4 $each SPIN"
    "critical+work 4 critical 4 $each SPIN"
    "test-lock 4 test-lock 4 $each 0"
    "lock 1 lock 1 $single 0"
    "critical 1 critical 1 $single 0"
    "counter 1 counter 1 $single 0"
  )
  for threads in 8 15; do
    for program in lockpost critpost; do
      cases+=("$program $threads $threads $((messages / threads))")
    done
  done
  # the ways to run each case: plain, then each build with and without a
  # trace; the loop's, the floor's preload too
  hows=(plain)
  for ((b = 0; b < ${#names[@]}; b++)); do hows+=("$b" "$b+trace"); done
  loop_hows=("${hows[@]}")
  [ -n "$floor" ] && loop_hows=(plain floor "${hows[@]:1}")

  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  echo "round,runtime,case,threads,acquisitions,spin,build,trace,seconds,load,running,handoffs" >"$runs"

  # One run; prints its seconds, or "failed", and for the loop the share of
  # its acquisitions that followed another thread's.
  run_one() {
    local runtime=$1 name=$2 how=$3
    shift 3
    local launcher=()
    if [ "$how" = floor ]; then
      launcher=(env "LD_PRELOAD=$floor${LD_PRELOAD:+:$LD_PRELOAD}")
    elif [ "$how" != plain ]; then
      launcher=("${dirs[${how%+trace}]}/postprof" -o "$scratch/report")
      [[ $how == *+trace ]] && launcher+=(--trace "$scratch/trace.json")
    fi
    local start end line status=0
    if [ "$name" = lockpost ] || [ "$name" = critpost ]; then
      start=$(date +%s%N)
      timeout "$limit" "${launcher[@]}" "${programs[$runtime]}/$name" "$@" >/dev/null || status=$?
      end=$(date +%s%N)
      if [ $status -eq 0 ]; then echo "$(((end - start) / 1000))e-6"; else echo failed; fi
    else
      line=$(timeout "$limit" "${launcher[@]}" "${loops[$runtime]}" "$@") || status=$?
      if [ $status -ne 0 ] || [[ $line != *seconds=* ]]; then
        echo failed
        return
      fi
      local handoffs=""
      # the counter takes no guard: it has no handoffs
      [[ $line == *handoffs=* ]] && [ "$name" != counter ] && handoffs=${line##*handoffs=} &&
        handoffs=${handoffs%%[[:space:]]*}
      line=${line#*seconds=}
      echo "${line%% *} $handoffs"
    fi
  }

  for ((round = 1; round <= rounds; round++)); do
    turn=0
    for runtime in $runtimes; do
      for entry in "${cases[@]}"; do
        read -r name threads rest <<<"$entry"
        read -r -a args <<<"${rest//SPIN/${spins[$runtime]}}"
        if [ "$name" = lockpost ] || [ "$name" = critpost ]; then
          acquisitions="" spin_of_case=""
        else
          acquisitions=$((args[1] * args[2])) spin_of_case=${args[3]}
        fi
        # the order of the ways turns with the round and the case; the
        # counter's floor takes no guard, so it runs plain alone
        turn=$((turn + 1))
        case $name in
          lockpost | critpost) ways=("${hows[@]}") ;;
          counter) ways=(plain) ;;
          *) ways=("${loop_hows[@]}") ;;
        esac
        for ((k = 0; k < ${#ways[@]}; k++)); do
          how=${ways[(k + round + turn) % ${#ways[@]}]}
          read -r seconds handoffs <<<"$(run_one "$runtime" "$name" "$how" "${args[@]}")"
          [ "$seconds" = failed ] && echo "profiler_cost.sh: $runtime $name ${args[*]} ($how) failed" >&2
          build=$how trace=0
          if [ "$how" != plain ] && [ "$how" != floor ]; then
            build=${names[${how%+trace}]}
            [[ $how == *+trace ]] && trace=1
          fi
          # the load average, and the threads running or ready to at the run's end
          read -r load _ </proc/loadavg
          running=$(awk '$1 == "procs_running" { print $2 }' /proc/stat)
          echo "$round,$runtime,$name,$threads,$acquisitions,$spin_of_case,$build,$trace,$seconds,$load,$running,${handoffs:-}" >>"$runs"
        done
      done
    done
    echo "profiler_cost.sh: round $round of $rounds done, load $(cut -d' ' -f1-3 </proc/loadavg)" >&2
  done

fi
[ -r "$runs" ] || { echo "profiler_cost.sh: no $runs" >&2; exit 1; }

# The medians, their ratios and the targets, one row a case and build, and
# one of the floor's preload under each loop case that ran it; the builds in
# the order given, else in that of the runs.
awk -F, -v builds="${names[*]}" -v csv="$out/cost.csv" -v floor_csv="$out/floor.csv" \
    -v handoffs_csv="$out/handoffs.csv" -v cpus="$(nproc)" '
  function median(key,   n, i, j, t, s) {
    n = count[key]; if (n == 0) return ""
    for (i = 1; i <= n; i++) s[i] = value[key, i]
    for (i = 2; i <= n; i++) { t = s[i]; for (j = i - 1; j >= 1 && s[j] > t; j--) s[j + 1] = s[j]; s[j + 1] = t }
    return n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2
  }
  # the target of a case, as "ratio LIMIT" or "ns LIMIT"; traced: that of the traced run
  function target(name, threads, traced) {
    if (name == "lockpost" || name == "critpost") return traced ? "ratio 1.3" : "ratio 1.15"
    if (traced) return ""
    if (threads == 1) return "ns 40"
    if (name == "lock" || name == "test-lock") return "ratio 1.6"
    if (name == "critical") return "ratio 1.8"
    return "ratio 1.2"
  }
  function verdict(goal, ratio, added,   part) {
    if (goal == "" || ratio == "") return ""
    split(goal, part, " ")
    return (part[1] == "ns" ? added : ratio) <= part[2] ? "ok" : "over"
  }
  # the quartiles of the figures of single rounds (a profiled run against
  # the plain run of the same round), as "low-high"
  function spread(run, b, traced, ns,   r, n, i, j, t, s, p, v, low, high) {
    n = 0
    for (r = 1; r <= last_round; r++) {
      p = by_round[run, "plain", 0, r]; v = by_round[run, b, traced, r]
      if (p == "" || v == "" || p <= 0) continue
      s[++n] = ns ? (v - p) * 1e9 / acquisitions[run] : v / p
    }
    if (n == 0) return ""
    for (i = 2; i <= n; i++) { t = s[i]; for (j = i - 1; j >= 1 && s[j] > t; j--) s[j + 1] = s[j]; s[j + 1] = t }
    low = s[1 + int(0.25 * (n - 1) + 0.5)]; high = s[1 + int(0.75 * (n - 1) + 0.5)]
    # the minus of a negative figure would read as the dash of the range
    return sprintf(ns ? (low < 0 ? "%.0f to %.0f" : "%.0f-%.0f") : "%.2f-%.2f", low, high)
  }
  # the quartiles of the nanoseconds per acquisition of a case run plain, over the rounds
  function plain_spread(run,   r, n, i, j, t, s, v) {
    n = 0
    for (r = 1; r <= last_round; r++) {
      v = by_round[run, "plain", 0, r]
      if (v != "") s[++n] = v * 1e9 / acquisitions[run]
    }
    if (n == 0) return ""
    for (i = 2; i <= n; i++) { t = s[i]; for (j = i - 1; j >= 1 && s[j] > t; j--) s[j + 1] = s[j]; s[j + 1] = t }
    return sprintf("%.1f-%.1f", s[1 + int(0.25 * (n - 1) + 0.5)], s[1 + int(0.75 * (n - 1) + 0.5)])
  }
  function shown(goal,   part) { split(goal, part, " "); return part[1] == "ns" ? "<= " part[2] " ns" : "<= " part[2] "x" }
  NR == 1 { next }
  {
    run = $2 SUBSEP $3 SUBSEP $4
    if (!(run in seen)) { seen[run] = 1; order[++runs] = run; acquisitions[run] = $5; spin_of[run] = $6 }
    if ($7 != "plain" && $7 != "floor" && !($7 in named)) { named[$7] = 1; found = found (found == "" ? "" : " ") $7 }
    if ($9 == "failed") { failed[run, $7, $8]++; next }
    key = run SUBSEP $7 SUBSEP $8
    value[key, ++count[key]] = $9 + 0
    by_round[run, $7, $8, $1] = $9 + 0
    if ($12 != "") { hand = key SUBSEP "handoffs"; value[hand, ++count[hand]] = $12 + 0 }
    if ($1 + 0 > last_round) last_round = $1 + 0
    busy = run SUBSEP "running" SUBSEP 0
    value[busy, ++count[busy]] = $11 + 0
    if (!(run in low) || $10 + 0 < low[run]) low[run] = $10 + 0
    if ($10 + 0 > high[run]) high[run] = $10 + 0
    if ($6 + 0 > 0) spin_seen[$2] = $6
  }
  END {
    nb = split(builds == "" ? found : builds, build, " ")
    print "runtime,case,threads,acquisitions,spin,build,rounds,plain_s,profiled_s,profiled_ratio,ns_added,target,verdict," \
          "profiled_quartiles,traced_s,traced_ratio,traced_target,traced_verdict,traced_quartiles,vs_first_build,failed_runs," \
          "load_low,load_high,running_median" > csv
    printf "%-8s %-13s %3s %9s  %-18s", "runtime", "case", "thr", "plain s", "target"
    for (b = 1; b <= nb; b++) printf "  %-40s", build[b] ": profiled [quartiles], traced"
    if (nb > 1) printf "  %-9s", build[nb] "/" build[1]
    printf "  load (running)\n"
    for (r = 1; r <= runs; r++) {
      run = order[r]; split(run, part, SUBSEP)
      name = part[2]; threads = part[3]
      spin = spin_of[run]
      plain = median(run SUBSEP "plain" SUBSEP 0)
      if (name == "counter") {
        # no guard: the floor, shown below the table
        floors[++nfloors] = sprintf("%s,%d,%.6f,%.1f,%s,%d,%s,%s,%s", part[1], count[run SUBSEP "plain" SUBSEP 0],
                                    plain, plain * 1e9 / acquisitions[run], plain_spread(run),
                                    failed[run, "plain", 0], low[run], high[run], median(run SUBSEP "running" SUBSEP 0))
        continue
      }
      goal = target(name, threads, 0); traced_goal = target(name, threads, 1)
      printf "%-8s %-13s %3s %9.4f  %-18s", part[1], name, threads, plain,
             (goal == "" ? "-" : shown(goal)) " / " (traced_goal == "" ? "-" : shown(traced_goal))
      first = ""
      for (b = 1; b <= nb; b++) {
        profiled = median(run SUBSEP build[b] SUBSEP 0); traced = median(run SUBSEP build[b] SUBSEP 1)
        ratio = (plain > 0 && profiled != "") ? profiled / plain : ""
        traced_ratio = (plain > 0 && traced != "") ? traced / plain : ""
        added = (acquisitions[run] != "" && ratio != "") ? (profiled - plain) * 1e9 / acquisitions[run] : ""
        if (b == 1) first = profiled
        versus = (first > 0 && profiled != "") ? profiled / first : ""
        fails = failed[run, "plain", 0] + failed[run, build[b], 0] + failed[run, build[b], 1]
        ns = goal ~ /^ns/
        quartiles = spread(run, build[b], 0, ns); traced_quartiles = spread(run, build[b], 1, 0)
        printf "%s,%s,%s,%s,%s,%s,%d,%.6f,%.6f,%.4f,%s,%s,%s,%s,%.6f,%.4f,%s,%s,%s,%s,%d,%s,%s,%s\n",
               part[1], name, threads, acquisitions[run], spin, build[b], count[run SUBSEP build[b] SUBSEP 0],
               plain, profiled, ratio, added == "" ? "" : sprintf("%.1f", added), goal == "" ? "" : shown(goal),
               verdict(goal, ratio, added), quartiles, traced, traced_ratio,
               traced_goal == "" ? "" : shown(traced_goal), verdict(traced_goal, traced_ratio, added),
               traced_quartiles, versus == "" ? "" : sprintf("%.4f", versus),
               fails, low[run], high[run], median(run SUBSEP "running" SUBSEP 0) > csv
        cell = ns ? sprintf("%+.1f ns", added) : sprintf("%.2fx", ratio)
        cell = sprintf("%-9s %-4s %-11s", cell, verdict(goal, ratio, added), "[" quartiles "]")
        cell = cell sprintf(" %.2fx %s", traced_ratio, verdict(traced_goal, traced_ratio, added))
        if (fails > 0) cell = cell " (" fails " failed)"
        printf "  %-40s", cell
      }
      if (nb > 1) printf "  %-9s", sprintf("%.3fx", median(run SUBSEP build[nb] SUBSEP 0) / first)
      printf "  %d-%d (%s)\n", low[run], high[run], median(run SUBSEP "running" SUBSEP 0)
      if (count[run SUBSEP "floor" SUBSEP 0] + failed[run, "floor", 0] == 0) continue
      # the floor, with its seconds where the builds show the traced ratio
      floor = median(run SUBSEP "floor" SUBSEP 0)
      ratio = (plain > 0 && floor != "") ? floor / plain : ""
      added = (acquisitions[run] != "" && ratio != "") ? (floor - plain) * 1e9 / acquisitions[run] : ""
      fails = failed[run, "plain", 0] + failed[run, "floor", 0]
      ns = goal ~ /^ns/
      quartiles = spread(run, "floor", 0, ns)
      printf "%s,%s,%s,%s,%s,floor,%d,%.6f,%s,%s,%s,%s,%s,%s,,,,,,,%d,%s,%s,%s\n",
             part[1], name, threads, acquisitions[run], spin, count[run SUBSEP "floor" SUBSEP 0], plain,
             floor == "" ? "" : sprintf("%.6f", floor), ratio == "" ? "" : sprintf("%.4f", ratio),
             added == "" ? "" : sprintf("%.1f", added), goal == "" ? "" : shown(goal),
             verdict(goal, ratio, added), quartiles, fails, low[run], high[run],
             median(run SUBSEP "running" SUBSEP 0) > csv
      cell = floor == "" ? "-" : ns ? sprintf("%+.1f ns", added) : sprintf("%.2fx", ratio)
      cell = sprintf("%-9s %-4s %-11s", cell, verdict(goal, ratio, added), "[" quartiles "]")
      if (floor != "") cell = cell sprintf(" %.4f s", floor)
      if (fails > 0) cell = cell " (" fails " failed)"
      floor_rows++
      printf "%-8s %-13s %3s %9.4f  %-18s  %s\n", part[1], "  floor", threads, plain,
             (goal == "" ? "-" : shown(goal)) " / -", cell
    }
    if (nfloors > 0) {
      print "runtime,rounds,plain_s,ns_per_three_readings,quartiles,failed_runs,load_low,load_high,running_median" > floor_csv
      printf "\nthe counter'"'"'s floor, one thread, no guard: three readings of the cycle counter and two sums\n"
      for (f = 1; f <= nfloors; f++) {
        print floors[f] > floor_csv
        split(floors[f], part, ",")
        printf "%-8s %.1f ns [%s] a turn, %.1f ns a reading%s  load %d-%d (%s)\n", part[1], part[4], part[5],
               part[4] / 3, (part[6] > 0 ? " (" part[6] " failed)" : ""), part[7], part[8], part[9]
      }
    }
    if (floor_rows > 0)
      printf "\nfloor: the loop plain under the floor'"'"'s preload (three readings of the cycle counter an acquisition,\n" \
             "a first try of a lock, two sums), below its case against the same target; its median seconds beside its ratio\n"
    # the handoffs of each loop case that more than one thread ran
    for (r = 1; r <= runs; r++) {
      run = order[r]; split(run, part, SUBSEP)
      if (part[3] < 2 || count[run SUBSEP "plain" SUBSEP 0 SUBSEP "handoffs"] == 0) continue
      if (hand_rows++ == 0) {
        print "runtime,case,threads,build,trace,rounds,handoffs" > handoffs_csv
        printf "\nhandoffs: the median share of the loop'"'"'s acquisitions that followed another thread'"'"'s (0 to 1)\n"
      }
      line = sprintf("%-8s %-13s %3s ", part[1], part[2], part[3])
      nw = 0; way[++nw] = "plain" SUBSEP 0; way[++nw] = "floor" SUBSEP 0
      for (b = 1; b <= nb; b++) { way[++nw] = build[b] SUBSEP 0; way[++nw] = build[b] SUBSEP 1 }
      for (w = 1; w <= nw; w++) {
        hand = run SUBSEP way[w] SUBSEP "handoffs"
        if (count[hand] == 0) continue
        split(way[w], how, SUBSEP)
        printf "%s,%s,%s,%s,%d,%d,%.4f\n", part[1], part[2], part[3], how[1], how[2], count[hand], median(hand) > handoffs_csv
        line = line sprintf("  %s%s %.2f", how[1], how[2] ? " traced" : "", median(hand))
      }
      print line
    }
    printf "\nload: the 1-minute load average over the runs; running: the median of the threads running or ready at a run'"'"'s end\n"
    spins = ""
    for (runtime in spin_seen) spins = spins (spins == "" ? "" : ", ") spin_seen[runtime] " on " runtime
    printf "%d processors; the spin between acquisitions, in iterations: %s\n", cpus, spins == "" ? "none" : spins
  }' "$runs"
echo "profiler_cost.sh: every run in $runs, the medians in $out/cost.csv$([ -e "$out/floor.csv" ] && echo ", the counter's floor in $out/floor.csv")$([ -e "$out/handoffs.csv" ] && echo ", the handoffs in $out/handoffs.csv")" >&2
