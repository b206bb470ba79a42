/*
 * Writes two polygon layers and, on request, an irrigation database into one folder, and returns
 * the paths from which options() builds its settings. The layer and field names set in options()
 * must match those created in writeEfficiencyRegion, so a rename has to be made in both. The two
 * layers tile the same square, 0 to 200 in x and y.
 */
#include "support/efficiency_fixture.h"

#include <filesystem>

#include "common/numbers.h"
#include "gis/feature_class.h"
#include "gis/table_store.h"

namespace fallowmere::test {

// A WKT ring must end where it starts, so the lower left corner is written twice: 0, 0, 100, 200
// gives the corners (0 0), (100 0), (100 200), (0 200), (0 0).
std::string rectangleWkt(double xmin, double ymin, double xmax, double ymax) {
  auto n = [](double v) { return formatShortest(v); };
  return "POLYGON((" + n(xmin) + " " + n(ymin) + "," + n(xmax) + " " + n(ymin) + "," + n(xmax) + " " + n(ymax) + "," +
         n(xmin) + " " + n(ymax) + "," + n(xmin) + " " + n(ymin) + "))";
}

EfficiencyOptions EfficiencyRegion::options() const {
  EfficiencyOptions o;
  o.landUse = folder + "/landuse";
  o.zones = folder + "/zones";
  o.zoneField = "ZoneName";
  o.zonesFolder = folder;
  o.outWorkspace = out;
  // Every zone and field edge lies on a multiple of 50, so on a grid aligned to multiples of 10 no
  // edge cuts through a cell.
  o.cellSize = 10;
  return o;
}

EfficiencyRegion writeEfficiencyRegion(const std::string& folder, bool withDatabase) {
  std::filesystem::create_directories(folder);
  // The output folder is only named here, not created.
  EfficiencyRegion region{folder, folder + "/out"};
  {
    auto zones = FeatureClass::create(folder, "zones", GeometryKind::Polygon, "",
                                      {{"ZoneName", FieldType::Text, 30}, {"ZoneNo", FieldType::Integer, 4}});
    zones.appendFeature(rectangleWkt(0, 0, 100, 200), {kNorthZone, 1LL});
    zones.appendFeature(rectangleWkt(100, 0, 200, 200), {kSouthZone, 2LL});
    zones.flush();
  }
  {
    auto land = FeatureClass::create(folder, "landuse", GeometryKind::Polygon, "",
                                     {{"Descriptio", FieldType::Text, 40}, {"AREA", FieldType::Double, 18, 3}});
    struct Field {
      const char* crop;
      double xmin, ymin, xmax, ymax;
    };
    // Alfalfa crosses the zone border at x = 100, with 10000 of its 20000 in each zone. The four
    // areas add up to 40000, the whole square.
    for (const Field& f : {Field{"Vineyard", 0, 0, 50, 100}, Field{"Pasture", 0, 100, 50, 200},
                           Field{"Alfalfa", 50, 0, 150, 200}, Field{"Beans", 150, 0, 200, 200}})
      land.appendFeature(rectangleWkt(f.xmin, f.ymin, f.xmax, f.ymax),
                         {std::string(f.crop), (f.xmax - f.xmin) * (f.ymax - f.ymin)});
    land.flush();
  }
  if (withDatabase) {
    TableStore db = TableStore::create(folder + "/IrDB.sqlite");
    db.defineTable("IRMDDef",
                   {{"IRMD", FieldType::Text, 50}, {"IRMDEF", FieldType::Double}, {"IRMDDES", FieldType::Text, 255}});
    db.appendRows("IRMDDef", {"IRMD", "IRMDEF", "IRMDDES"},
                  {{std::string("Flood"), 50.0, std::string("Furrow and border")},
                   {std::string("Sprinkler"), 100.0, std::string("Centre pivot")},
                   {kDripMethod, 80.0, std::string("Micro-irrigation")},
                   {std::string("Subirrigation"), 0.0, std::string("Raised water table")}});
    // Defined but left without rows.
    db.defineTable("IRMD", {{"ZONEUNIT", FieldType::Text, 50},
                            {"IRMD", FieldType::Text, 50},
                            {"IRMDEF", FieldType::Double},
                            {"IRMDDES", FieldType::Text, 255}});
    const std::vector<std::string> methods = {"Flood", "Sprinkler", kDripMethod, "Subirrigation"};
    std::vector<FieldDef> dis1 = {{"ZONEUNIT", FieldType::Text, 50}};
    std::vector<FieldDef> dis2 = {{"ZONEUNIT", FieldType::Text, 50}, {"CropType", FieldType::Text, 50}};
    // One share column per method, named exactly as in IRMDDef; the rows below give their shares
    // in this order.
    for (const auto& m : methods) dis1.push_back({m, FieldType::Double}), dis2.push_back({m, FieldType::Double});
    db.defineTable("IR_Dis_1", dis1);
    db.defineTable("IR_Dis_2", dis2);
    std::vector<std::string> c1 = {"ZONEUNIT"}, c2 = {"ZONEUNIT", "CropType"};
    c1.insert(c1.end(), methods.begin(), methods.end());
    c2.insert(c2.end(), methods.begin(), methods.end());
    // The zone appears twice with different shares; the header lists the first row. The south zone
    // has none.
    db.appendRows("IR_Dis_1", c1, {{kNorthZone, 25.0, 75.0, 0.0, 0.0}, {kNorthZone, 100.0, 0.0, 0.0, 0.0}});
    // Alfalfa is repeated in the same way, and Beans has no row.
    db.appendRows("IR_Dis_2", c2,
                  {{kNorthZone, std::string("Grapes"), 0.0, 0.0, 100.0, 0.0},
                   {kNorthZone, std::string("Alfalfa"), 100.0, 0.0, 0.0, 0.0},
                   {kNorthZone, std::string("Alfalfa"), 0.0, 100.0, 0.0, 0.0},
                   {kNorthZone, std::string("Pasture/Hay Crops"), 0.0, 0.0, 0.0, 100.0}});
  }
  return region;
}

}  // namespace fallowmere::test
