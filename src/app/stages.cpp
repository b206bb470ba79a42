#include "app/stages.h"

#include "refet/reference_et_run.h"

namespace fallowmere {

// One line per stage as each lands in the core.
void registerCoreStages(StageRegistry& registry) {
  registry.set(progIdOf("clsET_ReferenceET"), [](RunContext& context) {
    ReferenceETRun run(context.settingsPath, RefETRunHost{&context.ui, &context.monitor, context.map, {}});
    run.OnClick();
  });
}

}  // namespace fallowmere
