// The run report of the sample region, opened in headless Chromium: no
// console message, every picture loaded, and the chart's numbers those of
// the StatIRR rows. A screenshot is kept beside the build for a person.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "common/numbers.h"
#include "gis/dbase_table.h"
#include "gis/stat_table.h"
#include "support/temp_dir.h"

namespace fallowmere {
namespace {

namespace fs = std::filesystem;

std::string chromium() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    const test::CommandResult found = test::runCommand(std::string("command -v ") + name + " 2>/dev/null");
    if (found.status == 0 && !found.out.empty()) return found.out.substr(0, found.out.find('\n'));
  }
  return {};
}

// A fresh profile, nothing fetched from the network, the sandbox off only
// where it cannot run (as root).
std::string browserCommand(const std::string& browser, const fs::path& profile) {
  std::string c = browser +
                  " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                  " --disable-component-update --disable-sync --user-data-dir=" +
                  profile.string();
  if (geteuid() == 0) c += " --no-sandbox";
  return c;
}

TEST(ReportInBrowser, SampleRegionReportLoadsWholeAndItsChartsAreTheStatIrrRows) {
  const std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  test::TempDir dir;
  const std::string region = dir.file("region"), out = dir.file("out"), settings = dir.file("VUV.inf");
  ASSERT_EQ(test::runCommand(std::string(FALLOWMERE_MAKE_REGION) + " " + region + " >/dev/null 2>&1").status, 0);
  const std::string tool = std::string(FALLOWMERE_CLI) + " --settings " + settings + " ";
  ASSERT_EQ(test::runCommand(tool + "settings init >/dev/null 2>&1").status, 0);
  ASSERT_EQ(test::runCommand(tool + "settings set DEM=" + region + "/dem UnitDEM=Meters WeatherStations=" + region +
                             "/stations UnitSiteEle=Meters WeatherData=" + region +
                             "/wxdata.dbf 'UnitTemperature=Degree C' ExtProvider=" + region +
                             "/basin CellSize=100 OutWorkspace=" + out + " LandCover=" + region +
                             "/landcover KcTable=" + region + "/kc_table.dbf Zones=" + region +
                             "/zones ZoneField=ZoneName RefETMethod=2 PPTMethod=EDK Year=2004 MonB=May MonE=Jul "
                             "ShowMonitor=false HasTmax=true HasTmin=true HasTdew=true HasSR=true HasWS=true "
                             ">/dev/null 2>&1")
                .status,
            0);
  const test::CommandResult run = test::runCommand(tool + "run --field CropType --report 2>&1");
  ASSERT_EQ(run.status, 0) << run.out;
  const fs::path index = fs::path(out) / "report" / "index.html";
  ASSERT_TRUE(fs::exists(index));

  // The page asks for nothing beyond its own pictures (an SVG namespace is a
  // name, not a request).
  const std::string page = test::fileBytes(index);
  EXPECT_FALSE(std::regex_search(page, std::regex(R"re((href|src)="[a-z]+:|url\(|@import)re")));
  const std::regex srcPattern(R"re(src="([^"]*)")re");
  int sources = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), srcPattern); it != std::sregex_iterator(); ++it) {
    const std::string src = (*it)[1];
    ++sources;
    EXPECT_TRUE(src.starts_with("img/")) << src;
    std::error_code ec;
    EXPECT_GT(fs::file_size(index.parent_path() / src, ec), 0u) << src;
  }
  EXPECT_GT(sources, 0);

  const fs::path profile = dir.path() / "profile", log = dir.path() / "browser.log";
  const test::CommandResult dom = test::runCommand(browserCommand(browser, profile) +
                                                   " --enable-logging=stderr --v=0 --virtual-time-budget=5000"
                                                   " --dump-dom file://" +
                                                   index.string() + " 2>" + log.string());
  ASSERT_EQ(dom.status, 0) << test::fileBytes(log);

  // The page writes nothing to the console: any message there is a fault
  // (a script error, a blocked request).
  std::istringstream lines(test::fileBytes(log));
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.find(":CONSOLE"), std::string::npos) << line;

  // Every picture loaded, with pixels.
  const std::regex imgPattern(R"re(<img [^>]*>)re");
  int images = 0;
  for (auto it = std::sregex_iterator(dom.out.begin(), dom.out.end(), imgPattern); it != std::sregex_iterator(); ++it) {
    const std::string tag = it->str();
    ++images;
    EXPECT_NE(tag.find(R"(data-loaded="yes")"), std::string::npos) << tag;
    std::smatch w;
    ASSERT_TRUE(std::regex_search(tag, w, std::regex(R"re(data-natural-width="(\d+)")re"))) << tag;
    EXPECT_GT(std::stoi(w[1]), 0) << tag;
  }
  EXPECT_EQ(images, sources);

  // The StatIRR charts: per zone in the order the zones first appear, the
  // depth bars then the volume bars, one per row of the zone in table order.
  const std::vector<StatRow> rows = readStatRows(DbaseTable::open(out + "/StatIRR.dbf"));
  ASSERT_FALSE(rows.empty());
  std::vector<std::string> zones;
  for (const StatRow& r : rows)
    if (std::find(zones.begin(), zones.end(), r.zoneUnit) == zones.end()) zones.push_back(r.zoneUnit);
  std::vector<double> expected;
  for (const std::string& zone : zones) {
    for (const StatRow& r : rows)
      if (r.zoneUnit == zone) expected.push_back(r.depth);
    for (const StatRow& r : rows)
      if (r.zoneUnit == zone) expected.push_back(r.volume);
  }
  const std::size_t start = dom.out.find(R"(data-table="StatIRR")");
  ASSERT_NE(start, std::string::npos);
  const std::string article = dom.out.substr(start, dom.out.find("</article>", start) - start);
  const std::string charts = article.substr(0, article.find("<table"));
  std::vector<double> shown;
  const std::regex valuePattern(R"re(data-value="([^"]*)")re");
  for (auto it = std::sregex_iterator(charts.begin(), charts.end(), valuePattern); it != std::sregex_iterator(); ++it)
    shown.push_back(parseDouble((*it)[1].str()).value_or(-1e300));
  EXPECT_EQ(shown, expected);

  // For a person to look at.
  const fs::path shots = fs::path(FALLOWMERE_CLI).parent_path().parent_path() / "test-output";
  fs::create_directories(shots);
  const fs::path shot = shots / "report.png";
  fs::remove(shot);
  const test::CommandResult screenshot =
      test::runCommand(browserCommand(browser, profile) + " --window-size=1280,2400 --screenshot=" + shot.string() +
                       " file://" + index.string() + " >/dev/null 2>&1");
  EXPECT_EQ(screenshot.status, 0);
  std::error_code ec;
  EXPECT_GT(fs::file_size(shot, ec), 0u) << shot;
}

}  // namespace
}  // namespace fallowmere
