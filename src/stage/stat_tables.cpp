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
  std::optional<DbaseTable> table = OpenDbfTable(settings.outputFolder, name, ui);
  if (settings.zones.empty()) throw InputError("No zone shapefile is set in the run settings");
  FeatureClass zones = FeatureClass::openPath(withoutShpExtension(settings.zones));
  const std::vector<ZoneAreaMean> zonal =
      settings.part ? zonalAreaMean(raster, zones, settings.zoneField, settings.part->whole, settings.part->row0)
                    : zonalAreaMean(raster, zones, settings.zoneField);
  const std::string depthField = statTablePrefix(name) + "_D_Ft";
  if (!GotoStatTable(month, zonal, table ? &*table : nullptr, depthField, ui)) return false;
  if (settings.part) appendStatTablePart(settings.outputFolder, name, month, settings.part->whole.cellSize, zonal);
  return true;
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
