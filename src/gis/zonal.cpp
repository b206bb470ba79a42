#include "gis/zonal.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/error.h"
#include "common/memory.h"
#include "common/parallel.h"
#include "gis/ogr_support.h"
#include "gis/rasterize_support.h"

namespace fallowmere {

std::vector<ZoneStatistics> zonalStatistics(const Raster& values, const FeatureClass& zones,
                                            const std::string& zoneField) {
  int field = zones.requireField(zoneField);
  const GridSpec& grid = values.grid;
  if (values.cells.size() != grid.cellCountTotal())
    throw InputError("The raster's cells do not match its grid of " + std::to_string(grid.cols) + " x " +
                     std::to_string(grid.rows));

  auto impl = zones.impl();
  std::vector<ZoneStatistics> rows;
  std::vector<std::unique_ptr<OGRGeometry>> owned;
  std::vector<const OGRGeometry*> geometries;
  std::vector<double> ids;
  impl->layer->ResetReading();
  while (std::unique_ptr<OGRFeature> f{impl->layer->GetNextFeature()}) {
    ZoneStatistics z;
    z.zone = impl->read(*f, field);
    owned.emplace_back(f->StealGeometry());
    geometries.push_back(owned.back().get());
    ids.push_back(static_cast<double>(rows.size()));
    rows.push_back(std::move(z));
  }
  if (rows.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw InputError("Too many zone polygons in " + zones.name());

  // Sums per block of rows, added in block order: the same result on any
  // number of threads. The block layout depends on the grid and the zone
  // count only, and keeps the per-block sums to a few million slots.
  std::size_t zoneCount = std::max<std::size_t>(rows.size(), 1);
  long maxBlocks = static_cast<long>(std::max<std::size_t>(1, (std::size_t{1} << 22) / zoneCount));
  long blockRows = std::max(64L, (grid.rows + maxBlocks - 1) / maxBlocks);
  std::size_t blocks = static_cast<std::size_t>((grid.rows + blockRows - 1) / blockRows);
  zoneCount = rows.size();
  std::vector<double> sums(blocks * zoneCount, 0.0);
  std::vector<long long> counts(blocks * zoneCount, 0);
  const std::vector<OGREnvelope> envelopes = geometryEnvelopes(geometries);
  const auto cols = static_cast<std::size_t>(grid.cols);
  parallelFor(0, blocks, [&](std::size_t b0, std::size_t b1) {
    // The zones are burnt one rasterising band at a time into this buffer,
    // reused while the blocks of this thread stay in the band: never the
    // whole grid's zones at once.
    std::vector<int32_t> band(static_cast<std::size_t>(kRasterizeBandRows) * cols);
    long bandRow0 = -1, bandRow1 = -1;
    for (std::size_t b = b0; b < b1; ++b) {
      double* sum = sums.data() + b * zoneCount;
      long long* count = counts.data() + b * zoneCount;
      const long row0 = static_cast<long>(b) * blockRows;
      const long row1 = std::min(grid.rows, row0 + blockRows);
      for (long row = row0; row < row1; ++row) {
        if (row >= bandRow1) {
          bandRow0 = row / kRasterizeBandRows * kRasterizeBandRows;
          bandRow1 = std::min(grid.rows, bandRow0 + kRasterizeBandRows);
          std::fill(band.begin(), band.end(), -1);
          if (!geometries.empty())
            rasterizeBand(geometries, envelopes, ids, grid, GDT_Int32, band.data(), bandRow0, bandRow1);
        }
        const int32_t* zoneOf = band.data() + static_cast<std::size_t>(row - bandRow0) * cols;
        const float* v = values.cells.data() + static_cast<std::size_t>(row) * cols;
        for (std::size_t i = 0; i < cols; ++i) {
          int32_t z = zoneOf[i];
          if (z < 0) continue;
          if (values.isNoData(v[i])) continue;
          sum[z] += v[i];
          ++count[z];
        }
      }
    }
  });
  double cellArea = grid.cellSize * grid.cellSize;
  for (std::size_t z = 0; z < zoneCount; ++z) {
    double sum = 0;
    long long count = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      sum += sums[b * zoneCount + z];
      count += counts[b * zoneCount + z];
    }
    rows[z].cells = count;
    rows[z].area = static_cast<double>(count) * cellArea;
    rows[z].mean = count > 0 ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
  }
  return rows;
}

std::uint64_t zonalStatisticsMemory(const GridSpec& values) {
  // The values, and per thread one band of zones being burnt.
  return saturatingSum(saturatingProduct(values.cellCountTotal(), sizeof(float)),
                       saturatingProduct(saturatingProduct(static_cast<std::uint64_t>(std::max(0L, values.cols)),
                                                           static_cast<std::uint64_t>(kRasterizeBandRows) * sizeof(int32_t)),
                                         workerThreads()));
}

}  // namespace fallowmere
