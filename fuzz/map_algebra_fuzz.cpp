// Map algebra on any text: a parse error or a result, evaluated over small
// rasters holding NoData, NaN, zero and extreme values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/error.h"
#include "gis/map_algebra.h"

namespace {

// A raster of 4 by 3 cells over x 0 to 40 and y 0 to 30. The seed rotates the twelve values, so
// that each name has different ones in the same cell: seed 0 starts with 0.0, seed 1 with -0.0.
fallowmere::Raster sample(int seed) {
  fallowmere::GridSpec g;
  g.xmin = 0;
  g.ymax = 30;
  g.cellSize = 10;
  g.cols = 4;
  g.rows = 3;
  fallowmere::Raster r(g, fallowmere::kNoData, 0.0f);
  const float values[] = {0.0f,  -0.0f, 1.5f, -2.0f, fallowmere::kNoData, std::numeric_limits<float>::quiet_NaN(),
                          3e38f, -3e38f, 1e-38f, 7.0f, 100.0f, -1.0f};
  for (std::size_t i = 0; i < r.cells.size(); ++i) r.cells[i] = values[(i + static_cast<std::size_t>(seed)) % 12];
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const fallowmere::MapExpression expression = fallowmere::MapExpression::parse(text);
    // Each name costs a raster, so longer lists are passed over.
    if (expression.names().size() > 16) return 0;
    fallowmere::MapAlgebra algebra;
    // Without names no raster supplies a grid, so it is set here: 40 / 10 by 30 / 10 gives the
    // same 12 cells that the check below expects.
    if (expression.names().empty()) {
      algebra.environment().setCellSize(10);
      algebra.environment().setExtent({0, 0, 40, 30});
    }
    int seed = 0;
    for (const auto& name : expression.names()) algebra.bind(name, sample(seed++));
    const fallowmere::Raster result = algebra.evaluate(expression);
    if (result.cells.size() != 12) __builtin_trap();
  } catch (const fallowmere::Error&) {
  }
  return 0;
}
