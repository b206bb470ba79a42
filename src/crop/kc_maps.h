#pragma once
// The Kc maps: the land cover polygons joined to the Kc table by crop type
// and turned into one grid "Kc_" & month & "_" & method code per month of the
// run, holding each cell's crop coefficient; and the "Make Kc Maps"
// command's part after the Kc-Map Maker has closed, which shows the grids.

#include <string>
#include <string_view>

#include "settings/run_settings.h"
#include "stage/stage.h"

namespace fallowmere {

class Map;
class Ui;

// The texts of the map making and of the command.
inline constexpr std::string_view kNoLandUseInfo = "Land Use Info is not available, please input!";
inline constexpr std::string_view kNoKcInfo = "Crop Coefficient Info is not available, please input!";
inline constexpr std::string_view kNoCellSize = "Please input GRID cell size <10 - 500>";
inline constexpr std::string_view kKcMapsDone = "Kc-Maps have been generated successfully";
inline constexpr std::string_view kKcMapsNotMade = "Kc Maps will not be generated at this time";

// The cell size of the Kc grids from the dialog's box: the number the text
// starts with (0 when it starts with none), limited to 100 ... 500.
// "50" -> 100, "750" -> 500, "250m" -> 250, "abc" -> 100.
double kcCellSize(std::string_view boxText);

// "Kc_" & MonthName(month) & "_" & code.
std::string kcGridName(long month, std::string_view methodCode);

// What the dialog hands the map maker: the run settings it read when it
// opened, and its current Kc table, land cover (shapefile, with or without
// ".shp"), crop type field (empty: the land cover's last field, as the dialog
// preselects) and cell size text.
struct KcMapRequest {
  RunSettings settings;
  std::string kcTablePath, landCoverPath, cropTypeField, cellSizeText;
};

// "Make Kc Maps" of the dialog. Each polygon's crop type is looked up in the
// Kc table's first field (a left outer join: every polygon stays); a cell
// takes the month's coefficient of the polygon that holds its centre and is
// NoData where no polygon lies, where the crop type has no Kc row and where
// the coefficient is 0 (or empty). The grids cover the land cover's extent.
// Success shows kKcMapsDone and sets the Kc-maps-made flag; a failure shows
// its description, keeps the grids already made and leaves the flag as it was.
StageResult makeKcMaps(const KcMapRequest& request, StageHost& host);

// The Kc-maps-made flag: not saved, kept between openings of the dialog.
bool kcMapsMade();
void setKcMapsMade(bool made);
void resetKcMapsMade();  // the dialog's "Exit"

// The months' Kc grids added to the map, each with the Kc ramp and named
// after its grid. A failure shows its description; the layers added before
// it stay. False then.
bool addKcMapLayers(const RunSettings& settings, Map& map, Ui& ui);

// The "Make Kc Maps" command once the dialog has closed: without maps made
// it shows kKcMapsNotMade; else it loads the settings (or shows "Run Settings
// First,Please!") and adds the months' Kc grids to the map.
StageResult showKcMaps(const std::string& settingsPath, StageHost& host);

}  // namespace fallowmere
