#!/usr/bin/env bash
# The reference ET year on a region larger than memory: the sample
# generator's 20000 x 20000 region (30 m cells, 100 stations, method "2",
# January to December) on 2 cores under a memory budget of 3 GB. Prints the
# wall time of each part, the total and the peak memory. Very long and large
# (tens of GB on disk): run by hand, never by the tests.
#
#   bench/refet_large.sh [BUILD] [--cores N] [--sizes N] [--work DIR] [--budget 3G] [--temperatures-only]
#
# GridOP.sqlite alone takes about 39 GB at 20000 x 20000. When the work
# folder's disk cannot hold the whole year's grids as well, the dew point,
# solar radiation, wind and mean temperature grids are left out (the method
# then estimates them, as it does without those fields) and the script says
# so; --temperatures-only leaves them out in any case.
set -euo pipefail
sizes="20000"
budget="3G"
reduced=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --budget) budget=$2; shift 2 ;;
    --temperatures-only) reduced=yes; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- "${args[@]+"${args[@]}"}"
. "$(dirname "$0")/stage_options.sh"

for n in $sizes; do
  region="$work/region_$n"
  out="$work/output_$n"
  if [ ! -f "$region/region.json" ]; then
    "$build/bin/fallowmere_make_region" --preset "bench$n" "$region" >/dev/null
  fi
  rm -rf "$out"
  # Bytes on disk, roughly: about half of 4 bytes a cell for each compressed
  # grid, 97 bytes a cell for the work database.
  cells=$((n * n))
  free_kb=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
  need_full_kb=$(( (cells * 2 * (72 + 12 + 3) + cells * 97) / 1024 ))
  need_reduced_kb=$(( (cells * 2 * (24 + 12 + 3) + cells * 97) / 1024 ))
  weather="HasTmean=true HasTdew=true HasSR=true HasWS=true"
  if [ -n "$reduced" ] || [ "$free_kb" -lt "$need_full_kb" ]; then
    weather="HasTmean=false HasTdew=false HasSR=false HasWS=false"
    echo "left out: TA, TD, SR and WS (the year's grids need about $((need_full_kb / 1048576)) GB," \
      "$((free_kb / 1048576)) GB are free; without them about $((need_reduced_kb / 1048576)) GB)"
    if [ "$free_kb" -lt "$need_reduced_kb" ]; then
      echo "warning: even that may not fit on the disk of $work" >&2
    fi
  fi
  settings="$region/VUV.inf"
  rm -f "$settings"
  "$tool" --settings "$settings" settings init >/dev/null
  # shellcheck disable=SC2086
  "$tool" --settings "$settings" settings set \
    DEM="$region/dem" UnitDEM=Meters WeatherStations="$region/stations" UnitSiteEle=Meters \
    WeatherData="$region/wxdata.dbf" UnitTemperature="Degree C" ExtProvider="$region/basin" CellSize=30 \
    OutWorkspace="$out" RefETMethod=2 Year=2004 MonB=Jan MonE=Dec ShowMonitor=true HasTmax=true HasTmin=true \
    $weather >/dev/null
  log="$work/refet_large_$n.log"
  FALLOWMERE_MEMORY_LIMIT=$budget FALLOWMERE_THREADS=$cores /usr/bin/time -f 'wall_s %e\npeak_kb %M' \
    -o "$work/time_large_$n.txt" $pin "$tool" --settings "$settings" refet --timings \
    >"$work/timings_large_$n.txt" 2>"$log" || { echo "the run at $n x $n failed; see $log" >&2; exit 1; }
  value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
  t="$work/timings_large_$n.txt"
  printf '%-12s %8s %8s %8s %8s %8s %8s %9s %9s\n' cells terrain interp read-in per-cell write-out work-db \
    "total s" "peak MB"
  printf '%-12s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %9.1f %9.0f\n' "${n}x$n" \
    "$(value terrain_s "$t")" "$(value interpolation_s "$t")" "$(value read_in_s "$t")" \
    "$(value calculation_s "$t")" "$(value write_out_s "$t")" "$(value work_database_s "$t")" \
    "$(value wall_s "$work/time_large_$n.txt")" "$(echo "$(value peak_kb "$work/time_large_$n.txt") / 1024" | bc -l)"
  echo "(on $cores cores, FALLOWMERE_MEMORY_LIMIT=$budget; output in $out)"
done
