/*
 * Turns rows of twelve monthly Kc values into a chart of lines and texts in chart units, and
 * writes it out as SVG. PlotKcCurves starts from fresh axes and adds one curve per row, coloured
 * by the row's position. kcChartFor chooses the rows from a table, and kcChartSvg converts units
 * to pixels only at the very end, so the drawing routines do not depend on the picture's size.
 */
#include "crop/kc_chart.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/error.h"
#include "common/markup.h"
#include "common/numbers.h"
#include "gis/month_names.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

constexpr RgbColor kBlue{0, 0, 255};
constexpr RgbColor kBlack{0, 0, 0};

// Full saturation is assumed, so one channel is always 0. Hue 84 at value 1 gives h = 1.4 and x =
// 0.6, hence red 153, green 255, blue 0.
RgbColor hsv(double hueDegrees, double value) {
  double h = std::fmod(hueDegrees, 360.0) / 60.0;
  double c = value;
  double x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1));
  double r = 0, g = 0, b = 0;
  if (h < 1) {
    r = c, g = x;
  } else if (h < 2) {
    r = x, g = c;
  } else if (h < 3) {
    g = c, b = x;
  } else if (h < 4) {
    g = x, b = c;
  } else if (h < 5) {
    r = x, b = c;
  } else {
    r = c, b = x;
  }
  auto level = [](double v) { return static_cast<int>(std::lround(v * 255.0)); };
  return {level(r), level(g), level(b)};
}

std::string svgColor(RgbColor c) {
  return "rgb(" + std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue) + ")";
}


}  // namespace

// Erases whatever the chart held, so it has to run before any curve is added. Each month is two
// units wide: January's name starts at 0.5, its curve point lies at 1 and its closing grid line at
// 2.
void DrawKcAxes(KcChart& chart) {
  chart = KcChart{};  // the scale and a white background: a clear picture
  chart.lines.push_back({{0, 0}, {0, 2}, kBlue, 2, false});
  chart.lines.push_back({{0, 0}, {24, 0}, kBlue, 2, false});
  chart.texts.push_back({{-1.9, 2}, "Kc", kBlue});
  for (int m = 1; m <= 12; ++m) {
    chart.lines.push_back({{2.0 * m, 0}, {2.0 * m, 2}, kBlue, 1, true});
    chart.texts.push_back({{2.0 * (m - 1) + 0.5, -0.2}, MonthName(m), kBlack});
  }
  static const char* const kLabels[] = {"0", "0.5", "1.0", "1.5", "2.0"};
  for (int j = 0; j <= 4; ++j) {
    chart.lines.push_back({{-0.2, 0.5 * j}, {24, 0.5 * j}, kBlue, 1, true});
    chart.texts.push_back({{-1.2, 0.5 * j + 0.2}, kLabels[j], kBlack});
  }
}

// Nothing is added until all twelve values have proved present and finite. The curve is stored
// twice: as eleven line segments, which the SVG draws, and as its twelve points in curves.
void DrawKcCurve(KcChart& chart, const KcCoefficients& kc, RgbColor color, int width) {
  ChartCurve curve{{}, color, width};
  for (int m = 1; m <= 12; ++m) {
    const auto& value = kc[static_cast<std::size_t>(m - 1)];
    if (!value || !std::isfinite(*value)) return;  // a row that cannot be read leaves the chart unchanged
    curve.points.push_back({2.0 * m - 1, *value});
  }
  for (std::size_t i = 0; i + 1 < curve.points.size(); ++i)
    chart.lines.push_back({curve.points[i], curve.points[i + 1], color, width, false});
  chart.curves.push_back(std::move(curve));
}

void PlotKcCurves(KcChart& chart, const std::vector<KcCoefficients>& rows) {
  DrawKcAxes(chart);
  for (std::size_t r = 0; r < rows.size(); ++r) DrawKcCurve(chart, rows[r], kcCurveColor(static_cast<int>(r)), 2);
}

// Rows 0 to 10 run from magenta (255, 0, 255) to yellow (255, 250, 5). Later rows cycle through
// nine hues, darker on each round: row 11 has hue 84 at value 1, row 20 the same hue at 0.84. The
// value stops falling at 0.36, so from row 56 on colours repeat.
RgbColor kcCurveColor(int r) {
  if (r < 0) r = 0;
  if (r <= 10) return {255, 25 * r, 255 - 25 * r};
  int k = r - 11;
  int ring = k / 9;
  double hue = 84.0 + 24.0 * (k % 9);  // 84 to 276 degrees: hues the first eleven never take
  double value = std::max(1.0 - 0.16 * ring, 0.36);
  return hsv(hue, value);
}

// Without a crop every row is drawn. A crop that matches no row throws, while an empty table
// without a crop gives just the axes.
KcChart kcChartFor(const KcTable& table, const std::optional<std::string>& crop) {
  std::vector<KcCoefficients> rows;
  if (crop) {
    auto matching = kcRowsWithKey(table, *crop);
    if (matching.empty())
      throw InputError("The Kc table " + table.path + " has no row for the crop type '" + *crop + "'");
    for (const auto& row : matching) rows.push_back(row.kc);
  } else {
    for (const auto& row : table.rows) rows.push_back(row.kc);
  }
  KcChart chart;
  PlotKcCurves(chart, rows);
  return chart;
}

// The chart's ranges must not be empty, since both scales divide by them. Pixel rows count
// downwards, so y is measured from the top: chart.top lands on 0 and chart.bottom on height. Line
// widths and font size are in pixels and do not scale.
std::string kcChartSvg(const KcChart& chart, int width, int height) {
  double sx = width / (chart.right - chart.left);
  double sy = height / (chart.top - chart.bottom);
  auto px = [&](double x) { return formatFixed((x - chart.left) * sx, 2); };
  auto py = [&](double y) { return formatFixed((chart.top - y) * sy, 2); };
  std::string w = std::to_string(width), h = std::to_string(height);
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h + "\">\n";
  svg +=
      "<rect x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h + "\" fill=\"" + svgColor(chart.background) + "\"/>\n";
  for (const auto& l : chart.lines) {
    svg += "<line x1=\"" + px(l.from.x) + "\" y1=\"" + py(l.from.y) + "\" x2=\"" + px(l.to.x) + "\" y2=\"" +
           py(l.to.y) + "\" stroke=\"" + svgColor(l.color) + "\" stroke-width=\"" + std::to_string(l.width) + "\"";
    if (l.dotted) svg += " stroke-dasharray=\"1,3\"";
    svg += " stroke-linecap=\"round\"/>\n";
  }
  for (const auto& t : chart.texts)
    svg += "<text x=\"" + px(t.at.x) + "\" y=\"" + py(t.at.y) +
           "\" dominant-baseline=\"hanging\" font-family=\"sans-serif\" font-size=\"12\" fill=\"" + svgColor(t.color) +
           "\">" + escapeMarkup(t.text) + "</text>\n";
  svg += "</svg>\n";
  return svg;
}

// Writes to a ".part" file beside the target and renames it once complete, so a failed write
// leaves an earlier chart intact.
void writeKcChartSvg(const KcChart& chart, const std::string& path, int width, int height) {
  fs::path target(path);
  fs::path temp = target;
  temp += ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw IoError("Cannot write the chart " + path);
    out << kcChartSvg(chart, width, height);
    // Closed before the test because buffered output may fail only when it is flushed.
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(temp, ec);
      throw IoError("Cannot write the chart " + path);
    }
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw IoError("Cannot write the chart " + path + ": " + ec.message());
  }
}

}  // namespace fallowmere
