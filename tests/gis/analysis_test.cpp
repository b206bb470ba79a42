// Features to grid, zonal statistics, values at points, projection to NAD
// 1983 and the overlay operations, on tiny datasets with hand-worked answers.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/error.h"
#include "common/numbers.h"
#include "common/parallel.h"
#include "gis/platform.h"
#include "support/gdal_fixtures.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

constexpr float N = kNoData;

// 4 x 4 cells of 10 over x 0..40, y 0..40.
GridSpec smallGrid() {
  // The values are xmin, ymax, cell size, columns, rows and an empty coordinate system. Rows count
  // from the north, so the centres of row r lie at y = 35 - 10 r: 35 for row 0, 5 for row 3.
  return GridSpec{0, 40, 10, 4, 4, ""};
}

// FID 0: the north-west quarter; FID 1: a strip whose top edge (y = 14)
// passes below the centres of row 2; FID 2: the south-west quarter, CODE 0.
FeatureClass writeParcels(const test::TempDir& dir) {
  auto fc = FeatureClass::create(dir.path().string(), "parcels", GeometryKind::Polygon, "",
                                 {{"CODE", FieldType::Integer, 5}});
  fc.appendFeature("POLYGON ((0 20, 20 20, 20 40, 0 40, 0 20))", {7LL});
  // Only the centres (25, 5) and (35, 5) lie inside; those of row 2 are at y = 15, above the edge
  // at 14. The strip therefore takes just the last two cells of the grid.
  fc.appendFeature("POLYGON ((21 0, 40 0, 40 14, 21 14, 21 0))", {8LL});
  fc.appendFeature("POLYGON ((0 0, 20 0, 20 20, 0 20, 0 0))", {0LL});
  fc.flush();
  return fc;
}

}  // namespace

// The expected cells are listed row by row from the north-west corner. The table covers burning
// the FID, burning an attribute under a filter, and a field name in another case.
TEST(FeaturesToGrid, CellCentreRuleFidZeroAndFilter) {
  test::TempDir dir;
  auto fc = writeParcels(dir);
  struct Row {
    const char* field;
    const char* where;
    std::vector<float> expected;
  } rows[] = {
      {"FID", "", {0, 0, N, N, 0, 0, N, N, 2, 2, N, N, 2, 2, 1, 1}},  // the first feature burns 0, not NoData
      {"CODE", "CODE > 0", {7, 7, N, N, 7, 7, N, N, N, N, N, N, N, N, 8, 8}},
      {"code", "FID <> 0 AND CODE < 8", {N, N, N, N, N, N, N, N, 0, 0, N, N, 0, 0, N, N}},
  };
  // In the last row the filter keeps only FID 2, whose CODE is 0, so the south-west quarter holds
  // 0 while the rest stays NoData.
  for (const auto& r : rows) {
    Raster g = featuresToGrid(fc, r.field, smallGrid(), Filter::parse(r.where));
    EXPECT_TRUE(g.grid.sameGeometry(smallGrid()));
    EXPECT_EQ(g.noData, kNoData);
    EXPECT_EQ(g.cells, r.expected) << r.field << " / " << r.where;
  }
  // Shape is a column of the dataset but holds geometry, not a number to burn, so it is refused
  // just as an unknown name is.
  EXPECT_THROW(featuresToGrid(fc, "Shape", smallGrid()), InputError);
  EXPECT_THROW(featuresToGrid(fc, "missing", smallGrid()), InputError);
}

