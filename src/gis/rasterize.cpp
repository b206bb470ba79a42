#include "gis/rasterize.h"

#include <gdal_alg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "common/memory.h"
#include "common/parallel.h"
#include "gis/ogr_support.h"
#include "gis/rasterize_support.h"

namespace fallowmere {

namespace {

constexpr long kBandRows = kRasterizeBandRows;

std::string pointerText(void* p) {
  char buf[64];
  int n = CPLPrintPointer(buf, p, static_cast<int>(sizeof buf) - 1);
  buf[n] = '\0';
  return buf;
}

}  // namespace

// One band of rows [row0, row1): a memory layer holding the geometries whose
// envelope reaches the band, burnt with GDALRasterizeLayers onto a memory
// raster over the band's rows.
void rasterizeBand(const std::vector<const OGRGeometry*>& geometries, const std::vector<OGREnvelope>& envelopes,
                   const std::vector<double>& values, const GridSpec& grid, GDALDataType type, void* bandRows,
                   long row0, long row1) {
  QuietGdalErrors quiet;
  // Edges from the whole grid's rows: a band of a taller grid burns as that grid does.
  double bandTop = grid.ymax - static_cast<double>(grid.row0 + row0) * grid.cellSize;
  double bandBottom = grid.ymax - static_cast<double>(grid.row0 + row1) * grid.cellSize;
  double west = grid.xmin, east = grid.xmax();

  GDALDriver* memVector = GetGDALDriverManager()->GetDriverByName("Memory");
  GDALDatasetUniquePtr layerDs(memVector->Create("", 0, 0, 0, GDT_Unknown, nullptr));
  if (!layerDs) throw IoError("Cannot rasterise: " + gdalMessage());
  OGRLayer* layer = layerDs->CreateLayer("burn", nullptr, wkbUnknown, nullptr);
  OGRFieldDefn valueField("v", OFTReal);
  if (!layer || layer->CreateField(&valueField) != OGRERR_NONE) throw IoError("Cannot rasterise: " + gdalMessage());
  bool any = false;
  for (std::size_t i = 0; i < geometries.size(); ++i) {
    const OGREnvelope& e = envelopes[i];
    if (!geometries[i] || e.MaxY < bandBottom || e.MinY > bandTop || e.MaxX < west || e.MinX > east) continue;
    OGRFeature f(layer->GetLayerDefn());
    f.SetField(0, values[i]);
    f.SetGeometry(geometries[i]);
    if (layer->CreateFeature(&f) != OGRERR_NONE) throw IoError("Cannot rasterise: " + gdalMessage());
    any = true;
  }
  if (!any) return;

  long rows = row1 - row0;
  void* bandStart = bandRows;
  GDALDriver* memRaster = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDatasetUniquePtr rasterDs(
      memRaster->Create("", static_cast<int>(grid.cols), static_cast<int>(rows), 0, type, nullptr));
  if (!rasterDs) throw IoError("Cannot rasterise: " + gdalMessage());
  std::string dataPointer = "DATAPOINTER=" + pointerText(bandStart);
  const char* bandOptions[] = {dataPointer.c_str(), nullptr};
  if (rasterDs->AddBand(type, const_cast<char**>(bandOptions)) != CE_None)
    throw IoError("Cannot rasterise: " + gdalMessage());
  double transform[6] = {grid.xmin, grid.cellSize, 0, bandTop, 0, -grid.cellSize};
  rasterDs->SetGeoTransform(transform);

  int bandList[] = {1};
  OGRLayerH layers[] = {OGRLayer::ToHandle(layer)};
  const char* options[] = {"ATTRIBUTE=v", nullptr};
  CPLErr err = GDALRasterizeLayers(GDALDataset::ToHandle(rasterDs.get()), 1, bandList, 1, layers, nullptr, nullptr,
                                   nullptr, const_cast<char**>(options), nullptr, nullptr);
  if (err != CE_None) throw IoError("Cannot rasterise: " + gdalMessage());
  rasterDs->FlushCache();
}

std::vector<OGREnvelope> geometryEnvelopes(const std::vector<const OGRGeometry*>& geometries) {
  std::vector<OGREnvelope> envelopes(geometries.size());
  for (std::size_t i = 0; i < geometries.size(); ++i)
    if (geometries[i]) geometries[i]->getEnvelope(&envelopes[i]);
  return envelopes;
}

void rasterizeGeometries(const std::vector<const OGRGeometry*>& geometries, const std::vector<double>& values,
                         const GridSpec& grid, GDALDataType type, void* buffer) {
  ensureGdal();
  if (grid.cols <= 0 || grid.rows <= 0) return;
  if (grid.cols > INT32_MAX || grid.rows > INT32_MAX) throw InputError("The grid is too large to rasterise onto");
  const std::vector<OGREnvelope> envelopes = geometryEnvelopes(geometries);
  const int pixelBytes = GDALGetDataTypeSizeBytes(type);
  const std::size_t rowBytes = static_cast<std::size_t>(grid.cols) * static_cast<std::size_t>(pixelBytes);
  // Bands at multiples of kBandRows of the whole grid's rows, so a band of a
  // taller grid burns its rows exactly as the taller grid does; a band cut by
  // this grid's first row is burnt whole into a scratch buffer and its rows
  // copied.
  const long firstBand = grid.row0 / kBandRows, endBand = (grid.row0 + grid.rows - 1) / kBandRows + 1;
  auto* bytes = static_cast<unsigned char*>(buffer);
  parallelFor(0, static_cast<std::size_t>(endBand - firstBand), [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      const long bandStart = (firstBand + static_cast<long>(b)) * kBandRows - grid.row0;  // in this grid's rows
      const long row0 = std::max(0L, bandStart), row1 = std::min(grid.rows, bandStart + kBandRows);
      unsigned char* out = bytes + static_cast<std::size_t>(row0) * rowBytes;
      if (bandStart == row0) {
        rasterizeBand(geometries, envelopes, values, grid, type, out, row0, row1);
        continue;
      }
      std::vector<unsigned char> scratch(static_cast<std::size_t>(row1 - bandStart) * rowBytes);
      const std::size_t skipped = static_cast<std::size_t>(row0 - bandStart) * rowBytes;
      for (std::size_t i = 0; i < scratch.size(); i += static_cast<std::size_t>(pixelBytes))
        std::memcpy(scratch.data() + i, out + (i < skipped ? 0 : i - skipped), static_cast<std::size_t>(pixelBytes));
      rasterizeBand(geometries, envelopes, values, grid, type, scratch.data(), bandStart, row1);
      std::memcpy(out, scratch.data() + skipped, static_cast<std::size_t>(row1 - row0) * rowBytes);
    }
  });
}

