// Statistics tables computed band by band and merged: the merged table is
// the single run's file byte for byte, and parts that do not add up are
// refused without touching the table they would replace.

#include "stage/stat_parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "common/error.h"
#include "common/numbers.h"
#include "gis/feature_class.h"
#include "gis/stat_table.h"
#include "stage/stat_tables.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

// 19 x 300 cells of 0.3 m: bands cross the zones' 256-row burning bands, and
// a band's own origin (ymax less its rows) is not exactly on the whole grid's
// rows.
const GridSpec kWhole{612345.5, 4201234.7, 0.3, 19, 300, ""};

std::string polygon(const std::vector<std::pair<double, double>>& corners) {
  std::string text = "POLYGON ((";
  for (std::size_t i = 0; i <= corners.size(); ++i) {
    const auto& c = corners[i % corners.size()];
    text += (i > 0 ? ", " : "") + formatShortest(kWhole.xmin + c.first * 0.01) + " " +
            formatShortest(kWhole.ymin() + c.second * 0.01);
  }
  return text + "))";
}

// Zones by offsets from the grid's south-west corner in hundredths of a metre
// (a hundred per cell): a triangle over every
// row, a square whose edges run through cell centres, one south of the
// grid; secondName and shift change the second zone to make parts differ.
std::string writeZones(const fs::path& folder, const std::string& secondName = "Square", double shift = 0) {
  fs::create_directories(folder);
  auto fc = FeatureClass::create(folder.string(), "zones", GeometryKind::Polygon, "", {{"ZONE", FieldType::Text, 12}});
  fc.appendFeature(polygon({{0, 0}, {570, 1000}, {100, 9000}}), {std::string("Triangle")});
  fc.appendFeature(polygon({{45, 7695 + shift}, {405, 7695 + shift}, {405, 7755}, {45, 7755}}), {secondName});
  fc.appendFeature(polygon({{0, -900}, {300, -900}, {300, -600}}), {std::string("Away")});
  fc.flush();
  return (folder / "zones.shp").string();
}

// The month's grid: values over many magnitudes, some NoData.
Raster monthGrid(long month) {
  Raster r(kWhole, kNoData, 0);
  std::mt19937 rng(static_cast<unsigned>(month));
  std::uniform_real_distribution<float> v(0, 1);
  std::uniform_int_distribution<int> e(-12, 12);
  for (float& c : r.cells) c = v(rng) < 0.05f ? kNoData : std::ldexp(v(rng), e(rng));
  return r;
}

// Rows [r0, r1) of the grid as a band file holds them, on its own origin.
Raster band(const Raster& whole, long r0, long r1) {
  Raster b;
  b.grid = whole.grid;
  b.grid.ymax = whole.grid.ymax - static_cast<double>(r0) * whole.grid.cellSize;
  b.grid.rows = r1 - r0;
  b.cells.assign(whole.cells.begin() + r0 * whole.grid.cols, whole.cells.begin() + r1 * whole.grid.cols);
  return b;
}

// The table as a stage fills it: whole, or one band in a part run.
void fillTable(const std::string& folder, const std::string& zones, const std::vector<long>& months, long r0 = -1,
               long r1 = -1) {
  fs::create_directories(folder);
  RecordingUi ui;
  StatTableSettings s{folder, zones, "ZONE", "2024"};
  if (r0 >= 0) s.part = StatTablePart{kWhole, r0};
  ASSERT_TRUE(CreateStatTable(folder, "StatCET", ui));
  for (long m : months) {
    const Raster grid = monthGrid(m);
    ASSERT_TRUE(ZonalStatsToTable(r0 >= 0 ? band(grid, r0, r1) : grid, "StatCET", m, s, ui));
  }
  ASSERT_TRUE(ui.messages().empty());
}

}  // namespace

