# Sourced by the benchmark scripts.

# The thread counts they run: 1, 2, 4, ... below the cores, then the cores
# and twice the cores.
thread_counts() {
  local cores
  cores=$(nproc)
  echo "$(thread_counts_to "$cores") $((2 * cores))"
}

# The thread counts up to a limit: 1, 2, 4, ... below it, then the limit.
thread_counts_to() {
  local threads
  for ((threads = 1; threads < $1; threads *= 2)); do printf "%s " "$threads"; done
  echo "$1"
}

# Ends the calling script when gnuplot is missing.
need_gnuplot() {
  command -v gnuplot >/dev/null || { echo "$(basename "$0"): gnuplot is missing (./setup.sh --bench)" >&2; exit 1; }
}
