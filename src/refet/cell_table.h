#pragma once
// The cell table "GGG" of the reference ET run: one row per cell of the
// modelling grid, in cell order (column by column from the west, north to
// south within a column), held in memory as one contiguous array per column.
// It is written to the work database when the run ends or stops.
//
// A null field is NaN. A column that no step has written yet has no storage
// and reads as all null, so columns a method never uses ("TA", and "TD",
// "SR", "WS", "GG" for the temperature-only methods) cost no memory.

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/uninitialised.h"
#include "gis/grid.h"

namespace fallowmere {

// The eleven columns, in table order (the order is part of the format).
enum class CellColumn : int { Latitude, Elevation, TM, TN, TD, TA, GG, SA, SR, WS, RefET };
inline constexpr std::size_t kCellColumnCount = 11;
inline constexpr std::array<std::string_view, kCellColumnCount> kCellColumnNames = {
    "Latitude", "Elevation", "TM", "TN", "TD", "TA", "GG", "SA", "SR", "WS", "RefET"};

// Per-cell values a step derives from one column of the table and keeps for
// as long as that column stays as it is. They are not part of the table's
// format and never reach the work database.
enum class DerivedColumn : int {
  PsychrometricConstant,  // from "Elevation", which is set once per run
};
inline constexpr std::size_t kDerivedColumnCount = 1;
// The column a derived column is made from.
CellColumn derivedColumnSource(DerivedColumn column);

std::string_view cellColumnName(CellColumn column);
// Names match without regard to case ("latitude", "RefEt" and "elevation"
// reach the same columns); empty when there is no such column.
std::optional<CellColumn> findCellColumn(std::string_view name);

inline constexpr double kNullField = std::numeric_limits<double>::quiet_NaN();
inline bool isNullField(double v) {
  return std::isnan(v);
}

class CellTable {
 public:
  // No rows, no storage.
  void clear();
  // Appends count rows with every field null.
  void appendRows(std::size_t count);
  std::size_t rowCount() const { return rows_; }

  // The grid the rows are the cells of (set by GetGeographicCoordinates);
  // rows per grid column is what the per-cell loop uses to find a cell's
  // grid row. Zero rows when unknown.
  void setGrid(const GridSpec& grid) { grid_ = grid; }
  const GridSpec& grid() const { return grid_; }

  // Null when the column has no storage (every field null).
  const double* data(CellColumn column) const;
  // The column's storage, created (all null) on first use.
  double* mutableData(CellColumn column);
  // The same for a caller that writes rows [0, rowsWritten) itself: storage
  // created here has only the rows after those set null.
  double* overwriteData(CellColumn column, std::size_t rowsWritten);
  bool hasStorage(CellColumn column) const { return !columns_[index(column)].empty(); }

  double value(CellColumn column, std::size_t row) const;
  void setValue(CellColumn column, std::size_t row, double v) { mutableData(column)[row] = v; }

  // A derived column's storage, created all null (NaN: not made yet) on first
  // use. It is dropped whenever its source column may change: mutableData or
  // setValue on the source, new rows, clear. Writes to the source through a
  // pointer taken before the derived values were made are not seen.
  double* derivedData(DerivedColumn column);

 private:
  static std::size_t index(CellColumn c) { return static_cast<std::size_t>(c); }
  static std::size_t derivedIndex(DerivedColumn c) { return static_cast<std::size_t>(c); }
  void dropDerivedOf(CellColumn source);

  std::size_t rows_ = 0;
  GridSpec grid_;
  // Created by the step that first writes them, on its worker threads.
  std::array<UninitialisedVector<double>, kCellColumnCount> columns_;
  std::array<UninitialisedVector<double>, kDerivedColumnCount> derived_;
};

// Copies band 1 of the grid into a column by position: pixel (x, y) of a
// W x H grid goes to row x * H + y, whatever the table's own grid. NoData
// cells carry the grid's NoData value as an ordinary number. A grid with
// fewer cells than the table leaves the remaining rows as they were; one with
// more writes every row and then throws IoError (a field set past the last
// row), the rows written keeping their values.
void copyGridToColumn(const Raster& grid, CellTable& table, CellColumn column);

// Fills the raster, in the same order, from the column. Fields that are null
// or equal to tableNoData become the raster's NoData value. A raster with
// more cells than the table has rows throws IoError and is left unchanged.
void copyColumnToGrid(const CellTable& table, CellColumn column, double tableNoData, Raster& grid);

}  // namespace fallowmere
