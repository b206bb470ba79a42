#pragma once
// The Kc chart as a drawing in the chart's own user scale: lines and texts
// that the dialog paints with QPainter and the command line writes as SVG
// (and, through the chart renderer, as PNG). One model, so every face shows
// the same chart.
//
// User scale: left x = -2, right x = 24.5, top y = 2.5, bottom y = -0.5.
// Month m occupies x = 2(m - 1) to 2m; Kc is read on the y axis.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crop/kc_table.h"
#include "host/map.h"

namespace fallowmere {

struct ChartPoint {
  double x = 0, y = 0;
  bool operator==(const ChartPoint&) const = default;
};

struct ChartLine {
  ChartPoint from, to;
  RgbColor color;
  int width = 1;
  bool dotted = false;
};

// A text printed with its top-left corner at `at`.
struct ChartText {
  ChartPoint at;
  std::string text;
  RgbColor color;
};

// One drawn Kc curve: the twelve month points, joined by its 11 segments.
struct ChartCurve {
  std::vector<ChartPoint> points;
  RgbColor color;
  int width = 2;
};

struct KcChart {
  double left = -2, right = 24.5, top = 2.5, bottom = -0.5;
  RgbColor background{255, 255, 255};
  std::vector<ChartLine> lines;  // everything drawn, in drawing order (curves included)
  std::vector<ChartText> texts;
  std::vector<ChartCurve> curves;  // the curves among the lines, for their readers
};

using KcCoefficients = std::array<std::optional<double>, 12>;

// Clears the chart and draws its frame: axes, labels and dotted grid lines.
void DrawKcAxes(KcChart& chart);
// The curve of one crop in the colour and width given; a month without a
// coefficient leaves the curve undrawn (the chart stays as it was).
void DrawKcCurve(KcChart& chart, const KcCoefficients& kc, RgbColor color, int width = 2);
// The frame and one curve per row, in row order, in the colours of kcCurveColor.
void PlotKcCurves(KcChart& chart, const std::vector<KcCoefficients>& rows);

// Colour of the curve of row r (0-based): (255, 25r, 255 - 25r) from magenta
// towards yellow for r = 0 to 10. From r = 11 on, where 255 - 25r leaves the
// range, the curves walk the rest of the hue circle (yellow-green through
// green, cyan and blue, in nine steps of 24 degrees) and then repeat that walk
// darker, in rings of nine, so no two of the first 56 curves share a colour.
RgbColor kcCurveColor(int r);

// The chart of one crop's rows (key given) or of every row (none given).
// InputError when the crop has no row in the table.
KcChart kcChartFor(const KcTable& table, const std::optional<std::string>& crop);

// The chart as an SVG document of the given pixel size.
std::string kcChartSvg(const KcChart& chart, int width, int height);
// Writes the SVG file whole or not at all (temporary file, then rename).
void writeKcChartSvg(const KcChart& chart, const std::string& path, int width, int height);

// Default picture size in pixels, for the command line's files.
inline constexpr int kKcChartWidth = 640;
inline constexpr int kKcChartHeight = 360;

}  // namespace fallowmere