TEST(ZonalStatistics, CountsCellsAndSkipsNoDataInsideAZone) {
  test::TempDir dir;
  auto zones =
      FeatureClass::create(dir.path().string(), "zones", GeometryKind::Polygon, "", {{"NAME", FieldType::Text, 10}});
  // West covers columns 0 and 1 of rows 0 and 1, the cells valued 1, 2, 5 and 6. The 2 is made
  // NoData below, leaving three cells with a mean of 4.
  zones.appendFeature("POLYGON ((0 20, 20 20, 20 40, 0 40, 0 20))", {std::string("West")});
  zones.appendFeature("POLYGON ((20 0, 40 0, 40 40, 20 40, 20 0))", {std::string("East")});
  zones.appendFeature("POLYGON ((100 100, 110 100, 110 110, 100 110, 100 100))", {std::string("Away")});
  zones.flush();
  Raster values(smallGrid(), kNoData, 0);
  // Numbers the cells 1 to 16 row by row from the north-west. at() takes the column first, so
  // at(1, 0) is the cell valued 2.
  for (long r = 0; r < 4; ++r)
    for (long c = 0; c < 4; ++c) values.at(c, r) = static_cast<float>(r * 4 + c + 1);
  values.at(1, 0) = kNoData;  // inside West

  // The field is found without regard to case, and the result has one entry per zone in feature
  // order, including a zone without cells.
  auto stats = zonalStatistics(values, zones, "name");
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(valueText(stats[0].zone), "West");
  EXPECT_EQ(stats[0].cells, 3);                // cells 1, 5, 6
  EXPECT_DOUBLE_EQ(stats[0].area, 3 * 100.0);  // count x cell area
  EXPECT_DOUBLE_EQ(stats[0].mean, (1 + 5 + 6) / 3.0);
  EXPECT_EQ(stats[1].cells, 8);  // columns 2 and 3
  EXPECT_DOUBLE_EQ(stats[1].mean, (3 + 4 + 7 + 8 + 11 + 12 + 15 + 16) / 8.0);
  EXPECT_EQ(stats[2].cells, 0);  // off the raster: a row all the same, no mean
  EXPECT_EQ(stats[2].area, 0);
  // NaN never compares equal, so the missing mean has to be tested with isnan.
  EXPECT_TRUE(std::isnan(stats[2].mean));
  EXPECT_THROW(zonalStatistics(values, zones, "ZONE"), InputError);
}

// Runs the same statistics and burning on 1 and 8 threads, then checks both against a plain loop
// over the burnt grid.
TEST(ZonalStatistics, SameResultOnOneAndManyThreads) {
  test::TempDir dir;
  auto zones = FeatureClass::create(dir.path().string(), "z", GeometryKind::Polygon, "", {{"ID", FieldType::Integer}});
  // The generator is seeded, but the standard leaves the distributions' algorithms open, so shapes
  // may differ between standard libraries. The checks hold for any layout because they compare
  // results with each other.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(0, 900), size(20, 400);
  for (int i = 0; i < 40; ++i) {
    double x = pos(rng), y = pos(rng), w = size(rng);
    // A right triangle with both legs w. With x or y up to 900 and w up to 400, some reach past
    // the grid's edge at 1000, and many overlap.
    zones.appendFeature("POLYGON ((" + std::to_string(x) + " " + std::to_string(y) + ", " + std::to_string(x + w) +
                            " " + std::to_string(y) + ", " + std::to_string(x) + " " + std::to_string(y + w) + ", " +
                            std::to_string(x) + " " + std::to_string(y) + "))",
                        {static_cast<long long>(i)});
  }
  zones.flush();
  GridSpec grid{0, 1000, 1, 1000, 1000, ""};
  Raster values(grid, kNoData, 0);
  std::uniform_real_distribution<float> v(0, 100);
  // The two draws are independent: about 3 cells in 100 become NoData, and the others get a fresh
  // value that may itself be below 3.
  for (auto& c : values.cells) c = v(rng) < 3 ? kNoData : v(rng);

  setWorkerThreads(1);
  auto one = zonalStatistics(values, zones, "ID");
  Raster gridOne = featuresToGrid(zones, "ID", grid);
  setWorkerThreads(8);
  auto many = zonalStatistics(values, zones, "ID");
  Raster gridMany = featuresToGrid(zones, "ID", grid);
  // The thread count stays in force between calls, so it is reset before the first ASSERT, which
  // could otherwise leave the test with 8 still set.
  setWorkerThreads(0);
  ASSERT_EQ(one.size(), many.size());
  for (std::size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].cells, many[i].cells);
    if (one[i].cells > 0) {  // zones covered by later ones have no cells and no mean
      // Compared exactly, not within a tolerance: the mean may not depend on how the cells were
      // shared among threads. The condition above is needed because two NaN means would compare
      // unequal.
      EXPECT_EQ(one[i].mean, many[i].mean);
    }
  }
  EXPECT_EQ(gridOne.cells, gridMany.cells);
  // The zones burnt band by band are those of the whole grid burnt at once
  // (the IDs are the feature order): a plain loop over it gives the counts,
  // and the means up to the order of the additions.
  std::vector<long long> counts(one.size(), 0);
  std::vector<double> sums(one.size(), 0);
  for (std::size_t i = 0; i < values.cells.size(); ++i) {
    if (gridOne.isNoData(gridOne.cells[i]) || values.isNoData(values.cells[i])) continue;
    // The burnt value serves as an index because the IDs are 0 to 39 in feature order, and a float
    // holds such small whole numbers exactly.
    auto z = static_cast<std::size_t>(gridOne.cells[i]);
    ++counts[z];
    sums[z] += values.cells[i];
  }
  for (std::size_t z = 0; z < one.size(); ++z) {
    EXPECT_EQ(one[z].cells, counts[z]) << "zone " << z;
    if (counts[z] > 0) {
      EXPECT_NEAR(one[z].mean, sums[z] / static_cast<double>(counts[z]), 1e-9) << "zone " << z;
    }
  }
}

