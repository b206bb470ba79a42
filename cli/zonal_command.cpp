// fallowmere zonal: zonal statistics of a raster over zone polygons, one row
// per zone polygon in feature order.

#include <cmath>
#include <iostream>
#include <memory>

#include "app/zonal.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "common/csv.h"
#include "common/json.h"
#include "gis/field_value.h"

namespace fallowmere::cli {

namespace {

struct ZonalOptions {
  // The parser fills the request in place, and it goes to runZonal unchanged.
  ZonalRequest request;
  bool json = false;
};

int runZonalCommand(const ZonalOptions& o) {
  ZonalResult result = runZonal(o.request);
  const auto& rows = result.rows;
  // One flag for the whole zone column, so the zones of a JSON array are all numbers or all
  // strings, apart from nulls.
  const bool numericZone = result.numericZones;
  if (o.json) {
    std::cout << "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      json::ObjectWriter w;
      // Null has to be tested before the numeric branch, which dereferences valueNumber without
      // asking whether it holds a value.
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
    // A NaN mean is caught here because json::number would write it as null; the CSV row ends
    // after its second comma instead. The zone is printed as text whether or not it is numeric.
    for (const auto& r : rows)
      std::cout << csvField(valueText(r.zone)) << "," << json::number(r.area) << ","
                << (std::isnan(r.mean) ? std::string() : json::number(r.mean)) << "\n";
  }
  return std::cout.good() ? 0 : 1;
}

}  // namespace

void addZonalCommand(CLI::App& app, const GlobalOptions& /*global*/, Runner& runner) {
  // The options are bound to the parser by address and outlive this function through the copies of
  // the pointer held by the callback and the runner.
  auto o = std::make_shared<ZonalOptions>();
  auto* cmd = app.add_subcommand(
      "zonal",
      "Zonal statistics of a raster over zone polygons: one row per polygon with its zone value, "
      "Area (its cells that are not NoData x cell area, square map units) and Mean (empty when it has no cells)");
  // The three positionals are filled in the order they are added: raster, zones, field.
  cmd->add_option("RASTER", o->request.raster, "Value raster (any format GDAL reads; the extension may be left out)")
      ->required();
  cmd->add_option("ZONES", o->request.zones, "Zone polygon shapefile (with or without .shp)")->required();
  cmd->add_option("FIELD", o->request.field, "Zone field of the shapefile")->required();
  addJson(*cmd, o->json, "Print a JSON array of {zone, Area, Mean} objects instead of CSV");
  cmd->callback([&runner, o] { runner = [o] { return runZonalCommand(*o); }; });
}

}  // namespace fallowmere::cli
