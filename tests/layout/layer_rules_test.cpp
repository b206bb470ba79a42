// The include rules of the layers, as the build checks them
// (cmake/CheckLayers.cmake): a stage that includes a GIS library or Qt
// header fails the build with a message naming the file, line and rule.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fallowmere {
namespace {

using test::runCommand;
using test::TempDir;

// Runs the checker as a CMake script on the given tree; the -D definition has to come before -P
// for the script to see it. The quotes keep a path with spaces in one argument, and 2>&1 folds the
// stream where CMake reports errors into the text the tests search.
test::CommandResult checkLayers(const std::string& sourceDir) {
  return runCommand(std::string("'") + FALLOWMERE_CMAKE_COMMAND + "' -DSOURCE_DIR='" + sourceDir + "' -P '" +
                    FALLOWMERE_SOURCE_DIR + "/cmake/CheckLayers.cmake' 2>&1");
}

// An ofstream does not create folders, so the parents are made first. The stream is a temporary
// that closes at the end of its statement, which puts the text on disk before the checker starts.
void writeFile(const TempDir& dir, const std::string& rel, const std::string& text) {
  std::filesystem::create_directories((dir.path() / rel).parent_path());
  std::ofstream(dir.path() / rel) << text;
}

TEST(LayerRules, TheProjectsOwnSourcesKeepThem) {
  // The real source tree is checked here; on failure the script's own report is printed, with the
  // offending include.
  auto result = checkLayers(FALLOWMERE_SOURCE_DIR);
  EXPECT_EQ(result.status, 0) << result.out;
}

TEST(LayerRules, EachBrokenRuleFailsWithItsFileLineAndRule) {
  // These texts must match the script's wording exactly, because the test looks for location and
  // rule joined as one string.
  const char* const gis = "only src/gis/ may include GDAL, OGR, PROJ, GEOS, SQLite or mdbtools headers";
  const char* const qt = "only Qt files (*_qt.cpp, *_qt.h) may include Qt or QGIS headers";
  const char* const gisArrow = "src/gis/ may include only gis/ and common/ headers";
  const char* const hostArrow = "src/host/ may include only host/ and common/ headers";
  const char* const commonArrow = "src/common/ may include only common/ headers";
  struct Row {
    const char* name;
    const char* file;
    const char* text;
    const char* where;  // empty: the rules hold
    const char* rule;
  };
  // Rows with an empty where guard against false alarms: sys/file.h has a slash but is no project
  // header, and an include inside a comment does not count. Several failing rows put an allowed
  // line first, so that the reported line number is tested too. The row for gis/ogr_support.h must
  // fail although no such file is written to the tree.
  const std::vector<Row> rows = {
      {"gdal in a stage", "src/refet/a.cpp", "#include <vector>\n#include <gdal.h>\n",
       "src/refet/a.cpp:2 includes gdal.h", gis},
      {"ogr in a stage header", "src/crop/a.h", "#pragma once\n#  include \"ogr_api.h\"\n",
       "src/crop/a.h:2 includes ogr_api.h", gis},
      {"cpl in settings", "src/settings/a.cpp", "#include <cpl_string.h>\n",
       "src/settings/a.cpp:1 includes cpl_string.h", gis},
      {"proj", "src/precip/a.cpp", "#include <proj.h>\n", "src/precip/a.cpp:1 includes proj.h", gis},
      {"geos", "src/irrigation/a.cpp", "#include <geos_c.h>\n", "src/irrigation/a.cpp:1 includes geos_c.h", gis},
      {"sqlite", "src/stage/a.cpp", "#include <sqlite3.h>\n", "src/stage/a.cpp:1 includes sqlite3.h", gis},
      {"mdbtools", "src/results/a.cpp", "#include <mdbtools.h>\n", "src/results/a.cpp:1 includes mdbtools.h", gis},
      {"a gis header that wraps gdal", "src/refet/a.cpp", "#include \"gis/ogr_support.h\"\n",
       "src/refet/a.cpp:1 includes gis/ogr_support.h", gis},
      {"Qt outside a Qt file", "src/settings/a.cpp", "#include <QString>\n", "src/settings/a.cpp:1 includes QString",
       qt},
      {"Qt module path", "src/host/a.h", "#include <QtWidgets/QWidget>\n", "src/host/a.h:1 includes QtWidgets/QWidget",
       qt},
      {"QGIS outside a Qt file", "src/refet/a.cpp", "#include <qgsproject.h>\n",
       "src/refet/a.cpp:1 includes qgsproject.h", qt},
      {"gdal in a Qt file", "src/settings/a_qt.cpp", "#include <QString>\n#include <gdal_priv.h>\n",
       "src/settings/a_qt.cpp:2 includes gdal_priv.h", gis},
      {"gis knowing the host", "src/gis/a.h", "#include \"gis/grid.h\"\n#include \"host/ui.h\"\n",
       "src/gis/a.h:2 includes host/ui.h", gisArrow},
      {"gis knowing a stage", "src/gis/a.cpp", "#include \"refet/models.h\"\n",
       "src/gis/a.cpp:1 includes refet/models.h", gisArrow},
      {"host knowing a stage", "src/host/a.cpp", "#include \"refet/models.h\"\n",
       "src/host/a.cpp:1 includes refet/models.h", hostArrow},
      {"host knowing gis", "src/host/a.cpp", "#include \"gis/grid.h\"\n", "src/host/a.cpp:1 includes gis/grid.h",
       hostArrow},
      {"common knowing gis", "src/common/a.cpp", "#include \"gis/grid.h\"\n", "src/common/a.cpp:1 includes gis/grid.h",
       commonArrow},
      {"Qt in a Qt file", "src/settings/a_qt.cpp", "#include <QString>\n#include <QtWidgets/QDialog>\n", "", ""},
      {"the host's Qt side over settings", "src/host/a_qt.cpp", "#include \"settings/run_settings.h\"\n", "", ""},
      {"gdal in gis", "src/gis/a.cpp", "#include <gdal.h>\n#include <sqlite3.h>\n#include \"common/error.h\"\n", "",
       ""},
      {"a stage over gis, host and settings", "src/refet/a.cpp",
       "#include \"gis/grid.h\"\n#include \"host/ui.h\"\n#include \"settings/run_settings.h\"\n", "", ""},
      {"standard and system headers", "src/common/a.cpp",
       "#include <queue>\n#include <sys/file.h>\n#include <cstdio>\n", "", ""},
      {"a comment naming a header", "src/refet/a.cpp", "// see <gdal.h> and #include <sqlite3.h>\n", "", ""},
  };
  for (const auto& row : rows) {
    // Each row gets a fresh tree, so a file from one row cannot add to the count of broken rules
    // in another.
    TempDir dir;
    // Project headers that the rows include. They have no includes of their own and so add no
    // break to the count.
    for (const char* existing :
         {"src/gis/grid.h", "src/host/ui.h", "src/refet/models.h", "src/common/error.h", "src/settings/run_settings.h"})
      writeFile(dir, existing, "#pragma once\n");
    writeFile(dir, row.file, row.text);
    auto result = checkLayers(dir.path().string());
    if (std::string(row.where).empty()) {
      EXPECT_EQ(result.status, 0) << row.name << "\n" << result.out;
      continue;
    }
    EXPECT_NE(result.status, 0) << row.name;
    // A count of one means the include is charged under a single rule: gdal_priv.h in a Qt file
    // breaks the GDAL rule, while the QString line above it must not be reported.
    EXPECT_NE(result.out.find("Layer rules broken (1)"), std::string::npos) << row.name << "\n" << result.out;
    // The joined text reads, for example, "src/gis/a.h:2 includes host/ui.h: src/gis/ may include
    // only gis/ and common/ headers".
    EXPECT_NE(result.out.find(std::string(row.where) + ": " + row.rule), std::string::npos) << row.name << "\n"
                                                                                            << result.out;
  }
}

}  // namespace
}  // namespace fallowmere
