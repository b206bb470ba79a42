/*
 * Puts a result grid on the map as a coloured layer and works out the value range of a grid. The
 * display path creates the layer, colours it, checks whether it has values, names it and hands it
 * to the map. Colouring and range failures are caught on the way, so neither keeps the layer off
 * the map.
 */
#include "display/layer_display.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "common/error.h"
#include "gis/grid_blocks.h"
#include "gis/raster_io.h"
#include "stage/stage_strips.h"

namespace fallowmere {

void ApplyColorRamp(RasterLayer& layer, int red1, int green1, int blue1, int red2, int green2, int blue2, Ui& ui) {
  try {
    // The components are checked before the layer is touched, so a bad one leaves its renderer
    // alone.
    for (int c : {red1, green1, blue1, red2, green2, blue2})
      if (c < 0 || c > 255) throw InputError("A colour component must be 0 to 255, not " + std::to_string(c));
    layer.setStretchedColorRamp(ColorRamp{{red1, green1, blue1}, {red2, green2, blue2}, 256});
  } catch (const std::exception&) {
    ui.message(kColorRampFailure, kUserProceduresTitle);
  }
}

RampRange rampRangeOf(const std::string& gridPath) {
  if (auto stored = storedValueRange(gridPath)) return {*stored, true};
  // No stored range: the cells', read a strip at a time, so a grid larger
  // than memory is shown too.
  const GridSpec grid = readGridSpec(gridPath);
  // Stays empty until a strip with a value turns up. Strips of 2 to 5 and 1 to 4 merge to 1 to 5;
  // if none has a value, the flat range at 0 is returned.
  std::optional<ValueRange> range;
  for (const GridWindow& window : planStageStrips(grid, sizeof(float), gdalCacheBytesFor(grid, 1)))
    if (auto strip = valueRange(readRasterWindow(gridPath, window)))
      range = range ? ValueRange{std::min(range->min, strip->min), std::max(range->max, strip->max)} : *strip;
  if (range) return {*range, true};
  return {ValueRange{0, 0}, false};
}

std::string showResultGrid(Map& map, Ui& ui, const std::string& gridPath, const std::string& layerName,
                           const ColorRamp& ramp) {
  std::unique_ptr<RasterLayer> layer = map.createRasterLayer(gridPath);
  ApplyColorRamp(*layer, ramp.low.red, ramp.low.green, ramp.low.blue, ramp.high.red, ramp.high.green, ramp.high.blue,
                 ui);
  std::string note;
  try {
    if (!rampRangeOf(layer->path()).hasValues)
      note =
          "The grid " + layer->path() + " holds no value (every cell is NoData); it is shown with a flat colour ramp";
  } catch (const std::exception&) {
    // The ramp above has already reported a grid it could not read.
  }
  layer->setName(layerName);
  // Ownership passes to the map here, so naming the layer and reading its path must come before
  // this line.
  map.addLayer(std::move(layer));
  return note;
}

}  // namespace fallowmere
