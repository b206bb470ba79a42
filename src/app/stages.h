#pragma once
// The stages behind the commands, for every host: the layer above the stages
// that knows them all, so the host interfaces below need not.

#include <functional>
#include <string>

#include "app/chain.h"
#include "host/extension.h"
#include "stage/stage.h"

namespace fallowmere {

// One entry per stage the core provides, by its command's programmatic identifier.
void registerCoreStages(StageRegistry& registry);

// The click of a stage on the stage shape: loads the settings (or shows
// "Run Settings First,Please!"), makes the stage's one core call with the
// context's host and leaves the run record of `stage`, then `after` with the
// result (a host's own ending, such as the results viewer).
using SettingsStageCall = std::function<StageResult(const RunSettings&, StageHost&)>;
StageRunner settingsStage(ChainStage stage, SettingsStageCall run,
                          std::function<void(const StageResult&, RunContext&)> after = {});

// Runs one stage's work timed, then leaves its run record under the stage's
// name in the chain ("kc", "efficiency", ...), so every host's records read
// alike. `settings` may be null: the record then reads them from the file. A
// record that cannot be written is shown through `ui` and marks the result
// as having errors. Work that throws is recorded as failed; the exception
// goes on to the caller.
StageResult runRecorded(ChainStage stage, const std::string& settingsPath, const RunSettings* settings, Ui& ui,
                        const std::function<StageResult()>& work);

// A command whose dialog starts the stage's work: the dialog gets a
// context whose runWork records that work as `stage`.
StageRunner recordedDialog(ChainStage stage, StageRunner dialog);

}  // namespace fallowmere