TEST(StatTableParts, MergedPartsAreTheSingleRunsTableByteForByte) {
  test::TempDir dir;
  const std::string zones = writeZones(dir.path() / "zones");
  const std::vector<long> months{4, 5, 6};
  const std::string single = (dir.path() / "single").string();
  fillTable(single, zones, months);
  const std::string expected = test::fileBytes(fs::path(single) / "StatCET.dbf");
  // Not a table of zeros: the triangle and the square have cells and depths.
  const auto rows = readStatRows(DbaseTable::open(single, "StatCET"));
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_GT(rows[0].depth, 0);
  EXPECT_GT(rows[1].areaCells, 0);

  struct Split {
    const char* what;
    std::vector<long> edges;  // band i is rows [edges[i], edges[i + 1])
  } splits[] = {
      {"one part", {0, 300}},
      {"two bands", {0, 150, 300}},
      {"four odd bands", {0, 7, 256, 257, 300}},
      {"an empty band", {0, 120, 120, 300}},
  };
  for (const Split& split : splits) {
    const fs::path root = dir.path() / split.what;
    std::vector<std::string> folders;
    for (std::size_t i = 0; i + 1 < split.edges.size(); ++i) {
      const long r0 = split.edges[i], r1 = split.edges[i + 1];
      folders.push_back((root / ("rows_" + std::to_string(r0) + "_" + std::to_string(r1))).string());
      fillTable(folders.back(), zones, months, r0, r1);
      EXPECT_TRUE(hasStatTableParts(folders.back(), "StatCET"));
    }
    std::reverse(folders.begin(), folders.end());  // the order of the parts does not matter
    const fs::path out = root / "out";
    fs::create_directories(out);
    std::ofstream(out / "StatCET.dbf") << "the old table";
    RecordingUi ui;
    mergeStatTableParts(folders, out.string(), "StatCET", ui);
    EXPECT_EQ(test::fileBytes(out / "StatCET.dbf"), expected) << split.what;
    EXPECT_EQ(test::fileBytes(out / "StatCET.cpg"), test::fileBytes(fs::path(single) / "StatCET.cpg")) << split.what;
    EXPECT_FALSE(fs::exists(out / ".StatCET.merging")) << split.what;
    EXPECT_TRUE(ui.messages().empty()) << split.what;
  }
  // A new table drops the part file of the last run.
  const std::string again = (dir.path() / "four odd bands" / "rows_0_7").string();
  RecordingUi ui;
  ASSERT_TRUE(CreateStatTable(again, "StatCET", ui));
  EXPECT_FALSE(hasStatTableParts(again, "StatCET"));
}

TEST(StatTableParts, PartsThatDoNotAddUpAreRefusedAndTheOldTableKept) {
  test::TempDir dir;
  const std::string zones = writeZones(dir.path() / "zones");
  const fs::path top = dir.path() / "top", bottom = dir.path() / "bottom";
  fillTable(top.string(), zones, {4, 5}, 0, 100);
  fillTable(bottom.string(), zones, {4, 5}, 100, 300);
  const fs::path renamed = dir.path() / "renamed", moved = dir.path() / "moved", fewer = dir.path() / "fewer",
                 none = dir.path() / "none", damaged = dir.path() / "damaged";
  fillTable(renamed.string(), writeZones(dir.path() / "zones2", "Block"), {4, 5}, 100, 300);
  fillTable(moved.string(), writeZones(dir.path() / "zones3", "Square", 30), {4, 5}, 100, 300);
  fillTable(fewer.string(), zones, {4}, 100, 300);
  fs::create_directories(none);
  fillTable(damaged.string(), zones, {4, 5}, 100, 300);
  {
    std::string text = test::fileBytes(damaged / "StatCET.parts.json");
    std::ofstream(damaged / "StatCET.parts.json", std::ios::trunc) << text.substr(0, text.size() / 2);
  }

  struct Case {
    std::vector<fs::path> parts;
    const char* message;  // a part of the error's text
  } cases[] = {
      {{top, renamed}, "the zone of row 2 is 'Square'"},
      {{top, moved}, "the zone 'Square' has the area"},
      {{top, fewer}, "the months are 4, 5 in "},
      {{top, none}, "has no StatCET.parts.json"},
      {{top, top}, "is given twice"},
      {{top, damaged}, "is not valid"},
      {{}, "No part folders"},
  };
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  std::ofstream(out / "StatCET.dbf") << "the old table";
  for (const Case& c : cases) {
    std::vector<std::string> folders;
    for (const auto& p : c.parts) folders.push_back(p.string());
    RecordingUi ui;
    try {
      mergeStatTableParts(folders, out.string(), "StatCET", ui);
      ADD_FAILURE() << "merged: " << c.message;
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      if (c.parts.size() == 2 && c.parts[1] != top) {
        EXPECT_NE(std::string(e.what()).find(c.parts[1].string()), std::string::npos) << "names the part: " << e.what();
      }
    }
    EXPECT_EQ(test::fileBytes(out / "StatCET.dbf"), "the old table") << c.message;
    EXPECT_THROW(checkStatTableParts(folders, "StatCET"), InputError) << c.message;
  }
  EXPECT_NO_THROW(checkStatTableParts({bottom.string(), top.string()}, "StatCET"));
  RecordingUi ui;
  mergeStatTableParts({bottom.string(), top.string()}, out.string(), "StatCET", ui);
  EXPECT_EQ(readStatRows(DbaseTable::open(out.string(), "StatCET")).size(), 6u);
}

}  // namespace fallowmere
