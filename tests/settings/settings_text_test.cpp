// The settings fields' declared rules, as `settings set`, the dialog's Apply
// and the stages check them.

#include "settings/settings_text.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "settings/settings_dialog.h"
#include "support/gdal_fixtures.h"
#include "support/german_locale.h"
#include "support/temp_dir.h"

namespace fallowmere {

// Each row goes down two paths that must agree: settingValueProblem has to give exactly the row's
// text, and setSettingFromText has to throw InputError for just the rows that have one. The texts
// are compared whole, so rewording a message means changing its rows here.
TEST(SettingsFieldRules, EachFieldTakesWhatItsRuleAllows) {
  struct Row {
    const char* field;
    const char* value;
    const char* why;  // empty: taken
  } rows[] = {
      {"CellSize", "100", ""},
      {"CellSize", " 2.5e1 ", ""},
      {"CellSize", "0", "the cell size must be greater than 0"},
      {"CellSize", "-30", "the cell size must be greater than 0"},
      {"CellSize", "30 m", "the value must be a number"},
      {"CellSize", "1e999", "the value must be a number"},
      {"Ks", "-0.5", ""},  // a number field without a rule takes any number
      {"RefETMethod", "6", ""},
      {"RefETMethod", "7", "the value must be one of \"1\", \"2\", \"3\", \"4\", \"5\", \"6\""},
      {"UnitDEM", "Feet", ""},
      {"UnitDEM", "feet", "the value must be one of \"Meters\", \"Feet\""},
      {"UnitTemperature", "Degree F", ""},
      {"MonE", "Dec", ""},
      {"MonE", "December",
       "the value must be one of \"Jan\", \"Feb\", \"Mar\", \"Apr\", \"May\", \"Jun\", \"Jul\", "
       "\"Aug\", \"Sep\", \"Oct\", \"Nov\", \"Dec\""},
      {"Year", "2004", ""},
      {"Year", "02004", "the year must have four digits"},
      {"Year", "999", "the year must have four digits"},
      {"DayB", "31", ""},
      {"DayB", "32", "the day must be a number from 1 to 31 without leading zeros"},
      {"HasSR", "yes", ""},
      {"HasSR", "maybe", "the value must be true or false"},
      {"DEM", "anything at all", ""},
  };
  for (const auto& r : rows) {
    const SettingsField* field = findSettingsField(r.field);
    // Ends the whole test, not just this row, because the pointer is dereferenced below.
    ASSERT_NE(field, nullptr) << r.field;
    auto why = settingValueProblem(*field, r.value);
    EXPECT_EQ(why.value_or(""), r.why) << r.field << "=" << r.value;
    // Fresh for each row, so a value taken by one row cannot affect the next.
    RunSettings s;
    if (*r.why == '\0') {
      EXPECT_NO_THROW(setSettingFromText(s, *field, r.value)) << r.field;
    } else {
      EXPECT_THROW(setSettingFromText(s, *field, r.value), InputError) << r.field;
    }
  }
}

// Both checks see the same four periods and must give the same message. A single month counts as
// in order (Mar to Mar), but a period cannot run over the year's end (Dec to Jan).
TEST(SettingsFieldRules, ThePeriodIsCheckedAsTheDialogChecksIt) {
  struct Row {
    const char *monB, *monE;
    bool refused;
  } rows[] = {{"Jan", "Dec", false}, {"Mar", "Mar", false}, {"Mar", "Feb", true}, {"Dec", "Jan", true}};
  for (const auto& r : rows) {
    RunSettings s;
    s.MonB = r.monB;
    s.MonE = r.monE;
    auto problem = settingsRecordProblem(s);
    EXPECT_EQ(problem.has_value(), r.refused) << r.monB << "-" << r.monE;
    // Only the months vary; the two accepted rows show that the other inputs pass, so a failure
    // comes from the period.
    ApplyInputs in{"stations", "wx.dbf", "/out", "basin", "100", "dem", r.monB, r.monE, false, ""};
    auto failure = checkApply(in);
    EXPECT_EQ(failure.has_value(), r.refused) << r.monB << "-" << r.monE;
    if (r.refused) {
      EXPECT_EQ(*problem, kMonthOrderMessage);
      EXPECT_EQ(failure->message, kMonthOrderMessage);
    }
  }
}

// Each command is a run of its own, and the settings file alone carries state between them, so the
// order of the commands matters.
TEST(SettingsFieldRules, SettingsSetRefusesWhatTheDialogRefuses) {
  test::TempDir dir;
  const std::string tool = std::string(FALLOWMERE_CLI) + " --settings " + dir.file("VUV.inf") + " ";
  ASSERT_EQ(test::runCommand(tool + "settings init >/dev/null").status, 0);
  ASSERT_EQ(test::runCommand(tool + "settings set MonB=Mar MonE=Apr >/dev/null").status, 0);
  const auto before = test::runCommand(tool + "settings show --json").out;

  // The order of the redirections matters: stderr goes to the captured output first, then stdout
  // is dropped. The other way round would drop both.
  auto refused = test::runCommand(tool + "settings set MonB=Mar MonE=Feb 2>&1 >/dev/null");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.out.find("Refused MonB=Mar MonE=Feb: " + std::string(kMonthOrderMessage)), std::string::npos)
      << refused.out;
  // One end at a time cannot get there either, and the file is as it was.
  EXPECT_NE(test::runCommand(tool + "settings set MonE=Feb >/dev/null 2>&1").status, 0);
  // The file still holds Mar to Apr, so this would make May to Apr, just as MonE=Feb alone would
  // make Mar to Feb.
  EXPECT_NE(test::runCommand(tool + "settings set MonB=May >/dev/null 2>&1").status, 0);
  EXPECT_EQ(test::runCommand(tool + "settings show --json").out, before);
  // A period in order is taken, whichever end is assigned first.
  EXPECT_EQ(test::runCommand(tool + "settings set MonB=Jan MonE=Feb >/dev/null").status, 0);
  EXPECT_EQ(test::runCommand(tool + "settings set MonE=Dec MonB=Nov >/dev/null").status, 0);
}

}  // namespace fallowmere

namespace fallowmere {

// Reading and writing numbers must keep to the decimal point while the locale's separator is a
// comma.
TEST(SettingsDialogNumbers, TheSameUnderAGermanLocale) {
  std::string why;
  if (!test::useGermanLocale(why)) GTEST_SKIP() << why;
  EXPECT_EQ(parseNumber(" 2.5 "), 2.5);
  EXPECT_EQ(parseNumber("2,5"), std::nullopt);
  // A parse that followed the locale would stop at the point and give 2.
  EXPECT_EQ(leadingNumber("2.5 m"), 2.5);
  EXPECT_EQ(formatSignificant(0.16, 7), "0.16");
  // German grouping and separator would give 1.234.567,25 instead.
  EXPECT_EQ(numberText(1234567.25), "1234567.25");
  EXPECT_EQ(coordinateText(-112.125), "-112.125");
  EXPECT_EQ(proposeCellSize(Extent{0, 0, 1000, 250}).text, "1");
  EXPECT_FALSE(settingValueProblem(*findSettingsField("CellSize"), "0.5").has_value());
  // The C locale belongs to the whole process, so later tests would inherit it. A failed EXPECT
  // above does not end the test, so this line is still reached.
  test::useClassicLocale();
}

}  // namespace fallowmere
