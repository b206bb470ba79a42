// Options shared by the commands mean the same everywhere: -o, number
// options read the same under every locale and checked while parsing, and a
// replacing import that fails keeps the file it would have replaced.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gis/feature_class.h"
#include "gis/raster_io.h"
#include "support/temp_dir.h"

namespace fallowmere {
namespace {

test::CommandResult tool(const std::string& args) {
  return test::runCommand(std::string(FALLOWMERE_CLI) + " " + args + " 2>&1");
}

// Writes a 4 x 4 grid over (0, 0) to (40, 40) for calc and five points for interpolate. The points
// run down from (3, 35) to (31, 11), with the values 1, 2, 5, 10 and 17, and lie inside the grid.
void writeInputs(const test::TempDir& dir) {
  GridSpec g;
  g.xmin = 0;
  g.ymax = 40;
  g.cellSize = 10;
  g.cols = 4;
  g.rows = 4;
  Raster r(g, kNoData, 0);
  for (std::size_t i = 0; i < r.cells.size(); ++i) r.cells[i] = static_cast<float>(i);
  saveGrid(r, dir.path().string(), "et");
  FeatureClass fc =
      FeatureClass::create(dir.path().string(), "pts", GeometryKind::Point, "", {{"v", FieldType::Double, 19, 11}});
  for (int i = 0; i < 5; ++i)
    fc.appendFeature("POINT (" + std::to_string(3 + 7 * i) + " " + std::to_string(35 - 6 * i) + ")",
                     {FieldValue(1.0 + i * i)});
}

TEST(CliOptions, OneMeaningOfTheOutputGridInEveryCommand) {
  test::TempDir dir;
  writeInputs(dir);
  const std::string calc = "calc '[ET] * 2' ET=" + dir.file("et") + " -o ";
  const std::string interpolate = "interpolate " + dir.file("pts") + " v --cellsize 10 -o ";
  // Both commands end in "-o ", so each row's path can simply be added. A difference between the
  // two in reading the path shows up as a failure under that command's trace.
  for (const std::string& command : {calc, interpolate}) {
    SCOPED_TRACE(command);
    struct Row {
      std::string out;   // as typed
      std::string file;  // the grid written; empty: refused
    } rows[] = {
        {dir.file("a"), dir.file("a.tif")},
        {dir.file("b.tif"), dir.file("b.tif")},
        {dir.file("c.TIF"), dir.file("c.tif")},
        {"'" + dir.file("no/d") + "'", ""},
    };
    for (const auto& row : rows) {
      auto r = tool(command + row.out);
      if (row.file.empty()) {
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("The output folder " + dir.file("no") + " does not exist"), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(dir.file("no")));
        continue;
      }
      EXPECT_EQ(r.status, 0) << row.out << "\n" << r.out;
      EXPECT_NO_THROW(readGridSpec(row.file)) << row.out;
      // Removed so that the next command has to write the file itself and cannot pass on the one
      // left here.
      std::filesystem::remove(row.file);
    }
    // An upper-case extension must be recognised, not kept as part of the name with a second .tif
    // added.
    EXPECT_FALSE(std::filesystem::exists(dir.file("c.TIF.tif")));
  }
}

// Each message has to name the option and repeat the value as typed. The cases cover a fraction
// where a whole number is needed, values outside the range, a decimal comma, and "nan", which
// number parsers such as strtod would accept.
TEST(CliOptions, NumbersAreCheckedAsTheyAreParsedWhateverTheLocale) {
  const std::string base = "point --method 4 --tmax 30 --tmin 10 --lat 40 --year 2003";
  struct Row {
    std::string args;
    std::string message;  // empty: accepted
  } rows[] = {
      {base + " --month 7", ""},
      {base + " --month 7 --ks 1.5e-1", ""},
      {base + " --month 7.5", "--month must be a whole number, not '7.5'"},
      {base + " --month 0", "--month must be 1 to 12, not 0"},
      {base + " --month 7 --wind -1", "--wind must be at least 0, not -1"},
      {base + " --month 7 --ks 0,16", "--ks must be a number, not '0,16'"},
      {base + " --month 7 --ks nan", "--ks must be a number, not 'nan'"},
      {"point --method 4 --tmax 30 --tmin 10 --lat 91 --year 2003 --month 7", "--lat must be -90 to 90, not 91"},
  };
  for (const auto& row : rows) {
    // A desktop locale with a decimal comma must not change how numbers read.
    auto r = test::runCommand("LC_ALL=de_DE.UTF-8 " + std::string(FALLOWMERE_CLI) + " " + row.args + " 2>&1");
    // An empty message marks a row that must succeed, so there is no text to look for.
    if (row.message.empty()) {
      EXPECT_EQ(r.status, 0) << row.args << "\n" << r.out;
      continue;
    }
    EXPECT_NE(r.status, 0) << row.args;
    EXPECT_NE(r.out.find(row.message), std::string::npos) << row.args << "\n" << r.out;
  }
}

// The source database does not exist, so even with --force the import has to fail before it
// touches the file it was told to replace.
TEST(CliOptions, AReplacingImportThatFailsKeepsTheEarlierFile) {
  test::TempDir dir;
  const std::string out = dir.file("work.sqlite");
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // tool runs.
  std::ofstream(out) << "earlier";
  auto r = tool("import-mdb --force '" + dir.file("none.mdb") + "' '" + out + "'");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("does not exist"), std::string::npos) << r.out;
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "earlier");
  // Counts the entries in the folder: only work.sqlite may be there, so a temporary file from the
  // failed import would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "nothing left beside it";
}

}  // namespace
}  // namespace fallowmere
