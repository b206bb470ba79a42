/*
 * Checks the logic behind the settings dialog without opening a window: validation on Apply,
 * number parsing and formatting, cell size proposals, and what is read from weather tables and
 * zone layers. Most tests loop over rows of input and expected text, since the exact wording and
 * digits are part of what is checked. Cell sizes take two paths: proposeCellSize derives one from
 * an extent, while cellNumbersFor takes typed text and depends on the leading-number rule tested
 * earlier. The last test writes real datasets to a temporary folder and reads them back by path.
 */
#include "settings/settings_dialog.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

#include "common/error.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

// The baseline must pass every check, so that a row's failure comes only from its own change. Jan
// to Dec also leaves room to break either month alone.
ApplyInputs complete() {
  ApplyInputs in;
  in.weatherStations = "/d/stations";
  in.weatherData = "/d/wx.dbf";
  in.outWorkspace = "/d/out";
  in.extProvider = "/d/extent";
  in.cellSize = "160";
  in.dem = "/d/dem.tif";
  in.monB = "Jan";
  in.monE = "Dec";
  return in;
}

}  // namespace

// checkApply reports only the first failure. Several rows therefore break a later check as well,
// and the expected message shows which one comes first.
TEST(SettingsDialogChecks, OrderAndMessages) {
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas in the rows capture nothing.
    void (*change)(ApplyInputs&);
    const char* message;  // nullptr: passes
    const char* focus;
  };
  const Row rows[] = {
      {"every box empty", [](ApplyInputs& in) { in = ApplyInputs{}; }, "Weather Stations must be set!", ""},
      {"no weather data",
       [](ApplyInputs& in) {
         in.weatherData.clear();
         // DEM is empty too, yet Weather Data is reported, so it is checked earlier.
         in.dem.clear();
       },
       "Weather Data must be set!", ""},
      {"no output", [](ApplyInputs& in) { in.outWorkspace.clear(); }, "Workspace for output must be set!", ""},
      {"no extent", [](ApplyInputs& in) { in.extProvider.clear(); }, "Extent provider must be set!", ""},
      {"no cell size",
       [](ApplyInputs& in) {
         in.cellSize.clear();
         in.dem.clear();
       },
       "Cell Size must be set!", ""},
      {"no DEM",
       [](ApplyInputs& in) {
         in.dem.clear();
         // The months are also in the wrong order here; the missing DEM has to win.
         in.monB = "Mar";
         in.monE = "Feb";
       },
       "DEM must be provided!", ""},
      {"Mar to Feb",
       [](ApplyInputs& in) {
         in.monB = "Mar";
         in.monE = "Feb";
         // PRISM is selected without a grid, so this row also proves that the month check runs
         // before the PRISM check. The unknown names further down show that an unrecognised month
         // ranks before Jan: as end month it fails, as begin month it passes.
         in.prismSelected = true;
       },
       "End Month of specified period must be later than beginning month", "cboMonE"},
      {"Mar to Mar",
       [](ApplyInputs& in) {
         in.monB = "Mar";
         in.monE = "Mar";
       },
       nullptr, ""},
      {"unknown end month", [](ApplyInputs& in) { in.monE = "December"; },
       "End Month of specified period must be later than beginning month", "cboMonE"},
      {"unknown begin month", [](ApplyInputs& in) { in.monB = "jan"; }, nullptr, ""},
      {"PRISM without grid", [](ApplyInputs& in) { in.prismSelected = true; },
       "Loaction of the PRISM GRIDs must be specified!", "txtPrismGrid"},
      {"PRISM with grid",
       [](ApplyInputs& in) {
         in.prismSelected = true;
         in.prismGrid = "/p/ppt_jan";
       },
       nullptr, ""},
      // A cell size that is no positive number is refused after the eight checks.
      {"cell size text", [](ApplyInputs& in) { in.cellSize = "abc"; }, "Cell Size must be set!", "txtCellSize"},
      {"cell size with unit", [](ApplyInputs& in) { in.cellSize = "30 m"; }, "Cell Size must be set!", "txtCellSize"},
      {"cell size 0", [](ApplyInputs& in) { in.cellSize = "0"; }, "Cell Size must be set!", "txtCellSize"},
      {"cell size text, no DEM",
       [](ApplyInputs& in) {
         // Separates the two cell size checks: an empty box is refused before the DEM check, text
         // that is no number only after it.
         in.cellSize = "x";
         in.dem.clear();
       },
       "DEM must be provided!", ""},
      {"cell size 30.5", [](ApplyInputs& in) { in.cellSize = " 30.5 "; }, nullptr, ""},
  };
  for (const Row& r : rows) {
    ApplyInputs in = complete();
    r.change(in);
    auto failure = checkApply(in);
    if (r.message == nullptr) {
      // The message is streamed only when the expectation fails, that is when failure holds a
      // value, so reading through it is valid.
      EXPECT_FALSE(failure) << r.name << ": " << failure->message;
    } else {
      // Has to be an ASSERT: the lines below read through failure, which would be empty.
      ASSERT_TRUE(failure) << r.name;
      EXPECT_EQ(failure->message, r.message) << r.name;
      EXPECT_EQ(failure->focus, r.focus) << r.name;
    }
  }
}

