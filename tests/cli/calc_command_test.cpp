// fallowmere calc as a user runs it: a grid and its style written, or a
// clear message on stderr, a non-zero exit and nothing written.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gis/raster_io.h"
#include "support/gdal_fixtures.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

// Both streams end up in the result's text, so a test can look for normal output and error
// messages in the same place.
test::CommandResult tool(const std::string& args) {
  return test::runCommand(std::string(FALLOWMERE_CLI) + " " + args + " 2>&1");
}

// Saves a small grid whose lower left corner is at (0, 0): the top edge is the cell size times the
// rows, so 2 rows of 10 give ymax 20. The cells must number cols times rows, with kNoData marking
// the empty ones.
void writeGrid(const test::TempDir& dir, const std::string& name, double cellSize, long cols, long rows,
               std::vector<float> cells) {
  GridSpec g;
  g.xmin = 0;
  g.ymax = cellSize * static_cast<double>(rows);
  g.cellSize = cellSize;
  g.cols = cols;
  g.rows = rows;
  Raster r(g, kNoData, 0);
  r.cells = std::move(cells);
  saveGrid(r, dir.path().string(), name);
}

}  // namespace

TEST(CliCalc, WritesTheGridAndItsStyle) {
  test::TempDir dir;
  writeGrid(dir, "et", 10, 2, 2, {5, 6, kNoData, 8});
  writeGrid(dir, "ppt", 10, 2, 2, {1, 10, 1, 0});
  std::filesystem::create_directory(dir.file("out"));
  // One input is named without its extension and the other with it; both must open.
  auto r = tool("calc '[ET] - 0.8 * [PPT]' ET=" + dir.file("et") + " PPT=" + dir.file("ppt.tif") + " -o " +
                dir.file("out/NIR_Jan"));
  ASSERT_EQ(r.status, 0) << r.out;
  Raster out = readRaster(dir.file("out/NIR_Jan"));
  // Cell by cell: 5 - 0.8 * 1 = 4.2, 6 - 0.8 * 10 = -2, NoData stays NoData whatever the other
  // grid holds, and 8 - 0.8 * 0 = 8. The expected values are worked out in double and then
  // narrowed to float, as an exact comparison needs.
  EXPECT_EQ(out.cells, (std::vector<float>{static_cast<float>(5 - 0.8), static_cast<float>(6 - 8.0), kNoData, 8}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("out/NIR_Jan.qml")));
  EXPECT_NE(r.out.find("raster layer NIR_Jan: " + dir.file("out/NIR_Jan.tif")), std::string::npos) << r.out;

  // Environment from the command line: 20 m cells over (0,0)-(20,20), run again over the same name.
  r = tool("calc '[ET] >= 6' ET=" + dir.file("et") + " --cellsize 20 --extent 0,0,20,20 -o " +
           dir.file("out/NIR_Jan.tif"));
  ASSERT_EQ(r.status, 0) << r.out;
  // The name without .tif reads the same file that the second run wrote with .tif, so the one-cell
  // grid has replaced the earlier 2 x 2 one.
  out = readRaster(dir.file("out/NIR_Jan"));
  EXPECT_EQ(out.grid.cols, 1);
  EXPECT_EQ(out.grid.cellSize, 20);
  EXPECT_EQ(out.cells, (std::vector<float>{1}));  // centre (10, 10) lies in ET's cell (1, 1): 8
}

// The input covers 3 x 2 units, so a cell size of 0.001 asks for 3000 x 2000 cells. The refusal
// must name that size and the budget, and leave no grid behind. A limit that is not a number is
// refused too, rather than ignored.
TEST(CliCalc, AJobLargerThanTheMemoryIsRefusedNamingItsSize) {
  test::TempDir dir;
  writeGrid(dir, "a", 1, 3, 2, {1, 2, 3, 4, 5, 6});
  // 3000 x 2000 cells: not even a strip of one tile column fits in 1 MB.
  auto r = test::runCommand("FALLOWMERE_MEMORY_LIMIT=1M " + std::string(FALLOWMERE_CLI) +
                            " calc \"[A] * 2\" A=" + dir.file("a") + " -o " + dir.file("c") + " --cellsize 0.001 2>&1");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("A strip of 256 columns of the 3000 x 2000 grid needs about "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("but the memory budget is 1 MB"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("c.tif")));
  auto bad = test::runCommand("FALLOWMERE_MEMORY_LIMIT=lots " + std::string(FALLOWMERE_CLI) +
                              " calc \"[A] * 2\" A=" + dir.file("a") + " -o " + dir.file("d") + " 2>&1");
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.out.find("FALLOWMERE_MEMORY_LIMIT must be a number of bytes"), std::string::npos) << bad.out;
}

