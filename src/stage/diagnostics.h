#pragma once
// What a stage can tell about how one of its grids was made, for the run
// record and the report: the interpolation's method, variogram and
// cross-validation, the stations it used and left out, and the elevation fit
// the values were adjusted with.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gis/interpolation.h"

namespace fallowmere {

// A straight line fitted to the stations' values against their elevation
// (the lapse rate of a temperature, the precipitation-elevation relation).
struct ElevationFit {
  double slope = 0;
  double intercept = 0;
  double r2 = 0;
};

struct LeftOutStation {
  std::string station;
  std::string reason;
};

struct GridDiagnostics {
  std::string grid;       // the grid written ("TM_Mar")
  std::string parameter;  // what was interpolated ("Tmax", "PPT")
  int month = 0;          // 1-12; 0 when not monthly
  InterpolationMethod method = InterpolationMethod::InverseDistance;
  VariogramFit variogram;      // lag classes and the model, when kriging was tried
  std::string krigingFailure;  // why inverse distance weighting made the grid
  InterpolationDiagnostics crossValidation;
  std::vector<LeftOutStation> leftOut;
  std::optional<ElevationFit> elevationFit;
};

// r² of the line value = intercept + slope * elevation over the (elevation,
// value) pairs; NaN when the values do not vary.
double lineR2(std::span<const std::array<double, 2>> sample, double slope, double intercept);

// The diagnostics of one interpolation result.
GridDiagnostics gridDiagnostics(std::string grid, std::string parameter, int month, const InterpolationOutcome& result);

}  // namespace fallowmere