// leadingNumber takes what it can from the start and falls back to 0, while parseNumber accepts
// the text only as a whole. "1e" gives 1 because an exponent without digits is not consumed, and
// the overflowing "1e999" gives 0 and no value.
TEST(SettingsDialogNumbers, LeadingNumberAndText) {
  struct Row {
    const char* text;
    double leading;
    std::optional<double> whole;
  };
  for (const Row& r : {Row{"2.0", 2.0, 2.0}, Row{" 0.16", 0.16, 0.16}, Row{"2.5 m", 2.5, std::nullopt},
                       Row{"abc", 0, std::nullopt}, Row{"", 0, std::nullopt}, Row{"-3e2x", -300, std::nullopt},
                       Row{".5", 0.5, 0.5}, Row{"1e", 1, std::nullopt}, Row{"1e999", 0, std::nullopt}}) {
    EXPECT_DOUBLE_EQ(leadingNumber(r.text), r.leading) << r.text;
    EXPECT_EQ(parseNumber(r.text), r.whole) << r.text;
  }
  EXPECT_EQ(numberText(2.0), "2");
  EXPECT_EQ(numberText(0.16), "0.16");
  EXPECT_EQ(numberText(30.5), "30.5");
  EXPECT_EQ(formatSignificant(static_cast<float>(1234.56789), 7), "1234.568");
  // Fifteen significant digits: seven before the point leave eight after it.
  EXPECT_EQ(coordinateText(4512345.123456789), "4512345.12345679");
}

// QGIS runs with the user's locale; a decimal comma there must not change
// what the dialog reads or writes.
TEST(SettingsDialogNumbers, TheSameUnderALocaleWithADecimalComma) {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale on this machine";
  EXPECT_EQ(parseNumber("2.5"), 2.5);
  EXPECT_DOUBLE_EQ(leadingNumber("0.16 m"), 0.16);
  EXPECT_EQ(numberText(30.5), "30.5");
  EXPECT_EQ(coordinateText(4512345.123456789), "4512345.12345679");
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_ALL, "C");
}

TEST(SettingsDialogExtent, ProposalRoundsDownTypedSizeRoundsToNearestEven) {
  Extent e{500000, 4100000, 560000, 4140000};  // 60,000 m wide, 40,000 m high
  // The shorter side is split into 250 cells: 40,000 / 250 = 160, and 60,000 / 160 = 375 across.
  auto p = proposeCellSize(e);
  EXPECT_EQ(p.text, "160");
  EXPECT_EQ(p.cellsAcross, "375");
  EXPECT_EQ(p.cellsDown, "250");

  auto typed = cellNumbersFor(e, "150");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->across, "400");
  EXPECT_EQ(typed->down, "267");  // 266.67 to the nearest

  // Halves go to the even neighbour: 100 / 40 = 2.5 -> 2, 140 / 40 = 3.5 -> 4.
  auto halves = cellNumbersFor(Extent{0, 0, 100, 140}, "40");
  EXPECT_EQ(halves->across, "2");
  EXPECT_EQ(halves->down, "4");
}

