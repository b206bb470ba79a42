// The ppt and nir commands: exit status 0 only when the stage did all its
// work, and the reason on stderr otherwise.

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace fallowmere {

namespace {

test::CommandResult tool(const std::string& args) {
  return test::runCommand(std::string(FALLOWMERE_CLI) + " " + args + " 2>&1");
}

}  // namespace

TEST(StageCommands, RefusalsReachStderrWithAFailingStatus) {
  test::TempDir dir;
  const std::string settings = dir.file("VUV.inf");
  for (const char* command : {"ppt", "nir"}) {
    auto r = tool("--settings " + settings + " " + command);
    EXPECT_NE(r.status, 0) << command;
    EXPECT_NE(r.out.find("Run Settings First,Please!"), std::string::npos) << r.out;
  }
  ASSERT_EQ(tool("--settings " + settings + " settings init").status, 0);
  ASSERT_EQ(tool("--settings " + settings + " settings set OutWorkspace=" + dir.file("out")).status, 0);
  // No stations in the settings: the message, and no success.
  auto ppt = tool("--settings " + settings + " ppt");
  EXPECT_NE(ppt.status, 0);
  EXPECT_NE(ppt.out.find("Please set the Weather Stations Shapefile."), std::string::npos) << ppt.out;
  // No month grids to read: the run ends at the first and says which grid.
  ASSERT_EQ(tool("--settings " + settings + " settings set MonB=Mar MonE=Mar RefETMethod=3").status, 0);
  auto nir = tool("--settings " + settings + " nir");
  EXPECT_NE(nir.status, 0);
  EXPECT_NE(nir.out.find("The grid PPT_Mar does not exist"), std::string::npos) << nir.out;
  EXPECT_NE(nir.out.find("fallowmere nir: the run stopped before its end"), std::string::npos) << nir.out;
}

}  // namespace fallowmere
