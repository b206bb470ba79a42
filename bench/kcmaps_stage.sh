#!/usr/bin/env bash
# The Kc maps stage on generated regions: the land cover and Kc table of the
# region, 100 m cells (the smallest the map maker allows), January to
# December, once with the memory the machine has (one strip where the grid
# fits) and once under a memory limit that holds only a few tile columns
# (column strips). Prints the wall time and peak memory of each run, and
# checks that both wrote the same Kc grids byte for byte. With --compare
# OTHER_BUILD, another build's tool (say, of the commit before) runs the
# whole-memory case too and its grids are compared with the same bytes.
# Long: run by hand or by `make bench`, never by the tests.
#
#   bench/kcmaps_stage.sh [BUILD] [--cores N] [--sizes "20000"] [--work DIR] [--limit BYTES]
#                         [--compare OTHER_BUILD]
#
# The 20000 preset's land cover gives a 6000 x 6000 Kc grid. --limit gives
# the budget of the strip run (default 250M: 8 strips of 768 columns on 2
# cores; 220M gives 24 of 256). A smaller region (4000: 1200 x 1200 cells)
# goes in one strip under any budget that holds one tile column with every
# month's writer open, so its strip run is refused.
set -euo pipefail
sizes="20000"
limit="250M"
other=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --limit) limit=$2; shift 2 ;;
    --compare) other=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- "${args[@]+"${args[@]}"}"
. "$(dirname "$0")/stage_options.sh"
if [ -n "$other" ]; then
  case "$other" in /*) ;; *) other="$root/$other" ;; esac
fi

printf '%-11s %-10s %9s %9s %s\n' region run "wall s" "peak MB" "same bytes"
for n in $sizes; do
  region="$work/region_$n"
  if [ ! -f "$region/region.json" ]; then
    "$build/bin/fallowmere_make_region" --preset "bench$n" "$region" >/dev/null
  fi
  value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
  # label, the tool's build, then the environment's memory limit or "none"
  run() {
    local label=$1 from=$2 lim=$3
    local out="$work/kc_${label}_$n" settings="$region/VUV_kc_$label.inf"
    rm -rf "$out"
    mkdir -p "$out"
    rm -f "$settings"
    "$tool" --settings "$settings" settings init >/dev/null
    "$tool" --settings "$settings" settings set \
      OutWorkspace="$out" LandCover="$region/landcover" KcTable="$region/kc_table.dbf" \
      RefETMethod=2 Year=2004 MonB=Jan MonE=Dec >/dev/null
    if [ "$lim" = none ]; then unset FALLOWMERE_MEMORY_LIMIT; else export FALLOWMERE_MEMORY_LIMIT=$lim; fi
    LD_LIBRARY_PATH="$from/lib" FALLOWMERE_THREADS=$cores \
      /usr/bin/time -f 'wall_s %e\npeak_kb %M' -o "$work/kc_${label}_time_$n.txt" \
      $pin "$from/bin/fallowmere" --settings "$settings" kc maps --field CropType --cellsize 100 \
      >"$work/kc_${label}_$n.out" 2>"$work/kc_${label}_$n.log" ||
      { echo "kc maps ($label) at $n x $n failed; see $work/kc_${label}_$n.log" >&2; exit 1; }
    unset FALLOWMERE_MEMORY_LIMIT
  }
  same() {  # the Kc grids of two runs, byte for byte
    local a="$work/kc_$1_$n" b="$work/kc_$2_$n" f
    for f in "$a"/Kc_*.tif; do cmp -s "$f" "$b/$(basename "$f")" || { echo "no: $(basename "$f")"; return; }; done
    [ "$(ls "$a"/Kc_*.tif | wc -l)" = "$(ls "$b"/Kc_*.tif | wc -l)" ] || { echo "no: not the same grids"; return; }
    echo yes
  }
  show() {
    printf '%-11s %-10s %9.1f %9.0f %s\n' "${n}x$n" "$1" "$(value wall_s "$work/kc_$1_time_$n.txt")" \
      "$(echo "$(value peak_kb "$work/kc_$1_time_$n.txt") / 1024" | bc -l)" "$2"
  }
  run one "$build" none
  run strips "$build" "$limit"
  show one ""
  s=$(same one strips)
  show strips "$s"
  [ "$s" = yes ] || exit 1
  if [ -n "$other" ]; then
    run compare "$other" none
    s=$(same one compare)
    show compare "$s"
    [ "$s" = yes ] || exit 1
  fi
done
echo "(seconds of wall time on $cores cores; the strip run under FALLOWMERE_MEMORY_LIMIT=$limit)"
