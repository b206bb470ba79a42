#pragma once
// Crop ET ("Estimate Crop ET"): per month of the run the Kc grid times the
// reference ET grid of the same method, saved as "ET_" & month & "_" & code,
// shown with its ramp and summarised per zone into "StatCET".

#include <string>
#include <string_view>

#include "settings/run_settings.h"
#include "stage/stage.h"

namespace fallowmere {

inline constexpr std::string_view kReadyToCreateTable = "Ready to create table";
inline constexpr std::string_view kCropETDone = "Potential crop ET calculation is completed ...";
inline constexpr std::string_view kCropETExpression = "[Kc] * [ETR]";
inline constexpr std::string_view kCropETTable = "StatCET";

std::string cropETGridName(long month, std::string_view methodCode);  // "ET_" & month & "_" & code
std::string refETGridName(long month, std::string_view methodCode);   // "RefET_" & month & "_" & code

// The run, from settings the command has loaded. Any failure (a missing Kc
// or reference ET grid, a failed evaluation, save or statistics step) shows
// its description and ends the run; the grids, layers and rows of the months
// before stay, and StatCET is not added to the map.
StageResult runCropET(const RunSettings& settings, StageHost& host);

}  // namespace fallowmere
