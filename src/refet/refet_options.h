#pragma once
// The reference ET stage's options: the settings record read once into what
// the stage decides from it, so no step looks at a settings text again.

#include <optional>
#include <string>
#include <vector>

#include "refet/refet_methods.h"
#include "settings/run_settings.h"

namespace fallowmere {

enum class LengthUnit { Meters, Feet };
enum class TemperatureUnit { Celsius, Fahrenheit };

// A length in the unit, in metres.
inline double toMetres(double value, LengthUnit unit) {
  return unit == LengthUnit::Feet ? value * 0.3048 : value;
}

struct RefETOptions {
  // The record as loaded: paths, the availability flags and the estimates.
  RunSettings settings;

  // The method code as the settings hold it: "RefET_<month>_<code>" carries
  // it even when no method has it (such a run writes NoData grids).
  std::string methodCode;
  const RefETMethodTraits* method = nullptr;  // null: a code without a method
  bool temperatureOnly = false;               // no dew point, radiation or wind grids, no soil heat flux

  LengthUnit demUnit = LengthUnit::Meters;
  LengthUnit stationElevationUnit = LengthUnit::Meters;
  TemperatureUnit temperatureUnit = TemperatureUnit::Celsius;

  // The run period, 1 to 12 (0 for a name that is no month); nothing is
  // computed when the first comes after the last.
  long firstMonth = 0, lastMonth = 0;
  // The months the weather grids cover: one more on each side for the
  // methods whose soil heat flux looks at the neighbouring months.
  long weatherFirstMonth = 0, weatherLastMonth = 0;

  // The year as a whole number; yearProblem says why there is none.
  std::optional<long> year;
  std::string yearProblem;

  // The settings the stage cannot run with (a unit outside its choices), as
  // messages; the stage refuses to start while there is one.
  std::vector<std::string> problems;

  static RefETOptions fromSettings(const RunSettings& settings);
};

}  // namespace fallowmere
