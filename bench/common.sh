# Sourced by the benchmark scripts.

# The thread counts they run: 1, 2, 4, ... below the cores, then the cores
# and twice the cores.
thread_counts() {
  local cores threads
  cores=$(nproc)
  for ((threads = 1; threads < cores; threads *= 2)); do printf "%s " "$threads"; done
  echo "$cores $((2 * cores))"
}

# Ends the calling script when gnuplot is missing.
need_gnuplot() {
  command -v gnuplot >/dev/null || { echo "$(basename "$0"): gnuplot is missing (./setup.sh --bench)" >&2; exit 1; }
}
