// fallowmere run: every stage on the sample region in one command, stopping
// at the first stage that fails and going on from it with --from.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace fallowmere {

namespace {

namespace fs = std::filesystem;

// Runs the whole chain of stages on a generated sample region and checks how it stops, resumes and
// refuses. The steps of the test build on one another: a missing Kc table halts the chain after
// the reference ET grids are written, a corrected setting lets it go on from kc, and the finished
// folder then serves for the two refusals. Grids and tables on disk show how far a run came, and
// the merged output shows what it said.
test::CommandResult tool(const std::string& args) {
  return test::runCommand(std::string(FALLOWMERE_CLI) + " " + args + " 2>&1");
}

}  // namespace

TEST(RunCommand, StopsAtTheFailingStageAndGoesOnFromIt) {
  test::TempDir dir;
  const std::string region = dir.file("region"), out = dir.file("out"), settings = dir.file("VUV.inf");
  ASSERT_EQ(test::runCommand(std::string(FALLOWMERE_MAKE_REGION) + " " + region + " >/dev/null 2>&1").status, 0);
  const std::string s = "--settings " + settings + " ";
  ASSERT_EQ(tool(s + "settings init").status, 0);
  // The Kc table is missing: the chain stops at the Kc maps.
  ASSERT_EQ(tool(s + "settings set DEM=" + region + "/dem UnitDEM=Meters WeatherStations=" + region +
                 "/stations UnitSiteEle=Meters WeatherData=" + region +
                 "/wxdata.dbf 'UnitTemperature=Degree C' ExtProvider=" + region + "/basin CellSize=100 OutWorkspace=" +
                 out + " LandCover=" + region + "/landcover KcTable=" + region + "/missing.dbf Zones=" + region +
                 "/zones ZoneField=ZoneName RefETMethod=2 Year=2004 MonB=May MonE=Jun ShowMonitor=false "
                 "HasTmax=true HasTmin=true HasTdew=true HasSR=true HasWS=true")
                .status,
            0);
  auto stopped = tool(s + "run --field CropType");
  EXPECT_NE(stopped.status, 0) << stopped.out;
  EXPECT_NE(stopped.out.find("fallowmere run: the chain stopped at kc"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("go on with --from kc"), std::string::npos) << stopped.out;
  // The stage before the failure keeps its results, which the resumed run needs because it does
  // not compute them again.
  EXPECT_TRUE(fs::exists(out + "/RefET_Jun_2.tif"));
  EXPECT_FALSE(fs::exists(out + "/Kc_May_2.tif"));
  EXPECT_FALSE(fs::exists(out + "/StatIRR.dbf"));

  // Changes this one setting and leaves the others as set above.
  ASSERT_EQ(tool(s + "settings set KcTable=" + region + "/kc_table.dbf").status, 0);
  auto resumed = tool(s + "run --from kc --field CropType");
  ASSERT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_EQ(resumed.out.find("Calculate Reference ET "), std::string::npos) << "refet is not run again";
  // One or more results from each stage after refet, up to the irrigation grid.
  for (const char* grid : {"Kc_Jun_2", "ET_Jun_2", "PPT_Jun", "NIR_Jun", "IREF", "faef_500", "IRR_Jun"})
    EXPECT_TRUE(fs::exists(out + "/" + grid + ".tif")) << grid;
  EXPECT_TRUE(fs::exists(out + "/StatIRR.dbf"));
  EXPECT_NE(resumed.out.find("acre-feet per zone\nNorth Valley,"), std::string::npos) << resumed.out;

  // Another run holds the folder: refused before anything is written.
  auto busy = test::runCommand("flock " + out + "/.fallowmere.lock " + std::string(FALLOWMERE_CLI) + " " + s +
                               "run --from irr 2>&1");
  // flock holds the lock file while it runs the command as its child, so the command finds the
  // folder taken. The earlier stages are complete by now, so the lock is what stands in its way.
  EXPECT_NE(busy.status, 0);
  EXPECT_NE(busy.out.find("The output folder " + out + " is in use by another run"), std::string::npos) << busy.out;

  // irr comes after kc in the chain, so this range would hold no stage in order.
  auto backwards = tool(s + "run --from irr --to kc");
  EXPECT_NE(backwards.status, 0);
  EXPECT_NE(backwards.out.find("that stage comes first"), std::string::npos) << backwards.out;
}

}  // namespace fallowmere
