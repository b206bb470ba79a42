#pragma once
// The statistics tables as the result stages use them, with their messages:
// CreateStatTable once before the month loop, ZonalStatsToTable once per
// month after the month's grid exists, then OpenDbfTable and AddTableToMap.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/grid.h"
#include "gis/grid_blocks.h"
#include "gis/stat_table.h"
#include "gis/zonal.h"
#include "stage/stat_parts.h"

namespace fallowmere {

class Ui;
class Map;
struct RunSettings;

// The routines' own texts.
inline constexpr std::string_view kGotoStatTableError = "Error in sub <GotoStatTable>: ";
inline constexpr std::string_view kOpenTableError = "Error in opening table";
inline constexpr std::string_view kAddTableError = "Error in Adding table";

// What the tables need of the run settings.
struct StatTableSettings {
  std::string outputFolder;  // OutWorkspace
  std::string zones;         // the zone polygon shapefile, with or without ".shp"
  std::string zoneField;
  std::string year;
  // Set in a part run: the month's rasters are a band of this whole grid,
  // and each table filled also gets its part file (stage/stat_parts.h).
  std::optional<StatTablePart> part = std::nullopt;
};
StatTableSettings statTableSettings(const RunSettings& settings);

// Deletes folder/name.dbf and the table's part file when they exist and
// creates the empty table. A failure shows its description alone; false
// then (the table may be missing).
bool CreateStatTable(const std::string& folder, const std::string& name, Ui& ui);

// The zonal statistics of the month's grid over the zones, appended to the
// table of that name in the output folder as the month's block of rows.
// Opening the zones or computing the statistics throws to the calling stage;
// a failure while writing the rows is shown by GotoStatTable, which keeps the
// rows stored so far, and gives false. In a part run the month's counts and
// exact sums are also added to the table's part file once its rows are
// stored; a failure there throws to the calling stage.
bool ZonalStatsToTable(const Raster& raster, const std::string& name, long month, const StatTableSettings& settings,
                       Ui& ui);

// ZonalStatsToTable of a month's grid made strip by strip: add() each strip
// of the grid as it is computed, then toTable() once the grid is saved. The
// zones' counts and exact sums of the strips add up to the whole grid's, so
// the rows are those ZonalStatsToTable writes for the whole grid, byte for
// byte. A fault with the zones (not set, not opening, no such field) is kept
// and thrown by toTable, as ZonalStatsToTable throws it after the grid is
// saved.
class ZonalStrips {
 public:
  // grid: the month's result grid the strips are windows of.
  ZonalStrips(const StatTableSettings& settings, const GridSpec& grid);
  // The strip's cells: window.cols wide, on windowGrid(grid, window).
  void add(const Raster& strip, const GridWindow& window);
  bool toTable(const std::string& name, long month, Ui& ui);

 private:
  StatTableSettings settings_;
  GridSpec grid_;
  std::optional<FeatureClass> zones_;
  std::exception_ptr problem_;
  ZoneSums sums_;
};

// The table folder/name.dbf, or nothing after showing "Error in opening table".
std::optional<DbaseTable> OpenDbfTable(const std::string& folder, const std::string& name, Ui& ui);

// Adds the table to the map's standalone tables and refreshes the table of
// contents; nothing for no table or no map. A failure shows "Error in Adding
// table" and gives false.
bool AddTableToMap(Map* map, const std::optional<DbaseTable>& table, Ui& ui);

}  // namespace fallowmere
