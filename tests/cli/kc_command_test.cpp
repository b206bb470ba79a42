// fallowmere kc as a user runs it: create, crops, match, show, plot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "crop/kc_table.h"
#include "gis/feature_class.h"
#include "settings/run_settings.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

namespace fs = std::filesystem;

// Takes the kc subcommands through the life of a Kc table: created, filled with the crops of the
// land cover, shown and plotted. The fixture writes a small land use layer and a settings file
// naming it and a Kc table that does not exist yet, so a test must create the table before using
// it, through the command or the library. Exact output is compared with stderr dropped; the
// failure test merges it in to find the reason.
test::CommandResult tool(const std::string& args, bool withStderr = false) {
  return test::runCommand(std::string(FALLOWMERE_CLI) + " " + args + (withStderr ? " 2>&1" : " 2>/dev/null"));
}

class CliKc : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fc = FeatureClass::create(dir.path().string(), "landuse", GeometryKind::Polygon, "",
                                   {{"CROP", FieldType::Text, 40}, {"CODE", FieldType::Integer, 9}});
    // Corn comes twice to show that crops are listed once, and the second name holds both kinds of
    // quotes to test the escaping in the output.
    const char* crops[] = {"Corn", "O'Brien \"Hay\"", "Corn"};
    for (int i = 0; i < 3; ++i) {
      // Three 10 x 10 squares side by side: i = 1 spans x from 10 to 20. The codes become 0, 7 and
      // 14.
      std::string x0 = std::to_string(10 * i), x1 = std::to_string(10 * i + 10);
      fc.appendFeature("POLYGON ((" + x0 + " 0, " + x1 + " 0, " + x1 + " 10, " + x0 + " 10, " + x0 + " 0))",
                       {std::string(crops[i]), static_cast<long long>(7 * i)});
    }
    fc.flush();
    RunSettings s = RunSettings::dialogDefaults(2004);
    s.OutWorkspace = dir.path().string();
    s.LandCover = dir.file("landuse");
    s.KcTable = dir.file("NewKc.DBF");
    saveRunSettings(dir.file("VUV.inf"), s);
    // Ends in a blank so that the subcommand can follow directly.
    settings = "--settings '" + dir.file("VUV.inf") + "' ";
  }

  test::TempDir dir;
  std::string settings;
};

}  // namespace

TEST_F(CliKc, CreateCropsMatchShow) {
  auto created = tool(settings + "kc create");
  ASSERT_EQ(created.status, 0) << created.out;
  EXPECT_EQ(created.out, dir.file("NewKc.DBF") + "\n");

  // The land cover's last field (CODE) unless one is named.
  EXPECT_EQ(tool(settings + "kc crops").out, "0\n7\n14\n");
  auto json = tool(settings + "kc crops --field CROP --json");
  EXPECT_EQ(json.out, "[\"Corn\", \"O'Brien \\\"Hay\\\"\"]\n");

  auto matched = tool(settings + "kc match --field CROP");
  ASSERT_EQ(matched.status, 0);
  // match prints the crops it added, which is why the same call prints nothing the second time.
  EXPECT_EQ(matched.out, "Corn\nO'Brien \"Hay\"\n");
  EXPECT_EQ(tool(settings + "kc match --field CROP").out, "");  // twice adds nothing

  auto shown = tool(settings + "kc show");
  // A newly matched crop starts with 0.75 from March to October and 0 in the other months.
  EXPECT_EQ(shown.out,
            "CropType\tKc_Jan\tKc_Feb\tKc_Mar\tKc_Apr\tKc_May\tKc_Jun\tKc_Jul\tKc_Aug\tKc_Sep\tKc_Oct\tKc_Nov\tKc_Dec\n"
            "Corn\t0\t0\t0.75\t0.75\t0.75\t0.75\t0.75\t0.75\t0.75\t0.75\t0\t0\n"
            "O'Brien \"Hay\"\t0\t0\t0.75\t0.75\t0.75\t0.75\t0.75\t0.75\t0.75\t0.75\t0\t0\n");
  auto shownJson = tool(settings + "kc show --json --kc '" + dir.file("NewKc.DBF") + "'");
  // The first 48 characters reach just past the February value, enough to show the key order and
  // that numbers are not quoted.
  EXPECT_EQ(shownJson.out.substr(0, 48), "[{\"CropType\": \"Corn\", \"Kc_Jan\": 0, \"Kc_Feb\": 0, ");
}

TEST_F(CliKc, PlotWritesSvgAndPng) {
  std::string kc = createNewKcTable(dir.path().string());
  // Wheat is in the table as well, so its curve would be drawn if --crop did not limit the plot.
  matchKcTable(kc, {"Corn", "Wheat"});
  auto svg = tool(settings + "kc plot --crop Corn -o '" + dir.file("corn.svg") + "'");
  ASSERT_EQ(svg.status, 0);
  std::ifstream in(dir.file("corn.svg"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<svg"), std::string::npos);
  EXPECT_NE(text.find("stroke=\"rgb(255,0,255)\""), std::string::npos);
  EXPECT_EQ(text.find("stroke=\"rgb(255,25,230)\""), std::string::npos);  // one crop, one curve

  fs::path renderer = fs::path(FALLOWMERE_CLI).parent_path() / "fallowmere_kc_chart";
  // The skip leaves the test here, after the SVG checks have already run, so those count with or
  // without the renderer.
  if (!fs::exists(renderer)) GTEST_SKIP() << "the PNG chart renderer is not built (no Qt): " << renderer;
  auto png = tool(settings + "kc plot -o '" + dir.file("all.png") + "'");
  ASSERT_EQ(png.status, 0);
  std::ifstream pin(dir.file("all.png"), std::ios::binary);
  // A PNG starts with one non-text byte followed by the letters PNG, hence the comparison from the
  // second byte. Zeroed first, so a file that is missing or too short fails the comparison.
  char magic[4] = {};
  pin.read(magic, 4);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

TEST_F(CliKc, FailuresExitNonZeroWithTheirReason) {
  struct Case {
    std::string args, says;
  } cases[] = {
      {"kc show --kc '" + dir.file("none.dbf") + "'", "does not exist"},
      {"kc plot --crop Rice -o '" + dir.file("x.svg") + "'", "no row for the crop type 'Rice'"},
      {"kc plot -o '" + dir.file("x.gif") + "'", "must end in .png or .svg"},
      {"kc crops --field NOPE", "NOPE"},
      {"kc create --folder '" + dir.file("missing") + "'", "does not exist"},
      {"--settings '" + dir.file("gone.inf") + "' kc show", "Run Settings First,Please!"},
  };
  // With a valid table holding Corn in place, a case such as the crop Rice fails for its own
  // reason and not for want of a table.
  createNewKcTable(dir.path().string());
  matchKcTable(dir.file("NewKc.DBF"), {"Corn"});
  for (const auto& c : cases) {
    // A case that brings its own --settings is run without the fixture's prefix; rfind at position
    // 0 tests whether the text starts with it.
    auto r = tool((c.args.rfind("--settings", 0) == 0 ? "" : settings) + c.args, true);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
  }
  EXPECT_FALSE(fs::exists(dir.file("x.svg")));
  EXPECT_FALSE(fs::exists(dir.file("x.gif")));
}

}  // namespace fallowmere
