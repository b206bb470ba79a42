// The Kc chart model: frame, curve points and curve colours.
#include "crop/kc_chart.h"

#include <gtest/gtest.h>

#include <set>

#include "common/error.h"

namespace fallowmere {

namespace {

// January and December are set apart from the other months so that a test can tell the two ends of
// a curve from each other and from the middle.
KcCoefficients coefficients(double jan, double dec, double others = 0.75) {
  KcCoefficients kc;
  kc.fill(others);
  kc[0] = jan;
  kc[11] = dec;
  return kc;
}

// Builds the table in memory only; the path names no file that is written, and the raw values of
// each row stay empty because the chart needs just the key and the coefficients.
KcTable table(const std::vector<std::pair<std::string, KcCoefficients>>& rows) {
  KcTable t;
  t.path = "Kc.dbf";
  t.fields = kcTableFields();
  for (const auto& [key, kc] : rows) t.rows.push_back(KcRow{key, {}, kc});
  return t;
}

}  // namespace

TEST(KcChart, FrameHasAxesDottedGridAndLabels) {
  KcChart chart;
  // A curve put in beforehand shows that drawing the axes also clears what was plotted.
  chart.curves.push_back({});
  DrawKcAxes(chart);
  EXPECT_TRUE(chart.curves.empty());
  EXPECT_EQ(chart.background, (RgbColor{255, 255, 255}));
  EXPECT_EQ(chart.left, -2);
  EXPECT_EQ(chart.right, 24.5);
  EXPECT_EQ(chart.top, 2.5);
  EXPECT_EQ(chart.bottom, -0.5);
  // Two axes come first, then the 12 month edges, then the 5 level lines; the indexes below rely
  // on this order.
  ASSERT_EQ(chart.lines.size(), 2u + 12u + 5u);
  EXPECT_EQ(chart.lines[1].to, (ChartPoint{24, 0}));
  EXPECT_EQ(chart.lines[1].width, 2);
  EXPECT_FALSE(chart.lines[1].dotted);
  EXPECT_EQ(chart.lines[2 + 11].from, (ChartPoint{24, 0}));  // month 12's band edge
  EXPECT_TRUE(chart.lines[2 + 11].dotted);
  // The last of five levels, 0.5 apart from 0, is 2; its line begins slightly left of the axis.
  EXPECT_EQ(chart.lines.back().from, (ChartPoint{-0.2, 2}));
  ASSERT_EQ(chart.texts.size(), 1u + 12u + 5u);
  EXPECT_EQ(chart.texts[0].text, "Kc");
  EXPECT_EQ(chart.texts[1].text, "Jan");
  EXPECT_EQ(chart.texts[1].at, (ChartPoint{0.5, -0.2}));
  EXPECT_EQ(chart.texts[12].text, "Dec");
  EXPECT_EQ(chart.texts[13].text, "0");
  EXPECT_EQ(chart.texts[14].text, "0.5");
  EXPECT_EQ(chart.texts[17].text, "2.0");
  EXPECT_EQ(chart.texts[17].at, (ChartPoint{-1.2, 2.2}));
}

TEST(KcChart, OneCropStartsInJanuaryAndEndsInDecember) {
  KcChart chart = kcChartFor(table({{"Corn", coefficients(0.2, 1.1)}, {"Wheat", coefficients(0, 0)}}), "Corn");
  ASSERT_EQ(chart.curves.size(), 1u);
  const ChartCurve& curve = chart.curves[0];
  ASSERT_EQ(curve.points.size(), 12u);
  EXPECT_EQ(curve.points.front(), (ChartPoint{1, 0.2}));
  // Points lie in the middle of month bands two units wide: month m is at 2m - 1, so December is
  // at 23, just before its edge at 24.
  EXPECT_EQ(curve.points.back(), (ChartPoint{23, 1.1}));
  EXPECT_EQ(curve.color, (RgbColor{255, 0, 255}));
  EXPECT_EQ(curve.width, 2);
  EXPECT_EQ(chart.lines.size(), 19u + 11u);  // the frame and the 11 segments
  EXPECT_THROW(kcChartFor(table({{"Corn", coefficients(0.2, 1.1)}}), "Rice"), InputError);
}

TEST(KcChart, AllRowsShadeFromMagentaTowardsYellow) {
  KcChart chart = kcChartFor(
      table({{"A", coefficients(0, 0)}, {"B's", coefficients(0.1, 0.1)}, {"C", coefficients(0.2, 0.2)}}), std::nullopt);
  ASSERT_EQ(chart.curves.size(), 3u);
  EXPECT_EQ(chart.curves[0].color, (RgbColor{255, 0, 255}));
  EXPECT_EQ(chart.curves[1].color, (RgbColor{255, 25, 230}));
  EXPECT_EQ(chart.curves[2].color, (RgbColor{255, 50, 205}));
}

TEST(KcChart, RowWithoutACoefficientDrawsNoCurveButKeepsItsColourSlot) {
  KcCoefficients gap = coefficients(0.2, 0.2);
  // One missing month, here June, is enough to drop the whole curve.
  gap[5].reset();
  KcChart chart;
  PlotKcCurves(chart, {gap, coefficients(0.3, 0.3)});
  ASSERT_EQ(chart.curves.size(), 1u);
  // The remaining curve was second in the list, so it keeps colour 1 instead of moving up to 0.
  EXPECT_EQ(chart.curves[0].color, kcCurveColor(1));
}

TEST(KcChart, LaterCurveColoursStayInRangeAndDistinct) {
  std::set<std::tuple<int, int, int>> seen;
  for (int r = 0; r < 56; ++r) {
    RgbColor c = kcCurveColor(r);
    for (int level : {c.red, c.green, c.blue}) {
      EXPECT_GE(level, 0) << r;
      EXPECT_LE(level, 255) << r;
    }
    // insert() returns false in second when the colour is already in the set.
    EXPECT_TRUE(seen.insert({c.red, c.green, c.blue}).second) << "curve " << r << " repeats a colour";
  }
  // The last step of the first shading: 25 * 10 = 250 and 255 - 250 = 5. One more step would give
  // a green of 275, so later curves need another rule.
  EXPECT_EQ(kcCurveColor(10), (RgbColor{255, 250, 5}));
}

TEST(KcChart, SvgDrawsEveryLineAndText) {
  KcChart chart = kcChartFor(table({{"A&B", coefficients(0.2, 1.1)}}), std::nullopt);
  // The chart is 26.5 units wide and 3 high, so this size gives 530 / 26.5 = 20 and 300 / 3 = 100
  // pixels a unit.
  std::string svg = kcChartSvg(chart, 530, 300);
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto p = svg.find(what); p != std::string::npos; p = svg.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<line "), chart.lines.size());
  EXPECT_EQ(count("<text "), chart.texts.size());
  // Only the 12 month edges and 5 level lines are dotted; the axes and the curve are solid.
  EXPECT_EQ(count("stroke-dasharray"), 17u);
  // (0, 0) is 2 units from the left and 2.5 from the top: 40 and 250 px at 20 px a unit across, 100 down.
  EXPECT_NE(svg.find("x1=\"40.00\" y1=\"250.00\""), std::string::npos);
  // The first point of the curve, (1, 0.2): 60 px across, 230 px down.
  EXPECT_NE(svg.find("x1=\"60.00\" y1=\"230.00\""), std::string::npos);
  EXPECT_NE(svg.find("stroke=\"rgb(255,0,255)\""), std::string::npos);
}

}  // namespace fallowmere
