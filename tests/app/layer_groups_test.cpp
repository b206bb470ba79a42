/*
 * Checks the heading that resultGroupName builds from a command's program id and the run settings.
 * Each row of the table gives an id, two months and the expected text, while the year 2004 and
 * method 2 stay the same for all rows.
 */
#include "app/layer_groups.h"

#include <gtest/gtest.h>

#include "settings/run_settings.h"

namespace fallowmere {

TEST(ResultGroups, NamedAfterCommandPeriodAndMethod) {
  struct Row {
    const char* progId;
    const char* monB;
    const char* monE;
    const char* expected;
  };
  // Equal months collapse into one, so Apr to Apr gives "Apr 2004". Method 2 shows up in the ET
  // and Kc names alone, the efficiency name drops the period as well, and an id that makes no
  // result group gives an empty text.
  const Row rows[] = {
      {"Fallowmere.clsET_ReferenceET", "Jan", "Dec", "Reference ET, Jan\u2013Dec 2004, method 2"},
      {"Fallowmere.clsET_CropET", "Apr", "Apr", "Crop ET, Apr 2004, method 2"},
      {"Fallowmere.clsET_CropCoefficient", "Apr", "Jun", "Kc maps, Apr\u2013Jun 2004, method 2"},
      {"Fallowmere.clsPPT", "Apr", "Jun", "Precipitation, Apr\u2013Jun 2004"},
      {"Fallowmere.clsIR_NIR", "May", "Sep", "Net irrigation requirement, May\u2013Sep 2004"},
      {"Fallowmere.clsIR_IRR", "May", "Sep", "Irrigation water requirement, May\u2013Sep 2004"},
      {"Fallowmere.clsIR_EFF", "May", "Sep", "Irrigation efficiency"},
      {"Fallowmere.clsSettings", "May", "Sep", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.progId);
    RunSettings s = RunSettings::dialogDefaults(2004);
    s.RefETMethod = "2";
    s.MonB = row.monB;
    s.MonE = row.monE;
    EXPECT_EQ(resultGroupName(row.progId, s), row.expected);
  }
}

}  // namespace fallowmere
