#include "refet/cell_refet.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace fallowmere {

namespace {

// Ks * (TM - TN)^0.5 * SA, where a negative range cannot be raised to 0.5.
double estimatedSolarRadiation(double ks, double tm, double tn, double sa) {
  double range = tm - tn;
  if (range < 0)
    throw MathError("Invalid procedure call or argument: the temperature range TM - TN (" + std::to_string(range) +
                    ") is negative in the solar radiation estimate");
  return ks * std::pow(range, 0.5) * sa;
}

}  // namespace

double methodCodeValue(std::string_view code) {
  std::size_t i = 0;
  while (i < code.size() && (code[i] == ' ' || code[i] == '\t')) ++i;
  std::string text(code.substr(i));
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() ? 0.0 : v;
}

bool isTemperatureOnlyMethod(std::string_view code) {
  double v = methodCodeValue(code);
  return v >= 4 && v != 6;
}

bool isKnownMethod(std::string_view code) {
  return code.size() == 1 && code[0] >= '1' && code[0] <= '6';
}

MethodCode::MethodCode(std::string_view code)
    : temperatureOnly(isTemperatureOnlyMethod(code)), model(isKnownMethod(code) ? code[0] - '0' : 0) {}

CellResult calculateCellRefET(const clsModels& models, std::string_view code, CellWeather& c,
                              const FillInSettings& fill, long day, long month, long year,
                              const LatitudeTerms* terms, const ElevationTerms* elevationTerms) {
  return calculateCellRefET(models, MethodCode(code), c, fill, day, month, year, terms, elevationTerms);
}

CellResult calculateCellRefET(const clsModels& models, const MethodCode& code, CellWeather& c,
                              const FillInSettings& fill, long day, long month, long year,
                              const LatitudeTerms* terms, const ElevationTerms* elevationTerms) {
  CellResult result;
  result.ra = ExtraterrestrialRad(c.latitude, day, month, year, terms);
  if (!code.temperatureOnly) {
    if (!fill.hasSR) c.sr = estimatedSolarRadiation(fill.ks, c.tm, c.tn, result.ra);
    if (!fill.hasWS) c.ws = fill.windSpeedEstimate;
    if (!fill.hasTdew) c.td = c.tn - fill.ko;
  }
  switch (code.model) {
    case 1:
      result.refet = models.AscePM(1, 0, c.tm, c.tn, c.td, c.ea, c.rh, c.sr, c.ws, c.gg, c.elevation, c.latitude,
                                   day, month, year, terms, elevationTerms);
      break;
    case 2:
    case 3:
      result.refet = models.AscePM(1, 1, c.tm, c.tn, c.td, c.ea, c.rh, c.sr, c.ws, c.gg, c.elevation, c.latitude,
                                   day, month, year, terms, elevationTerms);
      break;
    case 4: result.refet = models.Hargreaves1985(c.tm, c.tn, c.latitude, day, month, year, terms); break;
    case 5: result.refet = models.SCS_Blaney_Criddle(c.tm, c.tn, c.latitude, month, year, terms); break;
    case 6:
      result.refet = models.Taylor(1, 0, c.tm, c.tn, c.td, c.ea, c.rh, c.sr, c.ws, c.gg, c.elevation, c.latitude,
                                   day, month, year, terms, elevationTerms);
      break;
    default: break;
  }
  return result;
}

std::optional<double> cellDailyRate(const clsModels& models, std::string_view code, const CellWeather& c,
                                    long day, long month, long year) {
  if (code == "1")
    return models.AscePMRate(1, 0, c.tm, c.tn, c.td, c.ea, c.rh, c.sr, c.ws, c.gg, c.elevation, c.latitude, day,
                             month, year);
  if (code == "2" || code == "3")
    return models.AscePMRate(1, 1, c.tm, c.tn, c.td, c.ea, c.rh, c.sr, c.ws, c.gg, c.elevation, c.latitude, day,
                             month, year);
  if (code == "4") return models.Hargreaves1985Rate(c.tm, c.tn, c.latitude, day, month, year);
  if (code == "6")
    return models.TaylorRate(1, c.tm, c.tn, c.td, c.ea, c.rh, c.sr, c.gg, c.elevation, c.latitude, day, month, year);
  return std::nullopt;
}

}  // namespace fallowmere
