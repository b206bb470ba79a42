#pragma once
// Reference ET of one cell for one month, as the per-cell calculation does
// it: Ra into SA, the fill-ins of unavailable inputs, then the model chosen
// by the method code (its row of refet_methods.h).

#include <optional>
#include <string_view>

#include "refet/models.h"

namespace fallowmere {

// One row of the cell table. td, sr and ws may be replaced by fill-ins.
struct CellWeather {
  double tm = 0;         // mean daily maximum temperature, deg C
  double tn = 0;         // mean daily minimum temperature, deg C
  double td = kMissing;  // dew point, deg C
  double ea = kMissing;  // actual vapour pressure, kPa (the cell table passes 999)
  double rh = kMissing;  // mean relative humidity, % (the cell table passes 999)
  double sr = kMissing;  // solar radiation, MJ m-2 d-1
  double ws = 0;         // wind speed at 2 m, m/s
  double gg = 0;         // soil heat flux, MJ m-2 d-1
  double elevation = 0;  // m
  double latitude = 0;   // decimal degrees, north positive
};

// What the run declared available, and the estimates used otherwise.
struct FillInSettings {
  bool hasTdew = false;
  bool hasSR = false;
  bool hasWS = false;
  double ks = 0.16;
  double ko = 2.0;
  double windSpeedEstimate = 2.0;
};

// The numeric value of a method code, read as the original did: the leading
// number of the text, 0 when there is none.
double methodCodeValue(std::string_view code);
// Codes whose numeric value is 4 or more and not 6 take temperatures only
// and get no fill-ins.
bool isTemperatureOnlyMethod(std::string_view code);
// A code with a method ("1" to "6" exactly).
bool isKnownMethod(std::string_view code);

// A method code read once for a whole grid: what the per-cell calculation
// decides from it, so no cell parses the text again.
struct RefETMethodTraits;
struct MethodCode {
  explicit MethodCode(std::string_view code);
  bool temperatureOnly = false;               // no fill-ins
  const RefETMethodTraits* method = nullptr;  // null: no model
  int model = 0;                              // the method's number; 0: no model
};

struct CellResult {
  double ra = 0;                  // the "SA" value written for the cell
  std::optional<double> refet;    // inches per month; empty when the code calls no model
};

// Throws MathError where a model or a fill-in fails (SCS_Blaney_Criddle
// reports its own errors through the models' Ui and returns 0).
// terms: the latitude terms of the cell's grid row, elevationTerms those of
// its elevation, when the caller has them.
CellResult calculateCellRefET(const clsModels& models, std::string_view code, CellWeather& cell,
                              const FillInSettings& fill, long day, long month, long year,
                              const LatitudeTerms* terms = nullptr, const ElevationTerms* elevationTerms = nullptr);
CellResult calculateCellRefET(const clsModels& models, const MethodCode& code, CellWeather& cell,
                              const FillInSettings& fill, long day, long month, long year,
                              const LatitudeTerms* terms = nullptr, const ElevationTerms* elevationTerms = nullptr);

// The daily rate in mm/d behind the monthly result, for the codes that have
// one ("1", "2", "3", "4", "6"); empty for the others.
std::optional<double> cellDailyRate(const clsModels& models, std::string_view code, const CellWeather& cell,
                                    long day, long month, long year);

}  // namespace fallowmere