TEST(ZonalStatistics, BandsOfRowsAddUpExactlyToTheWholeGrid) {
  // Odd sizes, a cell size with no exact binary form and values over many
  // magnitudes: a floating sum would depend on the split, and zones burnt on
  // a band's own origin could move a cell on a polygon edge.
  const GridSpec whole{500000.1, 4100000.7, 0.3, 37, 601, ""};
  test::TempDir dir;
  auto zones = FeatureClass::create(dir.path().string(), "z", GeometryKind::Polygon, "", {{"ID", FieldType::Integer}});
  std::mt19937 rng(5);
  // The offsets span the grid's own size, 37 x 0.3 = 11.1 wide and 601 x 0.3 = 180.3 high, so the
  // random corners fall within it.
  std::uniform_real_distribution<double> fx(0, 11.1), fy(0, 180.3);
  for (int i = 0; i < 12; ++i) {
    const double x0 = whole.xmin + fx(rng), y0 = whole.ymin() + fy(rng);
    const double x1 = whole.xmin + fx(rng), y1 = whole.ymin() + fy(rng), x2 = whole.xmin + fx(rng);
    auto pt = [](double x, double y) { return formatShortest(x) + " " + formatShortest(y); };
    zones.appendFeature("POLYGON ((" + pt(x0, y0) + ", " + pt(x1, y1) + ", " + pt(x2, y0) + ", " + pt(x0, y0) + "))",
                        {static_cast<long long>(i)});
  }
  // The lower right half of the grid. Being the last feature, it takes the cells it shares with
  // earlier zones, and it reaches from the bottom row to the top.
  zones.appendFeature("POLYGON ((" + formatShortest(whole.xmin) + " " + formatShortest(whole.ymin()) + ", " +
                          formatShortest(whole.xmax()) + " " + formatShortest(whole.ymin()) + ", " +
                          formatShortest(whole.xmax()) + " " + formatShortest(whole.ymax) + ", " +
                          formatShortest(whole.xmin) + " " + formatShortest(whole.ymin()) + "))",
                      {12LL});
  zones.flush();
  Raster values(whole, kNoData, 0);
  std::uniform_real_distribution<float> v(-1, 1);
  std::uniform_int_distribution<int> e(-30, 30);
  // A value between -1 and 1 scaled by 2^-30 to 2^30, so small terms would be lost beside large
  // ones in a plain sum. About one cell in twenty is NoData.
  for (auto& c : values.cells) c = v(rng) < -0.9f ? kNoData : std::ldexp(v(rng), e(rng));
  const auto reference = zonalStatistics(values, zones, "ID");

  // Cuts rows [r0, r1) out of the whole raster and evaluates them as a separate one. Passing whole
  // and r0 ties the band to the whole grid's cell lines; its own ymax is a rounded product and
  // difference and may be off in the last digits. The band keeps Raster's default noData, which
  // has to equal kNoData for the same cells to be skipped.
  auto band = [&](long r0, long r1) {
    Raster b;
    b.grid = whole;
    b.grid.ymax = whole.ymax - static_cast<double>(r0) * whole.cellSize;  // the band file's own origin
    b.grid.rows = r1 - r0;
    b.cells.assign(values.cells.begin() + r0 * whole.cols, values.cells.begin() + r1 * whole.cols);
    return zonalStatistics(b, zones, "ID", whole, r0);
  };
  struct Split {
    const char* what;
    std::vector<long> edges;  // band i is rows [edges[i], edges[i + 1])
  } splits[] = {
      {"whole", {0, 601}},
      {"two bands", {0, 300, 601}},
      {"four odd bands", {0, 1, 257, 500, 601}},
      {"an empty band", {0, 0, 333, 601, 601}},
  };
  // More than one thread, so the splitting inside a call is exercised together with the splitting
  // into bands.
  setWorkerThreads(3);
  for (const Split& split : splits) {
    std::vector<ExactSum> sums(reference.size());
    std::vector<long long> counts(reference.size(), 0);
    // Adjacent edges bound one band. Equal edges, as in 0, 0 or 601, 601, make a band without
    // rows, which must still be accepted and add nothing.
    for (std::size_t i = 0; i + 1 < split.edges.size(); ++i) {
      const auto part = band(split.edges[i], split.edges[i + 1]);
      // A band returns an entry for every zone, even one it does not touch, so index z means the
      // same zone in each part.
      ASSERT_EQ(part.size(), reference.size());
      for (std::size_t z = 0; z < part.size(); ++z) {
        sums[z] += part[z].sum;
        counts[z] += part[z].cells;
      }
    }
    for (std::size_t z = 0; z < reference.size(); ++z) {
      EXPECT_EQ(counts[z], reference[z].cells) << split.what << ", zone " << z;
      EXPECT_EQ(sums[z].text(), reference[z].sum.text()) << split.what << ", zone " << z;
      if (counts[z] > 0) {
        // The division comes once, after all bands are added. Averaging the bands' means would
        // give a band with few cells the same weight as one with many.
        EXPECT_EQ(sums[z].value() / static_cast<double>(counts[z]), reference[z].mean) << split.what << ", zone " << z;
      }
    }
  }
  setWorkerThreads(0);
  // Half of the 37 x 601 = 22237 cells, less about 5% NoData, is some 10500, so 5000 leaves a wide
  // margin.
  EXPECT_GT(reference.back().cells, 5000);  // the big triangle spans every band

  // Bands that are not rows of the whole grid.
  GridSpec narrower = whole, coarser = whole;
  narrower.cols = 36;
  coarser.cellSize = 0.6;
  struct Bad {
    GridSpec grid;
    long row0;
  } bad[] = {{whole, 595}, {narrower, 0}, {coarser, 0}, {whole, -1}};
  // Each band has 10 rows. The cases are, in order: rows 595 to 604, past the last row 600; 36
  // columns instead of 37; another cell size; and a start before the first row.
  for (const Bad& b : bad) {
    GridSpec g = b.grid;
    g.rows = 10;
    Raster r(g, kNoData, 1);
    EXPECT_THROW(zonalStatistics(r, zones, "ID", whole, b.row0), InputError) << b.row0 << " " << g.cols;
  }
}

