/*
 * Scores a line against its sample and gathers an interpolation outcome into the record for one
 * grid.
 */
#include "stage/diagnostics.h"

#include <limits>

namespace fallowmere {

double lineR2(std::span<const std::array<double, 2>> sample, double slope, double intercept) {
  if (sample.empty()) return std::numeric_limits<double>::quiet_NaN();
  double mean = 0, total = 0, residual = 0;
  for (const auto& s : sample) mean += s[1];
  mean /= static_cast<double>(sample.size());
  for (const auto& s : sample) {
    const double e = s[1] - (intercept + slope * s[0]);
    total += (s[1] - mean) * (s[1] - mean);
    residual += e * e;
  }
  // A single pair or equal values give a total of 0, which would divide by zero. Values 1, 2, 3
  // against a flat line at 2 give 1 - 2/2 = 0.
  return total > 0 ? 1 - residual / total : std::numeric_limits<double>::quiet_NaN();
}

GridDiagnostics gridDiagnostics(std::string grid, std::string parameter, int month,
                                const InterpolationOutcome& result) {
  // leftOut and elevationFit stay empty, as the outcome is not consulted for them.
  GridDiagnostics d;
  d.grid = std::move(grid);
  d.parameter = std::move(parameter);
  d.month = month;
  d.method = result.method;
  d.variogram = result.variogram;
  d.krigingFailure = result.krigingFailure;
  d.crossValidation = result.diagnostics;
  return d;
}

}  // namespace fallowmere
