#include "refet/calculate_refet.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/parallel.h"
#include "host/ui.h"
#include "support/recording_host.h"

namespace fallowmere {

namespace {

constexpr double kNoDataValue = -9999.0;

// A table over a grid of cols x rows cells with plausible July weather; the
// latitude of every cell is its grid row's, as GetGeographicCoordinates makes it.
CellTable julyTable(long cols, long rows, bool withDewSolarWind = true) {
  CellTable t;
  GridSpec g;
  g.cols = cols;
  g.rows = rows;
  g.cellSize = 100;
  t.setGrid(g);
  t.appendRows(static_cast<std::size_t>(cols * rows));
  for (long i = 0; i < cols; ++i)
    for (long j = 0; j < rows; ++j) {
      auto k = static_cast<std::size_t>(i * rows + j);
      double f = static_cast<double>(k % 17) / 17.0;
      t.setValue(CellColumn::Latitude, k, 42.0 - 0.01 * static_cast<double>(j));
      t.setValue(CellColumn::Elevation, k, 1300.0 + 400.0 * f);
      t.setValue(CellColumn::TM, k, 32.0 - 3.0 * f);
      t.setValue(CellColumn::TN, k, 13.0 - 2.0 * f);
      t.setValue(CellColumn::GG, k, 0.05);
      if (withDewSolarWind) {
        t.setValue(CellColumn::TD, k, 6.0 - f);
        t.setValue(CellColumn::SR, k, 27.0 - f);
        t.setValue(CellColumn::WS, k, 2.5 + f);
      }
    }
  return t;
}

RefETMonth july(const std::string& code, bool available = true) {
  RefETMonth m;
  m.code = code;
  m.fill.hasTdew = m.fill.hasSR = m.fill.hasWS = available;
  m.fill.ks = 0.17;
  m.fill.ko = 2.5;
  m.fill.windSpeedEstimate = 2.2;
  m.month = 7;
  m.year = 2003;
  m.noData = kNoDataValue;
  return m;
}

CellWeather weatherOf(const CellTable& t, std::size_t k) {
  CellWeather c;
  c.latitude = t.value(CellColumn::Latitude, k);
  c.elevation = t.value(CellColumn::Elevation, k);
  c.tm = t.value(CellColumn::TM, k);
  c.tn = t.value(CellColumn::TN, k);
  c.td = t.value(CellColumn::TD, k);
  c.sr = t.value(CellColumn::SR, k);
  c.ws = t.value(CellColumn::WS, k);
  c.gg = t.value(CellColumn::GG, k);
  return c;
}

}  // namespace

TEST(CalculateRefET, EveryRowAsTheCellCalculationAndNoDataRowsKeepTheirValue) {
  for (const char* code : {"1", "2", "4", "5", "6"}) {
    CellTable t = julyTable(5, 9);
    t.setValue(CellColumn::Elevation, 12, kNoDataValue);
    CellTable before = t;
    RecordingUi ui;
    RefETOutcome out = calculateRefETColumns(t, july(code), &ui);
    ASSERT_TRUE(out.ok) << code << out.description;
    clsModels models;
    for (std::size_t k = 0; k < t.rowCount(); ++k) {
      if (k == 12) continue;
      CellWeather c = weatherOf(before, k);
      CellResult r = calculateCellRefET(models, code, c, july(code).fill, 16, 7, 2003);
      ASSERT_EQ(t.value(CellColumn::SA, k), r.ra) << code << " row " << k;
      ASSERT_EQ(t.value(CellColumn::RefET, k), *r.refet) << code << " row " << k;
    }
    EXPECT_EQ(t.value(CellColumn::RefET, 12), kNoDataValue) << code;
    EXPECT_TRUE(isNullField(t.value(CellColumn::SA, 12))) << code;  // no Ra, no model for a NoData row
    EXPECT_TRUE(ui.messages().empty()) << code;
  }
}

TEST(CalculateRefET, CodesTwoAndThreeGiveTheSameColumn) {
  CellTable a = julyTable(4, 6), b = julyTable(4, 6);
  ASSERT_TRUE(calculateRefETColumns(a, july("2"), nullptr).ok);
  ASSERT_TRUE(calculateRefETColumns(b, july("3"), nullptr).ok);
  for (std::size_t k = 0; k < a.rowCount(); ++k)
    EXPECT_EQ(a.value(CellColumn::RefET, k), b.value(CellColumn::RefET, k));
}

TEST(CalculateRefET, FillInsOnlyForTheFullMethods) {
  struct Row {
    const char* code;
    bool fillsIn;
  } rows[] = {{"2", true}, {"6", true}, {"4", false}, {"5", false}, {"7", false}};
  for (const auto& r : rows) {
    CellTable t = julyTable(3, 4, /*withDewSolarWind=*/false);
    ASSERT_TRUE(calculateRefETColumns(t, july(r.code, /*available=*/false), nullptr).ok) << r.code;
    EXPECT_EQ(t.hasStorage(CellColumn::SR), r.fillsIn) << r.code;
    EXPECT_EQ(t.hasStorage(CellColumn::WS), r.fillsIn) << r.code;
    EXPECT_EQ(t.hasStorage(CellColumn::TD), r.fillsIn) << r.code;
    if (r.fillsIn)
      for (std::size_t k = 0; k < t.rowCount(); ++k) {
        // The radiation estimate uses the SA written for the same row.
        double tm = t.value(CellColumn::TM, k), tn = t.value(CellColumn::TN, k);
        EXPECT_DOUBLE_EQ(t.value(CellColumn::SR, k), 0.17 * std::sqrt(tm - tn) * t.value(CellColumn::SA, k));
        EXPECT_EQ(t.value(CellColumn::WS, k), 2.2);
        EXPECT_EQ(t.value(CellColumn::TD, k), tn - 2.5);
      }
  }
}

TEST(CalculateRefET, CodeSevenWritesRaButLeavesRefETAsItWas) {
  CellTable t = julyTable(3, 3);
  for (std::size_t k = 0; k < t.rowCount(); ++k) t.setValue(CellColumn::RefET, k, 4.5);
  t.setValue(CellColumn::Elevation, 4, kNoDataValue);
  RecordingUi ui;
  ASSERT_TRUE(calculateRefETColumns(t, july("7"), &ui).ok);
  EXPECT_EQ(t.value(CellColumn::RefET, 0), 4.5);
  EXPECT_EQ(t.value(CellColumn::SA, 0), ExtraterrestrialRad(42.0, 16, 7, 2003));
  EXPECT_EQ(t.value(CellColumn::RefET, 4), kNoDataValue);
  EXPECT_TRUE(ui.messages().empty());
}

TEST(CalculateRefET, ACellOffItsRowsLatitudeGetsItsOwnRa) {
  CellTable t = julyTable(3, 4);
  t.setValue(CellColumn::Latitude, 6, 38.5);  // row 2 of the second column
  ASSERT_TRUE(calculateRefETColumns(t, july("4"), nullptr).ok);
  EXPECT_EQ(t.value(CellColumn::SA, 6), ExtraterrestrialRad(38.5, 16, 7, 2003));
  EXPECT_EQ(t.value(CellColumn::SA, 2), ExtraterrestrialRad(42.0 - 0.02, 16, 7, 2003));
}

TEST(CalculateRefET, StopsAtTheFirstFailingRowInCellOrderOnAnyThreadCount) {
  // Many blocks per thread; failures at two rows, the later one met first by
  // some thread when rows are shared out.
  const long cols = 40, rows = 2000;
  const std::size_t firstBad = 51234, laterBad = 20000 * 3 + 11;
  for (unsigned threads : {1u, 3u, 8u}) {
    setWorkerThreads(threads);
    CellTable t = julyTable(cols, rows, /*withDewSolarWind=*/false);
    t.setValue(CellColumn::TM, firstBad, 1.0);  // TM below TN while Rs is estimated
    t.setValue(CellColumn::TM, laterBad, 0.5);
    CellTable before = t;
    RefETOutcome out = calculateRefETColumns(t, july("2", /*available=*/false), nullptr);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.failedRow, firstBad) << threads;
    EXPECT_NE(out.description.find("Invalid procedure call or argument"), std::string::npos) << out.description;
    // Rows before it are done; it and every row after it are as they were.
    EXPECT_FALSE(isNullField(t.value(CellColumn::RefET, firstBad - 1)));
    EXPECT_FALSE(isNullField(t.value(CellColumn::SR, 0)));
    for (std::size_t k : {firstBad, firstBad + 1, laterBad - 1, laterBad, t.rowCount() - 1}) {
      EXPECT_TRUE(isNullField(t.value(CellColumn::RefET, k))) << threads << " row " << k;
      EXPECT_TRUE(isNullField(t.value(CellColumn::SA, k))) << threads << " row " << k;
      EXPECT_TRUE(isNullField(t.value(CellColumn::SR, k))) << threads << " row " << k;
    }
  }
  setWorkerThreads(0);
}

