#include "refet/cell_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/error.h"
#include "common/parallel.h"
#include "gis/table_store.h"
#include "refet/work_database.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

Raster gridOf(long cols, long rows, float noData = kNoData) {
  GridSpec spec;
  spec.cols = cols;
  spec.rows = rows;
  spec.cellSize = 1;
  Raster r(spec, noData, 0.0f);
  for (long y = 0; y < rows; ++y)
    for (long x = 0; x < cols; ++x) r.at(x, y) = static_cast<float>(x * 1000 + y);
  return r;
}

}  // namespace

TEST(CellTable, ColumnsInOrderAndNamesWithoutCase) {
  EXPECT_EQ(kCellColumnNames.front(), "Latitude");
  EXPECT_EQ(kCellColumnNames.back(), "RefET");
  struct Row {
    const char* name;
    std::optional<CellColumn> column;
  } rows[] = {{"latitude", CellColumn::Latitude},
              {"RefEt", CellColumn::RefET},
              {"elevation", CellColumn::Elevation},
              {"TA", CellColumn::TA},
              {"Rs", std::nullopt},
              {"", std::nullopt}};
  for (const auto& r : rows) EXPECT_EQ(findCellColumn(r.name), r.column) << r.name;
}

TEST(CellTable, ReadInFollowsCellOrderColumnByColumnFromTheWest) {
  // With 3 rows per column, the fourth row of the table is the northernmost
  // cell of the second column.
  CellTable table;
  table.appendRows(6);
  copyGridToColumn(gridOf(2, 3), table, CellColumn::TM);
  const double expected[] = {0, 1, 2, 1000, 1001, 1002};
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(table.value(CellColumn::TM, k), expected[k]) << k;
  EXPECT_FALSE(table.hasStorage(CellColumn::TN));  // untouched columns cost nothing and read null
  EXPECT_TRUE(isNullField(table.value(CellColumn::TN, 0)));
}

TEST(CellTable, TiledCopiesMatchTheCellOrderOnAnyThreadCount) {
  // Larger than one tile each way (the copies tile by up to 256 cells), with
  // ragged edges.
  const long w = 300, h = 270;
  for (unsigned threads : {1u, 7u}) {
    setWorkerThreads(threads);
    Raster in = gridOf(w, h);
    CellTable table;
    table.appendRows(static_cast<std::size_t>(w * h));
    copyGridToColumn(in, table, CellColumn::RefET);
    bool ok = true;
    for (long x = 0; x < w; ++x)
      for (long y = 0; y < h; ++y)
        ok &= table.value(CellColumn::RefET, static_cast<std::size_t>(x * h + y)) == in.at(x, y);
    EXPECT_TRUE(ok) << threads;
    Raster out = gridOf(w, h);
    std::fill(out.cells.begin(), out.cells.end(), 0.0f);
    copyColumnToGrid(table, CellColumn::RefET, -1.0, out);
    EXPECT_EQ(out.cells, in.cells) << threads;

    // A table that ends inside a grid column, past that column's first tile:
    // the rows it has are written, then the copy fails.
    CellTable shorter;
    const std::size_t rows = static_cast<std::size_t>((w - 2) * h + 261);
    shorter.appendRows(rows);
    EXPECT_THROW(copyGridToColumn(in, shorter, CellColumn::TM), IoError);
    ok = true;
    for (std::size_t k = 0; k < rows; ++k)
      ok &= shorter.value(CellColumn::TM, k) == in.at(static_cast<long>(k) / h, static_cast<long>(k) % h);
    EXPECT_TRUE(ok) << threads;
  }
  setWorkerThreads(0);
}

TEST(CellTable, GridsWithFewerOrMoreCellsThanRows) {
  CellTable table;
  table.appendRows(8);
  for (std::size_t k = 0; k < 8; ++k) table.setValue(CellColumn::TN, k, -7.0);
  // Fewer cells: the remaining rows keep their values, nothing is reported.
  EXPECT_NO_THROW(copyGridToColumn(gridOf(2, 3), table, CellColumn::TN));
  EXPECT_EQ(table.value(CellColumn::TN, 5), 1002.0);
  EXPECT_EQ(table.value(CellColumn::TN, 6), -7.0);
  EXPECT_EQ(table.value(CellColumn::TN, 7), -7.0);
  // Into a column not written before: the rows past the grid are null.
  copyGridToColumn(gridOf(2, 3), table, CellColumn::SR);
  EXPECT_EQ(table.value(CellColumn::SR, 5), 1002.0);
  EXPECT_TRUE(isNullField(table.value(CellColumn::SR, 6)));
  EXPECT_TRUE(isNullField(table.value(CellColumn::SR, 7)));
  // More cells: every row is written, then the copy fails.
  EXPECT_THROW(copyGridToColumn(gridOf(3, 3), table, CellColumn::TN), IoError);
  EXPECT_EQ(table.value(CellColumn::TN, 7), 2001.0);
  // The write-out of a grid larger than the table changes nothing.
  Raster big = gridOf(3, 3);
  Raster before = big;
  EXPECT_THROW(copyColumnToGrid(table, CellColumn::TN, -1.0, big), IoError);
  EXPECT_EQ(big.cells, before.cells);
}

