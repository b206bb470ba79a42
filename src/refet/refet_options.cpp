/*
 * Turns the settings record into typed options in one pass. Bad input does not stop the
 * conversion: an unknown method leaves a null pointer, a bad year leaves an empty optional with
 * its message, and unit problems are collected as texts for the caller to check.
 */
#include "refet/refet_options.h"

#include <array>
#include <cmath>

#include "common/numbers.h"
#include "gis/month_names.h"
#include "refet/cell_refet.h"
#include "settings/settings_text.h"

namespace fallowmere {

namespace {

// The fields whose texts the stage turns into its enums.
constexpr std::array<std::string_view, 3> kUnitFields = {"UnitDEM", "UnitSiteEle", "UnitTemperature"};

// The year as the run converts it: the number rounded, halves to even.
std::optional<long> wholeYear(const std::string& text, std::string& problem) {
  ParsedNumber parsed = parseNumberText(text);
  // The bound keeps the cast below in range where long has 32 bits, whose maximum is 2147483647. A
  // fraction is accepted and rounded: 2000.5 gives 2000.
  if (!parsed.ok() || std::fabs(parsed.value) > 2e9) {
    problem = "Type mismatch: the year '" + text + "' is not a whole number";
    return std::nullopt;
  }
  return static_cast<long>(std::nearbyint(parsed.value));
}

}  // namespace

RefETOptions RefETOptions::fromSettings(const RunSettings& s) {
  RefETOptions o;
  o.settings = s;
  o.methodCode = s.RefETMethod;
  o.method = findRefETMethod(s.RefETMethod);
  o.temperatureOnly = isTemperatureOnlyMethod(s.RefETMethod);
  o.problems = settingsProblems(s, kUnitFields);
  o.demUnit = s.UnitDEM == "Feet" ? LengthUnit::Feet : LengthUnit::Meters;
  o.stationElevationUnit = s.UnitSiteEle == "Feet" ? LengthUnit::Feet : LengthUnit::Meters;
  o.temperatureUnit = s.UnitTemperature == "Degree F" ? TemperatureUnit::Fahrenheit : TemperatureUnit::Celsius;
  o.firstMonth = MonthNumber(s.MonB);
  o.lastMonth = MonthNumber(s.MonE);
  o.weatherFirstMonth = o.firstMonth;
  o.weatherLastMonth = o.lastMonth;
  if (!o.temperatureOnly) {
    // The widened range stops at the year's ends: Mar to Dec needs weather for months 2 to 12, not
    // 13.
    o.weatherFirstMonth = s.MonB == "Jan" ? 1 : o.firstMonth - 1;
    o.weatherLastMonth = s.MonE == "Dec" ? 12 : o.lastMonth + 1;
  }
  o.year = wholeYear(s.Year, o.yearProblem);
  return o;
}

}  // namespace fallowmere
