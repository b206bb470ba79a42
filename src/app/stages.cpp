#include "app/stages.h"

#include "crop/crop_et.h"
#include "irrigation/net_requirement.h"
#include "irrigation/water_requirement.h"
#include "precip/precipitation_run.h"
#include "refet/reference_et_run.h"
#include "settings/run_settings.h"

namespace fallowmere {

namespace {

// A stage on the stage shape: its click loads the settings (or shows
// "Run Settings First,Please!") and makes the stage's one core call.
StageRunner settingsStage(StageResult (*run)(const RunSettings&, StageHost&)) {
  return [run](RunContext& context) {
    RunSettings settings;
    if (!loadStageSettings(context.settingsPath, context.ui, settings)) return;
    StageHost host;
    host.ui = &context.ui;
    host.monitor = &context.monitor;
    host.map = context.map;
    run(settings, host);
  };
}

}  // namespace

// One line per stage as each lands in the core.
void registerCoreStages(StageRegistry& registry) {
  registry.set(progIdOf("clsET_ReferenceET"), [](RunContext& context) {
    StageHost host{&context.ui, &context.monitor, context.map, {}, nullptr, {}};
    runReferenceETCommand(context.settingsPath, host);
  });
  registry.set(progIdOf("clsET_CropET"), [](RunContext& context) {
    RunSettings settings;
    if (!loadStageSettings(context.settingsPath, context.ui, settings)) return;
    StageHost host;
    host.ui = &context.ui;
    host.monitor = &context.monitor;
    host.map = context.map;
    runCropET(settings, host);
  });
  registry.set(progIdOf("clsIR_IRR"), [](RunContext& context) {
    RunSettings settings;
    if (!loadStageSettings(context.settingsPath, context.ui, settings)) return;
    StageHost host;
    host.ui = &context.ui;
    host.monitor = &context.monitor;
    host.map = context.map;
    runIrrigationRequirement(settings, host);
  });
  registry.set(progIdOf("clsPPT"), settingsStage(runPrecipitation));
  registry.set(progIdOf("clsIR_NIR"), settingsStage(runNetRequirement));
}

}  // namespace fallowmere