TEST(CalculateRefET, SameColumnsOnOneAndManyThreads) {
  setWorkerThreads(1);
  CellTable a = julyTable(30, 500, false);
  ASSERT_TRUE(calculateRefETColumns(a, july("1", false), nullptr).ok);
  setWorkerThreads(8);
  CellTable b = julyTable(30, 500, false);
  ASSERT_TRUE(calculateRefETColumns(b, july("1", false), nullptr).ok);
  setWorkerThreads(0);
  for (CellColumn c : {CellColumn::RefET, CellColumn::SA, CellColumn::SR, CellColumn::TD})
    for (std::size_t k = 0; k < a.rowCount(); ++k) ASSERT_EQ(a.value(c, k), b.value(c, k)) << k;
}

// Every row against the plain per-cell calculation, without any kept terms.
void expectAsTheCellCalculation(const CellTable& before, const CellTable& after, const RefETMonth& m) {
  clsModels models;
  for (std::size_t k = 0; k < after.rowCount(); ++k) {
    CellWeather c = weatherOf(before, k);
    CellResult r = calculateCellRefET(models, m.code, c, m.fill, MidMonthDay(m.month, m.year), m.month, m.year);
    ASSERT_EQ(after.value(CellColumn::RefET, k), *r.refet) << m.code << " month " << m.month << " row " << k;
  }
}