TEST(CellTable, NoDataTravelsAsTheGridsNumberAndComesBackAsNoData) {
  Raster dem = gridOf(2, 2, -9999.0f);
  dem.at(1, 0) = -9999.0f;
  dem.at(0, 1) = std::nanf("");
  CellTable table;
  table.appendRows(4);
  copyGridToColumn(dem, table, CellColumn::Elevation);
  EXPECT_EQ(table.value(CellColumn::Elevation, 1), -9999.0);  // the NaN cell holds the NoData number
  EXPECT_EQ(table.value(CellColumn::Elevation, 2), -9999.0);

  // Out into a raster with another NoData value: the table's NoData and
  // null fields both become the raster's NoData.
  table.setValue(CellColumn::RefET, 0, 3.25);
  table.setValue(CellColumn::RefET, 1, -9999.0);
  table.setValue(CellColumn::RefET, 2, -9999.0);
  Raster out = gridOf(2, 2);
  copyColumnToGrid(table, CellColumn::RefET, -9999.0, out);
  EXPECT_EQ(out.at(0, 0), 3.25f);
  EXPECT_TRUE(out.isNoData(out.at(0, 1)));
  EXPECT_TRUE(out.isNoData(out.at(1, 0)));
  EXPECT_TRUE(out.isNoData(out.at(1, 1)));  // row 3 was never written: null
  EXPECT_EQ(out.at(1, 1), kNoData);
}

TEST(WorkDatabase, ElevenNullableColumnsInCellOrderAndANewFileEachRun) {
  test::TempDir dir;
  std::string db = dir.file("GridOP");
  SetupWorkDatabase(db, "GGG");
  CellTable cells;
  cells.appendRows(3);
  cells.setValue(CellColumn::Latitude, 0, 41.0);
  saveCellTable(db, "GGG", cells);
  SetupWorkDatabase(db, "GGG");  // the old file is deleted, not reused
  // Until the rows are in, nothing under the name looks like a run's database.
  EXPECT_FALSE(std::filesystem::exists(db + ".sqlite"));

  const std::size_t rows = 1000;  // several multi-row statements and a shorter last one
  cells.clear();
  cells.appendRows(rows);
  for (std::size_t k = 0; k < rows; ++k) {
    cells.setValue(CellColumn::Latitude, k, 40.0 + static_cast<double>(k) * 1e-3);
    if (k % 3) cells.setValue(CellColumn::RefET, k, 1.5);
  }
  saveCellTable(db, "GGG", cells);

  TableStore store = TableStore::open(db + ".sqlite");
  auto columns = store.columns("GGG");
  ASSERT_EQ(columns.size(), kCellColumnCount);
  for (std::size_t c = 0; c < kCellColumnCount; ++c) {
    EXPECT_EQ(columns[c].name, kCellColumnNames[c]);
    EXPECT_EQ(columns[c].type, FieldType::Double);
  }
  auto lat = store.readColumn("GGG", "Latitude");
  ASSERT_EQ(lat.size(), rows);
  for (std::size_t k = 0; k < rows; ++k) ASSERT_EQ(lat[k], cells.value(CellColumn::Latitude, k)) << k;
  auto ta = store.readColumn("GGG", "TA"), refet = store.readColumn("GGG", "RefET");
  EXPECT_TRUE(std::isnan(ta[17]));  // a column never written is all NULL
  EXPECT_TRUE(std::isnan(refet[3]));
  EXPECT_EQ(refet[4], 1.5);
}

TEST(WorkDatabase, OnlyAWholeRunIsMarkedComplete) {
  test::TempDir dir;
  const std::string db = dir.file("GridOP");
  CellTable cells;
  cells.appendRows(2);
  for (bool complete : {true, false}) {
    SetupWorkDatabase(db, "GGG");
    EXPECT_FALSE(std::filesystem::exists(db + ".sqlite"));
    saveCellTable(db, "GGG", cells, complete);
    EXPECT_FALSE(std::filesystem::exists(db + ".sqlite.partial"));
    TableStore store = TableStore::open(db + ".sqlite");
    EXPECT_EQ(store.readColumn("GGG", "Latitude").size(), 2u);
    EXPECT_EQ(valueText(store.query("PRAGMA user_version").rows.at(0).at(0)), complete ? "1" : "0");
  }
}

TEST(WorkDatabase, TheSameFileOnOneAndManyThreads) {
  // Large enough for work on several threads to be worth it.
  const std::size_t rows = 300001;
  CellTable cells;
  cells.appendRows(rows);
  double* lat = cells.mutableData(CellColumn::Latitude);
  double* refet = cells.mutableData(CellColumn::RefET);
  for (std::size_t k = 0; k < rows; ++k) {
    lat[k] = 40.0 + static_cast<double>(k % 1013) * 1e-3;
    refet[k] = k % 5 == 0 ? kNullField : static_cast<double>(k % 97);  // whole numbers too
  }
  test::TempDir dir;
  std::string bytes[2];
  for (unsigned i = 0; i < 2; ++i) {
    setWorkerThreads(i == 0 ? 1 : 8);
    const std::string db = dir.file("GridOP" + std::to_string(i));
    SetupWorkDatabase(db, "GGG");
    saveCellTable(db, "GGG", cells);
    std::ifstream in(db + ".sqlite", std::ios::binary);
    bytes[i].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  setWorkerThreads(0);
  EXPECT_FALSE(bytes[0].empty());
  EXPECT_TRUE(bytes[0] == bytes[1]) << "the work database depends on the number of threads";
  auto back = TableStore::open(dir.file("GridOP1.sqlite")).readColumn("GGG", "RefET");
  ASSERT_EQ(back.size(), rows);
  EXPECT_TRUE(std::isnan(back[0]));
  EXPECT_EQ(back[96], 96.0);
}

TEST(WorkDatabase, AFolderThatCannotHoldTheFileIsAnIoError) {
  test::TempDir dir;
  EXPECT_THROW(SetupWorkDatabase(dir.file("missing/GridOP"), "GGG"), IoError);
}

}  // namespace fallowmere
