// fallowmere zonal: zonal statistics of a raster over zone polygons, one row
// per zone polygon in feature order.

#include <cmath>
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "common/json.h"
#include "common/memory.h"
#include "gis/platform.h"

namespace fallowmere::cli {

namespace {

struct ZonalOptions {
  std::string raster, zones, field;
  bool json = false;
};

// CSV text field: quoted when it holds a comma, a quote or a line break.
std::string csvText(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

int runZonal(const ZonalOptions& o) {
  {
    // The values and the zones burnt onto their grid, in memory at once.
    const GridSpec g = readGridSpec(o.raster);
    requireMemory(g.cellCountTotal() * 2 * sizeof(float),
                  "zonal statistics over " + std::to_string(g.cols) + " x " + std::to_string(g.rows) + " cells");
  }
  Raster values = readRaster(o.raster);
  FeatureClass zones =
      FeatureClass::openPath(o.zones.size() > 4 && equalsIgnoreCase(o.zones.substr(o.zones.size() - 4), ".shp")
                                 ? o.zones.substr(0, o.zones.size() - 4)
                                 : o.zones);
  auto rows = zonalStatistics(values, zones, o.field);
  FieldType zoneType = zones.fields()[static_cast<std::size_t>(zones.requireField(o.field))].type;
  bool numericZone = zoneType == FieldType::Integer || zoneType == FieldType::Double || zoneType == FieldType::Single ||
                     zoneType == FieldType::ObjectId;
  if (o.json) {
    std::cout << "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      json::ObjectWriter w;
      if (isNull(rows[i].zone))
        w.null("zone");
      else if (numericZone)
        w.num("zone", *valueNumber(rows[i].zone));
      else
        w.str("zone", valueText(rows[i].zone));
      w.num("Area", rows[i].area).num("Mean", rows[i].mean);  // a zone without cells has a null Mean
      std::cout << (i ? ",\n " : "") << w.finish();
    }
    std::cout << "]\n";
  } else {
    std::cout << "zone,Area,Mean\n";
    for (const auto& r : rows)
      std::cout << csvText(valueText(r.zone)) << "," << json::number(r.area) << ","
                << (std::isnan(r.mean) ? std::string() : json::number(r.mean)) << "\n";
  }
  return std::cout.good() ? 0 : 1;
}

}  // namespace

void addZonalCommand(CLI::App& app, const GlobalOptions& /*global*/, Runner& runner) {
  auto o = std::make_shared<ZonalOptions>();
  auto* cmd = app.add_subcommand(
      "zonal",
      "Zonal statistics of a raster over zone polygons: one row per polygon with its zone value, "
      "Area (its cells that are not NoData x cell area, square map units) and Mean (empty when it has no cells)");
  cmd->add_option("RASTER", o->raster, "Value raster (any format GDAL reads; the extension may be left out)")
      ->required();
  cmd->add_option("ZONES", o->zones, "Zone polygon shapefile (with or without .shp)")->required();
  cmd->add_option("FIELD", o->field, "Zone field of the shapefile")->required();
  cmd->add_flag("--json", o->json, "Print a JSON array of {zone, Area, Mean} objects instead of CSV");
  cmd->callback([&runner, o] { runner = [o] { return runZonal(*o); }; });
}

}  // namespace fallowmere::cli
