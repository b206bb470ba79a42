// The fallowmere tool as a user runs it: exit codes, stdout, stderr.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "refet/cell_refet.h"
#include "settings/run_settings.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

// Stderr is dropped unless asked for, so that JSON and settings text can be compared without
// messages mixed in.
test::CommandResult tool(const std::string& args, bool withStderr = false) {
  return test::runCommand(std::string(FALLOWMERE_CLI) + " " + args + (withStderr ? " 2>&1" : " 2>/dev/null"));
}

// The value after "key": in a flat JSON object.
std::string jsonValue(const std::string& json, const std::string& key) {
  // Searching for the key with its quotes, colon and space keeps one key from matching inside a
  // longer one.
  auto at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return "<missing>";
  // Steps over the key, its two quotes, the colon and the space: 7 characters for "day".
  at += key.size() + 4;
  // The value ends at the first comma or brace, even inside a string, so this suits only values
  // that contain neither. Strings come back with their quotes.
  auto end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

}  // namespace

TEST(CliSettings, InitShowSetAndRefusals) {
  test::TempDir dir;
  std::string inf = dir.file("run.inf");
  std::string opt = "--settings '" + inf + "' ";

  auto missing = tool(opt + "settings show", true);
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.out.find("Run Settings First,Please!"), std::string::npos) << missing.out;
  // Showing the settings must not create the file as a side effect.
  EXPECT_FALSE(settingsFileExists(inf));

  ASSERT_EQ(tool(opt + "settings init").status, 0);
  EXPECT_NE(tool(opt + "settings init").status, 0);  // an existing file is kept
  RunSettings s;
  loadRunSettings(inf, s);
  EXPECT_EQ(s.RefETMethod, "5");
  EXPECT_EQ(s.PPTMethod, "EDK");
  EXPECT_TRUE(s.ShowMonitor);
  EXPECT_EQ(s.Year.size(), 4u);

  // The inner quotes keep the path with its space together as one argument in the shell.
  ASSERT_EQ(tool(opt + "settings set RefETMethod=2 'OutWorkspace=/data/out put' CellSize=250 HasSR=true").status, 0);
  // Setting fields is all or nothing. MonB=Feb is valid in the next two commands, but the argument
  // after it is not, so the file must stay the same byte for byte.
  std::string before = test::fileBytes(inf);
  EXPECT_NE(tool(opt + "settings set MonB=Feb NoSuchField=1").status, 0);
  EXPECT_NE(tool(opt + "settings set MonB=Feb CellSize=wide").status, 0);
  EXPECT_NE(tool(opt + "settings set Year").status, 0);
  EXPECT_EQ(test::fileBytes(inf), before);

  auto json = tool(opt + "settings show --json");
  ASSERT_EQ(json.status, 0);
  EXPECT_EQ(jsonValue(json.out, "RefETMethod"), "\"2\"");
  EXPECT_EQ(jsonValue(json.out, "OutWorkspace"), "\"/data/out put\"");
  EXPECT_EQ(jsonValue(json.out, "CellSize"), "250");
  EXPECT_EQ(jsonValue(json.out, "HasSR"), "true");
  // Ks was not part of the set command, so this is the default written by init.
  EXPECT_EQ(jsonValue(json.out, "Ks"), "0.16");
  // Walks the library's own list of fields, so a field added there but left out of the JSON fails
  // here by name.
  for (const auto& f : settingsFields()) EXPECT_NE(jsonValue(json.out, std::string(f.name)), "<missing>") << f.name;

  auto text = tool(opt + "settings show");
  EXPECT_NE(text.out.find("UnitTemperature = Degree C"), std::string::npos) << text.out;
}

// Runs the same calculation through the tool and through the library, and compares the numbers
// exactly. That holds only if the JSON is printed with enough digits for strtod to get the same
// double back.
TEST(CliPoint, JsonReadsBackAsTheLibraryValues) {
  auto r = tool("point --method 2 --tmax 31 --tmin 14 --lat 41.5 --month 7 --year 2003 --z 1200 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  clsModels models;
  CellWeather c;
  c.tm = 31;
  c.tn = 14;
  c.elevation = 1200;
  c.latitude = 41.5;
  FillInSettings fill;  // nothing given: Rs, u2 and the dew point are filled in
  // The command gives no day, so the tool picks one in the middle of the month: the 16th for July
  // here, and the 14th for February below.
  CellResult expected = calculateCellRefET(models, "2", c, fill, 16, 7, 2003);
  EXPECT_EQ(std::strtod(jsonValue(r.out, "refet_in").c_str(), nullptr), *expected.refet) << r.out;
  EXPECT_EQ(std::strtod(jsonValue(r.out, "ra").c_str(), nullptr), expected.ra);
  EXPECT_EQ(std::strtod(jsonValue(r.out, "rate_mm_per_day").c_str(), nullptr),
            *cellDailyRate(models, "2", c, 16, 7, 2003));
  EXPECT_EQ(jsonValue(r.out, "day"), "16");
  EXPECT_EQ(jsonValue(r.out, "daylight_percent"), "null");

  // Method 5 works without a minimum temperature or an elevation. It has no daily rate but does
  // have a daylight percentage, the reverse of method 2, and whatever does not apply is printed as
  // null.
  auto scs = tool("point --method 5 --tmax 25 --lat 40 --month 2 --year 2004 --json");
  ASSERT_EQ(scs.status, 0);
  EXPECT_EQ(jsonValue(scs.out, "rate_mm_per_day"), "null");
  EXPECT_EQ(jsonValue(scs.out, "day"), "14");
  EXPECT_EQ(std::strtod(jsonValue(scs.out, "daylight_percent").c_str(), nullptr), DaylightPercent(40, 2));
}

// The first six rows are refused for their options, and the message must name the code, option or
// conflict at fault. The last three have well-formed options, but the model itself fails, and its
// error text must reach the user with a non-zero exit.
TEST(CliPoint, BadInputAndModelErrorsExitNonZero) {
  struct Row {
    const char* args;
    const char* expectedText;
  } rows[] = {
      {"point --method 7 --tmax 30 --tmin 10 --lat 40 --month 7 --year 2003", "Unknown method code"},
      {"point --method 2 --tmin 10 --lat 40 --month 7 --year 2003 --z 0", "--tmax"},
      {"point --method 2 --tmax 30 --tmin 10 --lat 40 --month 13 --year 2003 --z 0", "--month"},
      {"point --method 2 --tmax 30 --tmin 10 --lat 40 --month 7 --year 2003", "--z"},
      {"point --method 4 --tmax 30 --lat 40 --month 7 --year 2003", "--tmin"},
      {"point --method 2 --tmax 30 --tmin 10 --lat 40 --month 7 --year 2003 --z 0 --tdew 3 --rh 40", "excludes"},
      {"point --method 2 --tmax 10 --tmin 12 --lat 40 --month 7 --year 2003 --z 0",
       "Error found in RefET calculation moduleInvalid procedure call or argument"},
      {"point --method 5 --tmax 15 --tmin 5 --lat 67 --month 3 --year 2003", "Error in SCS-BC"},
      {"point --method 5 --tmax 15 --tmin 5 --lat 70 --month 6 --year 2003", "Error found in RefET calculation module"},
  };
  for (const auto& r : rows) {
    auto res = tool(r.args, true);
    EXPECT_NE(res.status, 0) << r.args;
    EXPECT_NE(res.out.find(r.expectedText), std::string::npos) << r.args << "\n" << res.out;
  }
}

}  // namespace fallowmere
