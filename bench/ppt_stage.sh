#!/usr/bin/env bash
# The whole precipitation stage on generated regions: 100 stations, January
# to December, both methods (EDK: the line against elevation added back on
# the DEM; PRISM_REF: the station ratio times the monthly reference grids),
# at 1000 x 1000 and 4000 x 4000 cells. Prints the wall time and the peak
# memory of each run. Long: run by `make bench`, never by the tests.
#
#   bench/ppt_stage.sh [BUILD] [--cores N] [--sizes "1000 4000"] [--work DIR]
#
# --cores N pins the run to the first N cores (taskset) and gives it N worker
# threads; the default is 2, the size of the machine the goal is set for.
set -euo pipefail
sizes="1000 4000"
. "$(dirname "$0")/stage_options.sh"

printf '%-11s %-10s %8s %9s\n' cells method total "peak MB"
for n in $sizes; do
  region="$work/region_$n"
  if [ ! -f "$region/region.json" ]; then
    "$build/bin/fallowmere_make_region" --preset "bench$n" "$region" >/dev/null
  fi
  for method in EDK PRISM_REF; do
    out="$work/ppt_output_${n}_$method"
    settings="$work/ppt_${n}_$method.inf"
    rm -f "$settings"
    "$tool" --settings "$settings" settings init >/dev/null
    "$tool" --settings "$settings" settings set \
      DEM="$region/dem" UnitDEM=Meters WeatherStations="$region/stations" UnitSiteEle=Meters \
      WeatherData="$region/wxdata.dbf" ExtProvider="$region/basin" CellSize=30 OutWorkspace="$out" \
      PrismGrid="$region/prism/ppt_ref_01" PPTMethod="$method" Year=2004 MonB=Jan MonE=Dec >/dev/null
    log="$work/ppt_${n}_$method.log"
    FALLOWMERE_THREADS=$cores /usr/bin/time -f 'wall_s %e\npeak_kb %M' -o "$work/ppt_time.txt" \
      $pin "$tool" --settings "$settings" ppt >/dev/null 2>"$log" ||
      { echo "the $method run at $n x $n failed; see $log" >&2; exit 1; }
    value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
    printf '%-11s %-10s %8.1f %9.0f\n' "${n}x$n" "$method" "$(value wall_s "$work/ppt_time.txt")" \
      "$(echo "$(value peak_kb "$work/ppt_time.txt") / 1024" | bc -l)"
  done
done
echo "(seconds of wall time on $cores cores for twelve months, start-up included)"
