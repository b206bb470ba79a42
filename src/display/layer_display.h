#pragma once
// Result layer display: every monthly result grid is shown as a raster layer
// named after the grid and drawn with a two-colour stretched ramp.

#include <string>

#include "gis/grid.h"
#include "host/map.h"
#include "host/ui.h"

namespace fallowmere {

// The ramps the stages use (low-end colour, high-end colour).
namespace ramps {
inline constexpr ColorRamp kKc{{0, 0, 255}, {0, 255, 0}};
inline constexpr ColorRamp kRefET{{100, 50, 50}, {0, 255, 0}};
inline constexpr ColorRamp kCropET{{100, 50, 50}, {0, 255, 0}};
inline constexpr ColorRamp kPrecipitation{{200, 50, 50}, {0, 255, 255}};
inline constexpr ColorRamp kNIR{{100, 50, 50}, {0, 255, 0}};
inline constexpr ColorRamp kIRR{{100, 50, 50}, {0, 255, 0}};
}  // namespace ramps

// The message ApplyColorRamp shows when it fails, and its title.
inline constexpr const char* kColorRampFailure = "Error occurs while customizing the ColorRamp";
inline constexpr const char* kUserProceduresTitle = "Error Messages from User Procedures";

// Gives the layer a stretched ramp of 256 colours from (red1, green1, blue1)
// at the low end to (red2, green2, blue2) at the high end, components 0 to
// 255. Any failure shows kColorRampFailure through ui and returns; the layer
// keeps the renderer it had and the caller goes on.
void ApplyColorRamp(RasterLayer& layer, int red1, int green1, int blue1, int red2, int green2, int blue2, Ui& ui);

// The display sequence of a result grid: a raster layer of the grid, its
// ramp (ApplyColorRamp), the layer's name, and the layer added to the map.
// A layer that cannot be made at all is reported as an Error.
// A grid whose every cell is NoData is a valid result: it gets a flat ramp,
// and the returned note says it holds no value (for the caller's notes, not
// a message: nothing failed). Empty otherwise.
std::string showResultGrid(Map& map, Ui& ui, const std::string& gridPath, const std::string& layerName,
                           const ColorRamp& ramp);

// The range a colour ramp stretches over: the grid's stored range, else its
// cells' range; for a grid without any value a flat range at 0.
struct RampRange {
  ValueRange range;
  bool hasValues = false;
};
RampRange rampRangeOf(const std::string& gridPath);

}  // namespace fallowmere
