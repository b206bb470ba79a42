#pragma once
// The parts of a grid computed band by band on separate machines, joined
// again: a GDAL VRT over the part files, one mosaic of them.

#include <string>
#include <vector>

namespace fallowmere {

// Writes vrtPath, a VRT mosaic of the part rasters (GeoTIFFs of one grid's
// bands of rows, placed by their georeferencing), band 1 of each, NoData
// kept. The caller has checked that the parts tile the grid. Throws IoError
// naming the VRT on failure.
void writePartsVrt(const std::vector<std::string>& partPaths, const std::string& vrtPath);

}  // namespace fallowmere
