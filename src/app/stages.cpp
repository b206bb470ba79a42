#include "app/stages.h"

#include "crop/crop_et.h"
#include "host/monitor.h"
#include "irrigation/water_requirement.h"
#include "refet/reference_et_run.h"
#include "settings/run_settings.h"

namespace fallowmere {

namespace {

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

// One line per stage as each lands in the core.
void registerCoreStages(StageRegistry& registry) {
  registry.set(progIdOf("clsET_ReferenceET"), [](RunContext& context) {
    RefETRunHost host{&context.ui, &context.monitor, context.map, {}};
    host.cancel = context.cancel;
    ReferenceETRun run(context.settingsPath, host);
    run.OnClick();
    StageResult result;
    result.completed = run.completed();
    result.cancelled = run.cancelled();
    tellOutcome(context, result);
  });
  registry.set(progIdOf("clsET_CropET"), [](RunContext& context) {
    RunSettings settings;
    if (!loadStageSettings(context.settingsPath, context.ui, settings)) {
      tellOutcome(context, {});
      return;
    }
    StageHost host = stageHost(context);
    tellOutcome(context, runCropET(settings, host));
  });
  registry.set(progIdOf("clsIR_IRR"), [](RunContext& context) {
    RunSettings settings;
    if (!loadStageSettings(context.settingsPath, context.ui, settings)) {
      tellOutcome(context, {});
      return;
    }
    StageHost host = stageHost(context);
    tellOutcome(context, runIrrigationRequirement(settings, host));
  });
}

}  // namespace fallowmere
