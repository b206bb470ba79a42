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

test::CommandResult checkLayers(const std::string& sourceDir) {
  return runCommand(std::string("'") + FALLOWMERE_CMAKE_COMMAND + "' -DSOURCE_DIR='" + sourceDir + "' -P '" +
                    FALLOWMERE_SOURCE_DIR + "/cmake/CheckLayers.cmake' 2>&1");
}

void writeFile(const TempDir& dir, const std::string& rel, const std::string& text) {
  std::filesystem::create_directories((dir.path() / rel).parent_path());
  std::ofstream(dir.path() / rel) << text;
}

TEST(LayerRules, TheProjectsOwnSourcesKeepThem) {
  auto result = checkLayers(FALLOWMERE_SOURCE_DIR);
  EXPECT_EQ(result.status, 0) << result.out;
}

TEST(LayerRules, EachBrokenRuleFailsWithItsFileLineAndRule) {
  struct Row {
    const char* name;
    const char* file;
    const char* text;
    const char* expected;  // empty: the rules hold
    bool qt = false;       // the Qt rule, else the GIS library rule
  };
  const std::string gisRule = "only src/gis/ may include GDAL, OGR, PROJ, GEOS, SQLite or mdbtools headers";
  const std::string qtRule = "only Qt files (*_qt.cpp, *_qt.h) may include Qt or QGIS headers";
  const std::vector<Row> rows = {
      {"gdal in a stage", "src/refet/a.cpp", "#include <vector>\n#include <gdal.h>\n",
       "src/refet/a.cpp:2 includes gdal.h"},
      {"ogr in a stage header", "src/crop/a.h", "#pragma once\n#  include \"ogr_api.h\"\n",
       "src/crop/a.h:2 includes ogr_api.h"},
      {"cpl in settings", "src/settings/a.cpp", "#include <cpl_string.h>\n",
       "src/settings/a.cpp:1 includes cpl_string.h"},
      {"proj", "src/precip/a.cpp", "#include <proj.h>\n", "src/precip/a.cpp:1 includes proj.h"},
      {"geos", "src/irrigation/a.cpp", "#include <geos_c.h>\n", "src/irrigation/a.cpp:1 includes geos_c.h"},
      {"sqlite", "src/stage/a.cpp", "#include <sqlite3.h>\n", "src/stage/a.cpp:1 includes sqlite3.h"},
      {"mdbtools", "src/results/a.cpp", "#include <mdbtools.h>\n", "src/results/a.cpp:1 includes mdbtools.h"},
      {"a gis header that wraps gdal", "src/refet/a.cpp", "#include \"gis/ogr_support.h\"\n",
       "src/refet/a.cpp:1 includes gis/ogr_support.h"},
      {"Qt outside a Qt file", "src/settings/a.cpp", "#include <QString>\n", "src/settings/a.cpp:1 includes QString",
       true},
      {"Qt module path", "src/host/a.h", "#include <QtWidgets/QWidget>\n", "src/host/a.h:1 includes QtWidgets/QWidget",
       true},
      {"QGIS outside a Qt file", "src/refet/a.cpp", "#include <qgsproject.h>\n",
       "src/refet/a.cpp:1 includes qgsproject.h", true},
      {"gdal in a Qt file", "src/settings/a_qt.cpp", "#include <QString>\n#include <gdal_priv.h>\n",
       "src/settings/a_qt.cpp:2 includes gdal_priv.h"},
      {"Qt in a Qt file", "src/settings/a_qt.cpp", "#include <QString>\n#include <QtWidgets/QDialog>\n", ""},
      {"gdal in gis", "src/gis/a.cpp", "#include <gdal.h>\n#include <sqlite3.h>\n#include <geos_c.h>\n", ""},
      {"standard and system headers", "src/refet/a.cpp", "#include <queue>\n#include <sys/file.h>\n#include <cstdio>\n",
       ""},
      {"a comment naming a header", "src/refet/a.cpp", "// see <gdal.h> and #include <sqlite3.h>\n", ""},
  };
  for (const auto& row : rows) {
    TempDir dir;
    writeFile(dir, row.file, row.text);
    writeFile(dir, "src/gis/grid.h", "#pragma once\n");
    auto result = checkLayers(dir.path().string());
    if (std::string(row.expected).empty()) {
      EXPECT_EQ(result.status, 0) << row.name << "\n" << result.out;
      continue;
    }
    EXPECT_NE(result.status, 0) << row.name;
    EXPECT_NE(result.out.find("Layer rules broken (1)"), std::string::npos) << row.name << "\n" << result.out;
    EXPECT_NE(result.out.find(row.expected), std::string::npos) << row.name << "\n" << result.out;
    EXPECT_NE(result.out.find(row.qt ? qtRule : gisRule), std::string::npos) << row.name << "\n" << result.out;
  }
}

}  // namespace
}  // namespace fallowmere
