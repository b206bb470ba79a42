/*
 * Holds the per-column storage of the cell table and moves values between its columns and
 * row-ordered rasters. A column gets storage on its first write; until then data returns null and
 * value returns NaN. Writers obtain their pointer through overwriteData, directly or by way of
 * mutableData, and that call also discards the values derived from the column, so a pointer must
 * be fetched before each round of writes. Both raster copies map pixel (x, y) to row x * height +
 * y and split the work into tiles that threads handle independently.
 */
#include "refet/cell_table.h"

#include <algorithm>
#include <cctype>

#include "common/error.h"
#include "common/parallel.h"

namespace fallowmere {

namespace {

// Cell order runs down the columns while rasters are stored by rows: copy in
// tiles so that both sides are read and written in contiguous runs. The
// copies are bound by memory traffic; these shapes (a few cache lines across,
// long runs along the written side) measured best at 4000 x 4000.
constexpr long kInTileCols = 32, kInTileRows = 256;    // grid to column
constexpr long kOutTileCols = 256, kOutTileRows = 16;  // column to grid

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower is undefined for negative arguments other than EOF, so each char goes through unsigned
  // char first.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Null fields written by the worker threads: a fresh column's first touch
// runs at the speed of all of them.
void fillNull(double* d, std::size_t first, std::size_t end) {
  parallelFor(
      first, end, [&](std::size_t b, std::size_t e) { std::fill(d + b, d + e, kNullField); }, std::size_t{1} << 16);
}

std::string shape(long cols, long rows) {
  return std::to_string(cols) + " x " + std::to_string(rows);
}

}  // namespace

CellColumn derivedColumnSource(DerivedColumn column) {
  switch (column) {
    case DerivedColumn::PsychrometricConstant: return CellColumn::Elevation;
  }
  return CellColumn::Elevation;
}

std::string_view cellColumnName(CellColumn column) {
  return kCellColumnNames[static_cast<std::size_t>(column)];
}

// The position in kCellColumnNames becomes the enum value, so the two lists must keep the same
// order.
std::optional<CellColumn> findCellColumn(std::string_view name) {
  for (std::size_t i = 0; i < kCellColumnCount; ++i)
    if (equalNoCase(kCellColumnNames[i], name)) return static_cast<CellColumn>(i);
  return std::nullopt;
}

void CellTable::clear() {
  rows_ = 0;
  grid_ = {};
  // Swapping with an empty vector releases the memory, which a plain clear of the vector would
  // keep allocated.
  for (auto& c : columns_) UninitialisedVector<double>().swap(c);
  for (auto& c : derived_) UninitialisedVector<double>().swap(c);
}

void CellTable::appendRows(std::size_t count) {
  rows_ += count;
  // Columns without storage are skipped because they already read as null at any row count. A
  // stored column growing from 100 to 150 rows gets only rows 100 to 149 filled.
  for (auto& c : columns_)
    if (!c.empty()) {
      const std::size_t before = c.size();
      c.resize(rows_);
      fillNull(c.data(), before, rows_);
    }
  // Derived arrays still have the old length, so they are released and derivedData rebuilds them
  // at the new size. Pointers it returned earlier are dead after this.
  for (auto& c : derived_) UninitialisedVector<double>().swap(c);
}

void CellTable::dropDerivedOf(CellColumn source) {
  for (std::size_t i = 0; i < kDerivedColumnCount; ++i)
    if (!derived_[i].empty() && derivedColumnSource(static_cast<DerivedColumn>(i)) == source)
      UninitialisedVector<double>().swap(derived_[i]);
}

double* CellTable::derivedData(DerivedColumn column) {
  auto& c = derived_[derivedIndex(column)];
  if (c.empty() && rows_ > 0) {
    c.resize(rows_);
    fillNull(c.data(), 0, rows_);
  }
  return c.data();
}

const double* CellTable::data(CellColumn column) const {
  const auto& c = columns_[index(column)];
  return c.empty() ? nullptr : c.data();
}

double* CellTable::mutableData(CellColumn column) {
  return overwriteData(column, 0);
}

double* CellTable::overwriteData(CellColumn column, std::size_t rowsWritten) {
  // Runs even when the column already has storage, since the caller is about to change values that
  // the derived ones were computed from.
  dropDerivedOf(column);
  auto& c = columns_[index(column)];
  if (c.empty() && rows_ > 0) {
    c.resize(rows_);
    // With 100 rows and rowsWritten 80, only rows 80 to 99 become null; the caller must write 0 to
    // 79 before anyone reads them. The min keeps a larger rowsWritten from passing the end.
    // Existing storage is left as it is.
    fillNull(c.data(), std::min(rowsWritten, rows_), rows_);
  }
  return c.data();
}

double CellTable::value(CellColumn column, std::size_t row) const {
  const double* d = data(column);
  return d == nullptr ? kNullField : d[row];
}

void copyGridToColumn(const Raster& grid, CellTable& table, CellColumn column) {
  const long w = grid.grid.cols, h = grid.grid.rows;
  const std::size_t cells = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  if (grid.cells.size() != cells) throw IoError("the grid holds fewer values than its " + shape(w, h) + " cells");
  // An empty table gives limit 0, so no storage is created and a grid with cells goes straight to
  // the error at the end.
  const std::size_t limit = std::min(cells, table.rowCount());
  if (limit > 0) {
    // Every row up to limit is written below.
    double* out = table.overwriteData(column, limit);
    const float* in = grid.cells.data();
    const double noData = static_cast<double>(grid.noData);
    // Rounds up so a partial tile counts: 70 columns give 3 tiles, the last covering columns 64 to
    // 69. Each tile owns whole grid columns, hence separate table rows, so threads do not write
    // the same element.
    const auto tiles = static_cast<std::size_t>((w + kInTileCols - 1) / kInTileCols);
    parallelFor(0, tiles, [&](std::size_t t0, std::size_t t1) {
      for (std::size_t t = t0; t < t1; ++t) {
        const long x0 = static_cast<long>(t) * kInTileCols, x1 = std::min(w, x0 + kInTileCols);
        for (long y0 = 0; y0 < h; y0 += kInTileRows) {
          const long y1 = std::min(h, y0 + kInTileRows);
          for (long x = x0; x < x1; ++x) {
            const std::size_t base = static_cast<std::size_t>(x) * static_cast<std::size_t>(h);
            // base grows with x, so the remaining columns of the tile lie past the limit too.
            if (base >= limit) break;
            // The rows past the table's last one are not written.
            const long yEnd = std::min(y1, static_cast<long>(std::min(limit - base, static_cast<std::size_t>(h))));
            for (long y = y0; y < yEnd; ++y) {
              float v = in[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
              // NaN is NoData too; the table holds the grid's NoData number for it.
              out[base + static_cast<std::size_t>(y)] = std::isnan(v) ? noData : static_cast<double>(v);
            }
          }
        }
      }
    });
  }
  if (cells > table.rowCount())
    throw IoError("the grid has " + std::to_string(cells) + " cells (" + shape(w, h) + ") but the cell table has " +
                  std::to_string(table.rowCount()) + " rows: field \"" + std::string(cellColumnName(column)) +
                  "\" set past the last row");
}

void copyColumnToGrid(const CellTable& table, CellColumn column, double tableNoData, Raster& grid) {
  const long w = grid.grid.cols, h = grid.grid.rows;
  const std::size_t cells = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  // Tested before the resize, which is what leaves the raster untouched on failure.
  if (cells > table.rowCount())
    throw IoError("the grid has " + std::to_string(cells) + " cells (" + shape(w, h) + ") but the cell table has " +
                  std::to_string(table.rowCount()) + " rows: field \"" + std::string(cellColumnName(column)) +
                  "\" read past the last row");
  grid.cells.resize(cells, grid.noData);
  const double* in = table.data(column);
  float* out = grid.cells.data();
  const float noData = grid.noData;
  if (in == nullptr) {  // a column no step has written: every field null
    std::fill(grid.cells.begin(), grid.cells.end(), noData);
    return;
  }
  // Tiles are bands of 16 raster rows here, so each thread writes its own rows of the output.
  const auto tiles = static_cast<std::size_t>((h + kOutTileRows - 1) / kOutTileRows);
  parallelFor(0, tiles, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const long y0 = static_cast<long>(t) * kOutTileRows, y1 = std::min(h, y0 + kOutTileRows);
      for (long x0 = 0; x0 < w; x0 += kOutTileCols) {
        const long x1 = std::min(w, x0 + kOutTileCols);
        for (long y = y0; y < y1; ++y) {
          float* row = out + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
          for (long x = x0; x < x1; ++x) {
            double v = in[static_cast<std::size_t>(x) * static_cast<std::size_t>(h) + static_cast<std::size_t>(y)];
            // NaN compares unequal to everything, so nulls need their own test beside the one for
            // tableNoData. That second test is exact equality in double, made before narrowing to
            // float.
            row[x] = isNullField(v) || v == tableNoData ? noData : static_cast<float>(v);
          }
        }
      }
    }
  });
}

}  // namespace fallowmere
