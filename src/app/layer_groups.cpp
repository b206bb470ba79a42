/*
 * Looks the command's program id up in a fixed table whose flags decide whether the period and the
 * method code are appended to the title. An id outside the table gives an empty string.
 */
#include "app/layer_groups.h"

#include <utility>

#include "settings/run_settings.h"

namespace fallowmere {

namespace {

struct GroupOf {
  std::string_view progId;
  std::string_view title;
  bool monthly;    // the results are monthly grids: the period is named
  bool hasMethod;  // the grid names carry the reference ET method code
};

constexpr GroupOf kGroups[] = {
    {"Fallowmere.clsET_ReferenceET", "Reference ET", true, true},
    {"Fallowmere.clsET_CropCoefficient", "Kc maps", true, true},
    {"Fallowmere.clsET_CropET", "Crop ET", true, true},
    {"Fallowmere.clsPPT", "Precipitation", true, false},
    {"Fallowmere.clsIR_NIR", "Net irrigation requirement", true, false},
    {"Fallowmere.clsIR_EFF", "Irrigation efficiency", false, false},
    {"Fallowmere.clsIR_IRR", "Irrigation water requirement", true, false},
};

}  // namespace

std::string resultGroupName(std::string_view progId, const RunSettings& s) {
  for (const GroupOf& g : kGroups) {
    if (g.progId != progId) continue;
    std::string name(g.title);
    if (g.monthly) {
      // Equal months are named once: Jan to Jan in 2004 gives "Jan 2004", not a range. With both
      // months empty the year stands alone, without a leading blank.
      std::string period = s.MonB == s.MonE ? s.MonB : s.MonB + "\u2013" + s.MonE;
      if (!s.Year.empty()) period += (period.empty() ? "" : " ") + s.Year;
      if (!period.empty()) name += ", " + period;
    }
    if (g.hasMethod && !s.RefETMethod.empty()) name += ", method " + s.RefETMethod;
    return name;
  }
  return {};
}

}  // namespace fallowmere
