/*
 * Fills a statistics table month by month, from a whole raster or from strips of it. Both ways
 * compute one row per zone and end in storeMonth, which appends the rows to the dBASE table and,
 * in a part run, adds the month to the part file. CreateStatTable has to come first, as it starts
 * the table afresh. Failures of the table are shown and returned, while failures of the zones, the
 * statistics or writing the part file are thrown.
 */
#include "stage/stat_tables.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "common/error.h"
#include "gis/feature_class.h"
#include "gis/field_value.h"
#include "gis/stat_table.h"
#include "host/map.h"
#include "host/ui.h"
#include "settings/run_settings.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

// The comparison ignores case, so "zones.SHP" gives "zones"; a bare ".shp" is kept, as cutting it
// would leave an empty path.
std::string withoutShpExtension(const std::string& path) {
  if (path.size() > 4 && equalsIgnoreCase(std::string_view(path).substr(path.size() - 4), ".shp"))
    return path.substr(0, path.size() - 4);
  return path;
}

// Writes the month's rows: row i is the zone polygon i (feature order), its
// own polygon area beside its cells' area and mean.
bool GotoStatTable(long month, const std::vector<ZoneAreaMean>& zonal, DbaseTable* table, const std::string& depthField,
                   Ui& ui) {
  try {
    // Null comes from a failed open that OpenDbfTable has already shown; the throw lands in the
    // catch below, so a second message follows and the stage gets false.
    if (table == nullptr) throw IoError("the statistics table is not open");
    std::vector<StatRow> rows;
    rows.reserve(zonal.size());
    for (const ZoneAreaMean& z : zonal)
      rows.push_back(statRowFor(valueText(z.zone), z.polygonArea, z.cellArea, z.mean, month));
    appendStatRows(*table, depthField, rows);
    return true;
  } catch (const std::exception& e) {
    ui.message(std::string(kGotoStatTableError) + e.what());
    return false;
  }
}

FeatureClass openZones(const StatTableSettings& settings) {
  if (settings.zones.empty()) throw InputError("No zone shapefile is set in the run settings");
  return FeatureClass::openPath(withoutShpExtension(settings.zones));
}

// The month's rows into the open table (or the failure of opening it), then
// in a part run the part file.
bool storeMonth(const std::vector<ZoneAreaMean>& zonal, std::optional<DbaseTable>& table, const std::string& name,
                long month, const StatTableSettings& settings, Ui& ui) {
  const std::string depthField = statTablePrefix(name) + "_D_Ft";
  // A failed append returns before the part file is touched, so a month enters it only once its
  // rows are stored.
  if (!GotoStatTable(month, zonal, table ? &*table : nullptr, depthField, ui)) return false;
  if (settings.part) appendStatTablePart(settings.outputFolder, name, month, settings.part->whole.cellSize, zonal);
  return true;
}

}  // namespace

StatTableSettings statTableSettings(const RunSettings& settings) {
  return {settings.OutWorkspace, settings.Zones, settings.ZoneField, settings.Year};
}

bool CreateStatTable(const std::string& folder, const std::string& name, Ui& ui) {
  try {
    // A part file left beside the new table would add old months to it.
    const fs::path parts = fs::path(folder) / statPartsFileName(name);
    std::error_code ec;
    if (fs::exists(parts, ec) && !fs::remove(parts, ec))
      throw IoError("Cannot remove the old part file " + parts.string() + ": " + ec.message());
    createStatTableFile(folder, name);
    return true;
  } catch (const std::exception& e) {
    ui.message(e.what());
    return false;
  }
}

bool ZonalStatsToTable(const Raster& raster, const std::string& name, long month, const StatTableSettings& settings,
                       Ui& ui) {
  // Opening comes first, so its message precedes a fault of the zones; without a table the
  // statistics are still computed and storeMonth then gives false.
  std::optional<DbaseTable> table = OpenDbfTable(settings.outputFolder, name, ui);
  FeatureClass zones = openZones(settings);
  const std::vector<ZoneAreaMean> zonal =
      settings.part ? zonalAreaMean(raster, zones, settings.zoneField, settings.part->whole, settings.part->row0)
                    : zonalAreaMean(raster, zones, settings.zoneField);
  return storeMonth(zonal, table, name, month, settings, ui);
}

ZonalStrips::ZonalStrips(const StatTableSettings& settings, const GridSpec& grid) : settings_(settings), grid_(grid) {
  try {
    zones_ = openZones(settings_);
  } catch (...) {
    problem_ = std::current_exception();
  }
}

void ZonalStrips::add(const Raster& strip, const GridWindow& window) {
  // After the first fault later strips are skipped, which also keeps zones_ from being
  // dereferenced when it never opened.
  if (problem_) return;
  try {
    // The window's place in the grid the zones are burnt on: in a part run
    // that is the whole grid the month's band is cut from.
    const GridSpec& whole = settings_.part ? settings_.part->whole : grid_;
    // With a band starting at row 200 of the whole grid, a strip at window row 50 is burnt from
    // row 250. Columns need no shift, as the band spans the whole grid's columns.
    const long row0 = (settings_.part ? settings_.part->row0 : 0) + window.row0;
    sums_.add(zonalStatistics(strip, *zones_, settings_.zoneField, whole, row0, window.col0), zones_->name());
  } catch (...) {
    problem_ = std::current_exception();
  }
}

bool ZonalStrips::toTable(const std::string& name, long month, Ui& ui) {
  std::optional<DbaseTable> table = OpenDbfTable(settings_.outputFolder, name, ui);
  // The rethrow waits until the table is opened, the same order as in ZonalStatsToTable; past this
  // line zones_ holds a value.
  if (problem_) std::rethrow_exception(problem_);
  if (sums_.empty()) throw InputError("No strip of the grid was summarised for " + name);
  const GridSpec& whole = settings_.part ? settings_.part->whole : grid_;
  return storeMonth(zoneAreaMeans(sums_.rows(whole.cellSize), *zones_), table, name, month, settings_, ui);
}

std::optional<DbaseTable> OpenDbfTable(const std::string& folder, const std::string& name, Ui& ui) {
  try {
    return DbaseTable::open(folder, name);
  } catch (const std::exception&) {
    ui.message(std::string(kOpenTableError));
    return std::nullopt;
  }
}

bool AddTableToMap(Map* map, const std::optional<DbaseTable>& table, Ui& ui) {
  try {
    // No table or no map counts as success, so false is returned only when the map throws.
    if (table && map != nullptr) {
      map->addTable(table->path(), table->name());
      map->refresh();
    }
    return true;
  } catch (const std::exception&) {
    ui.message(std::string(kAddTableError));
    return false;
  }
}

}  // namespace fallowmere
