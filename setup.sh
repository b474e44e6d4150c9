#!/usr/bin/env bash
# Installs what a Debian 12 machine lacks to build the programs and run
# every test; with --bench, also what the benchmarks need. Does nothing when
# all is there.
#
#   ./setup.sh [--bench]
set -euo pipefail

# the programs: compiler, build tools, the allocator
packages=(g++ cmake ninja-build libjemalloc-dev)
# postprof: elfutils' libdw, which resolves each site to its function, file and line
packages+=(libdw-dev)
# the tests: GoogleTest; ThreadSanitizer on LLVM's OpenMP runtime
packages+=(libgtest-dev clang-14 libomp-14-dev libclang-rt-14-dev)
case ${1:-} in
  "") ;;
  --bench) packages+=(libbenchmark-dev gnuplot-nox bc) ;;  # post_bench, the scaling plot
  *) echo "usage: ./setup.sh [--bench]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || { echo "setup.sh: run as root, or install sudo" >&2; exit 1; }
  as_root=(sudo)
fi
apt_install() {
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
}
echo "setup.sh: installing ${missing[*]}" >&2
# lists never fetched, or too old for what they name: fetch them and try again
if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null || ! apt_install; then
  "${as_root[@]}" apt-get update
  apt_install
fi
