/*
 * Converts between the month numbers 1 to 12 and fixed three-letter names, with every function
 * working from one table in month order.
 */
#include "gis/month_names.h"

#include <array>

namespace fallowmere {

namespace {
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}

std::span<const std::string_view> MonthNames() {
  return kMonthNames;
}

std::string MonthName(long month) {
  // Checked before the cast, as month 0 would otherwise become a huge index.
  if (month < 1 || month > 12) return {};
  return std::string(kMonthNames[static_cast<std::size_t>(month - 1)]);
}

long MonthNumber(std::string_view name) {
  for (std::size_t i = 0; i < kMonthNames.size(); ++i)
    if (kMonthNames[i] == name) return static_cast<long>(i + 1);
  return 0;
}

}  // namespace fallowmere
