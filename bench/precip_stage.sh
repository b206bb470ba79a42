#!/usr/bin/env bash
# The precipitation stage on generated regions, January to December, both
# methods, once with the memory the machine has (one strip where the grid
# fits) and once under a memory limit that holds only a few tile columns
# (column strips: each month interpolated, evaluated and written window by
# window). Prints the wall time and peak memory of each run, and checks that
# both wrote the same PPT grids byte for byte. With --baseline, the tool of
# another build tree runs first, with the memory the machine has, and its
# grids must be the same bytes too. Long: run by hand or by `make bench`,
# never by the tests.
#
#   bench/precip_stage.sh [BUILD] [--cores N] [--sizes "1000 4000"] [--work DIR] [--limit BYTES] [--baseline BUILD]
#
# --limit gives the budget of the strip run (default 200M: strips of 512 columns (EDK) and 1024 (PRISM_REF) at
# 4000 x 4000).
set -euo pipefail
sizes="4000"
limit="200M"
baseline=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --limit) limit=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- "${args[@]+"${args[@]}"}"
. "$(dirname "$0")/stage_options.sh"
if [ -n "$baseline" ]; then
  case "$baseline" in /*) ;; *) baseline="$root/$baseline" ;; esac
fi

value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
printf '%-11s %-10s %-8s %9s %9s %s\n' cells method run "wall s" "peak MB" "same bytes"
for n in $sizes; do
  region="$work/region_$n"
  if [ ! -f "$region/region.json" ]; then
    "$build/bin/fallowmere_make_region" --preset "bench$n" "$region" >/dev/null
  fi
  for method in EDK PRISM_REF; do
    out="$work/precip_output_${n}_$method"
    settings="$work/precip_${n}_$method.inf"
    rm -f "$settings"
    "$tool" --settings "$settings" settings init >/dev/null
    "$tool" --settings "$settings" settings set \
      DEM="$region/dem" UnitDEM=Meters WeatherStations="$region/stations" UnitSiteEle=Meters \
      WeatherData="$region/wxdata.dbf" ExtProvider="$region/basin" CellSize=30 OutWorkspace="$out" \
      PrismGrid="$region/prism/ppt_ref_01" PPTMethod="$method" Year=2004 MonB=Jan MonE=Dec >/dev/null
    run() {  # label, the tool, then the environment's memory limit or "none"
      local label=$1 with=$2 lim=$3
      local stem="$work/precip_${n}_${method}_$label"
      rm -rf "$out"
      if [ "$lim" = none ]; then unset FALLOWMERE_MEMORY_LIMIT; else export FALLOWMERE_MEMORY_LIMIT=$lim; fi
      FALLOWMERE_THREADS=$cores /usr/bin/time -f 'wall_s %e\npeak_kb %M' -o "$stem.time" \
        $pin "$with" --settings "$settings" ppt >"$stem.out" 2>"$stem.log" ||
        { echo "ppt $method ($label) at $n x $n failed; see $stem.log" >&2; exit 1; }
      unset FALLOWMERE_MEMORY_LIMIT
      rm -rf "$stem"
      mkdir -p "$stem"
      cp "$out"/PPT_*.tif "$stem/"
    }
    same() {  # the label to compare with the one-strip run's grids
      local a="$work/precip_${n}_${method}_one" b="$work/precip_${n}_${method}_$1" s=yes
      for f in "$a"/*; do cmp -s "$f" "$b/$(basename "$f")" || s="no: $(basename "$f")"; done
      echo "$s"
    }
    show() {  # label, the same-bytes column
      local t="$work/precip_${n}_${method}_$1.time"
      printf '%-11s %-10s %-8s %9.1f %9.0f %s\n' "${n}x$n" "$method" "$1" "$(value wall_s "$t")" \
        "$(echo "$(value peak_kb "$t") / 1024" | bc -l)" "$2"
    }
    run one "$tool" none
    show one "-"
    if [ -n "$baseline" ]; then
      run baseline "$baseline/bin/fallowmere" none
      show baseline "$(same baseline)"
    fi
    run strips "$tool" "$limit"
    show strips "$(same strips)"
    [ "$(same strips)" = yes ] || exit 1
    [ -z "$baseline" ] || [ "$(same baseline)" = yes ] || exit 1
  done
done
echo "(seconds of wall time on $cores cores; the strip run under FALLOWMERE_MEMORY_LIMIT=$limit)"
