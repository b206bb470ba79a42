#pragma once
// A tiny irrigated region for the efficiency work: two zones side by side
// whose names need quoting, four land-use fields, and an irrigation database
// with four methods (one whose name needs quoting as a column, one of
// efficiency 0) and default shares.
//
//   zones (ZoneName): "North O'Neil" x 0..100, `South "Bench"` x 100..200, y 0..200
//   land use (Descriptio): Vineyard x 0..50 y 0..100, Pasture x 0..50 y 100..200,
//                          Alfalfa x 50..150 y 0..200, Beans x 150..200 y 0..200
//   IRMDDef: Flood 50, Sprinkler 100, Drip "Micro" 80, Subirrigation 0
//   IR_Dis_1: North O'Neil: Flood 25, Sprinkler 75
//   IR_Dis_2: North O'Neil: Grapes (Drip 100), Alfalfa (Flood 100), Pasture/Hay Crops (Subirrigation 100)

#include <string>
#include <vector>

#include "irrigation/efficiency.h"

namespace fallowmere::test {

inline const std::string kNorthZone = "North O'Neil";
inline const std::string kSouthZone = "South \"Bench\"";
inline const std::string kDripMethod = "Drip \"Micro\"";

struct EfficiencyRegion {
  std::string folder;  // zones, land use and IrDB.sqlite
  std::string out;     // output folder
  EfficiencyOptions options() const;
};

// Writes the region into folder (the output folder is folder/out). The
// database is left out when withDatabase is false.
EfficiencyRegion writeEfficiencyRegion(const std::string& folder, bool withDatabase = true);

// A rectangle as WKT.
std::string rectangleWkt(double xmin, double ymin, double xmax, double ymax);

}  // namespace fallowmere::test
