// The method table: each row's texts and the model it calls.

#include "refet/refet_methods.h"

#include <gtest/gtest.h>

#include "refet/cell_refet.h"
#include "refet/reference_et_run.h"
#include "settings/settings_dialog.h"

namespace fallowmere {

// Expected values come from calling the models directly with one shared set of weather and date
// inputs, so a row that passes an argument in the wrong place shows up as a different number.
TEST(RefETMethods, EachRowCallsItsModelWithItsArguments) {
  const clsModels models;
  CellWeather c;
  c.tm = 30.0, c.tn = 14.0, c.td = 8.0, c.sr = 25.0, c.ws = 2.0, c.gg = 0.1, c.elevation = 1300.0, c.latitude = 41.5;
  const long day = 16, month = 7, year = 2003;
  // Only the reference type varies between the Penman-Monteith rows: 0 for code 1, 1 for codes 2
  // and 3.
  auto ascePM = [&](long refType) {
    return models.AscePM(1, refType, c.tm, c.tn, c.td, c.ea, c.rh, c.sr, c.ws, c.gg, c.elevation, c.latitude, day,
                         month, year);
  };
  struct Row {
    const char* code;
    double monthly;
    bool temperatureOnly, hasDaily;
  } rows[] = {
      {"1", ascePM(0), false, true},
      {"2", ascePM(1), false, true},
      {"3", ascePM(1), false, true},  // FAO-56 is the short-crop equation
      {"4", models.Hargreaves1985(c.tm, c.tn, c.latitude, day, month, year), true, true},
      {"5", models.SCS_Blaney_Criddle(c.tm, c.tn, c.latitude, month, year), true, false},
      {"6",
       models.Taylor(1, 0, c.tm, c.tn, c.td, c.ea, c.rh, c.sr, c.ws, c.gg, c.elevation, c.latitude, day, month, year),
       false, true},
  };
  // The loop indexes the table by i, so a size mismatch has to stop the test here.
  ASSERT_EQ(refETMethods().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const RefETMethodTraits* m = findRefETMethod(r.code);
    // Comparing addresses pins the table order as well as the lookup, and a null result ends the
    // test before m is dereferenced.
    ASSERT_EQ(m, &refETMethods()[i]) << r.code;
    EXPECT_EQ(static_cast<int>(m->id), static_cast<int>(i + 1));
    // Exact equality on doubles works because both sides should run the same model on identical
    // inputs.
    EXPECT_EQ(m->monthly(ModelCall{models, c, day, month, year, nullptr, nullptr}), r.monthly) << r.code;
    EXPECT_EQ(m->temperatureOnly, r.temperatureOnly) << r.code;
    EXPECT_EQ(isTemperatureOnlyMethod(r.code), r.temperatureOnly) << r.code;
    EXPECT_EQ(m->daily != nullptr, r.hasDaily) << r.code;
    // Code 5 has no daily function, so its daily rate must come back empty.
    EXPECT_EQ(cellDailyRate(models, r.code, c, day, month, year).has_value(), r.hasDaily) << r.code;
    // The texts the system shows for it come from the row.
    EXPECT_EQ(methodMessage(r.code), m->monitorMessage);
    EXPECT_EQ(refEtMethodTexts()[i], m->dialogText);
    // Four characters cover a one-digit code, the colon and two spaces, as in "1:  ".
    EXPECT_EQ(m->dialogText.substr(0, 4), std::string(r.code) + ":  ");
    // A fresh copy keeps c unchanged for later rows, whatever the calculation does to its cell.
    CellWeather cell = c;
    EXPECT_EQ(calculateCellRefET(models, r.code, cell, FillInSettings{true, true, true}, day, month, year).refet,
              r.monthly)
        << r.code;
  }
  // A code without a row: no model, no method line, read by its number.
  for (const char* code : {"7", "02", "", "x"}) {
    EXPECT_EQ(findRefETMethod(code), nullptr) << code;
    EXPECT_TRUE(methodMessage(code).empty()) << code;
    CellWeather cell = c;
    EXPECT_FALSE(calculateCellRefET(models, code, cell, FillInSettings{}, day, month, year).refet.has_value());
  }
  // Lookup matches text while this check goes by number: "02" finds no row, yet counts as 2, which
  // is not temperature-only.
  EXPECT_TRUE(isTemperatureOnlyMethod("7"));
  EXPECT_FALSE(isTemperatureOnlyMethod("02"));
}

}  // namespace fallowmere
