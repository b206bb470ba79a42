#pragma once
// File dialog filters for the datasets GDAL can open on this machine, for the
// feature and raster dataset browsers.

#include <string>

namespace fallowmere {

// Dialog filters ("description|patterns" pairs) for the datasets GDAL can
// open as vectors and as rasters on this machine.
std::string featureDatasetFilter();
std::string rasterDatasetFilter();

}  // namespace fallowmere
