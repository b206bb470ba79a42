#!/usr/bin/env bash
# The net irrigation requirement stage on generated regions, January to
# December, over PPT and crop ET grids on the region's 30 m DEM grid (made
# with `fallowmere calc`: the stage only combines them), once with the memory
# the machine has (one strip where the grid fits) and once under a memory
# limit that holds only a few tile columns (column strips). Prints the wall
# time and peak memory of each run, and checks that both wrote the same
# NIR grids and StatNIR.dbf byte for byte. Long: run by hand or by
# `make bench`, never by the tests.
#
#   bench/nir_stage.sh [BUILD] [--cores N] [--sizes "1000 4000"] [--work DIR] [--limit BYTES] [--resampled]
#
# --limit gives the budget of the strip run (default 200M: strips of 512 columns at 4000 x 4000 on 2 cores).
# --resampled makes the PPT grids at 45 m instead: each strip then reads its
# windows of them resampled onto the 30 m grid of the crop ET grids.
set -euo pipefail
sizes="4000"
limit="200M"
ppt_cell=""
tag=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --limit) limit=$2; shift 2 ;;
    --resampled) ppt_cell="--cellsize 45"; tag="_resampled"; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- "${args[@]+"${args[@]}"}"
. "$(dirname "$0")/stage_options.sh"
months="Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec"

printf '%-11s %9s %9s %9s %9s %s\n' cells "one s" "peak MB" "strips s" "peak MB" "same bytes"
for n in $sizes; do
  region="$work/region_$n"
  out="$work/nir${tag}_output_$n"
  if [ ! -f "$region/region.json" ]; then
    "$build/bin/fallowmere_make_region" --preset "bench$n" "$region" >/dev/null
  fi
  mkdir -p "$out"
  i=0
  for m in $months; do
    i=$((i + 1))
    [ -f "$out/PPT_${m}.tif" ] ||
      # shellcheck disable=SC2086
      "$tool" calc "[DEM] * 0.0004 + $i * 0.3" DEM="$region/dem" $ppt_cell -o "$out/PPT_${m}" >/dev/null
    [ -f "$out/ET_${m}_2.tif" ] ||
      "$tool" calc "[DEM] * 0.001 + $i * 0.5 - 2" DEM="$region/dem" -o "$out/ET_${m}_2" >/dev/null
  done
  settings="$region/VUV_nir${tag}.inf"
  rm -f "$settings"
  "$tool" --settings "$settings" settings init >/dev/null
  "$tool" --settings "$settings" settings set \
    OutWorkspace="$out" Zones="$region/zones" ZoneField=ZoneName RefETMethod=2 Year=2004 MonB=Jan MonE=Dec >/dev/null
  value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
  run() {  # label, then the environment's memory limit or "none"
    local label=$1 lim=$2
    if [ "$lim" = none ]; then unset FALLOWMERE_MEMORY_LIMIT; else export FALLOWMERE_MEMORY_LIMIT=$lim; fi
    FALLOWMERE_THREADS=$cores /usr/bin/time -f 'wall_s %e\npeak_kb %M' -o "$work/nir${tag}_${label}_time_$n.txt" \
      $pin "$tool" --settings "$settings" nir >"$work/nir${tag}_${label}_$n.out" 2>"$work/nir${tag}_${label}_$n.log" ||
      { echo "nir ($label) at $n x $n failed; see $work/nir${tag}_${label}_$n.log" >&2; exit 1; }
    unset FALLOWMERE_MEMORY_LIMIT
    mkdir -p "$work/nir${tag}_${label}_$n"
    cp "$out"/NIR_*.tif "$out/StatNIR.dbf" "$work/nir${tag}_${label}_$n/"
  }
  run one none
  run strips "$limit"
  same=yes
  for f in "$work/nir${tag}_one_$n"/*; do
    cmp -s "$f" "$work/nir${tag}_strips_$n/$(basename "$f")" || same="no: $(basename "$f")"
  done
  printf '%-11s %9.1f %9.0f %9.1f %9.0f %s\n' "${n}x$n" \
    "$(value wall_s "$work/nir${tag}_one_time_$n.txt")" \
    "$(echo "$(value peak_kb "$work/nir${tag}_one_time_$n.txt") / 1024" | bc -l)" \
    "$(value wall_s "$work/nir${tag}_strips_time_$n.txt")" \
    "$(echo "$(value peak_kb "$work/nir${tag}_strips_time_$n.txt") / 1024" | bc -l)" "$same"
  [ "$same" = yes ] || exit 1
done
echo "(seconds of wall time on $cores cores; the strip run under FALLOWMERE_MEMORY_LIMIT=$limit)"
