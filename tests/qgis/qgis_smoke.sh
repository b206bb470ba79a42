#!/usr/bin/env bash
# Loads the installed plugin into a real QGIS under Xvfb from a fresh profile
# and runs qgis_smoke.py in it. Usage: qgis_smoke.sh BUILD_DIR
# Screenshots and result.json land in BUILD_DIR/qgis-smoke/.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
out="$build/qgis-smoke"
rm -rf "$out"
mkdir -p "$out"

# Everything QGIS writes goes to a scratch folder, never to the user's home.
# It lies outside /tmp: QGIS asks about layers of temporary files when closing.
scratch=$(mktemp -d "$build/qgis-smoke-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/config" \
  XDG_CACHE_HOME="$scratch/cache" XDG_DATA_HOME="$scratch/data"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"

# The installed layout, so the plugin finds its own core library and VUV.inf
# beside it (the build tree's settings file is left alone).
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
plugin_dir=$(dirname "$(find "$prefix" -name 'libfallowmere_qgis.so' | head -1)")
lib_dir=$(cd "$plugin_dir/../.." && pwd)
tool="$prefix/bin/fallowmere"

# Settings for a run on the sample region, when the build can write the region.
refet=0
if [ -x "$build/bin/fallowmere_make_region" ]; then
  region="$scratch/region"
  "$build/bin/fallowmere_make_region" "$region" >/dev/null
  settings="$lib_dir/VUV.inf"
  "$tool" --settings "$settings" settings init --force >/dev/null
  "$tool" --settings "$settings" settings set DEM="$region/dem.tif" WeatherStations="$region/stations" \
    WeatherData="$region/wxdata.dbf" ExtProvider="$region/basin" CellSize=100 OutWorkspace="$scratch/out" \
    LandCover="$region/landcover" KcTable="$region/kc_table.dbf" Zones="$region/zones" ZoneField=ZoneName \
    RefETMethod=2 MonB=Apr MonE=Jun Year=2004 ShowMonitor=true HasTmax=true HasTmin=true HasTdew=true \
    HasSR=true HasWS=true >/dev/null
  mkdir -p "$scratch/out"
  # The irrigation efficiency dialog reads the land use, the zones and the region's IrDB.sqlite.
  "$tool" --settings "$settings" settings set LandCover="$region/landcover" Zones="$region/zones" \
    ZoneField=ZoneName >/dev/null
  # Precipitation on the same region.
  "$tool" --settings "$settings" settings set PPTMethod=EDK UnitDEM=Meters UnitSiteEle=Meters \
    PrismGrid="$region/prism/ppt_ref_01" >/dev/null
  refet=1
fi

profiles="$scratch/profiles"
mkdir -p "$profiles/profiles/default/QGIS"
cat >"$profiles/profiles/default/QGIS/QGIS3.ini" <<INI
[Plugins]
libfallowmere_qgis=true
[plugins]
searchPathsForPlugins=$plugin_dir
[PythonPlugins]
processing=false
[qgis]
checkVersion=false
showTips=false
INI

FALLOWMERE_SMOKE_OUT="$out" FALLOWMERE_SMOKE_REFET=$refet FALLOWMERE_SMOKE_OUTWS="$scratch/out" \
  FALLOWMERE_SMOKE_TOOL="$tool" FALLOWMERE_SMOKE_SETTINGS="${settings:-}" FALLOWMERE_SMOKE_DEM="${region:-}/dem.tif" \
  timeout 150 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
  qgis --nologo --noversioncheck --profiles-path "$profiles" \
  --code "$here/qgis_smoke.py" >"$out/qgis.log" 2>&1 || true

python3 - "$out" <<'PY'
import json, sys, os
out = sys.argv[1]
path = os.path.join(out, "result.json")
if not os.path.exists(path):
    print("QGIS ended without a result; see", os.path.join(out, "qgis.log"))
    sys.exit(1)
r = json.load(open(path))
print("steps:", " ".join(r["steps"]))
print("messages:", r["messages"])
if "refet_skipped" in r:
    print("SKIPPED run of Calculate Reference ET:", r["refet_skipped"])
if "efficiency_skipped" in r:
    print("SKIPPED Irrigation Efficiency:", r["efficiency_skipped"])
elif "efficiency_messages" in r:
    print("irrigation efficiency zones:", r.get("efficiency_zones"), "messages:", r["efficiency_messages"])
for key in ("cancel", "failed_run", "layer_count", "run_records", "report_urls"):
    if key in r:
        print(key + ":", r[key])
for key, what in (("kc_skipped", "Make Kc Maps"), ("cropet_skipped", "Estimate Crop ET")):
    if key in r:
        print("SKIPPED map making of %s:" % what, r[key])
shots = ["qgis-menus.png", "qgis-settings.png", "qgis-main-window.png"]
if "refet_skipped" not in r:
    shots += ["qgis-monitor-running.png", "qgis-monitor.png", "qgis-result-group.png"]
if r.get("kc_table"):
    shots.append("qgis-kc-editor.png")
for key, name in (("ppt_skipped", "Precipitation Estimation"), ("nir_skipped", "Net Irrigation Requirement")):
    if key in r:
        print("SKIPPED run of %s:" % name, r[key])
for shot in shots:
    print("screenshot", shot, "present" if os.path.exists(os.path.join(out, shot)) else "MISSING")
    if not os.path.exists(os.path.join(out, shot)):
        r["errors"].append("screenshot %s missing" % shot)
for e in r["errors"]:
    print("FAIL:", e)
sys.exit(1 if r["errors"] else 0)
PY
