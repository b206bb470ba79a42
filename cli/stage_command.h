#pragma once
// The common run of a stage command: the settings file (or "Run Settings
// First,Please!"), the console host, the stage's one core call, then what
// the map received on stdout, the notes and what was skipped on stderr, and
// the exit status of the result.

#include <functional>
#include <string_view>

#include "cli/commands.h"
#include "stage/stage.h"

namespace fallowmere {
struct RunSettings;
}

namespace fallowmere::cli {

using StageCall = std::function<StageResult(const RunSettings&, StageHost&)>;

// `afterSuccess`, when given, runs once the stage did all its work (what a
// command prints after the stage, such as its table); false makes the exit 1.
using AfterStage = std::function<bool(const RunSettings&, const StageResult&)>;
int runStageCommand(const GlobalOptions& global, std::string_view command, const StageCall& call,
                    const AfterStage& afterSuccess = {});

}  // namespace fallowmere::cli
