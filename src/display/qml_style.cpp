/*
 * Builds a QGIS raster style as XML text in memory and then puts it on disk in one step. The value
 * range and the two end colours are written into the renderer's attributes, and a loop adds the
 * interpolated colour items between them. The finished text goes to a temporary file that is
 * renamed over the target, so a failed write does not leave a half-written style under the final
 * name.
 */
#include "display/qml_style.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.h"
#include "common/json.h"

namespace fallowmere {

namespace {

std::string rgba(RgbColor c) {
  return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue) + ",255";
}

// The buffer holds exactly "#rrggbb" and the terminating zero, so each component must be 0 to 255;
// a larger one would be cut off by snprintf.
std::string hex(int r, int g, int b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r, g, b);
  return buf;
}

// Shortest text that reads back as the same double.
std::string num(double v) {
  return json::number(v);
}

}  // namespace

// Only the last extension is replaced: "out/kc.2.tif" gives "out/kc.2.qml".
std::string styleFileFor(const std::string& gridPath) {
  std::filesystem::path p(gridPath);
  return (p.parent_path() / (p.stem().string() + ".qml")).string();
}

void writePseudocolorStyle(const std::string& qmlPath, RgbColor low, RgbColor high, ValueRange range, int steps) {
  // The loop divides by steps - 1, so at least two items are needed: one for each end of the ramp.
  if (steps < 2) steps = 2;
  std::ostringstream x;
  x << "<!DOCTYPE qgis PUBLIC 'http://mrcc.com/qgis.dtd' 'SYSTEM'>\n"
    << "<qgis version=\"3.22.0\" styleCategories=\"AllStyleCategories\" hasScaleBasedVisibilityFlag=\"0\" "
       "minScale=\"1e+08\" maxScale=\"0\">\n"
    << "  <pipe>\n"
    << "    <rasterrenderer type=\"singlebandpseudocolor\" band=\"1\" opacity=\"1\" alphaBand=\"-1\" "
    << "classificationMin=\"" << num(range.min) << "\" classificationMax=\"" << num(range.max)
    << "\" nodataColor=\"\">\n"
    << "      <rasterTransparency/>\n"
    << "      <minMaxOrigin>\n"
    << "        <limits>MinMax</limits>\n"
    << "        <extent>WholeRaster</extent>\n"
    << "        <statAccuracy>Exact</statAccuracy>\n"
    << "        <cumulativeCutLower>0.02</cumulativeCutLower>\n"
    << "        <cumulativeCutUpper>0.98</cumulativeCutUpper>\n"
    << "        <stdDevFactor>2</stdDevFactor>\n"
    << "      </minMaxOrigin>\n"
    << "      <rastershader>\n"
    << "        <colorrampshader colorRampType=\"INTERPOLATED\" classificationMode=\"1\" clip=\"0\" "
       "labelPrecision=\"4\" "
    << "minimumValue=\"" << num(range.min) << "\" maximumValue=\"" << num(range.max) << "\">\n"
    << "          <colorramp type=\"gradient\" name=\"[source]\">\n"
    << "            <Option type=\"Map\">\n"
    << "              <Option type=\"QString\" name=\"color1\" value=\"" << rgba(low) << "\"/>\n"
    << "              <Option type=\"QString\" name=\"color2\" value=\"" << rgba(high) << "\"/>\n"
    << "              <Option type=\"QString\" name=\"discrete\" value=\"0\"/>\n"
    << "              <Option type=\"QString\" name=\"rampType\" value=\"gradient\"/>\n"
    << "            </Option>\n"
    << "            <prop k=\"color1\" v=\"" << rgba(low) << "\"/>\n"
    << "            <prop k=\"color2\" v=\"" << rgba(high) << "\"/>\n"
    << "            <prop k=\"discrete\" v=\"0\"/>\n"
    << "            <prop k=\"rampType\" v=\"gradient\"/>\n"
    << "          </colorramp>\n";
  // Linear interpolation in RGB from the low colour to the high one, one
  // item per step, evenly over the value range.
  for (int i = 0; i < steps; ++i) {
    // Runs from 0 at the first item to exactly 1 at the last. With 3 steps the values are 0, 0.5
    // and 1.
    double t = static_cast<double>(i) / (steps - 1);
    // Rounds to the nearest whole component: from 0 to 255 at t = 0.5 gives 127.5, which becomes
    // 128, or "80" in hex.
    auto mix = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
    // The last item takes range.max itself, because the sum could miss it by a rounding error and
    // the ramp would then end beside the maximum stated above. A flat range gives every item the
    // same value.
    double value = i == steps - 1 ? range.max : range.min + (range.max - range.min) * t;
    std::string label = num(value);
    x << "          <item alpha=\"255\" value=\"" << num(value) << "\" label=\"" << label << "\" color=\""
      << hex(mix(low.red, high.red), mix(low.green, high.green), mix(low.blue, high.blue)) << "\"/>\n";
  }
  x << "        </colorrampshader>\n"
    << "      </rastershader>\n"
    << "    </rasterrenderer>\n"
    << "    <brightnesscontrast brightness=\"0\" contrast=\"0\" gamma=\"1\"/>\n"
    << "    <huesaturation saturation=\"0\" grayscaleMode=\"0\" colorizeOn=\"0\" colorizeRed=\"255\" "
       "colorizeGreen=\"128\" colorizeBlue=\"128\" colorizeStrength=\"100\" invertColors=\"0\"/>\n"
    << "    <rasterresampler maxOversampling=\"2\"/>\n"
    << "    <resamplingStage>resamplingFilter</resamplingStage>\n"
    << "  </pipe>\n"
    << "  <blendMode>0</blendMode>\n"
    << "</qgis>\n";

  // The temporary file sits beside the target, so the rename stays within one folder, and the
  // process id keeps two processes writing the same style from sharing a file.
  const std::string tmp = qmlPath + "." + std::to_string(::getpid()) + ".partial";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << x.str();
    // Closing flushes the buffered text, so the check below also catches errors that show up only
    // then, such as a full disk.
    out.close();
    if (!out) {
      std::remove(tmp.c_str());
      throw IoError("Cannot write the style file " + qmlPath);
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, qmlPath, ec);
  // A failed rename leaves the temporary file behind, so it is removed before the error is thrown.
  if (ec) {
    std::remove(tmp.c_str());
    throw IoError("Cannot write the style file " + qmlPath + ": " + ec.message());
  }
}

}  // namespace fallowmere
