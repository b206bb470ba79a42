#!/usr/bin/env bash
# The crop stage on generated regions: Kc maps from the land cover and the Kc
# table (100 m cells, the smallest the map maker allows), then crop ET for
# January to December over the reference ET grids of the region's 30 m DEM
# grid, with the StatCET rows of every month. The reference ET grids are made
# from the DEM with `fallowmere calc` (any surface serves: crop ET only
# multiplies), so the benchmark does not wait for a reference ET run.
# Prints the wall time of each command and the peak memory. Long: run by
# hand or by `make bench`, never by the tests.
#
#   bench/cropet_stage.sh [BUILD] [--cores N] [--sizes "1000 4000"] [--work DIR]
#
# --cores N pins the run to the first N cores (taskset) and gives it N worker
# threads; the default is 2, the size of the machine the goal is set for.
set -euo pipefail
sizes="4000"
. "$(dirname "$0")/stage_options.sh"
months="Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec"

printf '%-11s %9s %9s %9s %9s %9s\n' cells "kc maps" "peak MB" cropet "peak MB" "total s"
for n in $sizes; do
  region="$work/region_$n"
  out="$work/crop_output_$n"
  if [ ! -f "$region/region.json" ]; then
    "$build/bin/fallowmere_make_region" --preset "bench$n" "$region" >/dev/null
  fi
  mkdir -p "$out"
  i=0
  for m in $months; do
    i=$((i + 1))
    [ -f "$out/RefET_${m}_2.tif" ] ||
      "$tool" calc "[DEM] * 0.001 + $i * 0.5" DEM="$region/dem" -o "$out/RefET_${m}_2" >/dev/null
  done
  settings="$region/VUV_crop.inf"
  rm -f "$settings"
  "$tool" --settings "$settings" settings init >/dev/null
  "$tool" --settings "$settings" settings set \
    DEM="$region/dem" ExtProvider="$region/basin" CellSize=30 OutWorkspace="$out" \
    LandCover="$region/landcover" KcTable="$region/kc_table.dbf" Zones="$region/zones" ZoneField=ZoneName \
    RefETMethod=2 Year=2004 MonB=Jan MonE=Dec >/dev/null
  value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
  FALLOWMERE_THREADS=$cores /usr/bin/time -f 'wall_s %e\npeak_kb %M' -o "$work/kc_time_$n.txt" \
    $pin "$tool" --settings "$settings" kc maps --field CropType --cellsize 100 >"$work/kc_$n.out" 2>"$work/kc_$n.log" ||
    { echo "kc maps at $n x $n failed; see $work/kc_$n.log" >&2; exit 1; }
  FALLOWMERE_THREADS=$cores /usr/bin/time -f 'wall_s %e\npeak_kb %M' -o "$work/cropet_time_$n.txt" \
    $pin "$tool" --settings "$settings" cropet >"$work/cropet_$n.out" 2>"$work/cropet_$n.log" ||
    { echo "cropet at $n x $n failed; see $work/cropet_$n.log" >&2; exit 1; }
  k=$(value wall_s "$work/kc_time_$n.txt")
  c=$(value wall_s "$work/cropet_time_$n.txt")
  printf '%-11s %9.1f %9.0f %9.1f %9.0f %9.1f\n' "${n}x$n" "$k" \
    "$(echo "$(value peak_kb "$work/kc_time_$n.txt") / 1024" | bc -l)" "$c" \
    "$(echo "$(value peak_kb "$work/cropet_time_$n.txt") / 1024" | bc -l)" "$(echo "$k + $c" | bc -l)"
done
echo "(seconds of wall time on $cores cores, each command from its start to its exit)"
