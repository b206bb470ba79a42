#pragma once
// The stages behind the commands, for every host: the layer above the stages
// that knows them all, so the host interfaces below need not.

#include "host/extension.h"

namespace fallowmere {

// One entry per stage the core provides, by its command's programmatic identifier.
void registerCoreStages(StageRegistry& registry);

}  // namespace fallowmere
