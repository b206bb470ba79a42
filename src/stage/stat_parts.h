#pragma once
// A statistics table computed in parts. A part run computes one band of rows
// of every result grid; beside each statistics table it fills it writes
// "<table>.parts.json": per month and zone the count of cells and their
// exact sum (lossless, independent of the locale), and the zone polygons'
// areas. Exact sums add up the same in any order, so the merge of the parts
// gives the table a single run over the whole grid writes, byte for byte
// (the dBASE header holds the day it was written: a merge on another day
// differs from the single run's file in those three bytes only).
//
// The part file, one JSON object:
//   {"zones":[{"zone":"<ZoneUnit>","area":<polygon area, map units>},...],
//    "months":[{"month":4,"cellSize":30,"cells":[<count per zone>,...],
//               "sums":["0x<hex>p-149" per zone,...]},...]}
// zones in feature order, months in the order the stage summarised them;
// a sum is the exact sum in units of 2^-149, or "inf", "-inf", "nan"
// (common/exact_sum.h).

#include <string>
#include <string_view>
#include <vector>

#include "gis/grid.h"
#include "gis/stat_table.h"

namespace fallowmere {

class Ui;

// Where the rasters of a part run lie: they hold the rows [row0, row0 +
// raster rows) of the whole grid (same columns and cell size). The zones are
// burnt on the whole grid, so each cell falls in the zone it has in a single
// run. Set as StatTableSettings::part by a part run; a whole run leaves it
// empty.
struct StatTablePart {
  GridSpec whole;
  long row0 = 0;
};

// The part file's name beside the table of that name: "<table>.parts.json".
inline constexpr std::string_view kStatPartsSuffix = ".parts.json";
std::string statPartsFileName(const std::string& tableName);

// Adds the month's zone counts and sums (zonalAreaMean of the band, cells
// of cellSize) to folder/<table>.parts.json, the file created with the
// zones' areas when it does not exist. The file is replaced whole. Throws
// Error.
void appendStatTablePart(const std::string& folder, const std::string& tableName, long month, double cellSize,
                         const std::vector<ZoneAreaMean>& zonal);

// Whether folder holds the part file of the table.
bool hasStatTableParts(const std::string& folder, const std::string& tableName);

// The checks of mergeStatTableParts alone, with its errors: a merge can
// check every table before it writes any file.
void checkStatTableParts(const std::vector<std::string>& partFolders, const std::string& tableName);

// Builds outFolder/<tableName>.dbf from the part files of that table in the
// part folders (any order): zones' counts and sums added exactly, then rows
// written as the stage writes them (same fields, widths, rounding, months
// and zones in the parts' order). Parts whose zones (values or polygon
// areas), months or cell sizes differ are refused with an InputError naming
// the first difference and the two folders; a folder without the part file,
// a damaged part file or a folder given twice is an InputError naming it.
// The busy pointer shows meanwhile; errors are thrown, not shown. The old
// table is replaced only once the new one is whole; on any failure it is
// left as it was. Throws Error.
void mergeStatTableParts(const std::vector<std::string>& partFolders, const std::string& outFolder,
                         const std::string& tableName, Ui& ui);

}  // namespace fallowmere
