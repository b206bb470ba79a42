#pragma once
// The reference-grid method's own pieces: the month's reference grid path,
// the reference value under each station, the station ratio and the texts of
// its selection and surface.

#include <optional>
#include <string>
#include <string_view>

#include "gis/feature_class.h"
#include "gis/grid.h"

namespace fallowmere {

class Ui;

// The setting's method value.
inline constexpr std::string_view kPrismMethod = "PRISM_REF";
// Scales the station-to-reference ratio; it cancels out of the result.
inline constexpr double kRatioScale = 2540.0;
inline constexpr std::string_view kPrismSurfaceExpression = "[SfcPPT] * [RefPPT] / 2540.0";

// The path of month m's reference grid: the setting with its last two
// characters replaced by the two-digit month ("01" ... "12"). When the file
// name ends in an extension with a letter in it (".tif", ".img"), the two
// characters before the extension are replaced instead. Throws InputError
// when the setting is empty or its name too short to hold a month.
std::string prismMonthPath(const std::string& setting, long month);

// Writes the raster's value under every point of the feature class into the
// numeric field: a point outside the raster is not written, a point on a
// NoData cell keeps the value it had. A failure is shown through ui (its
// description alone) and ends the routine; the points written so far keep
// their values.
void ExtractPRISMValue(const Raster& pInRaster, FeatureClass& pInFeatureClass, const std::string& sFieldName, Ui& ui);

// 2540 * observed / reference; empty when either is missing or the reference
// is 0 (no ratio can be formed, so the selection leaves the station out).
std::optional<double> stationRatio(std::optional<double> observed, std::optional<double> reference);

// The selection of usable ratios: stn & ".RefPPT >= 0 AND " & stn & ".RefPPT < 1000 ".
std::string prismSelection(std::string_view stationDataset);
// The ratio's expression as the field calculation reads: 2540 * [tbl.P_Mon] / [stn.RefPPT].
std::string prismRatioExpression(std::string_view table, std::string_view stationDataset, std::string_view month);

}  // namespace fallowmere
