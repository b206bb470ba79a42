/*
 * Builds the month's station filter, whose strict bounds drop readings of exactly 0 or 1000.
 */
#include "precip/elevation_detrended.h"

namespace fallowmere {

std::string edkSelection(std::string_view table, std::string_view month) {
  const std::string f = std::string(table) + ".P_" + std::string(month);
  return f + " > 0" + " AND " + f + " < 1000";
}

}  // namespace fallowmere
