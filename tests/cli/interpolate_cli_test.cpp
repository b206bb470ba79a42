// fallowmere interpolate as a user runs it: a point shapefile in, a GRID out,
// the method and the variogram printed.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "gis/feature_class.h"
#include "gis/interpolation.h"
#include "gis/raster_io.h"
#include "support/direct_interpolation.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

// Writes point shapefiles, runs the interpolate command on them and compares the saved grid with
// the one the library computes in this process from the same points. writeStations returns the
// points a where clause should select, which makes it the reference for both the point count and
// the cell values. By default stderr is dropped, so checks on the output then see stdout alone;
// tests about warnings and errors ask for both streams. The later tests cover the fallback from
// kriging, refused input and a damaged value field.
test::CommandResult tool(const std::string& args, bool withStderr = false) {
  return test::runCommand(std::string(FALLOWMERE_CLI) + " " + args + (withStderr ? " 2>&1" : " 2>/dev/null"));
}

// A point shapefile folder/name with a double field "v"; the points whose
// value is outside (0, 500) stand for the stations a where clause leaves out.
std::vector<InterpolationPoint> writeStations(const std::string& folder, const std::string& name, int n) {
  std::vector<InterpolationPoint> kept;
  FeatureClass fc = FeatureClass::create(folder, name, GeometryKind::Point, "", {{"v", FieldType::Double, 19, 11}});
  for (int i = 0; i < n; ++i) {
    // Multiplying by 7 and 11 modulo n scatters the points without repeating an x or a y, as long
    // as n shares no factor with 7 or 11, which holds for the 30 and 12 used here. With n = 30, i
    // = 1 gives x = 1000 + 37 * 7 = 1259 and y = 2000 + 53 * 11 = 2583.
    double x = 1000 + 37.0 * ((i * 7) % n), y = 2000 + 53.0 * ((i * 11) % n);
    double v = 100 + 30 * std::sin(x / 300) + 20 * std::cos(y / 400);
    // The formula stays within 50 to 150, so 999 is clearly apart. Of 30 points 5 are marked and
    // 25 kept; of 12, 2 are marked and 10 kept.
    if (i % 6 == 5) v = 999;  // outside the where clause
    // The coordinates are whole numbers, so the six decimals of to_string lose nothing and the
    // file holds the same positions as the returned points.
    fc.appendFeature("POINT (" + std::to_string(x) + " " + std::to_string(y) + ")", {v});
    if (v < 500) kept.push_back({x, y, v});
  }
  fc.flush();
  return kept;
}

}  // namespace

TEST(CliInterpolate, KrigesTheSelectedPointsAndSavesTheGrid) {
  test::TempDir dir;
  auto kept = writeStations(dir.path().string(), "stations", 30);
  std::filesystem::create_directory(dir.file("out"));
  std::string out = dir.file("out/PPT_Jan");
  // The where clause is quoted because the shell would take < and > as redirections.
  auto r =
      tool("interpolate '" + dir.file("stations") + "' v -o '" + out + "' --cellsize 25 --where 'v > 0 AND v < 500'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Method: kriging"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Variogram: spherical, nugget "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Points: " + std::to_string(kept.size()) + " of stations"), std::string::npos) << r.out;

  // The saved grid is the in-process interpolation of the selected points
  // over their extent.
  Raster saved = readRaster(out + ".tif");
  GridSpec grid = interpolationGrid(kept, 25, std::nullopt);
  EXPECT_TRUE(saved.grid.sameGeometry(grid));
  InterpolationResult expected = interpolatePoints(kept, grid);
  // Guards the comparison below: if the library had fallen back to another method, equal cells
  // would say nothing about kriging.
  ASSERT_EQ(expected.method, InterpolationMethod::Kriging);
  EXPECT_EQ(saved.cells, expected.raster.cells);
}

TEST(CliInterpolate, IdwOverTheExtentOfAnotherDataset) {
  test::TempDir dir;
  auto kept = writeStations(dir.path().string(), "stations", 12);
  // The extent provider: a grid over 900..2500 x 1800..3000.
  Raster provider(GridSpec::fromExtent({900, 1800, 2500, 3000}, 100), kNoData, 1.0f);
  saveGrid(provider, dir.path().string(), "extent");
  // Here the input and output names carry their .shp and .tif endings, which the test above leaves
  // out.
  auto r = tool("interpolate '" + dir.file("stations.shp") + "' v -o '" + dir.file("ws.tif") +
                "' --cellsize 40 --where 'v < 500' --method idw --extent '" + dir.file("extent") + "' --json");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\"method\": \"idw\""), std::string::npos) << r.out;
  // Null because idw was asked for, as opposed to being the fallback after kriging failed.
  EXPECT_NE(r.out.find("\"kriging_failure\": null"), std::string::npos) << r.out;
  Raster saved = readRaster(dir.file("ws.tif"));
  GridSpec grid = interpolationGrid(kept, 40, Extent{900, 1800, 2500, 3000});
  // The extent comes from the other dataset and the cell size from the flag: (2500 - 900) / 40 =
  // 40 columns and (3000 - 1800) / 40 = 30 rows, where the provider's own 100 m cells would give
  // 16 x 12.
  EXPECT_EQ(saved.grid.cols, 40);
  EXPECT_EQ(saved.grid.rows, 30);
  EXPECT_EQ(saved.cells, interpolateIdw(kept, grid).cells);
}

