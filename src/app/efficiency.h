#pragma once
// The irrigation efficiency work without its dialog, one operation a call:
// the dialog's questions are answered by the request, and each question is
// handed to the caller with its answer.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "irrigation/efficiency.h"
#include "stage/stage.h"

namespace fallowmere {

struct EfficiencyRequest {
  // Init: "Apply". Zones: the zone list. Zone: the zone selection. Estimate:
  // "Estimate EF". Show: the zone's IREF rows ("Show" first when cvef is
  // given). Map: "Make Map".
  enum class Operation { Init, Zones, Zone, Estimate, Show, Map };
  Operation operation = Operation::Zones;
  std::string settingsPath;
  std::string database;        // empty: the one proposed in the zones folder
  std::string zone;            // Zone, Estimate, Show
  bool recreateIref = false;   // "Table<IREF> Exists, Create new one?"
  bool replaceSummary = true;  // "Table<SumCrop> Exists, Replace it?"
  bool zoneDefaults = true;    // "Add default IR percentage?": IR_Dis_1 (true) or IR_Dis_2
  std::optional<double> cvef;  // Zone: 1.0 when empty; Show: rewrite CVEF when given
  // Told every question with the answer given.
  std::function<void(const std::string& question, const std::string& title, bool answer)> onQuestion;
};

struct EfficiencyResult {
  bool ok = false;       // the operation did all its work
  std::string database;  // the SQLite file worked on
  std::vector<std::string> zones;
  TableRows rows;                            // Show
  std::vector<std::string> withoutDefaults;  // Zone: rows that kept their shares
  StageResult map;                           // Map
};

// Loads the settings ("Run Settings First,Please!" when missing: ok false).
// A zone that the zones shapefile does not list, a database that is not
// there or not prepared by Init are InputErrors or IoErrors naming them.
EfficiencyResult runEfficiency(const EfficiencyRequest& request, const StageHost& host);

}  // namespace fallowmere
