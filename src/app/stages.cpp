#include "app/stages.h"

#include "crop/crop_et.h"
#include "host/monitor.h"
#include "irrigation/net_requirement.h"
#include "irrigation/water_requirement.h"
#include "precip/precipitation_run.h"
#include "refet/reference_et_run.h"
#include "settings/run_settings.h"

namespace fallowmere {

namespace {

// What a stage gets of the click: the host's pieces and its Cancel.
StageHost stageHost(RunContext& context) {
  StageHost host;
  host.ui = &context.ui;
  host.monitor = &context.monitor;
  host.map = context.map;
  host.cancel = context.cancel;
  return host;
}

// How a stage's result reads on the host's monitor.
void tellOutcome(RunContext& context, const StageResult& result) {
  if (context.outcome == nullptr) return;
  *context.outcome = result.cancelled   ? RunOutcome::Cancelled
                     : result.completed ? RunOutcome::Completed
                                        : RunOutcome::Failed;
}

}  // namespace

StageRunner settingsStage(SettingsStageCall run, std::function<void(const StageResult&, RunContext&)> after) {
  return [run = std::move(run), after = std::move(after)](RunContext& context) {
    RunSettings settings;
    if (!loadStageSettings(context.settingsPath, context.ui, settings)) {
      tellOutcome(context, {});
      return;
    }
    StageHost host = stageHost(context);
    StageResult result = run(settings, host);
    tellOutcome(context, result);
    if (after) after(result, context);
  };
}

// One line per stage as each lands in the core.
void registerCoreStages(StageRegistry& registry) {
  registry.set(progIdOf("clsET_ReferenceET"), [](RunContext& context) {
    StageHost host = stageHost(context);
    tellOutcome(context, runReferenceETCommand(context.settingsPath, host));
  });
  registry.set(progIdOf("clsET_CropET"), settingsStage(runCropET));
  registry.set(progIdOf("clsIR_IRR"), settingsStage(runIrrigationRequirement));
  registry.set(progIdOf("clsPPT"), settingsStage(runPrecipitation));
  registry.set(progIdOf("clsIR_NIR"), settingsStage(runNetRequirement));
}

}  // namespace fallowmere
