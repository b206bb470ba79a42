#!/usr/bin/env bash
# The Processing provider through qgis_process and the QGIS Python API, from
# a fresh profile that enables only the build tree's Python shim, offscreen:
#   - `qgis_process list` shows the provider and its algorithms;
#   - Interpolate, Map algebra, Zonal statistics and Reference ET run on a
#     small generated region give what the command line gives (grids byte
#     for byte, the zonal table's values);
#   - a cancelled Reference ET leaves only whole grids, and a model of
#     interpolation then map algebra runs (processing_test.py).
# Usage: processing_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tool="$build/bin/fallowmere"
qp=/usr/bin/qgis_process.bin  # the wrapper's QGIS_OPTS breaks every call

# A sanitized build's module needs its runtime loaded first, which QGIS and
# Python are not built for: skipped (CTest's SKIP_RETURN_CODE), saying why.
if ldd "$build/qgis-plugin/libfallowmere_qgis.so" 2>/dev/null | grep -Eq 'lib(asan|ubsan|tsan)'; then
  echo "skipped: the plugin module is built with a sanitizer runtime, which QGIS does not load first"
  exit 77
fi

scratch=$(mktemp -d "$build/processing-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/config" \
  XDG_CACHE_HOME="$scratch/cache" XDG_DATA_HOME="$scratch/data" QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
export QGIS_CUSTOM_CONFIG_PATH="$scratch/profiles"
mkdir -p "$QGIS_CUSTOM_CONFIG_PATH/profiles/default/QGIS"
printf '[PythonPlugins]\nfallowmere_processing=true\nprocessing=false\n' \
  >"$QGIS_CUSTOM_CONFIG_PATH/profiles/default/QGIS/QGIS3.ini"
export QGIS_PLUGINPATH="$build/qgis-python"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
same() {  # same FILE_A FILE_B WHAT
  if cmp -s "$1" "$2"; then echo "ok: $3"; else fail "$3: $1 and $2 differ"; fi
}

region="$scratch/region"
"$build/bin/fallowmere_make_region" "$region" >/dev/null
settings="$scratch/VUV.inf"
"$tool" --settings "$settings" settings init --force >/dev/null
"$tool" --settings "$settings" settings set DEM="$region/dem.tif" WeatherStations="$region/stations" \
  WeatherData="$region/wxdata.dbf" ExtProvider="$region/basin" CellSize=100 OutWorkspace="$scratch/cli_refet" \
  RefETMethod=2 MonB=Jun MonE=Aug Year=2004 ShowMonitor=true HasTmax=true HasTmin=true HasTdew=true \
  HasSR=true HasWS=true UnitDEM=Meters UnitSiteEle=Meters UnitTemperature="Degree C" >/dev/null
cli="$scratch/cli" proc="$scratch/proc"
mkdir -p "$cli" "$proc" "$scratch/cli_refet" "$scratch/proc_refet"

# --- the provider and its algorithms are listed ---
"$qp" list --json >"$scratch/list.json" 2>"$scratch/list.log" || fail "qgis_process list failed: $(tail -3 "$scratch/list.log")"
python3 - "$scratch/list.json" <<'PY' || failures=$((failures + 1))
import json, sys
providers = json.load(open(sys.argv[1]))["providers"]
p = providers.get("fallowmere")
if p is None:
    sys.exit("FAIL: the provider fallowmere is not listed (providers: %s)" % ", ".join(sorted(providers)))
want = {"interpolate", "mapalgebra", "zonalstatistics", "pointrefet", "referenceet", "kcmaps", "cropet",
        "precipitation", "netrequirement", "efficiencymap", "irrigationrequirement", "chain"}
have = {a.split(":", 1)[1] for a in p["algorithms"]}
if p["name"] != "Fallowmere" or want - have:
    sys.exit("FAIL: provider %r lists %s, missing %s" % (p["name"], sorted(have), sorted(want - have)))
print("ok: qgis_process list shows Fallowmere with", len(have), "algorithms")
PY

run() {  # run ALGORITHM NAME=VALUE...: qgis_process, its log kept
  local alg=$1
  shift
  if ! "$qp" run "fallowmere:$alg" -- "$@" >"$scratch/$alg.log" 2>&1; then
    fail "qgis_process run fallowmere:$alg failed:"
    tail -5 "$scratch/$alg.log"
    return 1
  fi
}

# --- Interpolate ---
"$tool" interpolate "$region/stations" elevation -o "$cli/elevation" --cellsize 500 >/dev/null
run interpolate POINTS="$region/stations.shp" FIELD=elevation CELL_SIZE=500 OUTPUT="$proc/elevation.tif" &&
  same "$cli/elevation.tif" "$proc/elevation.tif" "Interpolate: the grid of the command line"
"$tool" interpolate "$region/stations" elevation -o "$cli/idw" --cellsize 400 --method idw \
  --where "elevation > 1300" >/dev/null
run interpolate POINTS="$region/stations.shp" FIELD=elevation CELL_SIZE=400 METHOD=1 "WHERE=elevation > 1300" \
  OUTPUT="$proc/idw.tif" && same "$cli/idw.tif" "$proc/idw.tif" "Interpolate, IDW with a where clause"

# --- Map algebra: names match layer names without regard to case ---
"$tool" calc "[dem] * 2 - [elevation]" dem="$region/dem" elevation="$cli/elevation" -o "$cli/calc" >/dev/null
run mapalgebra "EXPRESSION=[dem] * 2 - [elevation]" LAYERS="$region/dem.tif" LAYERS="$proc/elevation.tif" \
  OUTPUT="$proc/calc.tif" && {
  same "$cli/calc.tif" "$proc/calc.tif" "Map algebra: the grid of the command line"
  same "$cli/calc.qml" "$proc/calc.qml" "Map algebra: the style of the command line"
}
"$tool" calc "[dem] + 1" dem="$region/dem" -o "$cli/ramp" --low 10,20,30 --high 200,100,0 >/dev/null
run mapalgebra "EXPRESSION=[dem] + 1" LAYERS="$region/dem.tif" "LOW_COLOR=#0a141e" "HIGH_COLOR=#c86400" \
  OUTPUT="$proc/ramp.tif" && same "$cli/ramp.qml" "$proc/ramp.qml" "Map algebra: the ramp colours of --low and --high"
run mapalgebra "EXPRESSION=[DEM] + 1" LAYERS="$region/dem.tif" OUTPUT="$proc/upper.tif" ||
  fail "Map algebra: [DEM] must match the layer dem"
# --- Zonal statistics: the command line's rows and values ---
"$tool" zonal "$cli/calc" "$region/zones" ZoneName --json >"$cli/zonal.json"
run zonalstatistics RASTER="$proc/calc.tif" ZONES="$region/zones.shp" FIELD=ZoneName OUTPUT="$proc/zonal.csv" &&
  python3 - "$cli/zonal.json" "$proc/zonal.csv" <<'PY' || failures=$((failures + 1))
import csv, json, math, sys
want = json.load(open(sys.argv[1]))
got = list(csv.DictReader(open(sys.argv[2], newline="")))
def close(a, b):
    if a is None or b in ("", None):
        return a is None and b in ("", None)
    return math.isclose(a, float(b), rel_tol=1e-12, abs_tol=1e-9)
bad = [i for i, (w, g) in enumerate(zip(want, got))
       if w["zone"] != g["ZoneName"] or not close(w["Area"], g["Area"]) or not close(w["Mean"], g["Mean"])]
if len(want) != len(got) or bad:
    sys.exit("FAIL: zonal table differs from the command line's (rows %d and %d, differing %s)" % (len(want), len(got), bad))
print("ok: Zonal statistics: the command line's", len(want), "rows")
PY

# --- One-cell reference ET: the command line's numbers (method index 1 is code 2) ---
"$tool" point --method 2 --tmax 30 --tmin 14 --lat 40.5 --month 7 --year 2004 --tdew 8 --z 1300 --json \
  >"$cli/point.json"
"$qp" run fallowmere:pointrefet --json -- METHOD=1 TMAX=30 TMIN=14 LATITUDE=40.5 MONTH=7 YEAR=2004 TDEW=8 Z=1300 \
  >"$proc/point.json" 2>"$scratch/pointrefet.log" || fail "qgis_process run fallowmere:pointrefet failed"
python3 - "$cli/point.json" "$proc/point.json" <<'PY' || failures=$((failures + 1))
import json, sys
want = json.load(open(sys.argv[1]))
got = json.load(open(sys.argv[2]))["results"]
pairs = [("refet_in", "REFET"), ("rate_mm_per_day", "RATE"), ("ra", "RA"), ("day", "DAY_USED"),
         ("daylight_percent", "DAYLIGHT")]
bad = [(w, want[w], got.get(g)) for w, g in pairs if want[w] != got.get(g)]
if bad:
    sys.exit("FAIL: one-cell reference ET differs from the command line's: %s" % bad)
print("ok: One-cell reference ET: the command line's numbers")
PY

# --- Reference ET on the settings, the output folder overridden ---
"$tool" --settings "$settings" refet >"$scratch/cli_refet.log" 2>&1 || fail "fallowmere refet failed"
run referenceet SETTINGS="$settings" OUTPUT_FOLDER="$scratch/proc_refet" && {
  for month in Jun Jul Aug; do
    same "$scratch/cli_refet/RefET_${month}_2.tif" "$scratch/proc_refet/RefET_${month}_2.tif" \
      "Reference ET: RefET_${month}_2 of the command line"
  done
  same "$scratch/cli_refet/RefET_Jun_2.qml" "$scratch/proc_refet/RefET_Jun_2.qml" "Reference ET: the style"
}
run referenceet SETTINGS="$settings" OUTPUT_FOLDER="$scratch/proc_july" MONTH_BEGIN=6 MONTH_END=6 &&
  if [ -e "$scratch/proc_july/RefET_Jul_2.tif" ] && [ ! -e "$scratch/proc_july/RefET_Jun_2.tif" ]; then
    echo "ok: Reference ET: the period override"
  else
    fail "Reference ET: the period override did not give July alone"
  fi

# --- refusals: a failure, its message, and no output ---
refused() {  # refused WHAT MESSAGE FORBIDDEN_PATH ALGORITHM NAME=VALUE...
  local what=$1 message=$2 forbidden=$3 alg=$4
  shift 4
  if "$qp" run "fallowmere:$alg" -- "$@" >"$scratch/refused.log" 2>&1; then
    fail "$what: the run succeeded"
  elif [ -e "$forbidden" ]; then
    fail "$what: $forbidden was written"
  elif ! grep -qF "ERROR:	$message" "$scratch/refused.log"; then
    fail "$what: not the message \"$message\":"
    tail -3 "$scratch/refused.log"
  else
    echo "ok: refused: $what"
  fi
}
refused "Map algebra with an unbound name" "No raster layer is named [nothere]" "$proc/unbound.tif" \
  mapalgebra "EXPRESSION=[dem] + [nothere]" LAYERS="$region/dem.tif" OUTPUT="$proc/unbound.tif"
refused "a stage without its settings file" "Run Settings First,Please!" "$scratch/none" \
  referenceet SETTINGS="$scratch/none.inf" OUTPUT_FOLDER="$scratch/none"
refused "a period that ends before it begins" "End Month of specified period must be later than beginning month" \
  "$scratch/backwards" referenceet SETTINGS="$settings" MONTH_BEGIN=7 MONTH_END=5 OUTPUT_FOLDER="$scratch/backwards"

# --- cancel and model, in one QGIS process of our own (the system Python has the QGIS bindings) ---
/usr/bin/python3 "$here/processing_test.py" "$build" "$settings" "$scratch" || failures=$((failures + 1))

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all Processing checks passed"
