#pragma once
// The "Precipitation Estimation" command's run: monthly precipitation grids
// "PPT_" & month from the stations' observations, by the method of the
// settings: the reference-grid method ("PRISM_REF": the station ratio to a
// monthly reference grid, interpolated, times the reference grid) or the
// elevation-detrended method ("EDK": a line of precipitation against
// elevation, the departures interpolated and the line added back on the DEM).
//
// Both share one frame: the stations with their "RefPPT" field, the weather
// table joined by "STN"/"staname", and per month a station step, the
// selection, kriging (inverse distance weighting when kriging yields
// nothing) over the 12 nearest stations, a surface step, the grid saved and
// shown. A failure before the kriging of the first month ends the run; from
// there on a failing step is reported and the run goes on.
//
// A month is made in column strips from the memory budget: its interpolation
// settled once, then each strip's surface, the method's inputs read by the
// windows the strip needs, and the result written strip by strip into one
// grid, byte for byte the grid made whole. Where the modelling grid is known
// up front (the extent provider), every month is planned before anything is
// written, so a budget below one tile column is refused with its sizes.

#include <string>
#include <string_view>

#include "stage/stage.h"

namespace fallowmere {

struct RunSettings;

inline constexpr std::string_view kPrecipitationStage = "Precipitation Estimation";
inline constexpr std::string_view kUsingEdk = "Using EDK to interpolate precipitation...";
inline constexpr std::string_view kUsingPrism = "Using PRISM GRID as reference to interpolate precipitation...";

// "PPT Calculation for " & month & " is Over!"
std::string pptMonthOverMessage(std::string_view month);

// The whole run from loaded settings: the output folder, the method's
// message, the frame. An unknown method makes nothing and shows nothing (the
// result is not completed and says why in its notes).
StageResult runPrecipitation(const RunSettings& settings, StageHost& host);

}  // namespace fallowmere