// The west and north edges belong to the raster, the east and south edges do not, so rasters side
// by side would not both claim a shared edge.
TEST(ValueAtPoint, InsideNoDataAndOutside) {
  Raster r(smallGrid(), kNoData, 5);
  r.at(3, 3) = kNoData;
  // Outside the raster, noData is false and value is 0, so a caller must look at inside first. For
  // (39.9, 0.1) the column is floor(3.99) = 3 and the row floor(39.9 / 10) = 3, the cell set to
  // NoData above.
  struct Row {
    double x, y;
    bool inside, noData;
    double value;
  } rows[] = {
      {0, 40, true, false, 5},     // north-west corner belongs to the raster
      {39.9, 0.1, true, true, 0},  // the NoData cell
      {40, 20, false, false, 0},   // east edge is outside
      {20, 0, false, false, 0},    // south edge is outside
      {-0.1, 20, false, false, 0}, {NAN, 20, false, false, 0},
  };
  for (const auto& row : rows) {
    auto s = valueAtPoint(r, row.x, row.y);
    EXPECT_EQ(s.inside, row.inside) << row.x << "," << row.y;
    EXPECT_EQ(s.noData, row.noData) << row.x << "," << row.y;
    EXPECT_EQ(s.value, row.value) << row.x << "," << row.y;
  }
}

