#pragma once
// The statistics tables of the result stages ("StatCET", "StatNIR",
// "StatIRR"): dBASE files in the output folder with one row per zone polygon
// and month, giving the zone's area, the month's depth and its volume.
//
// Fields, in order: "ZoneUnit" (text 25), "Area_T_ac" (polygon area, acres),
// "Area_C_ac" (area of the zone's cells, acres), "Month" (integer 10),
// prefix & "_D_ft" (depth, feet), prefix & "_V_acft" (volume, acre-feet); the
// prefix is the last three characters of the table's name.

#include <string>
#include <string_view>
#include <vector>

#include "common/exact_sum.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/grid.h"
#include "gis/zonal.h"

namespace fallowmere {

// Square metres per acre, as the tables convert.
inline constexpr double kSquareMetresPerAcre = 4047.0;

// The last three characters of the name (the whole name when shorter).
std::string statTablePrefix(std::string_view name);

// The six fields of the table of that name, in order. The Area_C_ac column is
// 24 wide: a dBASE numeric field cannot be the 50 characters once asked for,
// and 24 is the widest the shapefile driver writes for a double and every
// reader takes. Decimals keep at least 9 significant digits of the depths and
// volumes that occur (areas hold three).
std::vector<FieldDef> statTableFields(std::string_view name);

// folder/name.dbf: removes that file when it exists (no other file of the
// table), then creates the empty table. Throws Error on failure.
DbaseTable createStatTableFile(const std::string& folder, const std::string& name);

// One row of a statistics table.
struct StatRow {
  std::string zoneUnit;
  double areaTotal = 0;  // Area_T_ac
  double areaCells = 0;  // Area_C_ac
  long month = 0;
  double depth = 0;   // prefix_D_ft
  double volume = 0;  // prefix_V_acft
};

// A value rounded to three decimals, halves away from zero, as the tables
// store areas (the pattern "#.###" read back as a number).
double roundToThousandths(double value);

// The zone's statistics of one month as the table stores them. areaTotalM2
// is the polygon's area, cellAreaM2 the area of its cells that are not
// NoData, meanInches their mean (NaN when there are none). The month's grids
// hold inches for the month: the depth is mean / 12 feet and the volume that
// depth times the unrounded cell area in acres. A zone without cells gets 0.
StatRow statRowFor(const std::string& zoneUnit, double areaTotalM2, double cellAreaM2, double meanInches, long month);

// Appends the rows in order; each row is stored at once, so a failure keeps
// the rows before it. Fields are found by name without regard to case, the
// depth field as depthField ("CET_D_Ft"). Throws Error naming the row.
void appendStatRows(DbaseTable& table, const std::string& depthField, const std::vector<StatRow>& rows);

// Every row of a statistics table in file order (fields by position).
std::vector<StatRow> readStatRows(const DbaseTable& table);

// Zonal area and mean of a raster over zone polygons, one entry per polygon
// in feature order: entry i is feature i, so its polygon area is its own.
struct ZoneAreaMean {
  FieldValue zone;
  double polygonArea = 0;  // square map units
  double cellArea = 0;     // the polygon's cells that are not NoData x cell area
  double mean = 0;         // NaN when it has no such cell
  long long cells = 0;     // the cells behind cellArea and mean
  ExactSum sum;            // their exact sum
};
std::vector<ZoneAreaMean> zonalAreaMean(const Raster& values, const FeatureClass& zones, const std::string& zoneField);
// The same of a band of a larger grid: values holds the rows [row0, row0 +
// rows) of whole (zonalStatistics of a band).
std::vector<ZoneAreaMean> zonalAreaMean(const Raster& values, const FeatureClass& zones, const std::string& zoneField,
                                        const GridSpec& whole, long row0);
// The same of any window of a larger grid: rows [row0, ...) and columns
// [col0, ...) of whole (zonalStatistics of a window).
std::vector<ZoneAreaMean> zonalAreaMean(const Raster& values, const FeatureClass& zones, const std::string& zoneField,
                                        const GridSpec& whole, long row0, long col0);
// The rows of statistics already gathered over the zones, with the zones'
// polygon areas.
std::vector<ZoneAreaMean> zoneAreaMeans(std::vector<ZoneStatistics> stats, const FeatureClass& zones);

}  // namespace fallowmere