TEST(SettingsDialogExtent, ProposalInSinglePrecision) {
  // 1000 / 250 = 4 exactly; 1001 / 250 = 4.004 is not a float: the text has
  // seven digits and the shorter side gets 249 or 250 cells.
  Extent e{0, 0, 1001, 3000};
  auto p = proposeCellSize(e);
  EXPECT_EQ(p.text, "4.004");
  float cs = static_cast<float>(1001 / 250.0);
  // The nearest float to 4.004 is about 4.0040001869, slightly too large, so 1001 divided by it is
  // about 249.99999 and rounds down to 249. Seven digits of text hide that excess.
  EXPECT_EQ(p.cellsAcross, std::to_string(static_cast<long>(std::floor(1001 / static_cast<double>(cs)))));
  EXPECT_TRUE(p.cellsAcross == "249" || p.cellsAcross == "250");
  EXPECT_EQ(p.cellsDown, "749");  // 3000 / 4.0040001869 = 749.25
}

// A cell size of 0 would mean dividing by zero, so the counts stay empty and countsFormed() is
// false. In the last row 1e-44 / 250 = 4e-47 becomes 0 when narrowed to float.
TEST(SettingsDialogExtent, ProposalOverAnExtentWithoutAreaFormsNoCellNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    Extent extent;
    const char* text;
  };
  for (const Row& r : {Row{{10, 20, 10, 20}, "0"},         // a single point
                       Row{{0, 0, 60000, 0}, "0"},         // a line east-west
                       Row{{0, 5, 0, 40000}, "0"},         // a line north-south
                       Row{{0, 0, 1e-44, 1e-44}, "0"}}) {  // a quotient below the smallest float
    auto p = proposeCellSize(r.extent);
    EXPECT_EQ(p.text, r.text);
    EXPECT_FALSE(p.countsFormed()) << r.extent.width() << " x " << r.extent.height();
    EXPECT_EQ(p.cellsAcross, "");
    EXPECT_EQ(p.cellsDown, "");
  }
  EXPECT_FALSE(proposeCellSize(Extent{nan, nan, nan, nan}).countsFormed());
  EXPECT_TRUE(proposeCellSize(Extent{0, 0, 60000, 40000}).countsFormed());
}

// Each direction is judged alone: at 1.5 the 40,000 cells across are out of range and show 0,
// while the 26,667 down remain. A missing extent or a size of 0 also shows zeros.
TEST(SettingsDialogExtent, CellNumbersThatCannotBeFormedShowZero) {
  Extent e{0, 0, 60000, 40000};
  struct Row {
    std::optional<Extent> extent;
    const char* text;
    const char* across;
    const char* down;
  };
  for (const Row& r : {Row{e, "0", "0", "0"}, Row{e, "abc", "0", "0"}, Row{std::nullopt, "30", "0", "0"},
                       Row{e, "1", "0", "0"},             // 60,000 and 40,000 cells are out of range
                       Row{e, "1.5", "0", "26667"},       // 40,000 / 1.5 = 26,666.7
                       Row{e, "-150", "-400", "-267"},    // negative quotients inside the range
                       Row{e, "150 m", "400", "267"}}) {  // the leading number counts
    auto n = cellNumbersFor(r.extent, r.text);
    ASSERT_TRUE(n) << r.text;
    EXPECT_EQ(n->across, r.across) << r.text;
    EXPECT_EQ(n->down, r.down) << r.text;
  }
  // Empty text gives no result at all, unlike "abc", which gives zeros.
  EXPECT_FALSE(cellNumbersFor(e, ""));
}