TEST(CalculateRefET, TermsKeptAcrossMonthsFollowANewElevation) {
  // The elevation terms are kept in the table from month to month; a new
  // elevation column (the next run's, read in as a grid, or one field
  // changed) must not meet the old ones.
  for (const char* code : {"1", "2", "6"}) {
    setWorkerThreads(3);
    CellTable t = julyTable(6, 7);
    RefETMonth m = july(code);
    ASSERT_TRUE(calculateRefETColumns(t, m, nullptr).ok);
    m.month = 8;
    CellTable before = t;
    ASSERT_TRUE(calculateRefETColumns(t, m, nullptr).ok);
    expectAsTheCellCalculation(before, t, m);

    Raster dem(t.grid(), -9999.0f, 0.0f);
    for (std::size_t i = 0; i < dem.cells.size(); ++i) dem.cells[i] = 200.0f + 37.0f * static_cast<float>(i);
    copyGridToColumn(dem, t, CellColumn::Elevation);
    before = t;
    ASSERT_TRUE(calculateRefETColumns(t, m, nullptr).ok);
    expectAsTheCellCalculation(before, t, m);

    t.setValue(CellColumn::Elevation, 9, 3100.0);
    before = t;
    ASSERT_TRUE(calculateRefETColumns(t, m, nullptr).ok);
    expectAsTheCellCalculation(before, t, m);
    setWorkerThreads(0);
  }
}

TEST(CalculateRefET, AnElevationWhoseTermsRaiseFailsAtItsRowEveryMonth) {
  // Above 45 km the pressure's base is negative: the model's own error, at the
  // same row and with the same text, in the month the terms are made and in
  // the months after.
  std::string expected;
  clsModels models;
  try {
    models.AscePM(1, 1, 30, 12, 6, 999, 999, 27, 2.5, 0.05, 50000.0, 42.0, 16, 7, 2003);
  } catch (const MathError& e) {
    expected = e.what();
  }
  ASSERT_NE(expected.find("the atmospheric pressure"), std::string::npos) << expected;
  CellTable t = julyTable(3, 4);
  t.setValue(CellColumn::Elevation, 7, 50000.0);
  for (long month : {7L, 8L}) {
    RefETMonth m = july("2");
    m.month = month;
    RefETOutcome out = calculateRefETColumns(t, m, nullptr);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.failedRow, 7u) << month;
    EXPECT_EQ(out.description, expected) << month;
  }
}

TEST(CalculateRefET, AnEmptyInputFieldStopsTheStep) {
  CellTable t = julyTable(2, 3);
  t.mutableData(CellColumn::GG)[4] = kNullField;
  RefETOutcome out = calculateRefETColumns(t, july("2"), nullptr);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.failedRow, 4u);
  EXPECT_NE(out.description.find("Invalid use of Null"), std::string::npos);
  EXPECT_NE(out.description.find("\"GG\""), std::string::npos);
  // Temperature-only methods do not read it.
  EXPECT_TRUE(calculateRefETColumns(t, july("4"), nullptr).ok);
}

TEST(CalculateRefET, BlaneyCriddleShowsItsOwnMessagesAndTheStepGoesOn) {
  // North of the polar circle the daylight table cannot be made (some day of
  // the year has no sunset), while March's Ra still can: the model shows its
  // own message for the cell and returns 0.
  setWorkerThreads(4);
  CellTable t = julyTable(3, 2);
  for (std::size_t k : {1u, 3u}) t.setValue(CellColumn::Latitude, k, 67.0);
  RefETMonth march = july("5");
  march.month = 3;
  RecordingUi ui;
  RefETOutcome out = calculateRefETColumns(t, march, &ui);
  setWorkerThreads(0);
  EXPECT_TRUE(out.ok) << out.description;
  EXPECT_EQ(ui.messages(), (std::vector<std::string>{"Error in SCS-BC", "Error in SCS-BC"}));
  EXPECT_EQ(t.value(CellColumn::RefET, 1), 0.0);
  EXPECT_GT(t.value(CellColumn::RefET, 0), 0.0);
}

}  // namespace fallowmere
