// fallowmere report: exit status and messages of the command itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace fallowmere {
namespace {

// Checks the report command from both sides: what it says when there is no run to report on, and
// the page it writes after a real stage has run. The caller chooses the redirections, so a test
// can look at stdout alone or at both streams. In the second test a helper program makes the
// sample region, the settings are filled in, refet runs and leaves its JSON record, and report
// then builds its page in the same output folder.
test::CommandResult tool(const std::string& args, const std::string& streams) {
  return test::runCommand(std::string(FALLOWMERE_CLI) + " " + args + " " + streams);
}

TEST(ReportCommand, EndsWithAMessageOnStderrWhenThereIsNothingToReport) {
  test::TempDir dir;
  struct Case {
    std::string args, message;
  };
  const Case cases[] = {
      {"--settings " + dir.file("absent.inf") + " report", "Run Settings First,Please!"},
      {"report --output " + dir.file("absent"), "does not exist"},
      {"report --output " + dir.path().string(), "No run record in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The first run shows that stdout stays empty, the second finds the message once stderr is
    // merged in.
    const auto quiet = tool(c.args, "2>/dev/null");
    EXPECT_NE(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    const auto both = tool(c.args, "2>&1");
    EXPECT_NE(both.out.find(c.message), std::string::npos) << both.out;
  }
  // The last case names this existing folder, so a page begun before the refusal would show up
  // here.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "report"));
}

TEST(ReportCommand, AStageCommandLeavesItsRecordAndTheReportShowsIt) {
  test::TempDir dir;
  const std::string region = dir.file("region"), out = dir.file("out"), settings = dir.file("VUV.inf");
  ASSERT_EQ(test::runCommand(std::string(FALLOWMERE_MAKE_REGION) + " " + region + " >/dev/null 2>&1").status, 0);
  const std::string s = "--settings " + settings + " ";
  ASSERT_EQ(tool(s + "settings init", ">/dev/null 2>&1").status, 0);
  // The temperature unit is quoted for the shell because its value contains a blank.
  ASSERT_EQ(tool(s + "settings set DEM=" + region + "/dem UnitDEM=Meters WeatherStations=" + region +
                     "/stations UnitSiteEle=Meters WeatherData=" + region +
                     "/wxdata.dbf 'UnitTemperature=Degree C' ExtProvider=" + region +
                     "/basin CellSize=100 OutWorkspace=" + out +
                     " RefETMethod=2 Year=2004 MonB=Jul MonE=Jul ShowMonitor=false HasTmax=true HasTmin=true "
                     "HasTdew=true HasSR=true HasWS=true",
                 ">/dev/null 2>&1")
                .status,
            0);
  const auto refet = tool(s + "refet", "2>&1");
  ASSERT_EQ(refet.status, 0) << refet.out;
  std::ifstream in(out + "/fallowmere-run/refet.json");
  std::stringstream record;
  record << in.rdbuf();
  // One diagnostics entry per weather grid of the month, each cross-validated.
  for (const char* grid : {"TM_Jul", "TN_Jul", "TD_Jul", "SR_Jul", "WS_Jul"})
    EXPECT_NE(record.str().find(std::string("\"grid\": \"") + grid + "\""), std::string::npos) << grid;
  EXPECT_NE(record.str().find("\"idw\": {\"predicted\": 30,"), std::string::npos) << record.str().substr(0, 2000);
  // The temperatures are interpolated as departures from their lapse-rate line, which is recorded with them.
  const std::size_t tm =
      record.str().find("\"parameter\": \"TM (departures from the lapse-rate line)\", \"month\": 7,");
  ASSERT_NE(tm, std::string::npos);
  // The search starts at the July TM entry and ends in a minus sign, so it also demands a falling
  // temperature with height.
  const std::size_t fit = record.str().find("\"elevationFit\": {\"slope\": -", tm);
  // The fit must come before the next grid key to belong to the same entry. If it is not found,
  // npos is the largest value and the comparison fails.
  EXPECT_LT(fit, record.str().find("\"grid\"", tm));

  const auto report = tool(s + "report", "2>&1");
  ASSERT_EQ(report.status, 0) << report.out;
  // The path of the page is the whole output, so a script can use it as it stands.
  EXPECT_EQ(report.out, out + "/report/index.html\n");
  EXPECT_TRUE(std::filesystem::exists(out + "/report/img/RefET_Jul_2.png"));
}

}  // namespace
}  // namespace fallowmere
