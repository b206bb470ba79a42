#pragma once
// The Processing provider "Fallowmere" (id fallowmere): the stages and tools
// in the toolbox, the model designer, batch mode and qgis_process.

#include <qgsprocessingprovider.h>

namespace fallowmere {

class FallowmereProvider : public QgsProcessingProvider {
  Q_OBJECT
 public:
  QString id() const override;
  QString name() const override;
  QString longName() const override;
  QIcon icon() const override;
  QString svgIconPath() const override;
  // The core writes GeoTIFF grids only.
  QStringList supportedOutputRasterLayerExtensions() const override;
  QString defaultRasterFileExtension() const override;

 protected:
  void loadAlgorithms() override;
};

// Adds the provider to QGIS's processing registry unless one with its id is
// there (desktop QGIS may load the C++ plugin and the Python shim both).
// True when this call added it.
bool addFallowmereProvider();
// Removes the provider this module added; one added by another does not go.
void removeFallowmereProvider();

}  // namespace fallowmere

// For the Python shim that qgis_process loads (it loads no C++ plugins): the
// same registration, by a name ctypes can find.
extern "C" {
__attribute__((visibility("default"))) int fallowmere_add_processing_provider();
__attribute__((visibility("default"))) void fallowmere_remove_processing_provider();
}
