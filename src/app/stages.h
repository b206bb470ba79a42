#pragma once
// The stages behind the commands, for every host: the layer above the stages
// that knows them all, so the host interfaces below need not.

#include <functional>

#include "host/extension.h"
#include "stage/stage.h"

namespace fallowmere {

// One entry per stage the core provides, by its command's programmatic identifier.
void registerCoreStages(StageRegistry& registry);

// The click of a stage on the stage shape: loads the settings (or shows
// "Run Settings First,Please!"), makes the stage's one core call with the
// context's host, then `after` with the result (a host's own ending, such
// as the results viewer).
using SettingsStageCall = std::function<StageResult(const RunSettings&, StageHost&)>;
StageRunner settingsStage(SettingsStageCall run, std::function<void(const StageResult&, RunContext&)> after = {});

}  // namespace fallowmere
