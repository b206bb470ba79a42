// Bands of rows of a split run: every row of every grid, whatever its cell
// size and origin, lies in exactly one band of a split of the modelling grid;
// tiles and rows given as text.

#include "app/split_run.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/error.h"
#include "gis/grid.h"

namespace fallowmere {

namespace {

GridSpec grid(double ymax, double cellSize, long rows) {
  GridSpec g;
  g.xmin = 0;
  g.ymax = ymax;
  g.cellSize = cellSize;
  g.cols = 3;
  g.rows = rows;
  return g;
}

TEST(GridBand, EveryRowOfEveryGridIsInExactlyOneBand) {
  const GridSpec modelling = grid(1000.0, 10.0, 37);
  const struct {
    const char* name;
    GridSpec other;
  } grids[] = {
      {"the modelling grid", modelling},
      {"finer, offset by a third of a cell", grid(1003.3, 3.3, 113)},
      {"coarser, reaching beyond both ends", grid(1090.0, 25.0, 22)},
      {"centres on the band edges", grid(1005.0, 10.0, 38)},
  };
  const std::vector<std::vector<long>> splits = {{0, 37}, {0, 1, 37}, {0, 5, 18, 36, 37}, {0, 12, 13, 14, 37}};
  for (const auto& g : grids)
    for (const auto& split : splits) {
      long next = 0;
      for (std::size_t i = 0; i + 1 < split.size(); ++i) {
        const RowBand band = rowBand(modelling, split[i], split[i + 1]);
        const GridSpec part = bandOf(g.other, band);
        EXPECT_EQ(part.row0, next) << g.name << ", band " << split[i] << ":" << split[i + 1];
        EXPECT_EQ(part.wholeRows, g.other.rows) << g.name;
        if (part.rows > 0) {
          // Centres from the whole grid's rows, whatever band they are in.
          EXPECT_EQ(part.cellCentreY(0), g.other.cellCentreY(part.row0)) << g.name;
          EXPECT_LE(part.cellCentreY(0), band.top) << g.name;
          EXPECT_GT(part.cellCentreY(part.rows - 1), band.bottom) << g.name;
        }
        // A band of a band is that band.
        EXPECT_EQ(bandOf(part, band).row0, part.row0) << g.name;
        // The rows reaching into the band: these and the ones across its edges.
        if (part.rows > 0) {
          const GridSpec covering = coveringBandOf(g.other, band, "the grid");
          EXPECT_LE(covering.row0, part.row0) << g.name;
          EXPECT_GE(covering.row0 + covering.rows, part.row0 + part.rows) << g.name;
          EXPECT_LT(covering.ymin(), band.top) << g.name;
          EXPECT_GT(covering.top(), band.bottom) << g.name;
          EXPECT_LE(covering.rows, part.rows + 2) << g.name;
        }
        next = part.row0 + part.rows;
      }
      EXPECT_EQ(next, g.other.rows) << g.name << ", " << split.size() - 1 << " bands";
    }
  // The modelling grid's bands are exactly their rows.
  const GridSpec middle = bandOf(modelling, rowBand(modelling, 5, 18));
  EXPECT_EQ(middle.row0, 5);
  EXPECT_EQ(middle.rows, 13);
}

TEST(GridBand, TilesSplitTheRowsEvenlyAndTextsAreChecked) {
  const GridSpec modelling = grid(1000.0, 10.0, 10);
  const struct {
    const char* tile;
    long first, end;
  } tiles[] = {{"1/3", 0, 3}, {"2/3", 3, 6}, {"3/3", 6, 10}, {"1/1", 0, 10}, {"10/10", 9, 10}};
  for (const auto& t : tiles) {
    const RowBand band = partBand(parseTile(t.tile), modelling);
    EXPECT_EQ(band.first, t.first) << t.tile;
    EXPECT_EQ(band.end, t.end) << t.tile;
  }
  EXPECT_EQ(partBand(parseRows("2:7"), modelling), rowBand(modelling, 2, 7));
  EXPECT_THROW(partBand(parseTile("1/11"), modelling), InputError);  // holds no row
  EXPECT_THROW(partBand(parseRows("2:11"), modelling), InputError);
  for (const char* bad : {"", "/", "1/0", "0/3", "4/3", "1/3/3", " 1/3", "1/3 ", "+1/3", "1.0/3", "a/b"})
    EXPECT_THROW(parseTile(bad), InputError) << '"' << bad << '"';
  for (const char* bad : {"", ":", "3:3", "4:3", "-1:3", "1:", ":3", "1:3:5", "1-3"})
    EXPECT_THROW(parseRows(bad), InputError) << '"' << bad << '"';
}

}  // namespace

}  // namespace fallowmere