namespace {

void checkWindow(const GridSpec& grid, const GridWindow& window) {
  if (window.cols <= 0 || window.rows <= 0 || window.col0 < 0 || window.row0 < 0 ||
      window.col0 + window.cols > grid.cols || window.row0 + window.rows > grid.rows)
    throw InputError("The window to rasterise is not inside the grid");
}

// The most rows of one of the grid's bands: a split run's band of a taller
// grid starts its first band above its own first row.
long bandRowsFor(const GridSpec& grid) {
  return std::min(kBandRows, std::max(0L, grid.rows) + grid.row0 % kBandRows);
}

// The window's cells (out, window.cols wide, already filled with the
// background) of the whole grid's burn of geometries[i] with values[i],
// only those with selected[i] when there is a selection. Only the shapes
// that reach the window's columns are burnt (a cell of margin for points and
// lines on its edges); each band of rows is burnt the whole grid's width at
// the whole grid's multiples of kBandRows, as rasterizeGeometries burns it
// (a band of a split run as its whole grid does), and the window's columns
// are kept. A band per thread is held besides out.
template <class Cell>
void burnWindow(const std::vector<const OGRGeometry*>& allGeometries, const std::vector<OGREnvelope>& allEnvelopes,
                const std::vector<double>& allValues, const std::vector<bool>* selected, const GridSpec& grid,
                const GridWindow& window, GDALDataType type, Cell background, Cell* out) {
  static_assert(sizeof(Cell) == 4, "the bands are 4-byte GDAL cells");
  ensureGdal();
  if (grid.cols > INT32_MAX || grid.rows > INT32_MAX) throw InputError("The grid is too large to rasterise onto");
  const double west = grid.xmin + static_cast<double>(window.col0 - 1) * grid.cellSize;
  const double east = grid.xmin + static_cast<double>(window.col0 + window.cols + 1) * grid.cellSize;
  std::vector<const OGRGeometry*> geometries;
  std::vector<double> values;
  std::vector<OGREnvelope> envelopes;
  for (std::size_t i = 0; i < allGeometries.size(); ++i) {
    if (selected && (i >= selected->size() || !(*selected)[i])) continue;
    if (!allGeometries[i] || allEnvelopes[i].MaxX < west || allEnvelopes[i].MinX > east) continue;
    geometries.push_back(allGeometries[i]);
    values.push_back(allValues[i]);
    envelopes.push_back(allEnvelopes[i]);
  }
  if (geometries.empty()) return;
  const long firstBand = (grid.row0 + window.row0) / kBandRows;
  const long endBand = (grid.row0 + window.row0 + window.rows + kBandRows - 1) / kBandRows;
  const auto cols = static_cast<std::size_t>(grid.cols);
  parallelFor(
      static_cast<std::size_t>(firstBand), static_cast<std::size_t>(endBand),
      [&](std::size_t b0, std::size_t b1) {
        // Only the window's cells of a band are ever read, so only they are
        // set to the background: the rest of the band is scratch that GDAL
        // burns over, and filling it would cost as much as the burn.
        std::unique_ptr<Cell[]> band(new Cell[static_cast<std::size_t>(bandRowsFor(grid)) * cols]);
        for (std::size_t b = b0; b < b1; ++b) {
          const long row0 = static_cast<long>(b) * kBandRows - grid.row0, row1 = std::min(grid.rows, row0 + kBandRows);
          const long y0 = std::max(row0, window.row0), y1 = std::min(row1, window.row0 + window.rows);
          auto windowRow = [&](long y) {
            return band.get() + static_cast<std::size_t>(y - row0) * cols + static_cast<std::size_t>(window.col0);
          };
          for (long y = y0; y < y1; ++y) std::fill(windowRow(y), windowRow(y) + window.cols, background);
          rasterizeBand(geometries, envelopes, values, grid, type, band.get(), row0, row1);
          for (long y = y0; y < y1; ++y)
            std::copy(windowRow(y), windowRow(y) + window.cols,
                      out + static_cast<std::size_t>(y - window.row0) * static_cast<std::size_t>(window.cols));
        }
      },
      1);
}

// A windowed burn's bands: one per thread at once (no more than the grid's
// bands), each held twice (ours, and GDAL's working copy of it while it burns).
std::uint64_t bandMemoryFor(const GridSpec& grid) {
  const auto rows = static_cast<std::uint64_t>(bandRowsFor(grid));
  const auto bands =
      static_cast<std::uint64_t>((std::max(0L, grid.rows) + grid.row0 % kBandRows + kBandRows - 1) / kBandRows);
  const std::uint64_t threads = std::min<std::uint64_t>(workerThreads(), std::max<std::uint64_t>(1, bands));
  return saturatingProduct(saturatingProduct(2 * threads, rows),
                           saturatingProduct(static_cast<std::uint64_t>(std::max(0L, grid.cols)), 4));
}

}  // namespace

