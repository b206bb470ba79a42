// fallowmere report: exit status and messages of the command itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace fallowmere {
namespace {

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
    const auto quiet = tool(c.args, "2>/dev/null");
    EXPECT_NE(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    const auto both = tool(c.args, "2>&1");
    EXPECT_NE(both.out.find(c.message), std::string::npos) << both.out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "report"));
}

}  // namespace
}  // namespace fallowmere