// Northing of a point on the central meridian of a UTM zone on GRS 1980:
// k0 times the meridian arc length (Krueger's series to n^4, well under a
// millimetre), so the expected latitude does not come from PROJ itself.
double utmNorthingOnCentralMeridian(double latDeg) {
  const double a = 6378137.0, f = 1 / 298.257222101, k0 = 0.9996;
  // n is the third flattening, about 0.00168, so n^4 is about 8e-12 and the terms dropped after it
  // are far below a millimetre.
  const double n = f / (2 - f), n2 = n * n, n3 = n2 * n, n4 = n3 * n;
  const double phi = latDeg * M_PI / 180;
  double m = a / (1 + n) *
             ((1 + n2 / 4 + n4 / 64) * phi - 1.5 * (n - n3 / 8) * std::sin(2 * phi) +
              15.0 / 16 * (n2 - n4 / 4) * std::sin(4 * phi) - 35.0 / 48 * n3 * std::sin(6 * phi) +
              315.0 / 512 * n4 * std::sin(8 * phi));
  return k0 * m;
}

TEST(Projection, UtmPointToNad83LatitudeAndMissingCrs) {
  Nad83Projector projector(test::epsgWkt(26913), "stations");  // NAD83 / UTM zone 13N: central meridian 105 W
  struct Row {
    double lat;
  } rows[] = {{42.5}, {31.25}, {48.999}};
  for (const auto& r : rows) {
    // 500000 is the false easting of UTM, so the point lies on the central meridian and its
    // longitude must be -105 whatever the latitude. The tolerance of 1e-7 degrees is about a
    // centimetre on the ground.
    MapPoint p = projector.project({500000, utmNorthingOnCentralMeridian(r.lat)});
    // The coordinate system's official axis order is latitude first. Without the change to x =
    // longitude, y = latitude, this would read -105.
    EXPECT_NEAR(p.y, r.lat, 1e-7) << "latitude is y, north positive";
    EXPECT_NEAR(p.x, -105, 1e-7);
  }
  // The vector overload projects in place. Checking the last of 70000 points shows that the work
  // reached the end of the list.
  std::vector<MapPoint> many(70000, MapPoint{500000, utmNorthingOnCentralMeridian(40)});
  projector.project(many);
  EXPECT_NEAR(many.back().y, 40, 1e-7);

  // Input already in NAD 1983 degrees must come back unchanged, with longitude still in x.
  Nad83Projector geographic(test::epsgWkt(4269), "already geographic");
  MapPoint same = geographic.project({-110.5, 44.25});
  EXPECT_NEAR(same.x, -110.5, 1e-12);
  EXPECT_NEAR(same.y, 44.25, 1e-12);

  // The constructor itself refuses an empty coordinate system, before any point is projected, and
  // its second argument names the dataset in the message.
  try {
    Nad83Projector none("", "/data/extent");
    FAIL() << "no CRS must not be guessed";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("/data/extent has no coordinate system"), std::string::npos) << e.what();
  }
}

