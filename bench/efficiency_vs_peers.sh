#!/usr/bin/env bash
# The intersection of "Make Map" beside SAGA's Intersect on the same
# shapefiles (30,000 land-use fields, 50 zones), on 2 cores and on all.
# Usage: bench/efficiency_vs_peers.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
region=$(mktemp -d "${TMPDIR:-/tmp}/fallowmere-eff-peers.XXXXXX")
trap 'rm -rf "$region"' EXIT
cores=$(nproc)

echo "== ours (bench_efficiency_map; the region is written to $region)"
FALLOWMERE_BENCH_REGION="$region/data" "$build/bench/bench_efficiency_map" --benchmark_min_time=1 \
  --benchmark_filter='BM_Intersection|BM_MakeMap'

if command -v saga_cmd >/dev/null; then
  for n in 2 "$cores"; do
    rm -f "$region"/saga_cut.*
    start=$(date +%s.%N)
    saga_cmd -f=q -c="$n" shapes_polygons 14 -A="$region/data/landuse.shp" -B="$region/data/zones.shp" \
      -RESULT="$region/saga_cut.shp" -SPLIT=1 >/dev/null
    end=$(date +%s.%N)
    pieces=$(ogrinfo -so -al "$region/saga_cut.shp" 2>/dev/null | sed -n 's/^Feature Count: //p')
    echo "SAGA Intersect on $n cores: $(python3 -c "print(round($end - $start, 2))") s, $pieces pieces"
  done
else
  echo "saga_cmd not found: SAGA not timed"
fi
