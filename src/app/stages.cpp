#include "app/stages.h"

#include "crop/crop_et.h"
#include "irrigation/water_requirement.h"
#include "refet/reference_et_run.h"
#include "settings/run_settings.h"

namespace fallowmere {

// One line per stage as each lands in the core.
void registerCoreStages(StageRegistry& registry) {
  registry.set(progIdOf("clsET_ReferenceET"), [](RunContext& context) {
    ReferenceETRun run(context.settingsPath, RefETRunHost{&context.ui, &context.monitor, context.map, {}});
    run.OnClick();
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
}

}  // namespace fallowmere
