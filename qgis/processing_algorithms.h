#pragma once
// The Processing algorithms: each is one core call, the request and result
// the command line uses, on Processing's worker thread with a ProcessingHost.

#include <qgsprocessingalgorithm.h>

#include <memory>
#include <vector>

namespace fallowmere {

// One instance of every algorithm the core provides, for the provider.
std::vector<std::unique_ptr<QgsProcessingAlgorithm>> createProcessingAlgorithms();

}  // namespace fallowmere
