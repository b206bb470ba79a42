/*
 * Registers a Processing provider with QGIS and removes it again, for C++ callers and through two
 * C functions. Adding hands a new provider to the registry, and loading it runs loadAlgorithms().
 * A guarded pointer remembers that instance, which is how removal finds it.
 */
#include "processing_provider.h"

#include <qgsapplication.h>
#include <qgsprocessingregistry.h>

#include <QIcon>
#include <QPointer>

#include "processing_algorithms.h"

namespace fallowmere {

namespace {

const QString kProviderId = QStringLiteral("fallowmere");
const QString kProviderName = QStringLiteral("Fallowmere");

// The provider this module added; the registry owns it.
QPointer<FallowmereProvider>& ownProvider() {
  // QPointer becomes null when the registry deletes the provider, so a later removal does not
  // follow a dangling pointer.
  static QPointer<FallowmereProvider> provider;
  return provider;
}

}  // namespace

QString FallowmereProvider::id() const {
  return kProviderId;
}
QString FallowmereProvider::name() const {
  return kProviderName;
}
QString FallowmereProvider::longName() const {
  return QObject::tr("Fallowmere irrigation water use");
}
QIcon FallowmereProvider::icon() const {
  return QIcon(svgIconPath());
}
QString FallowmereProvider::svgIconPath() const {
  return QStringLiteral(":/fallowmere/icons/toolbar.svg");  // the plugin's own toolbar icon
}
QStringList FallowmereProvider::supportedOutputRasterLayerExtensions() const {
  return {QStringLiteral("tif")};
}
QString FallowmereProvider::defaultRasterFileExtension() const {
  return QStringLiteral("tif");
}

void FallowmereProvider::loadAlgorithms() {
  // addAlgorithm() takes ownership, hence the release().
  for (auto& algorithm : createProcessingAlgorithms()) addAlgorithm(algorithm.release());
}

bool addFallowmereProvider() {
  QgsProcessingRegistry* registry = QgsApplication::processingRegistry();
  // Checked before anything is allocated; a missing registry also gives false.
  if (registry == nullptr || registry->providerById(kProviderId) != nullptr) return false;
  auto* provider = new FallowmereProvider();
  if (!registry->addProvider(provider)) return false;  // the registry deleted it
  // Stored only once the registry has accepted the provider, so a refused one is never remembered.
  ownProvider() = provider;
  return true;
}

void removeFallowmereProvider() {
  QgsProcessingRegistry* registry = QgsApplication::processingRegistry();
  // A null pointer means nothing was added or it is already gone, so a second removal does
  // nothing.
  if (registry != nullptr && ownProvider()) registry->removeProvider(ownProvider().data());
  ownProvider() = nullptr;
}

}  // namespace fallowmere

// Returns 1 when this call added the provider, 0 when it did not, and -1 on an exception.
extern "C" int fallowmere_add_processing_provider() {
  try {
    return fallowmere::addFallowmereProvider() ? 1 : 0;
  } catch (...) {
    return -1;  // nothing may cross into the caller's C frame
  }
}

extern "C" void fallowmere_remove_processing_provider() {
  try {
    fallowmere::removeFallowmereProvider();
  } catch (...) {
  }
}
