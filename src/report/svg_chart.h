#pragma once
// Bar charts as inline SVG: the report's one chart module. Every bar carries
// its value (data-value, and a tooltip), so a reader or a test can read the
// numbers the bars stand for.

#include <string>
#include <vector>

#include "common/markup.h"

namespace fallowmere {

struct BarChartBar {
  std::string label;  // under the bar ("Jan")
  double value = 0;
};

struct BarChart {
  std::string id;     // the svg element's id
  std::string title;  // over the chart
  std::string unit;   // of the values, beside the axis
  std::vector<BarChartBar> bars;
};

// The empirical semivariogram (a dot per lag class, its area by the pairs
// in it) and the fitted model's curve over it, when there is one.
struct VariogramPlot {
  std::vector<double> distance, semivariance, pairs;
  bool hasModel = false;
  double nugget = 0, partialSill = 0, range = 0;
};
std::string variogramSvg(const VariogramPlot& plot, int width = 220, int height = 130);

std::string barChartSvg(const BarChart& chart, int width = 420, int height = 220);

// Text safe inside HTML and SVG (& < > " ').
inline std::string htmlEscape(std::string_view text) {
  return escapeMarkup(text);
}

}  // namespace fallowmere
