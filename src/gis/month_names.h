#pragma once
// The three-letter month names that every monthly grid, field and layer name
// is built from.

#include <span>
#include <string>
#include <string_view>

namespace fallowmere {

// "Jan" ... "Dec" for 1 ... 12; the empty string for any other number.
std::string MonthName(long month);
// The position of the name, compared exactly and case-sensitively; 0 otherwise.
long MonthNumber(std::string_view name);
// The twelve names in month order.
std::span<const std::string_view> MonthNames();

}  // namespace fallowmere
