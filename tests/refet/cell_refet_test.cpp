/*
 * Runs the reference ET calculation on single cells and checks what it returns and what it leaves
 * in the cell. calculateCellRefET computes Ra, writes estimates of unavailable solar radiation,
 * wind speed and dew point into the CellWeather it is given, and runs the model the method code
 * selects. The tests therefore read the inputs back after the call, and an empty refet means that
 * no model ran.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "host/ui.h"
#include "refet/cell_refet.h"

namespace fallowmere {

namespace {

CellWeather julyCell() {
  CellWeather c;
  c.tm = 31.0;
  c.tn = 14.0;
  c.td = 8.0;
  c.sr = 26.0;
  c.ws = 3.0;
  c.gg = 0.1;
  c.elevation = 1200.0;
  c.latitude = 41.5;
  return c;
}

// No estimate here can give this value, so finding it afterwards proves the field was not written.
constexpr double kUntouched = -12345.0;

}  // namespace

TEST(CellRefET, FillInsByMethodCode) {
  struct Row {
    const char* code;
    bool fillsIn;
    // Separate from fillsIn because an unknown code such as "02" still gets its inputs estimated,
    // yet runs no model.
    bool callsModel;
  } rows[] = {{"1", true, true},  {"2", true, true},  {"3", true, true}, {"4", false, true},
              {"5", false, true}, {"6", true, true},  {"7", false, false}, {"", true, false},
              {"02", true, false}};
  clsModels models;
  FillInSettings nothingAvailable;  // all flags false
  nothingAvailable.ks = 0.17;
  nothingAvailable.ko = 3.0;
  nothingAvailable.windSpeedEstimate = 2.5;
  for (const auto& r : rows) {
    CellWeather c = julyCell();
    c.sr = c.ws = c.td = kUntouched;
    CellResult res = calculateCellRefET(models, r.code, c, nothingAvailable, 16, 7, 2003);
    EXPECT_DOUBLE_EQ(res.ra, ExtraterrestrialRad(41.5, 16, 7, 2003)) << r.code;
    EXPECT_EQ(res.refet.has_value(), r.callsModel) << r.code;
    if (r.fillsIn) {
      // The radiation estimate uses the SA of the same row.
      EXPECT_DOUBLE_EQ(c.sr, 0.17 * std::sqrt(31.0 - 14.0) * res.ra) << r.code;
      EXPECT_EQ(c.ws, 2.5) << r.code;
      // Dew point is estimated as TN minus ko, here 11.
      EXPECT_EQ(c.td, 14.0 - 3.0) << r.code;
    } else {
      EXPECT_EQ(c.sr, kUntouched) << r.code;
      EXPECT_EQ(c.ws, kUntouched) << r.code;
      EXPECT_EQ(c.td, kUntouched) << r.code;
    }
  }
}

TEST(CellRefET, AvailableInputsAreKept) {
  clsModels models;
  FillInSettings all{true, true, true, 0.16, 2.0, 2.0};
  CellWeather c = julyCell();
  calculateCellRefET(models, "2", c, all, 16, 7, 2003);
  EXPECT_EQ(c.sr, 26.0);
  EXPECT_EQ(c.ws, 3.0);
  EXPECT_EQ(c.td, 8.0);
}

TEST(CellRefET, CodesTwoAndThreeAreIdenticalAndOneDiffers) {
  clsModels models;
  FillInSettings fill;
  // One copy per call, since each call writes its estimates into its cell.
  CellWeather a = julyCell(), b = julyCell(), t = julyCell();
  double two = *calculateCellRefET(models, "2", a, fill, 16, 7, 2003).refet;
  double three = *calculateCellRefET(models, "3", b, fill, 16, 7, 2003).refet;
  double one = *calculateCellRefET(models, "1", t, fill, 16, 7, 2003).refet;
  EXPECT_EQ(two, three);
  EXPECT_NE(one, two);
  // Takes no fill-in settings, so it relies on the estimates the calls above left in a and b.
  EXPECT_EQ(*cellDailyRate(models, "2", a, 16, 7, 2003), *cellDailyRate(models, "3", b, 16, 7, 2003));
  EXPECT_FALSE(cellDailyRate(models, "5", a, 16, 7, 2003).has_value());
}

TEST(CellRefET, NegativeRangeStopsTheRadiationEstimate) {
  clsModels models;
  FillInSettings fill;  // solar radiation unavailable
  CellWeather c = julyCell();
  // TM - TN is -2, which has no square root for the radiation estimate.
  c.tm = 10.0;
  c.tn = 12.0;
  try {
    calculateCellRefET(models, "2", c, fill, 16, 7, 2003);
    FAIL() << "expected a math error";
  } catch (const MathError& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid procedure call or argument"), std::string::npos) << e.what();
  }
  // With solar radiation data there is nothing to estimate; the model runs.
  fill.hasSR = true;
  EXPECT_NO_THROW(calculateCellRefET(models, "2", c, fill, 16, 7, 2003));
}

// The numeric value tolerates a leading space and gives 0 for text without a number, while
// isKnownMethod rejects "02". Code 7 counts as temperature-only but not as known, matching its
// lack of a model result above.
TEST(CellRefET, MethodCodeValues) {
  EXPECT_EQ(methodCodeValue("5"), 5);
  EXPECT_EQ(methodCodeValue(" 6"), 6);
  EXPECT_EQ(methodCodeValue("x"), 0);
  EXPECT_EQ(methodCodeValue(""), 0);
  EXPECT_TRUE(isTemperatureOnlyMethod("4"));
  EXPECT_TRUE(isTemperatureOnlyMethod("7"));
  EXPECT_FALSE(isTemperatureOnlyMethod("6"));
  EXPECT_FALSE(isKnownMethod("7"));
  EXPECT_FALSE(isKnownMethod("02"));
}

}  // namespace fallowmere