TEST(WeatherInspection, FieldPrefixes) {
  // Pairs each flag with the code at the same index of weatherParameters(), so the names come out
  // in that table's order, not in field order.
  auto names = [](const std::vector<bool>& present) {
    std::string out;
    for (std::size_t i = 0; i < present.size(); ++i)
      if (present[i]) out += std::string(weatherParameters()[i].code) + " ";
    return out;
  };
  std::vector<std::string> tmTn = {"STN"};
  for (const char* m : {"Jan", "Feb", "Dec"}) {
    tmTn.push_back(std::string("TM_") + m);
    tmTn.push_back(std::string("TN_") + m);
  }
  EXPECT_EQ(names(presentWeatherParameters(tmTn)), "TM TN ");
  EXPECT_EQ(names(presentWeatherParameters({"TM_Jan", "TN_Jan"})), "TN ");  // the first field is the station key
  // The code alone decides, with no underscore needed, so TMAX counts as TM. Case matters, as the
  // next line shows.
  EXPECT_EQ(names(presentWeatherParameters({"STN", "TMAX"})), "TM ");
  EXPECT_EQ(names(presentWeatherParameters({"STN", "tm_jan", "Tm_Jan"})), "");
  EXPECT_EQ(names(presentWeatherParameters({"STN", "RHM_Jan"})), "RHM ");
  // RH lacks the third letter that tells RHM, RHN and RHA apart, and T is shorter than any code.
  EXPECT_EQ(names(presentWeatherParameters({"STN", "RH_Jan", "T"})), "");
  EXPECT_EQ(names(presentWeatherParameters({"STN", "TD_Jan", "TA_Jan", "SR_Jan", "WS_Jan", "RHN_Jan", "RHA_Jan"})),
            "TD TA SR WS RHN RHA ");
  // The result has one entry for each of the nine parameters even when the table has no fields.
  EXPECT_EQ(presentWeatherParameters({}).size(), 9u);
}

TEST(SettingsDialogTexts, VanishedFolderMessageHasItsCarriageReturn) {
  EXPECT_EQ(vanishedFolderText("/data/old out"),
            "Previous folder: /data/old out is NOT available any more,\rTemporary Folder of your system will be used!");
  ASSERT_EQ(refEtMethodTexts().size(), 6u);
  // The index counts from 0 but the texts number themselves from 1, so method 5 is at index 4.
  EXPECT_EQ(refEtMethodTexts()[4], "5:  SCS Modified Blaney-Criddle");
}

}  // namespace fallowmere

// Datasets written through the GIS boundary into a temporary folder.
namespace fallowmere {

TEST(SettingsDialogDatasets, FieldsExtentAndZoneFields) {
  test::TempDir dir;
  // The returned table is not kept, so it is gone before the file is read by path below.
  DbaseTable::create(
      dir.file("wx.dbf"),
      {{"STN", FieldType::Text, 10}, {"TM_Jan", FieldType::Double, 12, 3}, {"TN_Jan", FieldType::Double, 12, 3}});
  EXPECT_EQ(weatherTableFieldNames(dir.file("wx.dbf")), (std::vector<std::string>{"STN", "TM_Jan", "TN_Jan"}));
  EXPECT_THROW(weatherTableFieldNames(dir.file("none.dbf")), Error);

  auto zones = FeatureClass::create(
      dir.path().string(), "zones", GeometryKind::Polygon, "",
      {{"NAME", FieldType::Text, 20}, {"AREA", FieldType::Double, 18, 6}, {"CODE", FieldType::Integer, 9}});
  zones.appendFeature("POLYGON((500000 4100000,560000 4100000,560000 4140000,500000 4140000,500000 4100000))",
                      {std::string("north"), 2.4e9, 7LL});
  // zones is still open while the functions below open the same dataset by path, so the new
  // feature has to be written out first.
  zones.flush();
  // The integer field CODE is left out; text and double fields are offered.
  EXPECT_EQ(zoneFieldNames(dir.file("zones")), (std::vector<std::string>{"NAME", "AREA"}));
  // The extent comes from the corners of the single polygon: 60,000 wide and 40,000 high, as in
  // the proposal test.
  Extent e = featureClassExtent(dir.file("zones"));
  EXPECT_EQ(e, (Extent{500000, 4100000, 560000, 4140000}));
  EXPECT_THROW(zoneFieldNames(""), Error);
}

}  // namespace fallowmere
