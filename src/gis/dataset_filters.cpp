/*
 * Builds the filter strings of the dataset dialogs from the drivers registered in GDAL at the time
 * of the call. One helper collects the file extensions of the drivers with a given capability, and
 * the two public functions wrap its result in descriptions and add fixed entries.
 */
#include "gis/dataset_filters.h"

#include <gdal.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <set>
#include <sstream>

#include "gis/gdal_util.h"

namespace fallowmere {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Extensions of every GDAL driver with the capability, as "*.ext" patterns.
std::string patternsFor(const char* capability, std::initializer_list<const char*> extra) {
  gdal::ensureRegistered();
  // The set starts with the extensions that must be offered whatever the drivers report, and it
  // drops duplicates and sorts the rest.
  std::set<std::string> exts(extra.begin(), extra.end());
  for (int i = 0; i < GDALGetDriverCount(); ++i) {
    GDALDriverH driver = GDALGetDriver(i);
    if (GDALGetMetadataItem(driver, capability, nullptr) == nullptr) continue;
    const char* list = GDALGetMetadataItem(driver, GDAL_DMD_EXTENSIONS, nullptr);
    if (list == nullptr) continue;
    std::istringstream in(list);
    // One driver may list several extensions separated by blanks; lowering the case lets "TIF" and
    // "tif" merge.
    for (std::string e; in >> e;) exts.insert(lower(e));
  }
  std::string out;
  // The extensions "gpkg" and "shp" give "*.gpkg *.shp".
  for (const auto& e : exts) out += (out.empty() ? "*." : " *.") + e;
  return out;
}

}  // namespace

std::string featureDatasetFilter() {
  std::string patterns = patternsFor(GDAL_DCAP_VECTOR, {"shp"});
  return "Feature datasets (" + patterns + ")|" + patterns + "|Shapefiles (*.shp)|*.shp|All files (*)|*";
}

std::string rasterDatasetFilter() {
  std::string patterns = patternsFor(GDAL_DCAP_RASTER, {"tif", "adf"});
  return "Raster datasets (" + patterns + ")|" + patterns + "|ArcInfo grids (hdr.adf)|hdr.adf|All files (*)|*";
}

}  // namespace fallowmere
