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

int runStageCommand(const GlobalOptions& global, std::string_view command, const StageCall& call);

}  // namespace fallowmere::cli
