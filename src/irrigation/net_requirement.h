#pragma once
// The net irrigation requirement run: per month, crop ET less the effective
// share (0.8) of precipitation, never below zero, saved as "NIR_" & month,
// shown, and summarised by zone into the table "StatNIR". Any failure after
// the settings ends the run; the grids and rows of the months before stay.

#include <string>
#include <string_view>

#include "stage/stage.h"

namespace fallowmere {

struct RunSettings;

inline constexpr std::string_view kNetRequirementStage = "Net Irrigation Requirement";
inline constexpr std::string_view kNirTable = "StatNIR";
inline constexpr std::string_view kNirExpression = "[ET] - 0.8 * [PPT]";
inline constexpr std::string_view kNirPositiveExpression = "[AllCell] >= 0";
inline constexpr std::string_view kNirResultExpression = "[AllCell] * [PosiOne]";

StageResult runNetRequirement(const RunSettings& settings, StageHost& host);

}  // namespace fallowmere
