#include "gis/zonal.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

#include "common/error.h"
#include "common/memory.h"
#include "common/parallel.h"
#include "gis/ogr_support.h"
#include "gis/rasterize_support.h"

namespace fallowmere {

namespace {

struct ZoneSum {
  ExactSum sum;
  long long count = 0;
};

// The most bytes of per-thread zone sums at once: with many zones fewer
// threads share the rows rather than each holding its own set.
constexpr std::size_t kZoneSumBytes = std::size_t{64} << 20;

}  // namespace

std::vector<ZoneStatistics> zonalStatistics(const Raster& values, const FeatureClass& zones,
                                            const std::string& zoneField) {
  return zonalStatistics(values, zones, zoneField, values.grid, 0);
}

std::vector<ZoneStatistics> zonalStatistics(const Raster& values, const FeatureClass& zones,
                                            const std::string& zoneField, const GridSpec& whole, long row0) {
  if (values.grid.cols != whole.cols)
    throw InputError("The band of " + std::to_string(values.grid.cols) + " x " + std::to_string(values.grid.rows) +
                     " cells from row " + std::to_string(row0) + " does not fit the grid of " +
                     std::to_string(whole.cols) + " x " + std::to_string(whole.rows) + " cells");
  return zonalStatistics(values, zones, zoneField, whole, row0, 0);
}

std::vector<ZoneStatistics> zonalStatistics(const Raster& values, const FeatureClass& zones,
                                            const std::string& zoneField, const GridSpec& whole, long row0, long col0) {
  int field = zones.requireField(zoneField);
  const GridSpec& band = values.grid;
  if (values.cells.size() != band.cellCountTotal())
    throw InputError("The raster's cells do not match its grid of " + std::to_string(band.cols) + " x " +
                     std::to_string(band.rows));
  if (band.cellSize != whole.cellSize || row0 < 0 || band.rows < 0 || row0 > whole.rows - band.rows || col0 < 0 ||
      band.cols < 0 || col0 > whole.cols - band.cols)
    throw InputError("The window of " + std::to_string(band.cols) + " x " + std::to_string(band.rows) +
                     " cells from column " + std::to_string(col0) + ", row " + std::to_string(row0) +
                     " does not fit the grid of " + std::to_string(whole.cols) + " x " + std::to_string(whole.rows) +
                     " cells");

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

  // Each thread sums its rows into its own zone sums, added to the totals
  // when it is done: exact sums make the order of those additions and the
  // split of the rows irrelevant.
  const std::size_t zoneCount = rows.size();
  const std::size_t maxSets =
      std::max<std::size_t>(1, kZoneSumBytes / std::max<std::size_t>(1, zoneCount * sizeof(ZoneSum)));
  const auto bandRows = static_cast<std::size_t>(band.rows);
  const std::size_t minBlock = std::max<std::size_t>(64, (bandRows + maxSets - 1) / maxSets);
  std::vector<ZoneSum> totals(zoneCount);
  std::mutex totalsMutex;
  std::vector<OGREnvelope> envelopes = geometryEnvelopes(geometries);
  if (band.cols < whole.cols) {
    // A window of the columns burns only the polygons that reach its
    // columns (a cell's zone is the last polygon over its centre, so those
    // that miss the window change none of its cells); the margin of a cell
    // keeps any polygon whose edge rounds near the window's.
    const double west = whole.xmin + (static_cast<double>(col0) - 1) * whole.cellSize;
    const double east = whole.xmin + (static_cast<double>(col0 + band.cols) + 1) * whole.cellSize;
    std::vector<const OGRGeometry*> keptGeometries;
    std::vector<OGREnvelope> keptEnvelopes;
    std::vector<double> keptIds;
    for (std::size_t i = 0; i < geometries.size(); ++i) {
      if (envelopes[i].MaxX < west || envelopes[i].MinX > east) continue;
      keptGeometries.push_back(geometries[i]);
      keptEnvelopes.push_back(envelopes[i]);
      keptIds.push_back(ids[i]);
    }
    geometries = std::move(keptGeometries);
    envelopes = std::move(keptEnvelopes);
    ids = std::move(keptIds);
  }
  const auto cols = static_cast<std::size_t>(whole.cols);
  const auto bandCols = static_cast<std::size_t>(band.cols);
  const auto firstCol = static_cast<std::size_t>(col0);
  parallelFor(
      0, bandRows,
      [&](std::size_t r0, std::size_t r1) {
        std::vector<ZoneSum> sums(zoneCount);
        // The zones are burnt one rasterising band of the whole grid at a
        // time into this buffer (the whole grid's bands, so a cell's zone
        // does not depend on where the values' band starts), reused while
        // the rows stay in it: never the whole grid's zones at once.
        std::vector<int32_t> burnt(static_cast<std::size_t>(kRasterizeBandRows) * cols);
        long burnt0 = -1, burnt1 = -1;
        for (std::size_t r = r0; r < r1; ++r) {
          const long row = row0 + static_cast<long>(r);
          if (row >= burnt1) {
            burnt0 = row / kRasterizeBandRows * kRasterizeBandRows;
            burnt1 = std::min(whole.rows, burnt0 + kRasterizeBandRows);
            std::fill(burnt.begin(), burnt.end(), -1);
            if (!geometries.empty())
              rasterizeBand(geometries, envelopes, ids, whole, GDT_Int32, burnt.data(), burnt0, burnt1);
          }
          const int32_t* zoneOf = burnt.data() + static_cast<std::size_t>(row - burnt0) * cols + firstCol;
          const float* v = values.cells.data() + r * bandCols;
          for (std::size_t i = 0; i < bandCols; ++i) {
            const int32_t z = zoneOf[i];
            if (z < 0 || values.isNoData(v[i])) continue;
            ZoneSum& s = sums[static_cast<std::size_t>(z)];
            s.sum.add(v[i]);
            ++s.count;
          }
        }
        std::lock_guard<std::mutex> lock(totalsMutex);
        for (std::size_t z = 0; z < zoneCount; ++z) {
          totals[z].sum += sums[z].sum;
          totals[z].count += sums[z].count;
        }
      },
      minBlock);
  for (std::size_t z = 0; z < zoneCount; ++z) {
    rows[z].cells = totals[z].count;
    rows[z].sum = totals[z].sum;
  }
  setAreasAndMeans(rows, whole.cellSize);
  return rows;
}

void setAreasAndMeans(std::vector<ZoneStatistics>& rows, double cellSize) {
  const double cellArea = cellSize * cellSize;
  for (ZoneStatistics& row : rows) {
    row.area = static_cast<double>(row.cells) * cellArea;
    row.mean =
        row.cells > 0 ? row.sum.value() / static_cast<double>(row.cells) : std::numeric_limits<double>::quiet_NaN();
  }
}

void ZoneSums::add(std::vector<ZoneStatistics> window, const std::string& zonesName) {
  if (!added_) {
    totals_ = std::move(window);
    added_ = true;
    return;
  }
  if (window.size() != totals_.size()) throw InputError("The zones of " + zonesName + " changed while they were read");
  for (std::size_t z = 0; z < window.size(); ++z) {
    totals_[z].cells += window[z].cells;
    totals_[z].sum += window[z].sum;
  }
}

std::vector<ZoneStatistics> ZoneSums::rows(double cellSize) const {
  std::vector<ZoneStatistics> rows = totals_;
  setAreasAndMeans(rows, cellSize);
  return rows;
}

std::uint64_t zonalStatisticsMemory(const GridSpec& values) {
  // The values, and per thread one band of zones being burnt.
  return saturatingSum(saturatingProduct(values.cellCountTotal(), sizeof(float)), zonalWindowMemory(values));
}

std::uint64_t zonalWindowMemory(const GridSpec& whole) {
  return saturatingProduct(saturatingProduct(static_cast<std::uint64_t>(std::max(0L, whole.cols)),
                                             static_cast<std::uint64_t>(kRasterizeBandRows) * sizeof(int32_t)),
                           workerThreads());
}

}  // namespace fallowmere
