/*
 * Fits a value-elevation line and writes it into expression text, with the numbers kept equal to
 * that text. fitLine comes first; its FittedLine then feeds the departure, which subtracts the
 * line, and the trend, which adds it back.
 */
#include "stage/fitted_line.h"

#include <algorithm>
#include <cmath>

#include "common/numbers.h"
#include "refet/models.h"

namespace fallowmere {

std::string plainDecimal(double v) {
  if (v == 0) return "0";
  if (!std::isfinite(v)) return formatShortest(v);
  const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(v))));
  // 123.4 has magnitude 2 and gets 12 decimals, 0.0065 has magnitude -3 and gets 17; both make 15
  // significant digits.
  std::string s = formatFixed(v, std::max(0, 14 - magnitude));
  // Without a point the zeros belong to the whole number and must stay.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

FittedLine fitLine(std::span<const std::array<double, 2>> sample) {
  double b = 0, a = 0;
  LinearRegression(sample, b, a);
  FittedLine line;
  line.slopeText = plainDecimal(b);
  line.interceptText = plainDecimal(a);
  // Reading the text back drops digits beyond it.
  line.slope = parseDouble(line.slopeText).value_or(b);
  line.intercept = parseDouble(line.interceptText).value_or(a);
  return line;
}

std::string departureExpression(std::string_view valueField, std::string_view stationDataset, bool feet,
                                const FittedLine& line) {
  return "[" + std::string(valueField) + "]-" + line.slopeText + " * [" + std::string(stationDataset) + ".ELEVATION]" +
         (feet ? " * 0.3048 -" : " -") + line.interceptText;
}

double departureOf(double value, double elevation, bool feet, const FittedLine& line) {
  // Multiplies in the same order as departureExpression, so keep the two in step.
  return feet ? value - line.slope * elevation * 0.3048 - line.intercept
              : value - line.slope * elevation - line.intercept;
}

std::string trendExpression(std::string_view surfaceName, const FittedLine& line) {
  return "[" + std::string(surfaceName) + "] + " + line.interceptText + " + " + line.slopeText + " * [DEM] ";
}

}  // namespace fallowmere
