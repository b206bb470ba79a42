#pragma once
// The irrigation water requirement ("clsIR_IRR"): per month of the run,
// max(ET - 0.8 * PPT, 0) divided by the overall irrigation efficiency of
// each cell, saved as "IRR_" & month, shown with its ramp and summarised by
// zone into "StatIRR". The desktop host then opens the zonal results viewer;
// the command line prints the table.

#include <string>
#include <string_view>

#include "stage/stage.h"

namespace fallowmere {

struct RunSettings;

// The efficiency grid the stage reads from the output folder: the overall
// efficiency of each cell as a fraction. The efficiency map writes it beside
// "IREF"; a user may put a grid of their own under the name.
inline constexpr std::string_view kEfficiencyGridName = "faef_500";
inline constexpr std::string_view kStatIrr = "StatIRR";

// The expressions, quoted as the stage evaluates them.
inline constexpr std::string_view kNetExpression = "[ET] - 0.8 * [PPT]";
inline constexpr std::string_view kPositiveExpression = "[AllCell] >= 0";
inline constexpr std::string_view kGrossExpression = "[AllCell] * [PosiOne] / [EF]";

// The whole stage on loaded settings. The output folder is locked for the
// run; any failure ends it with the failure's description, and the grids and
// rows of the months already done stay. A missing "faef_500" ends it before
// "StatIRR" is created.
StageResult runIrrigationRequirement(const RunSettings& settings, StageHost& host);

}  // namespace fallowmere
