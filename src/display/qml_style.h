#pragma once
// QGIS layer style files (.qml) for the grids the system writes, so that a
// grid opened in QGIS shows the colour ramp the stage chose for it.

#include <string>

#include "gis/grid.h"
#include "host/map.h"

namespace fallowmere {

// The style file QGIS reads by itself when it opens a grid: the grid's path
// with its extension replaced by .qml (folder/name.tif -> folder/name.qml).
std::string styleFileFor(const std::string& gridPath);

// Writes a single-band pseudocolour style: an interpolated ramp of `steps`
// colours from low to high over [min, max] of band 1. Written through a
// temporary file and a rename. Throws IoError when it cannot be written.
void writePseudocolorStyle(const std::string& qmlPath, RgbColor low, RgbColor high, ValueRange range, int steps = 256);

}  // namespace fallowmere