struct FeatureGrid::Shapes {
  std::vector<std::unique_ptr<OGRGeometry>> owned;
  std::vector<const OGRGeometry*> geometries;
  std::vector<double> values;
  std::vector<OGREnvelope> envelopes;
};

FeatureGrid::FeatureGrid(const FeatureClass& features, const std::string& valueField, const Filter& filter)
    : shapes_(std::make_unique<Shapes>()) {
  int field = features.requireField(valueField);
  FieldType type = features.fields()[static_cast<std::size_t>(field)].type;
  if (type == FieldType::Geometry || type == FieldType::Text || type == FieldType::Date || type == FieldType::Blob)
    throw InputError("Cannot convert " + features.name() + " to a grid by the field '" + valueField +
                     "': it is not a number field");
  std::vector<int> resolved = filter.resolve([&](std::string_view n) { return features.findField(n); });

  auto impl = features.impl();
  Shapes& sh = *shapes_;
  impl->layer->ResetReading();
  while (std::unique_ptr<OGRFeature> f{impl->layer->GetNextFeature()}) {
    if (!filter.matches(resolved, [&](int i) { return valueNumber(impl->read(*f, i)); })) continue;
    auto v = valueNumber(impl->read(*f, field));
    if (!v || !f->GetGeometryRef()) continue;
    sh.owned.emplace_back(f->StealGeometry());
    sh.geometries.push_back(sh.owned.back().get());
    sh.values.push_back(*v);
  }
  sh.envelopes = geometryEnvelopes(sh.geometries);
}

FeatureGrid::~FeatureGrid() = default;
FeatureGrid::FeatureGrid(FeatureGrid&&) noexcept = default;
FeatureGrid& FeatureGrid::operator=(FeatureGrid&&) noexcept = default;

std::uint64_t FeatureGrid::memoryFor(const GridSpec& grid) {
  return bandMemoryFor(grid);
}

