/*
 * Draws two kinds of chart as SVG text, without any drawing library. Each function first scans the
 * data for its range, then sets up small functions that map values to pixels, and then appends
 * elements in painting order, later ones on top. Text that comes from the data is escaped before
 * it goes in, and coordinates are rounded to a tenth of a pixel.
 */
#include "report/svg_chart.h"

#include <algorithm>
#include <cmath>

#include "common/json.h"
#include "common/numbers.h"

namespace fallowmere {

namespace {

// A round step for about five ticks over 0..top.
double tickStep(double top) {
  // Written as a negation so that NaN also ends up here, before the logarithm.
  if (!(top > 0)) return 1;
  // A fifth of the range is split into a power of ten and a factor, and the factor goes up to 1,
  // 2, 5 or 10. For top 12, raw is 2.4 and the step 5; for 0.8, raw is 0.16, the factor 1.6 and
  // the step 0.2.
  const double raw = top / 5, p = std::pow(10.0, std::floor(std::log10(raw))), f = raw / p;
  return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * p;
}

std::string px(double v) {
  return formatFixed(v, 1);
}

}  // namespace

// The distances set the number of lag classes, so semivariance and pairs must be at least as long.
// pmax starts at 1, which keeps the division for the dot size away from zero.
std::string variogramSvg(const VariogramPlot& plot, int width, int height) {
  const double left = 8, right = 8, top = 8, bottom = 8;
  const double plotW = width - left - right, plotH = height - top - bottom;
  double xmax = 0, ymax = 0, pmax = 1;
  for (std::size_t i = 0; i < plot.distance.size(); ++i) {
    xmax = std::max(xmax, plot.distance[i]);
    ymax = std::max(ymax, plot.semivariance[i]);
    pmax = std::max(pmax, plot.pairs[i]);
  }
  // The axis runs a tenth past the range so the level part of the curve shows. Nugget plus partial
  // sill is the height at which it levels off.
  if (plot.hasModel) {
    xmax = std::max(xmax, plot.range * 1.1);
    ymax = std::max(ymax, plot.nugget + plot.partialSill);
  }
  if (!(xmax > 0)) xmax = 1;
  if (!(ymax > 0)) ymax = 1;
  ymax *= 1.1;
  auto x = [&](double v) { return left + plotW * v / xmax; };
  // SVG's y grows downwards, so the value is subtracted from 1 to put zero at the bottom.
  auto y = [&](double v) { return top + plotH * (1 - v / ymax); };
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"variogram\" width=\"" + std::to_string(width) +
                  "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " +
                  std::to_string(height) + "\" role=\"img\" aria-label=\"semivariogram\">";
  s += "<line class=\"axis\" x1=\"" + px(left) + "\" y1=\"" + px(y(0)) + "\" x2=\"" + px(left + plotW) + "\" y2=\"" +
       px(y(0)) + "\"/><line class=\"axis\" x1=\"" + px(left) + "\" y1=\"" + px(top) + "\" x2=\"" + px(left) +
       "\" y2=\"" + px(y(0)) + "\"/>";
  if (plot.hasModel) {
    std::string points;
    // Samples the spherical model at 61 points. With nugget 1, partial sill 4 and range 10, h = 5
    // gives 1 + 4 * 0.6875 = 3.75, and from h = 10 on it stays 5. At h = 0 the value is 0, so the
    // curve jumps to the nugget in the first step. A range of zero gives a level line.
    for (int i = 0; i <= 60; ++i) {
      const double h = xmax * i / 60.0, t = plot.range > 0 ? h / plot.range : 1;
      const double g = h == 0 ? 0 : plot.nugget + plot.partialSill * (t < 1 ? 1.5 * t - 0.5 * t * t * t : 1);
      points += px(x(h)) + "," + px(y(g)) + " ";
    }
    s += "<polyline class=\"model\" points=\"" + points + "\"/>";
  }
  // The square root makes the dot's area, not its radius, follow the pairs: the fullest class gets
  // radius 4.5, one with a quarter of its pairs 3.
  for (std::size_t i = 0; i < plot.distance.size(); ++i)
    s += "<circle class=\"lag\" cx=\"" + px(x(plot.distance[i])) + "\" cy=\"" + px(y(plot.semivariance[i])) +
         "\" r=\"" + px(1.5 + 3 * std::sqrt(plot.pairs[i] / pmax)) + "\"><title>" +
         htmlEscape(formatGeneral(plot.distance[i], 6) + ": " + formatGeneral(plot.semivariance[i], 6) + " (" +
                    formatGeneral(plot.pairs[i], 6) + " pairs)") +
         "</title></circle>";
  return s + "</svg>";
}

std::string barChartSvg(const BarChart& chart, int width, int height) {
  const double left = 64, right = 12, top = 28, bottom = 30;
  const double plotW = width - left - right, plotH = height - top - bottom;
  // Both limits start at 0, so the zero line is inside the plot whatever the signs of the bars.
  // Values that are not finite do not affect the scale.
  double lo = 0, hi = 0;
  for (const auto& b : chart.bars)
    if (std::isfinite(b.value)) {
      lo = std::min(lo, b.value);
      hi = std::max(hi, b.value);
    }
  // The limits move outwards to whole steps: bars from -3 to 37 span 40, which gives step 10 and
  // an axis from -10 to 40.
  const double step = tickStep(std::max(hi - lo, 1e-12));
  hi = hi > 0 ? std::ceil(hi / step) * step : 0;
  lo = lo < 0 ? std::floor(lo / step) * step : 0;
  // With no bars, or only zeros, the axis would have no height and y would divide by zero.
  if (hi == lo) hi = lo + step;
  auto y = [&](double v) { return top + plotH * (hi - v) / (hi - lo); };

  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" id=\"" + htmlEscape(chart.id) +
                  "\" width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
                  "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
                  "\" role=\"img\" aria-label=\"" + htmlEscape(chart.title) + "\">";
  s += "<text x=\"" + px(left) + "\" y=\"16\" class=\"chart-title\">" + htmlEscape(chart.title) + "</text>";
  // The half step of slack keeps the top line when repeated adding has pushed v slightly past hi.
  for (double v = lo; v <= hi + step / 2; v += step) {
    s += "<line x1=\"" + px(left) + "\" x2=\"" + px(left + plotW) + "\" y1=\"" + px(y(v)) + "\" y2=\"" + px(y(v)) +
         "\" class=\"grid\"/>";
    s += "<text x=\"" + px(left - 4) + "\" y=\"" + px(y(v) + 4) + "\" text-anchor=\"end\" class=\"tick\">" +
         htmlEscape(formatGeneral(v, 6)) + "</text>";
  }
  s += "<text x=\"12\" y=\"" + px(top + plotH / 2) + "\" transform=\"rotate(-90 12 " + px(top + plotH / 2) +
       ")\" text-anchor=\"middle\" class=\"tick\">" + htmlEscape(chart.unit) + "</text>";
  const double slot = chart.bars.empty() ? plotW : plotW / static_cast<double>(chart.bars.size());
  for (std::size_t i = 0; i < chart.bars.size(); ++i) {
    const BarChartBar& b = chart.bars[i];
    const double x = left + slot * static_cast<double>(i) + slot * 0.15, w = slot * 0.7;
    // A value that is not finite is drawn as a stub at zero, while data-value and the tooltip are
    // still made from the value itself.
    const double v = std::isfinite(b.value) ? b.value : 0;
    const double y0 = y(std::max(v, 0.0)), y1 = y(std::min(v, 0.0));
    // The minimum height of half a pixel keeps a zero bar visible.
    s += "<rect class=\"bar\" x=\"" + px(x) + "\" y=\"" + px(y0) + "\" width=\"" + px(w) + "\" height=\"" +
         px(std::max(y1 - y0, 0.5)) + "\" data-label=\"" + htmlEscape(b.label) + "\" data-value=\"" +
         htmlEscape(json::number(b.value)) + "\"><title>" + htmlEscape(b.label) + ": " +
         htmlEscape(formatGeneral(b.value, 9)) + " " + htmlEscape(chart.unit) + "</title></rect>";
    s += "<text x=\"" + px(x + w / 2) + "\" y=\"" + px(top + plotH + 16) + "\" text-anchor=\"middle\" class=\"tick\">" +
         htmlEscape(b.label) + "</text>";
  }
  // Drawn last so the zero line lies over the feet of the bars.
  s += "<line x1=\"" + px(left) + "\" x2=\"" + px(left + plotW) + "\" y1=\"" + px(y(0)) + "\" y2=\"" + px(y(0)) +
       "\" class=\"axis\"/></svg>";
  return s;
}

}  // namespace fallowmere
