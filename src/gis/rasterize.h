#pragma once
// Features to grid: each cell whose centre lies inside a polygon (or that a
// point or line passes through) takes the value field of that feature; a
// later feature overwrites an earlier one; NoData (kNoData) where there is no
// feature. The grid is given by value (origin, cell size, columns, rows).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gis/feature_class.h"
#include "gis/filter.h"
#include "gis/grid.h"
#include "gis/grid_blocks.h"

namespace fallowmere {

// valueField may be any numeric field, "FID" included (its first feature
// burns 0, a value like any other). Features with a null value are left out.
Raster featuresToGrid(const FeatureClass& features, const std::string& valueField, const GridSpec& grid,
                      const Filter& filter = {});

// The features of featuresToGrid read once and burnt a window at a time:
// each window gets exactly its cells of the whole grid (the shapes are burnt
// in the whole grid's cell coordinates, bands of rows the whole grid's width).
class FeatureGrid {
 public:
  FeatureGrid(const FeatureClass& features, const std::string& valueField, const Filter& filter = {});
  ~FeatureGrid();
  FeatureGrid(FeatureGrid&&) noexcept;
  FeatureGrid& operator=(FeatureGrid&&) noexcept;

  // The window's cells, its grid windowGrid(grid, window).
  Raster burn(const GridSpec& grid, const GridWindow& window) const;
  // Bytes a windowed burn holds besides its result: bands of rows of the
  // grid's full width, two per thread (ours, and GDAL's working copy).
  static std::uint64_t memoryFor(const GridSpec& grid);

  struct Shapes;

 private:
  std::unique_ptr<Shapes> shapes_;
};

// The shapes of a feature class read once and burnt as often as needed, each
// time for a chosen set of features: for values that come from elsewhere (a
// joined table) and change from one grid to the next while the shapes stay.
class FeatureBurner {
 public:
  explicit FeatureBurner(const FeatureClass& features);
  ~FeatureBurner();
  FeatureBurner(FeatureBurner&&) noexcept;
  FeatureBurner& operator=(FeatureBurner&&) noexcept;

  // Number of features (selections are indexed by feature order).
  std::size_t size() const;
  // For each cell, the index of the last selected feature whose shape holds
  // the cell centre; -1 where there is none. Unselected features are not
  // burnt, so a feature below one left out shows through.
  std::vector<int32_t> burnIndices(const GridSpec& grid, const std::vector<bool>& selected) const;
  // The same indices in a window of the grid only (row-major, window.cols
  // wide): exactly its cells of the whole grid's burn, the shapes burnt in
  // the whole grid's cell coordinates as FeatureGrid::burn burns them.
  // InputError when the window is not inside the grid.
  std::vector<int32_t> burnIndices(const GridSpec& grid, const GridWindow& window,
                                   const std::vector<bool>& selected) const;
  // Bytes a windowed burn holds besides its result: bands of rows of the
  // grid's full width, two per thread.
  static std::uint64_t memoryFor(const GridSpec& grid);

 private:
  struct Shapes;
  std::unique_ptr<Shapes> shapes_;
};

// The value of a raster at a map point: inside tells whether the point lies
// on the raster (west and north edges included, east and south excluded);
// noData whether that cell is NoData ("NoData" to the user).
struct PointSample {
  bool inside = false;
  bool noData = false;
  double value = 0;
};
PointSample valueAtPoint(const Raster& raster, double x, double y);
// The cell of the grid a map point lies in, as valueAtPoint finds it (a
// window of one cell); nothing off the grid or for a point that is not finite.
std::optional<GridWindow> cellAtPoint(const GridSpec& grid, double x, double y);

}  // namespace fallowmere
