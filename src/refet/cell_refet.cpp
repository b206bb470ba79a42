/*
 * Computes one cell's radiation, fills in unavailable weather and passes the cell to the model
 * that findRefETMethod gives for the code. The monthly path writes its fill-ins into the caller's
 * cell, from where they can be stored. The daily path makes none, so it needs a cell already
 * filled.
 */
#include "refet/cell_refet.h"

#include <cmath>
#include <string>

#include "common/exact_powers.h"
#include "common/numbers.h"
#include "refet/refet_methods.h"
#include "settings/settings_dialog.h"

namespace fallowmere {

namespace {

// Ks * (TM - TN)^0.5 * SA, where a negative range cannot be raised to 0.5.
double estimatedSolarRadiation(double ks, double tm, double tn, double sa) {
  double range = tm - tn;
  if (range < 0)
    throw MathError("Invalid procedure call or argument: the temperature range TM - TN (" + formatFixed(range, 6) +
                    ") is negative in the solar radiation estimate");
  // With ks 0.16, tm 30, tn 14 and sa 40 the range is 16, its root 4 and the result 25.6.
  return ks * powHalf(range) * sa;
}

}  // namespace

double methodCodeValue(std::string_view code) {
  return leadingNumber(code);
}

bool isTemperatureOnlyMethod(std::string_view code) {
  if (const RefETMethodTraits* method = findRefETMethod(code)) return method->temperatureOnly;
  // A code without a method is read by its number, as the original compared it.
  double v = methodCodeValue(code);
  // "7" gives true and so gets no fill-ins; text without a leading number reads as 0, gives false
  // and gets them, though no model runs.
  return v >= 4 && v != 6;
}

bool isKnownMethod(std::string_view code) {
  return findRefETMethod(code) != nullptr;
}

// Members initialize in declaration order, so method must stay declared before model, which reads
// it.
MethodCode::MethodCode(std::string_view code)
    : temperatureOnly(isTemperatureOnlyMethod(code)),
      method(findRefETMethod(code)),
      model(method != nullptr ? static_cast<int>(method->id) : 0) {}

CellResult calculateCellRefET(const clsModels& models, std::string_view code, CellWeather& c,
                              const FillInSettings& fill, long day, long month, long year,
                              const LatitudeTerms* terms, const ElevationTerms* elevationTerms) {
  return calculateCellRefET(models, MethodCode(code), c, fill, day, month, year, terms, elevationTerms);
}

CellResult calculateCellRefET(const clsModels& models, const MethodCode& code, CellWeather& c,
                              const FillInSettings& fill, long day, long month, long year,
                              const LatitudeTerms* terms, const ElevationTerms* elevationTerms) {
  CellResult result;
  // Radiation comes first because the solar estimate below is scaled by it; it is returned even
  // when the code has no model.
  result.ra = ExtraterrestrialRad(c.latitude, day, month, year, terms);
  if (!code.temperatureOnly) {
    if (!fill.hasSR) c.sr = estimatedSolarRadiation(fill.ks, c.tm, c.tn, result.ra);
    if (!fill.hasWS) c.ws = fill.windSpeedEstimate;
    // A tn of 12 with ko 2 gives a dew point of 10.
    if (!fill.hasTdew) c.td = c.tn - fill.ko;
  }
  if (code.method != nullptr)
    result.refet = code.method->monthly(ModelCall{models, c, day, month, year, terms, elevationTerms});
  return result;
}

std::optional<double> cellDailyRate(const clsModels& models, std::string_view code, const CellWeather& c,
                                    long day, long month, long year) {
  const RefETMethodTraits* method = findRefETMethod(code);
  // A known method may still lack a daily function, so both pointers are checked.
  if (method == nullptr || method->daily == nullptr) return std::nullopt;
  return method->daily(ModelCall{models, c, day, month, year, nullptr, nullptr});
}

}  // namespace fallowmere
