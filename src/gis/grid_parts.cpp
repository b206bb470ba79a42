#include "gis/grid_parts.h"

#include <cpl_string.h>
#include <gdal_utils.h>

#include "common/error.h"
#include "gis/gdal_util.h"

namespace fallowmere {

void writePartsVrt(const std::vector<std::string>& partPaths, const std::string& vrtPath) {
  gdal::QuietErrors quiet;
  std::vector<const char*> sources;
  for (const auto& p : partPaths) sources.push_back(p.c_str());
  CPLStringList args;
  args.AddString("-b");
  args.AddString("1");
  GDALBuildVRTOptions* options = GDALBuildVRTOptionsNew(args.List(), nullptr);
  if (options == nullptr) throw IoError("Cannot make the VRT " + vrtPath + ": " + gdal::lastError());
  int usageError = 0;
  gdal::Dataset vrt(GDALBuildVRT(vrtPath.c_str(), static_cast<int>(sources.size()), nullptr, sources.data(), options,
                                 &usageError));
  GDALBuildVRTOptionsFree(options);
  if (!vrt || usageError) throw IoError("Cannot make the VRT " + vrtPath + ": " + gdal::lastError());
  CPLErrorReset();
  vrt.close();
  if (CPLGetLastErrorType() >= CE_Failure) throw IoError("Cannot write the VRT " + vrtPath + ": " + gdal::lastError());
}

}  // namespace fallowmere
