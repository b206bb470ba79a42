# Sourced by the stage benchmarks: reads [BUILD] [--cores N] [--sizes "..."]
# [--work DIR] into build, cores, sizes and work (each script sets its default
# sizes first), and sets tool, pin (taskset to the first N cores, when there
# is taskset) and the work folder, created when missing. Numbers are read
# and printed in the C locale: the shell's printf follows LC_NUMERIC, and a
# comma-decimal locale would refuse "3.6".
export LC_ALL=C
build=build
cores=2
work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
tool="$build/bin/fallowmere"
[ -n "$work" ] || work="$build/bench_regions"
mkdir -p "$work"
pin=""
if command -v taskset >/dev/null; then pin="taskset -c 0-$((cores - 1))"; fi
