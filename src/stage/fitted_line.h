#pragma once
// The straight line of a station value against station elevation that the
// elevation-detrended grids are made with (temperatures, precipitation): the
// fit, the number text it is written into the expressions with, and the
// departure and trend expressions built from that text.

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace fallowmere {

// A number as plain decimal text: up to 15 significant digits, a leading
// minus sign when negative, no exponent, trailing zeros dropped; the same
// under every locale.
std::string plainDecimal(double value);

// The fitted line, per metre of elevation. The numbers are those the texts
// read back as, so what is computed is what the expressions say.
struct FittedLine {
  double slope = 0;
  double intercept = 0;
  std::string slopeText = "0";
  std::string interceptText = "0";
};

// LinearRegression over the (elevation in metres, value) pairs. Throws the
// regression's Error for a sample it cannot fit (no pair, one pair, or all at
// one elevation).
FittedLine fitLine(std::span<const std::array<double, 2>> sample);

// "[" & field & "]-" & b & " * [" & stn & ".ELEVATION] * 0.3048 -" & a for
// station elevations in feet, without " * 0.3048" for metres.
std::string departureExpression(std::string_view valueField, std::string_view stationDataset, bool feet,
                                const FittedLine& line);
// The departure of one station: value - b * elevation-in-metres - a.
double departureOf(double value, double elevation, bool feet, const FittedLine& line);

// "[" & surface & "] + " & a & " + " & b & " * [DEM] ": departure plus the line.
std::string trendExpression(std::string_view surfaceName, const FittedLine& line);

}  // namespace fallowmere
