#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "host/ui.h"
#include "refet/models.h"
#include "support/recording_host.h"

namespace fallowmere {

TEST(Calendar, DayOfYearDaysInMonthMidMonthDay) {
  struct Row {
    long d, m, y, dayOfYear;
  } rows[] = {
      {16, 1, 2003, 16}, {15, 2, 2003, 46}, {1, 3, 2003, 60}, {1, 3, 2004, 61},
      {31, 12, 2004, 366}, {31, 12, 2003, 365}, {1, 1, 1900, 1}, {1, 3, 1900, 61},  // no century rule
  };
  for (const auto& r : rows) EXPECT_EQ(DayOfYear(r.d, r.m, r.y), r.dayOfYear) << r.d << "/" << r.m << "/" << r.y;

  EXPECT_EQ(DaysInMonth(2, 2004), 29);
  EXPECT_EQ(DaysInMonth(2, 2003), 28);
  EXPECT_EQ(DaysInMonth(2, 1900), 29);
  EXPECT_EQ(DaysInMonth(13, 2003), 0);
  EXPECT_EQ(DaysInMonth(0, 2003), 0);
  const long days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const long mid[12] = {16, 15, 16, 15, 16, 15, 16, 16, 15, 16, 15, 16};
  for (long m = 1; m <= 12; ++m) {
    EXPECT_EQ(DaysInMonth(m, 2003), days[m - 1]) << m;
    EXPECT_EQ(MidMonthDay(m, 2003), mid[m - 1]) << m;
  }
  EXPECT_EQ(MidMonthDay(2, 2004), 14);
  EXPECT_EQ(MidMonthDay(0, 2004), 0);
  EXPECT_EQ(MidMonthDay(13, 2004), 0);
}

TEST(Astronomy, ExtraterrestrialRadiationAgainstPublishedExample) {
  // FAO-56 example 8: 20 deg S on 3 September, Ra = 32.2 MJ m-2 d-1.
  EXPECT_NEAR(ExtraterrestrialRad(-20.0, 3, 9, 2003), 32.2, 0.05);
  // FAO-56 example 17: 13.73 deg N in mid April, Ra = 38.06.
  EXPECT_NEAR(ExtraterrestrialRad(13.73, 15, 4, 2003), 38.06, 0.05);
}

TEST(Astronomy, ArcCosAndPolarLatitudesRaiseMathErrors) {
  EXPECT_DOUBLE_EQ(ArcCos(0.0), 2.0 * std::atan(1.0));
  EXPECT_NEAR(ArcCos(0.5), std::acos(0.5), 1e-15);
  for (double x : {1.0, -1.0, 1.5, -2.0}) EXPECT_THROW(ArcCos(x), MathError) << x;
  // In the polar night -tan(phi) tan(delta) passes 1 on the sample day.
  clsModels models;
  EXPECT_THROW(ExtraterrestrialRad(80.0, 16, 12, 2003), MathError);
  EXPECT_THROW(models.Hargreaves1985(5, 0, 80.0, 16, 12, 2003), MathError);
  EXPECT_THROW(models.AscePM(1, 1, 5, 0, -2, 999, 999, 10, 2, 0, 100, 80.0, 16, 12, 2003), MathError);
  EXPECT_THROW(models.Taylor(1, 1, 5, 0, -2, 999, 999, 10, 2, 0, 100, -80.0, 16, 6, 2003), MathError);
}

TEST(VaporPressure, SaturationAndFromHumidity) {
  EXPECT_DOUBLE_EQ(SatVaporPressure(0.0), 0.6108);
  EXPECT_NEAR(SatVaporPressure(25.0), 3.168, 0.001);  // FAO-56 table 2.3
  EXPECT_DOUBLE_EQ(VaporPressureFromRH(20, 10, 50), (SatVaporPressure(20) + SatVaporPressure(10)) / 2 * 50 / 100);
  EXPECT_THROW(SatVaporPressure(-237.3), MathError);
}

TEST(DaylightPercent, AgainstPublishedTableAndEdges) {
  // Monthly percentage of daytime hours at 40 deg N from the SCS
  // Blaney-Criddle tables; the sample days give them to about 0.1.
  const double published[12] = {6.76, 6.72, 8.33, 8.95, 10.02, 10.08, 10.22, 9.54, 8.39, 7.75, 6.72, 6.52};
  for (long m = 1; m <= 12; ++m) EXPECT_NEAR(DaylightPercent(40.0, m), published[m - 1], 0.15) << m;
  // At the equator every day has the same length: p = days / 365 * 100.
  EXPECT_NEAR(DaylightPercent(0.0, 1), 31.0 / 365.0 * 100.0, 1e-4);
  EXPECT_NEAR(DaylightPercent(0.0, 2), 28.0 / 365.0 * 100.0, 1e-4);
  EXPECT_EQ(DaylightPercent(40.0, 0), 0.0);
  EXPECT_EQ(DaylightPercent(40.0, 13), 0.0);
  EXPECT_THROW(DaylightPercent(70.0, 6), MathError);
  // The values are single precision: the cache gives the same value as a
  // fresh table for another latitude in between.
  double first = DaylightPercent(35.5, 7);
  DaylightPercent(10.0, 7);
  EXPECT_EQ(DaylightPercent(35.5, 7), first);
  EXPECT_EQ(static_cast<double>(static_cast<float>(first / 31.0 / 100.0)) * 31.0 * 100.0, first);
}

TEST(LinearRegression, SlopeInterceptAndDegenerateInput) {
  std::vector<std::array<double, 2>> rows = {{1, 3}, {2, 5}, {3, 7}};
  double slope = 0, intercept = 0;
  LinearRegression(rows, slope, intercept);
  EXPECT_DOUBLE_EQ(slope, 2.0);
  EXPECT_DOUBLE_EQ(intercept, 1.0);
  std::vector<std::array<double, 2>> sameX = {{2, 3}, {2, 5}};
  EXPECT_THROW(LinearRegression(sameX, slope, intercept), MathError);
  std::vector<std::array<double, 2>> one = {{2, 3}};
  EXPECT_THROW(LinearRegression(one, slope, intercept), MathError);
}

class PenmanMonteith : public ::testing::Test {
 protected:
  clsModels models;
  // FAO-56 example 17: Bangkok, April, lat 13.73 N, z 2 m.
  double pm(long gSwitch, long refType, double tdew, double ea, double rh, double rs, double u2, double g) const {
    return models.AscePMRate(gSwitch, refType, 34.8, 25.6, tdew, ea, rh, rs, u2, g, 2.0, 13.73, 15, 4, 2003);
  }
};

TEST_F(PenmanMonteith, PublishedMonthlyExample) {
  // ea 2.85 kPa, Rs 22.65, u2 2 m/s, G 0.14: ETo = 5.72 mm/d.
  EXPECT_NEAR(pm(1, 1, 999, 2.85, 999, 22.65, 2.0, 0.14), 5.72, 0.05);
  double monthly = models.AscePM(1, 1, 34.8, 25.6, 999, 2.85, 999, 22.65, 2.0, 0.14, 2.0, 13.73, 15, 4, 2003);
  EXPECT_DOUBLE_EQ(monthly, pm(1, 1, 999, 2.85, 999, 22.65, 2.0, 0.14) * 30 / 25.4);
  // The tall reference uses larger Cn and Cd and gives more on a dry, windy day.
  EXPECT_GT(pm(1, 0, 999, 2.85, 999, 22.65, 2.0, 0.14), pm(1, 1, 999, 2.85, 999, 22.65, 2.0, 0.14));
}

TEST_F(PenmanMonteith, RadiationRatioClamps) {
  double rso = (0.75 + 2e-5 * 2.0) * ExtraterrestrialRad(13.73, 15, 4, 2003);
  clsModels black;
  black.setAlbedo(1.0);  // no shortwave gain: Rs acts through Rs / Rso alone
  auto rate = [&](double rs) {
    return black.AscePMRate(0, 1, 30, 20, 15, 999, 999, rs, 0.0, 0, 2.0, 13.73, 15, 4, 2003);
  };
  EXPECT_DOUBLE_EQ(rate(1.5 * rso), rate(rso));  // above 1 counts as 1
  EXPECT_DOUBLE_EQ(rate(0.0), rate(999.0));      // 999 counts as 0
  EXPECT_DOUBLE_EQ(rate(0.0), rate(0.2 * rso));  // below 0.25 counts as 0.25
  // At the 0.25 bound the factor 1.35 * 0.25 - 0.35 is -0.0125: the
  // longwave term turns into a small gain, unlike at 0.3.
  EXPECT_GT(rate(0.0), 0.0);
  EXPECT_LT(rate(0.3 * rso), 0.0);
}

TEST_F(PenmanMonteith, SoilHeatFluxSwitchAndVapourPressureRules) {
  EXPECT_DOUBLE_EQ(pm(0, 1, 20, 999, 999, 22, 2, 0.0), pm(0, 1, 20, 999, 999, 22, 2, 5.0));
  EXPECT_NE(pm(1, 1, 20, 999, 999, 22, 2, 0.0), pm(1, 1, 20, 999, 999, 22, 2, 5.0));
  // Dew point first, then ea, then RH.
  EXPECT_DOUBLE_EQ(pm(1, 1, 20, 5, 10, 22, 2, 0), pm(1, 1, 20, 999, 999, 22, 2, 0));
  EXPECT_DOUBLE_EQ(pm(1, 1, 999, 2.5, 10, 22, 2, 0), pm(1, 1, 999, 2.5, 90, 22, 2, 0));
  EXPECT_DOUBLE_EQ(pm(1, 1, 999, 999, 50, 22, 2, 0),
                   pm(1, 1, 999, VaporPressureFromRH(34.8, 25.6, 50), 999, 22, 2, 0));
  // A negative vapour pressure has no square root.
  EXPECT_THROW(pm(1, 1, 999, -1, 999, 22, 2, 0), MathError);
}

TEST_F(PenmanMonteith, PowersThatOverflowAreReportedAsBefore) {
  // Temperatures whose fourth power leaves the doubles: the whole-number
  // powers hand such bases to the library's pow, whose infinity the models
  // report.
  for (double tmax : {1e78, 1e80, 1e300}) {
    try {
      models.AscePMRate(1, 1, tmax, 25.6, 20, 999, 999, 22, 2, 0, 2.0, 13.73, 15, 4, 2003);
      ADD_FAILURE() << tmax;
    } catch (const MathError& e) {
      EXPECT_STREQ(e.what(), "Overflow in the net longwave radiation") << tmax;
    }
  }
}

TEST(PriestleyTaylor, IgnoresWindAndReferenceType) {
  clsModels m;
  double a = m.Taylor(1, 0, 30, 18, 12, 999, 999, 25, 1.0, 0.2, 500, 38.5, 15, 6, 2003);
  double b = m.Taylor(1, 1, 30, 18, 12, 999, 999, 25, 6.0, 0.2, 500, 38.5, 15, 6, 2003);
  EXPECT_DOUBLE_EQ(a, b);
  EXPECT_GT(a, 4.0);  // a June month in inches at mid latitude
  EXPECT_LT(a, 12.0);
  EXPECT_DOUBLE_EQ(a, m.TaylorRate(1, 30, 18, 12, 999, 999, 25, 0.2, 500, 38.5, 15, 6, 2003) * 30 / 25.4);
}

TEST(Hargreaves, ZeroRangeAndInvertedRange) {
  clsModels m;
  EXPECT_EQ(m.Hargreaves1985(10, 12, 40, 15, 6, 2003), 0.0);
  EXPECT_EQ(m.Hargreaves1985(10, 10, 40, 15, 6, 2003), 0.0);
  // FAO-56 style magnitude: 3-8 mm/d in a warm month.
  double rate = m.Hargreaves1985Rate(32, 16, 40, 15, 7, 2003);
  EXPECT_GT(rate, 4.0);
  EXPECT_LT(rate, 8.0);
  EXPECT_DOUBLE_EQ(m.Hargreaves1985(32, 16, 40, 15, 7, 2003), rate * 31 / 25.4);
}

TEST(BlaneyCriddle, MeanTemperatureFormAndOwnErrorHandling) {
  RecordingUi ui;
  clsModels m(&ui);
  // With Tmin = 999 the Tmax argument is the mean temperature.
  EXPECT_DOUBLE_EQ(m.SCS_Blaney_Criddle(20, 999, 40, 7, 2003), m.SCS_Blaney_Criddle(20, 20, 40, 7, 2003));
  // 25 deg C mean = 77 F; kt = 0.0173 * 77 - 0.314; u = kt * t * p / 100.
  double t = 77.0, p = DaylightPercent(40, 7);
  EXPECT_NEAR(m.SCS_Blaney_Criddle(30, 20, 40, 7, 2003), (0.0173 * t - 0.314) * t * p / 100.0, 1e-12);
  EXPECT_TRUE(ui.entries().empty());
  // Beyond the polar circle the arc cosine fails: message, then 0.
  EXPECT_EQ(m.SCS_Blaney_Criddle(15, 5, 70, 6, 2003), 0.0);
  ASSERT_EQ(ui.messages().size(), 1u);
  EXPECT_EQ(ui.messages()[0], "Error in SCS-BC");
  EXPECT_EQ(ui.entries()[0].title, "");
}

}  // namespace fallowmere
