#include "app/stages.h"

#include "crop/crop_et.h"
#include "irrigation/net_requirement.h"
#include "irrigation/water_requirement.h"
#include "precip/precipitation_run.h"
#include "refet/reference_et_run.h"
#include "settings/run_settings.h"

namespace fallowmere {

StageRunner settingsStage(SettingsStageCall run, std::function<void(const StageResult&, RunContext&)> after) {
  return [run = std::move(run), after = std::move(after)](RunContext& context) {
    RunSettings settings;
    if (!loadStageSettings(context.settingsPath, context.ui, settings)) return;
    StageHost host;
    host.ui = &context.ui;
    host.monitor = &context.monitor;
    host.map = context.map;
    StageResult result = run(settings, host);
    if (after) after(result, context);
  };
}

// One line per stage as each lands in the core.
void registerCoreStages(StageRegistry& registry) {
  registry.set(progIdOf("clsET_ReferenceET"), [](RunContext& context) {
    StageHost host{&context.ui, &context.monitor, context.map, {}, nullptr, {}};
    runReferenceETCommand(context.settingsPath, host);
  });
  registry.set(progIdOf("clsET_CropET"), settingsStage(runCropET));
  registry.set(progIdOf("clsIR_IRR"), settingsStage(runIrrigationRequirement));
  registry.set(progIdOf("clsPPT"), settingsStage(runPrecipitation));
  registry.set(progIdOf("clsIR_NIR"), settingsStage(runNetRequirement));
}

}  // namespace fallowmere
