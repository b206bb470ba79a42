/*
 * Turns a month number into the path of its reference grid, samples that grid under the stations
 * and builds the ratio and query texts that use the samples. The selection and the ratio both
 * depend on each station's sampled value, so the sampling has to come first.
 */
#include "precip/prism_reference.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>

#include "common/error.h"
#include "gis/rasterize.h"
#include "host/ui.h"

namespace fs = std::filesystem;

namespace fallowmere {

std::string prismMonthPath(const std::string& setting, long month) {
  if (month < 1 || month > 12) throw InputError("There is no month " + std::to_string(month));
  if (setting.empty()) throw InputError("The reference precipitation grid of the settings is empty");
  const std::string digits = (month < 10 ? "0" : "") + std::to_string(month);
  // Where the file name ends: before an extension that names a format. An
  // ending of digits alone ("ppt.07") is the month itself.
  const std::size_t nameStart = setting.find_last_of("/\\") == std::string::npos ? 0 : setting.find_last_of("/\\") + 1;
  std::size_t end = setting.size();
  const std::size_t dot = setting.rfind('.');
  // A dot in a folder name, as in "v1.2/ppt01", or one that opens the file name does not start an
  // extension.
  if (dot != std::string::npos && dot > nameStart) {
    const std::string ext = setting.substr(dot + 1);
    const bool hasLetter = std::any_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalpha(c); });
    const bool plain = std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c); });
    if (hasLetter && plain && !ext.empty() && ext.size() <= 4) end = dot;
  }
  // As end is unsigned, end - 2 would wrap on a very short name; counting from nameStart also
  // keeps the folder part from being overwritten.
  if (end < nameStart + 2)
    throw InputError("The reference precipitation grid '" + setting +
                     "' is too short a name to end in a two-digit month");
  // For month 7, "ppt_01.tif" has end 6 and becomes "ppt_" + "07" + ".tif".
  return setting.substr(0, end - 2) + digits + setting.substr(end);
}

void ExtractPRISMValue(const Raster& pInRaster, FeatureClass& pInFeatureClass, const std::string& sFieldName, Ui& ui) {
  try {
    const int field = pInFeatureClass.requireField(sFieldName);
    const long long count = pInFeatureClass.rowCount();
    for (long long fid = 0; fid < count; ++fid) {
      auto xy = pInFeatureClass.point(fid);
      if (!xy) continue;
      PointSample s = valueAtPoint(pInRaster, xy->x, xy->y);
      if (!s.inside) continue;
      if (!s.noData) pInFeatureClass.setValue(fid, field, FieldValue(s.value));
    }
    pInFeatureClass.flush();
  } catch (const std::exception& e) {
    ui.message(e.what());
  }
}

std::optional<double> stationRatio(std::optional<double> observed, std::optional<double> reference) {
  if (!observed || !reference || *reference == 0) return std::nullopt;
  // An observed 50 over a reference of 40 gives 3175; the surface step's times 40 and divided by
  // 2540 makes that 50 again.
  return kRatioScale * *observed / *reference;
}

std::string prismSelection(std::string_view stationDataset) {
  const std::string f = std::string(stationDataset) + ".RefPPT";
  return f + " >= 0 " + "AND " + f + " < 1000 ";
}

std::string prismRatioExpression(std::string_view table, std::string_view stationDataset, std::string_view month) {
  // The literal 2540 has to match kRatioScale and the divisor in kPrismSurfaceExpression, or the
  // scale no longer cancels.
  return "2540 * [" + std::string(table) + ".P_" + std::string(month) + "] / [" + std::string(stationDataset) +
         ".RefPPT]";
}

}  // namespace fallowmere