Raster FeatureGrid::burn(const GridSpec& grid, const GridWindow& window) const {
  const Shapes& sh = *shapes_;
  if (grid.cols <= 0 || grid.rows <= 0) return Raster(grid, kNoData, kNoData);
  checkWindow(grid, window);
  Raster out(windowGrid(grid, window), kNoData, kNoData);
  if (window == wholeGrid(grid)) {
    rasterizeGeometries(sh.geometries, sh.values, grid, GDT_Float32, out.cells.data());
    return out;
  }
  burnWindow(sh.geometries, sh.envelopes, sh.values, nullptr, grid, window, GDT_Float32, kNoData, out.cells.data());
  return out;
}

Raster featuresToGrid(const FeatureClass& features, const std::string& valueField, const GridSpec& grid,
                      const Filter& filter) {
  return FeatureGrid(features, valueField, filter).burn(grid, wholeGrid(grid));
}

struct FeatureBurner::Shapes {
  std::vector<std::unique_ptr<OGRGeometry>> owned;  // one per feature, null without a shape
  std::vector<const OGRGeometry*> geometries;       // the same, as the rasteriser takes them
  std::vector<OGREnvelope> envelopes;
  std::vector<double> ids;  // each feature's index, the value it burns
};

FeatureBurner::FeatureBurner(const FeatureClass& features) : shapes_(std::make_unique<Shapes>()) {
  auto impl = features.impl();
  Shapes& sh = *shapes_;
  impl->layer->ResetReading();
  while (std::unique_ptr<OGRFeature> f{impl->layer->GetNextFeature()}) sh.owned.emplace_back(f->StealGeometry());
  if (sh.owned.size() > static_cast<std::size_t>(INT32_MAX))
    throw InputError("Too many features in " + features.name() + " to burn onto a grid");
  for (std::size_t i = 0; i < sh.owned.size(); ++i) {
    sh.geometries.push_back(sh.owned[i].get());
    sh.ids.push_back(static_cast<double>(i));
  }
  sh.envelopes = geometryEnvelopes(sh.geometries);
}

FeatureBurner::~FeatureBurner() = default;
FeatureBurner::FeatureBurner(FeatureBurner&&) noexcept = default;
FeatureBurner& FeatureBurner::operator=(FeatureBurner&&) noexcept = default;

std::size_t FeatureBurner::size() const {
  return shapes_->owned.size();
}

std::vector<int32_t> FeatureBurner::burnIndices(const GridSpec& grid, const std::vector<bool>& selected) const {
  const Shapes& sh = *shapes_;
  std::vector<const OGRGeometry*> geometries;
  std::vector<double> ids;
  for (std::size_t i = 0; i < sh.geometries.size(); ++i) {
    if (i >= selected.size() || !selected[i] || !sh.geometries[i]) continue;
    geometries.push_back(sh.geometries[i]);
    ids.push_back(sh.ids[i]);
  }
  std::vector<int32_t> out(grid.cellCountTotal(), -1);
  if (!geometries.empty()) rasterizeGeometries(geometries, ids, grid, GDT_Int32, out.data());
  return out;
}

std::vector<int32_t> FeatureBurner::burnIndices(const GridSpec& grid, const GridWindow& window,
                                                const std::vector<bool>& selected) const {
  if (grid.cols <= 0 || grid.rows <= 0) return {};
  checkWindow(grid, window);
  if (window == wholeGrid(grid)) return burnIndices(grid, selected);
  const Shapes& sh = *shapes_;
  std::vector<int32_t> out(window.cellCount(), -1);
  burnWindow(sh.geometries, sh.envelopes, sh.ids, &selected, grid, window, GDT_Int32, int32_t{-1}, out.data());
  return out;
}

std::uint64_t FeatureBurner::memoryFor(const GridSpec& grid) {
  return bandMemoryFor(grid);
}

std::optional<GridWindow> cellAtPoint(const GridSpec& g, double x, double y) {
  if (!(g.cellSize > 0) || !std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  const double col = std::floor((x - g.xmin) / g.cellSize);
  const double row = std::floor((g.ymax - y) / g.cellSize) - static_cast<double>(g.row0);
  if (col < 0 || row < 0 || col >= static_cast<double>(g.cols) || row >= static_cast<double>(g.rows))
    return std::nullopt;
  return GridWindow{static_cast<long>(col), static_cast<long>(row), 1, 1};
}

PointSample valueAtPoint(const Raster& raster, double x, double y) {
  PointSample s;
  const std::optional<GridWindow> cell = cellAtPoint(raster.grid, x, y);
  if (!cell) return s;
  s.inside = true;
  float v = raster.at(cell->col0, cell->row0);
  s.noData = raster.isNoData(v);
  if (!s.noData) s.value = v;
  return s;
}

}  // namespace fallowmere