// -o naming the input: when the result cannot be saved the input is still
// there, as it was.
TEST(CliCalc, AFailedSaveKeepsTheGridItWouldReplace) {
  test::TempDir dir;
  // The input is a text grid, et.asc, and the output is named et, so the two share a base name but
  // not a file. Clearing away files called et.* before the save is certain to succeed would lose
  // the input.
  test::RasterFixture f;
  f.driver = "AAIGrid";
  f.cols = f.rows = 2;
  f.values = {1, 2, 3, 4};
  test::writeRaster(dir.file("et.asc"), f);
  std::filesystem::create_directory(dir.file("et.tif"));  // the save cannot put its file in place
  auto r = tool("calc '[ET] * 2' ET=" + dir.file("et.asc") + " -o " + dir.file("et"));
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Cannot save the grid"), std::string::npos) << r.out;
  EXPECT_EQ(readRaster(dir.file("et.asc")).cells, (std::vector<float>{1, 2, 3, 4}));
}

// Grids too large to count, to hold or to read are refused up front with
// their size: from the inputs' headers, before any cell is read.
TEST(CliCalc, OversizedGridsAreRefusedBeforeAnyCellIsRead) {
  test::TempDir dir;
  writeGrid(dir, "a", 1, 3, 2, {1, 2, 3, 4, 5, 6});
  // Each header describes side x side Float32 cells of size 1, with no source for the pixels, so
  // the files stay tiny however large the grid claims to be.
  for (int side : {30000, 200000}) {
    // A header alone: reading its cells would take 3.6 GB or 160 GB.
    std::ofstream(dir.file("big" + std::to_string(side) + ".vrt"))
        << "<VRTDataset rasterXSize=\"" << side << "\" rasterYSize=\"" << side << "\"><GeoTransform>0,1,0," << side
        << ",0,-1</GeoTransform><VRTRasterBand dataType=\"Float32\" band=\"1\"/></VRTDataset>";
  }
  // The refusals come at different points: the first two from the memory budget, those with a tiny
  // cell size or a huge extent from the cell count, and 1e-400 and 1e999 from reading the number,
  // as neither fits a double.
  struct Row {
    std::string args, message;
  } rows[] = {
      {"'[B] * 2' B=" + dir.file("big30000.vrt"), "A strip of 256 columns of the 30000 x 30000 grid needs about"},
      {"'[B] * 2' B=" + dir.file("big200000.vrt"), "A strip of 256 columns of the 200000 x 200000 grid needs about"},
      {"'[A] * 2' A=" + dir.file("a") + " --cellsize 1e-300",
       "An extent of 3 at a cell size of 1e-300 gives 3e+300 cells across, more than a grid can hold"},
      {"'[A] * 2' A=" + dir.file("a") + " --cellsize 1e-7",
       "gives 30000000 x 20000000 cells, more than a grid can hold"},
      {"'[A] * 2' A=" + dir.file("a") + " --cellsize 1e-400", "The number '1e-400' is out of range"},
      {"'[A] * 2' A=" + dir.file("a") + " --extent 0,0,1e999,1", "The number '1e999' is out of range"},
      {"'[A] * 2' A=" + dir.file("a") + " --extent -1e300,-1e300,1e300,1e300 --cellsize 1",
       "more than a grid can hold"},
  };
  for (const Row& r : rows) {
    // A fixed limit of 40 MB makes the outcome the same on machines with little or much memory.
    auto res = test::runCommand("FALLOWMERE_MEMORY_LIMIT=40M " + std::string(FALLOWMERE_CLI) + " calc " + r.args +
                                " -o " + dir.file("out") + " 2>&1");
    EXPECT_NE(res.status, 0) << r.args;
    EXPECT_NE(res.out.find(r.message), std::string::npos) << r.args << "\n" << res.out;
    // A number that is well written but too large or too small must not be reported as malformed.
    EXPECT_EQ(res.out.find("malformed"), std::string::npos) << res.out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.tif")));
  }
}

