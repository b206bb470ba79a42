#include "stage/diagnostics.h"

namespace fallowmere {

GridDiagnostics gridDiagnostics(std::string grid, std::string parameter, int month, const InterpolationResult& result) {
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
