#!/usr/bin/env bash
# The whole reference ET stage on generated regions: 100 stations, method "2",
# January to December, every weather parameter available (so 72 weather grids
# are interpolated: TM, TN, TA, TD, SR, WS for 12 months), at 1000 x 1000 and
# 4000 x 4000 cells. Prints the wall time of each part of the run and the
# peak memory. Long: run by `make bench`, never by the tests.
#
#   bench/refet_stage.sh [BUILD] [--cores N] [--sizes "1000 4000"] [--work DIR]
#
# --cores N pins the run to the first N cores (taskset) and gives it N worker
# threads; the default is 2, the size of the machine the goal is set for.
set -euo pipefail
sizes="1000 4000"
. "$(dirname "$0")/stage_options.sh"

printf '%-11s %8s %8s %8s %8s %8s %8s %8s %8s %8s %9s\n' cells terrain interp "(points" "saving)" read-in per-cell \
  write-out work-db total "peak MB"
for n in $sizes; do
  region="$work/region_$n"
  out="$work/output_$n"
  if [ ! -f "$region/region.json" ]; then
    "$build/bin/fallowmere_make_region" --preset "bench$n" "$region" >/dev/null
  fi
  settings="$region/VUV.inf"
  rm -f "$settings"
  "$tool" --settings "$settings" settings init >/dev/null
  "$tool" --settings "$settings" settings set \
    DEM="$region/dem" UnitDEM=Meters WeatherStations="$region/stations" UnitSiteEle=Meters \
    WeatherData="$region/wxdata.dbf" UnitTemperature="Degree C" ExtProvider="$region/basin" CellSize=30 \
    OutWorkspace="$out" RefETMethod=2 Year=2004 MonB=Jan MonE=Dec ShowMonitor=true \
    HasTmax=true HasTmin=true HasTmean=true HasTdew=true HasSR=true HasWS=true >/dev/null
  log="$work/refet_$n.log"
  FALLOWMERE_THREADS=$cores /usr/bin/time -f 'wall_s %e\npeak_kb %M' -o "$work/time_$n.txt" \
    $pin "$tool" --settings "$settings" refet --timings >"$work/timings_$n.txt" 2>"$log" ||
    { echo "the run at $n x $n failed; see $log" >&2; exit 1; }
  value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
  t="$work/timings_$n.txt"
  printf '%-11s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %9.0f\n' "${n}x$n" \
    "$(value terrain_s "$t")" "$(value interpolation_s "$t")" "$(value point_interpolation_s "$t")" \
    "$(value grid_saving_s "$t")" "$(value read_in_s "$t")" \
    "$(value calculation_s "$t")" "$(value write_out_s "$t")" "$(value work_database_s "$t")" \
    "$(value wall_s "$work/time_$n.txt")" "$(echo "$(value peak_kb "$work/time_$n.txt") / 1024" | bc -l)"
done
echo "(seconds of wall time on $cores cores; \"points\" is the kriging and inverse distance weighting and"
echo " \"saving\" the saving of the weather grids, both part of \"interp\"; total includes start-up)"