TEST(Intersect, CarriesBothAttributeSetsAndDropsTouchingEdges) {
  test::TempDir dir;
  std::string folder = dir.path().string();
  auto land = FeatureClass::create(folder, "landuse", GeometryKind::Polygon, test::epsgWkt(26913),
                                   {{"Descriptio", FieldType::Text, 30}, {"AREA", FieldType::Double, 16, 2}});
  land.appendFeature("POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0))", {std::string("Grain"), 100.0});
  land.appendFeature("POLYGON ((10 0, 20 0, 20 10, 10 10, 10 0))", {std::string("Pasture"), 100.0});
  land.flush();
  auto zones = FeatureClass::create(folder, "zones", GeometryKind::Polygon, test::epsgWkt(26913),
                                    {{"NAME", FieldType::Text, 10}, {"AREA", FieldType::Double, 16, 2}});
  // North overlaps each of the two parcels in a 5 x 5 square. Touch only shares the edge x = 20
  // with Pasture, an overlap without area, so two features result and not three.
  zones.appendFeature("POLYGON ((5 -5, 15 -5, 15 5, 5 5, 5 -5))", {std::string("North"), 100.0});
  zones.appendFeature("POLYGON ((20 0, 30 0, 30 10, 20 10, 20 0))", {std::string("Touch"), 100.0});
  zones.flush();

  auto out = intersectFeatureClasses(land, zones, folder, "Lu_Intersected");
  std::vector<std::string> names;
  for (const auto& f : out.fields()) names.push_back(f.name);
  // Names are cut to the ten characters a dBASE field allows, so FID_landuse becomes FID_landus.
  // Both inputs have an AREA, and the second is renamed AREA_1 to stay distinct.
  EXPECT_EQ(names, (std::vector<std::string>{"FID", "Shape", "FID_landus", "Descriptio", "AREA", "FID_zones", "NAME",
                                             "AREA_1"}));
  ASSERT_EQ(out.rowCount(), 2);
  EXPECT_EQ(valueText(out.value(0, out.findField("Descriptio"))), "Grain");
  EXPECT_EQ(valueText(out.value(1, out.findField("Descriptio"))), "Pasture");
  EXPECT_EQ(valueText(out.value(1, out.findField("NAME"))), "North");
  // The FID columns point back to the source features: Pasture was the second parcel, hence 1.
  EXPECT_EQ(valueText(out.value(1, out.findField("FID_landus"))), "1");
  // area() measures the overlap, 5 x 5 = 25, while both inputs store 100 in their AREA column.
  EXPECT_DOUBLE_EQ(out.area(0), 25);
  EXPECT_DOUBLE_EQ(out.area(1), 25);
  EXPECT_NE(out.crsWkt().find("UTM zone 13N"), std::string::npos);
  out.addField({"IREF", FieldType::Single});
  // The eight columns above take indexes 0 to 7, so the added one is 8, found here in another
  // case.
  EXPECT_EQ(out.findField("iref"), 8);

  EXPECT_THROW(intersectFeatureClasses(land, zones, folder, "Lu_Intersected"), IoError);  // the caller removes it
}

TEST(Dissolve, MinimumOfTextAndSumOfNumbersPerValue) {
  test::TempDir dir;
  auto land = DbaseTable::create(dir.file("landuse.dbf"),
                                 {{"Descriptio", FieldType::Text, 30}, {"AREA", FieldType::Double, 16, 2}});
  land.appendRow({std::string("Grain"), 10.0});
  land.appendRow({std::string("Pasture"), 5.0});
  land.appendRow({std::string("Grain"), 2.5});
  land.appendRow({std::string("Alfalfa"), 1.0});
  // A row may be given fewer values than there are fields; the rest stay empty. Pasture therefore
  // sums to 5.
  land.appendRow({std::string("Pasture")});  // no area: left out of the sum
  // Each summary is written as statistic.field, separated by commas, and becomes a column named
  // statistic_field. Cut to ten characters, Minimum_Descriptio ends as Minimum_De. The path is
  // given without .dbf, which is added to the file.
  auto sum = dissolveTable(land, "Descriptio", parseSummaryFields("Minimum.Descriptio,Sum.AREA"), dir.file("SumCrop"));
  // The table is read back from disk below, so its rows have to be written out first.
  sum.flush();
  auto t = DbaseTable::open(dir.file("SumCrop.dbf"));
  ASSERT_EQ(t.fields().size(), 3u);
  EXPECT_EQ(t.findField("DESCRIPTIO"), 0);
  EXPECT_EQ(t.fields()[1].name, "Minimum_De");
  EXPECT_EQ(t.fields()[2].name, "Sum_AREA");
  ASSERT_EQ(t.rowCount(), 3);
  struct Row {
    const char* description;
    double sum;
  } rows[] = {{"Alfalfa", 1.0}, {"Grain", 12.5}, {"Pasture", 5.0}};
  // The groups come out sorted by value, not in the order of input, where Grain was first. The
  // minimum of a group's own key is the key itself, so columns 0 and 1 agree.
  for (long long r = 0; r < 3; ++r) {
    EXPECT_EQ(valueText(t.value(r, 0)), rows[r].description);
    EXPECT_EQ(valueText(t.value(r, 1)), rows[r].description);
    EXPECT_DOUBLE_EQ(*valueNumber(t.value(r, 2)), rows[r].sum);
  }
  // An unknown statistic is refused while the text is parsed. A sum over a text field can be
  // refused only by dissolveTable, which knows the field types.
  EXPECT_THROW(parseSummaryFields("Median.AREA"), InputError);
  EXPECT_THROW(dissolveTable(land, "Descriptio", parseSummaryFields("Sum.Descriptio"), dir.file("bad")), InputError);
}

}  // namespace fallowmere
