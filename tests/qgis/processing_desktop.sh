#!/usr/bin/env bash
# The Processing provider as a user gets it: `cmake --install` and the install
# step (scripts/register-qgis-plugin) into a scratch home, then
#   - qgis_process, from that profile alone, lists the provider;
#   - desktop QGIS under Xvfb, with the C++ plugin, the Python shim and the
#     Processing plugin all enabled, has the provider once, and runs an
#     algorithm as the toolbox does, on a worker thread (processing_desktop.py).
# Usage: processing_desktop.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
qp=/usr/bin/qgis_process.bin

# A sanitized build's module needs its runtime loaded first, which QGIS and
# Python are not built for: skipped (CTest's SKIP_RETURN_CODE), saying why.
if ldd "$build/qgis-plugin/libfallowmere_qgis.so" 2>/dev/null | grep -Eq 'lib(asan|ubsan|tsan)'; then
  echo "skipped: the plugin module is built with a sanitizer runtime, which QGIS does not load first"
  exit 77
fi

# Outside /tmp: QGIS asks about layers of temporary files when closing.
scratch=$(mktemp -d "$build/processing-desktop.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/config" \
  XDG_CACHE_HOME="$scratch/cache" XDG_DATA_HOME="$scratch/data"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset QGIS_PLUGINPATH QGIS_CUSTOM_CONFIG_PATH

prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
"$root/scripts/register-qgis-plugin" "$prefix" >/dev/null
profiles="$XDG_DATA_HOME/QGIS/QGIS3"
printf '[qgis]\ncheckVersion=false\nshowTips=false\n' >>"$profiles/profiles/default/QGIS/QGIS3.ini"

failures=0
if QT_QPA_PLATFORM=offscreen "$qp" list >"$scratch/list.txt" 2>&1 && grep -q '^Fallowmere' "$scratch/list.txt" &&
  grep -q 'fallowmere:chain' "$scratch/list.txt"; then
  echo "ok: qgis_process finds the installed provider"
else
  echo "FAIL: qgis_process does not list the installed provider:"
  tail -5 "$scratch/list.txt"
  failures=$((failures + 1))
fi

region="$scratch/region"
"$build/bin/fallowmere_make_region" "$region" >/dev/null
"$prefix/bin/fallowmere" interpolate "$region/stations" elevation -o "$scratch/cli_elevation" --cellsize 500 >/dev/null

export FALLOWMERE_DESKTOP_OUT="$scratch/out" FALLOWMERE_DESKTOP_REGION="$region" \
  FALLOWMERE_DESKTOP_EXPECTED="$scratch/cli_elevation.tif"
mkdir -p "$FALLOWMERE_DESKTOP_OUT"
timeout 120 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  qgis --nologo --noversioncheck --profiles-path "$profiles" --code "$here/processing_desktop.py" \
  >"$scratch/qgis.log" 2>&1 || true
if [ ! -f "$FALLOWMERE_DESKTOP_OUT/result.txt" ]; then
  echo "FAIL: QGIS ended without a result:"
  tail -20 "$scratch/qgis.log"
  failures=$((failures + 1))
else
  cat "$FALLOWMERE_DESKTOP_OUT/result.txt"
  grep -q '^FAIL' "$FALLOWMERE_DESKTOP_OUT/result.txt" && failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "the desktop Processing checks passed"
exit $((failures > 0))
