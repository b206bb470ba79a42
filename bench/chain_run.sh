#!/usr/bin/env bash
# The whole chain (`fallowmere run`: reference ET, Kc maps, crop ET,
# precipitation by EDK, net requirement, efficiency map, irrigation water
# requirement) for a year on generated regions with 100 stations, method
# "2", beside the reference ET stage alone on the same region, so the ratio
# of the two is measured in one run. Prints wall time and peak memory of
# both. Long: run by `make bench`, never by the tests.
#
#   bench/chain_run.sh [BUILD] [--cores N] [--sizes "1000 4000"] [--work DIR]
set -euo pipefail
sizes="1000 4000"
. "$(dirname "$0")/stage_options.sh"

printf '%-11s %10s %10s %8s %12s %12s\n' cells "refet s" "chain s" ratio "refet MB" "chain MB"
for n in $sizes; do
  region="$work/chain_region_$n"
  if [ ! -f "$region/region.json" ]; then
    "$build/bin/fallowmere_make_region" --preset "bench$n" "$region" >/dev/null
  fi
  value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
  for what in refet chain; do
    out="$work/chain_output_${n}_$what"
    rm -rf "$out"
    settings="$region/VUV_$what.inf"
    rm -f "$settings"
    "$tool" --settings "$settings" settings init >/dev/null
    "$tool" --settings "$settings" settings set \
      DEM="$region/dem" UnitDEM=Meters WeatherStations="$region/stations" UnitSiteEle=Meters \
      WeatherData="$region/wxdata.dbf" UnitTemperature="Degree C" ExtProvider="$region/basin" CellSize=30 \
      OutWorkspace="$out" RefETMethod=2 Year=2004 MonB=Jan MonE=Dec ShowMonitor=true PPTMethod=EDK \
      LandCover="$region/landcover" KcTable="$region/kc_table.dbf" Zones="$region/zones" ZoneField=ZoneName \
      HasTmax=true HasTmin=true HasTmean=true HasTdew=true HasSR=true HasWS=true >/dev/null
    if [ "$what" = refet ]; then command=(refet); else command=(run --field CropType); fi
    log="$work/chain_${n}_$what.log"
    FALLOWMERE_THREADS=$cores /usr/bin/time -f 'wall_s %e\npeak_kb %M' -o "$work/chain_time_${n}_$what.txt" \
      $pin "$tool" --settings "$settings" "${command[@]}" >"$log" 2>&1 ||
      { echo "the $what run at $n x $n failed; see $log" >&2; exit 1; }
  done
  r="$work/chain_time_${n}_refet.txt" c="$work/chain_time_${n}_chain.txt"
  printf '%-11s %10.1f %10.1f %8.2f %12.0f %12.0f\n' "${n}x$n" "$(value wall_s "$r")" "$(value wall_s "$c")" \
    "$(echo "$(value wall_s "$c") / $(value wall_s "$r")" | bc -l)" \
    "$(echo "$(value peak_kb "$r") / 1024" | bc -l)" "$(echo "$(value peak_kb "$c") / 1024" | bc -l)"
done
echo "(seconds of wall time on $cores cores, start-up included; the chain's efficiency map prepares every"
echo " zone of the region's irrigation database from its zone-wide default shares)"
