#!/usr/bin/env bash
# Interpolation against the tools a user would pick instead, on the same 100
# points, the same 2000 x 2000 grid (cell centres, 12 nearest points, power
# 2), in one run and on the same cores:
#   gdal_grid invdistnn, SAGA IDW (grid_gridding 1), SAGA ordinary kriging
#   (statistics_kriging 0), and ours (idw and kriging).
# Each is run REPEAT times (default 3); the median wall time is reported.
# Our IDW must equal gdal_grid's to 1e-4 relative; the script fails otherwise.
#
#   bench/interpolation_vs_peers.sh [BUILD_DIR] [WORK_DIR]
#   CPUS=0-7 bench/interpolation_vs_peers.sh    # pin every tool to these cores
#
# Needs the benchmark packages of scripts/install-deps (gdal-bin,
# python3-gdal, saga, time). Never part of the test run.
set -euo pipefail
# The shell's printf and bc read and write numbers in the C locale only.
export LC_ALL=C

build=${1:-build}
work=${2:-$(mktemp -d)}
repeat=${REPEAT:-3}
python=${PYTHON:-/usr/bin/python3}
runner="$build/bench/interpolation_peer_run"
[ -x "$runner" ] || { echo "build first: $runner is missing" >&2; exit 1; }
for tool in gdal_grid ogr2ogr saga_cmd; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps" >&2; exit 1; }
done
mkdir -p "$work"

pin=()
if [ -n "${CPUS:-}" ]; then
  pin=(taskset -c "$CPUS")
  export FALLOWMERE_THREADS=$(taskset -c "$CPUS" nproc)
fi

# 100 stations over 20 km x 20 km, a smooth field with some noise; 10 m cells.
xmin=0 ymin=0 xmax=20000 ymax=20000 cs=10 cols=2000 rows=2000
radius=30000 # larger than the grid's diagonal (28 284 m)
"$python" - "$work/stations.csv" <<'PY'
import math, random, sys
random.seed(20240501)
with open(sys.argv[1], "w") as f:
    f.write("x,y,v\n")
    for _ in range(100):
        x, y = random.uniform(0, 20000), random.uniform(0, 20000)
        v = 50 + 20 * math.sin(x / 3100) + 15 * math.cos(y / 4300) + 0.001 * x + random.gauss(0, 2)
        f.write(f"{x!r},{y!r},{v!r}\n")