TEST(CliInterpolate, SaysWhyKrigingYieldedNothing) {
  test::TempDir dir;
  {
    // The inner scope ends the feature class before the command opens the shapefile.
    FeatureClass fc =
        FeatureClass::create(dir.path().string(), "two", GeometryKind::Point, "", {{"v", FieldType::Double, 19, 11}});
    fc.appendFeature("POINT (0 0)", {1.0});
    fc.appendFeature("POINT (100 100)", {3.0});
  }
  auto r = tool("interpolate '" + dir.file("two") + "' v -o '" + dir.file("g") + "' --cellsize 10");
  // Falling back to idw counts as success; the reason is told in the method line.
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Method: idw, power 2, 12 nearest points (kriging yielded nothing: fewer than 3 points)"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("g.tif")));
}

TEST(CliInterpolate, RefusesBadInputWithoutWritingAGrid) {
  test::TempDir dir;
  writeStations(dir.path().string(), "stations", 12);
  std::string base = "interpolate '" + dir.file("stations") + "' ";
  std::string out = " -o '" + dir.file("bad") + "' ";
  struct Row {
    std::string args, message;
  } rows[] = {
      {base + "nope" + out + "--cellsize 10", "no field 'nope'"},
      {base + "v" + out + "--cellsize 10 --where 'v >> 3'", "where clause"},
      {base + "v" + out + "--cellsize 10 --where 'v > 5000'", "No point of"},
      {base + "v" + out + "--cellsize 0", "cellsize"},
      {base + "v" + out + "--cellsize 10 --method spline", "method"},
      {base + "v" + out + "--cellsize 10 --extent '" + dir.file("nothing") + "'", "neither a raster nor a shapefile"},
      {"interpolate '" + dir.file("missing") + "' v" + out + "--cellsize 10", "does not exist"},
  };
  for (const auto& row : rows) {
    auto r = tool(row.args, true);
    EXPECT_NE(r.status, 0) << row.args;
    EXPECT_NE(r.out.find(row.message), std::string::npos) << row.args << "\n" << r.out;
    // Run a second time without stderr to show that nothing of the failure reaches stdout, where a
    // script would take it for a result.
    auto quiet = tool(row.args);
    EXPECT_EQ(quiet.out, "") << "a failing command prints to stderr only: " << row.args;
  }
  // The rows share one output name, so a single check covers them.
  EXPECT_FALSE(std::filesystem::exists(dir.file("bad.tif")));
}

}  // namespace fallowmere

namespace fallowmere {

// A value that is text ("abc") is left out, said on stderr, and the exit is not 0.
TEST(CliInterpolate, TextInTheValueFieldIsSaidAndTheExitIsNotZero) {
  test::TempDir dir;
  writeStations(dir.path().string(), "stations", 12);
  const std::string dbf = dir.file("stations.dbf");
  std::string bytes;
  {
    // The scope closes the file before it is truncated and rewritten below.
    std::ifstream in(dbf, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The first record's value field: after the deletion flag, 19 characters.
  const std::size_t header = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
  // Bytes 8 and 9 of a dBASE file hold the header length, low byte first. With a length of 65 the
  // deletion flag is at offset 65 and the value starts at 66. The replacement is 16 + 3 = 19
  // characters, the width of the field, so the records after it do not shift.
  bytes.replace(header + 1, 19, std::string(16, ' ') + "abc");
  // The unnamed stream is destroyed at the end of the statement, so the bytes are written out
  // before the command starts.
  std::ofstream(dbf, std::ios::binary | std::ios::trunc) << bytes;
  auto r = tool("interpolate '" + dir.file("stations") + "' v -o '" + dir.file("g") + "' --cellsize 25 --method idw",
                true);
  // The exit status reports the value left out even though a grid is written, so a script cannot
  // miss it.
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("warning: The value 'abc' of the field v for feature 0 of "), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("g.tif")));  // the other points still make the grid
}

}  // namespace fallowmere