// Dividing by zero gives NoData, and the other cell had no value to begin with, so the whole
// result is empty. That is a valid outcome: it is saved with a style, and a note tells the user
// about it.
TEST(CliCalc, AnAllNoDataResultIsSavedStyledAndExitsZero) {
  test::TempDir dir;
  writeGrid(dir, "a", 10, 2, 1, {1, kNoData});
  // The order of the redirections matters: stderr is sent to the captured output first, and only
  // then is stdout thrown away. The text therefore holds stderr alone, where the note belongs.
  auto r = test::runCommand(std::string(FALLOWMERE_CLI) + " calc '[A] / 0' A=" + dir.file("a") + " -o " +
                            dir.file("zero") + " 2>&1 >/dev/null");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("note: The grid " + dir.file("zero.tif") + " holds no value"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ColorRamp"), std::string::npos) << r.out;
  EXPECT_EQ(readRaster(dir.file("zero")).cells, (std::vector<float>{kNoData, kNoData}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("zero.qml")));
}

// GDAL's own messages never reach the terminal raw: one message of ours.
TEST(CliCalc, ADamagedInputIsOneClearMessage) {
  test::TempDir dir;
  std::vector<float> cells(512 * 512);
  // Gives whole numbers from 0 to 996 that change from cell to cell: the first are 0, 30 and 60.
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<float>((i * 2654435761u) % 997);
  writeGrid(dir, "noisy", 1, 512, 512, cells);
  {
    // Garbage over tiles in the middle of the file, clear of its header and directory.
    const auto size = static_cast<std::streamoff>(std::filesystem::file_size(dir.file("noisy.tif")));
    // Opened for reading as well as writing, because opening for output alone would empty the file
    // before the garbage is written.
    std::fstream f(dir.file("noisy.tif"), std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites the second quarter of the file: with 1000 bytes, bytes 250 to 499. The file's
    // length does not change.
    f.seekp(size / 4);
    const std::string garbage(static_cast<std::size_t>(size / 4), '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto r = test::runCommand("FALLOWMERE_THREADS=4 " + std::string(FALLOWMERE_CLI) + " calc '[A] * 2' A=" +
                            dir.file("noisy.tif") + " -o " + dir.file("out") + " 2>&1 >/dev/null");
  EXPECT_NE(r.status, 0);
  // GDAL's own wording must not show, neither its raw error line nor a placeholder for a lost
  // message. What remains must name the file that could not be read.
  EXPECT_EQ(r.out.find("ERROR 1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("unknown GDAL error"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Cannot read the raster dataset " + dir.file("noisy.tif")), std::string::npos) << r.out;
}

// Each row breaks one thing in an otherwise valid command: an unbound name, a bound but unused
// one, bad syntax, a missing input or folder, or an option with a wrong value.
TEST(CliCalc, RefusesBadInputBeforeWritingAnything) {
  test::TempDir dir;
  writeGrid(dir, "et", 10, 2, 2, {5, 6, 7, 8});
  const std::string et = " ET=" + dir.file("et");
  const std::string out = " -o " + dir.file("res");
  struct Row {
    std::string args, message;
  } rows[] = {
      {"calc '[ET] * [EF]'" + et + out, "uses [EF], which is not bound to a raster"},
      {"calc '[ET] * (2'" + et + out, "Malformed map algebra expression \"[ET] * (2\""},
      {"calc '[ET] * 2' ET=" + dir.file("nothing") + out, "Cannot open the raster dataset"},
      {"calc '[ET] * 2'" + et + " -o " + dir.file("no/res"), "does not exist"},
      {"calc '[ET] * 2'" + et + " --cellsize -3" + out, "cell size must be a positive number"},
      {"calc '[ET] * 2'" + et + " --extent 1,2,3" + out, "--extent must be"},
      {"calc '[ET] * 2'" + et + " PPT=" + dir.file("et") + out, "[PPT] is bound but"},
      {"calc '[ET] * 2'" + et + " --low 1,2" + out, "--low must be R,G,B"},
      // Folders, not grid names: they would be saved as hidden "..tif" / "...tif".
      {"calc '[ET] * 2'" + et + " -o " + dir.file("."), "The output grid needs a name"},
      {"calc '[ET] * 2'" + et + " -o " + dir.file("sub/.."), "The output grid needs a name"},
  };
  // Made first so that "sub/.." is a real folder, and is refused for lacking a grid name and not
  // for a missing folder.
  std::filesystem::create_directory(dir.file("sub"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    auto r = tool(row.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("res.tif")));
  // The iterator skips "." and ".." itself, so a name starting with a dot can only be a hidden
  // file that one of the refused commands left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
}

}  // namespace fallowmere