PY
rm -f "$work"/pts.*
for fmt in "GPKG pts.gpkg" "ESRI Shapefile pts.shp"; do
  driver=${fmt% *} file=${fmt##* }
  ogr2ogr -q -f "$driver" "$work/$file" "$work/stations.csv" -nln pts -a_srs EPSG:32613 \
    -oo X_POSSIBLE_NAMES=x -oo Y_POSSIBLE_NAMES=y -oo AUTODETECT_TYPE=YES
done

# The same extent as a polygon shapefile, for the command-line tool's --extent.
printf 'id,wkt\n1,"POLYGON ((%s %s,%s %s,%s %s,%s %s,%s %s))"\n' $xmin $ymin $xmax $ymin $xmax $ymax $xmin $ymax $xmin $ymin \
  > "$work/extent.csv"
rm -f "$work"/extent.shp "$work"/extent.shx "$work"/extent.dbf "$work"/extent.prj
ogr2ogr -q -f "ESRI Shapefile" "$work/extent.shp" "$work/extent.csv" -nln extent -a_srs EPSG:32613 -oo GEOM_POSSIBLE_NAMES=wkt

h=$(awk -v c=$cs 'BEGIN { print c / 2 }')
saga_grid=(-TARGET_DEFINITION=0 -TARGET_USER_SIZE=$cs
  -TARGET_USER_XMIN=$(awk -v a=$xmin -v b=$h 'BEGIN{print a+b}') -TARGET_USER_XMAX=$(awk -v a=$xmax -v b=$h 'BEGIN{print a-b}')
  -TARGET_USER_YMIN=$(awk -v a=$ymin -v b=$h 'BEGIN{print a+b}') -TARGET_USER_YMAX=$(awk -v a=$ymax -v b=$h 'BEGIN{print a-b}'))
saga_search=(-SEARCH_RANGE=0 -SEARCH_RADIUS=$radius -SEARCH_POINTS_ALL=0 -SEARCH_POINTS_MIN=1 -SEARCH_POINTS_MAX=12)

declare -A cmd
cmd[gdal_grid]="gdal_grid -q -zfield v -a invdistnn:power=2.0:max_points=12:min_points=1:radius=$radius:nodata=-9999 \
 -txe $xmin $xmax -tye $ymax $ymin -outsize $cols $rows -ot Float32 $work/pts.gpkg $work/gdal_idw.tif"
cmd[saga_idw]="saga_cmd -f=q grid_gridding 1 -POINTS=$work/pts.shp -FIELD=v ${saga_grid[*]} ${saga_search[*]} \
 -DW_WEIGHTING=1 -DW_IDW_POWER=2 -TARGET_OUT_GRID=$work/saga_idw.tif"
cmd[saga_kriging]="saga_cmd -f=q statistics_kriging 0 -POINTS=$work/pts.shp -FIELD=v ${saga_grid[*]} ${saga_search[*]} \
 -VAR_MODEL=\"a + b * x\" -PREDICTION=$work/saga_kriging.tif"
cmd[ours_idw]="$runner $work/stations.csv $xmin $ymin $xmax $ymax $cs idw $work/ours_idw.bil"
cmd[ours_kriging]="$runner $work/stations.csv $xmin $ymin $xmax $ymax $cs kriging $work/ours_kriging.bil"
# The whole command as a user runs it: shapefile in, compressed GeoTIFF out.
cli="$build/bin/fallowmere interpolate $work/pts v --cellsize $cs --extent $work/extent"
cmd[cli_idw]="$cli --method idw -o $work/cli_idw"
cmd[cli_kriging]="$cli --method kriging -o $work/cli_kriging"
order=(gdal_grid saga_idw saga_kriging ours_idw ours_kriging cli_idw cli_kriging)

declare -A wall cpu
for name in "${order[@]}"; do
  times=()
  for ((i = 0; i < repeat; i++)); do
    /usr/bin/time -f "%e %P" -o "$work/time.txt" "${pin[@]}" bash -c "${cmd[$name]}" > "$work/$name.log" 2>&1 ||
      { echo "$name failed:"; cat "$work/$name.log"; exit 1; } >&2
    times+=("$(tail -1 "$work/time.txt")")
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((repeat + 1) / 2))p")
  wall[$name]=${median% *}
  cpu[$name]=${median#* }
done

echo "== 100 points, ${cols} x ${rows} cells, 12 nearest; median of $repeat runs; $(nproc) cores${CPUS:+ (pinned to $CPUS)}"
printf '%-14s %9s %7s\n' tool "wall s" "cpu %"
for name in "${order[@]}"; do printf '%-14s %9s %7s\n' "$name" "${wall[$name]}" "${cpu[$name]}"; done
echo "ours (in-process compute, last run):"
sed 's/^/  idw:     /' "$work/ours_idw.log"
sed 's/^/  kriging: /' "$work/ours_kriging.log"

awk -v gi=${wall[gdal_grid]} -v si=${wall[saga_idw]} -v sk=${wall[saga_kriging]} \
    -v oi=${wall[ours_idw]} -v ok=${wall[ours_kriging]} -v ci=${wall[cli_idw]} -v ck=${wall[cli_kriging]} 'BEGIN {
  fast = gi < si ? gi : si
  printf "IDW: ours / faster peer = %.3f (goal <= 0.2); ours / gdal_grid = %.3f, ours / SAGA = %.3f\n", oi / fast, oi / gi, oi / si
  printf "kriging: ours / SAGA = %.3f (goal <= 0.333)\n", ok / sk
  printf "command line: idw / faster peer = %.3f, kriging / SAGA = %.3f\n", ci / fast, ck / sk
}'

"$python" - "$work" <<'PY'
import sys
import numpy as np
from osgeo import gdal
gdal.UseExceptions()
work = sys.argv[1]
def load(name):
    ds = gdal.Open(f"{work}/{name}")
    a = ds.GetRasterBand(1).ReadAsArray().astype(np.float64)
    return a[::-1] if ds.GetGeoTransform()[5] > 0 else a  # north up
gdal_idw, saga_idw, ours_idw = load("gdal_idw.tif"), load("saga_idw.tif"), load("ours_idw.bil")
cli_idw, cli_k = load("cli_idw.tif"), load("cli_kriging.tif")
saga_k, ours_k = load("saga_kriging.tif"), load("ours_kriging.bil")
def rel(a, b):
    return float(np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-12)))
r = max(rel(ours_idw, gdal_idw), rel(cli_idw, gdal_idw))
print(f"IDW max relative difference: ours vs gdal_grid {r:.2e}, SAGA vs gdal_grid {rel(saga_idw, gdal_idw):.2e}")
if not np.array_equal(cli_k, ours_k):
    sys.exit("the command line's kriging grid differs from the program's")
d = ours_k - saga_k
print(f"kriging, ours vs SAGA (different variograms, no exact oracle): mean |diff| {np.mean(np.abs(d)):.3f}, "
      f"max |diff| {np.max(np.abs(d)):.3f}, value range {ours_k.min():.2f} .. {ours_k.max():.2f}")
if not r <= 1e-4:
    sys.exit("our IDW differs from gdal_grid by more than 1e-4 relative")
PY
