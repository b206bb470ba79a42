/*
 * Draws a grid as a small two-colour PNG in two GDAL steps: a virtual raster resamples band 1 to
 * the picture's size, then colour relief paints it through a text colour table. The virtual raster
 * and the table live in GDAL's in-memory file system and are removed on return or throw. The
 * ramp's ends come from the full grid, not from the resampled one. The PNG is built under a
 * temporary name and renamed last, so a failed drawing leaves an earlier picture at the target
 * alone.
 */
#include "gis/quicklook.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_utils.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>

#include "common/error.h"
#include "common/numbers.h"
#include "gis/gdal_util.h"
#include "gis/raster_io.h"

namespace fallowmere {

namespace {

// Options as GDAL's utilities take them; owns the strings.
class Options {
 public:
  // CSLAddString may move the list as it grows, so its result replaces list_, and a pointer from
  // an earlier get() must not be used after another add().
  Options& add(const std::string& arg) {
    list_ = CSLAddString(list_, arg.c_str());
    return *this;
  }
  ~Options() { CSLDestroy(list_); }
  char** get() const { return list_; }

 private:
  char** list_ = nullptr;
};

// One colour as the table wants it, "red green blue alpha", with 255 making it opaque.
std::string color(const QuickLookColor& c) {
  return std::to_string(c.red) + " " + std::to_string(c.green) + " " + std::to_string(c.blue) + " 255";
}

// Side-car files GDAL would write beside the picture (statistics) are not wanted.
class NoSidecars {
 public:
  NoSidecars() { CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", "NO"); }
  ~NoSidecars() { CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", nullptr); }
};

}  // namespace

QuickLook writeQuickLook(const std::string& grid, const std::string& png, QuickLookColor low, QuickLookColor high,
                         int maxPixels) {
  gdal::ensureRegistered();
  gdal::QuietErrors quiet;
  NoSidecars noSidecars;
  const std::string path = findRasterDataset(grid);
  if (path.empty()) throw IoError("The grid " + grid + " does not exist");
  gdal::Dataset source = gdal::openQuietly(path, GDAL_OF_RASTER);
  if (!source) throw IoError("Cannot open the grid " + grid + ": " + gdal::lastError());
  const int cols = GDALGetRasterXSize(source.get()), rows = GDALGetRasterYSize(source.get());
  if (cols <= 0 || rows <= 0 || GDALGetRasterCount(source.get()) < 1)
    throw IoError("The grid " + grid + " has no cells");

  QuickLook out;
  out.png = png;
  // The longer side gets maxPixels: with 200, a 4000 x 1000 grid has scale 0.05 and becomes 200 x
  // 50, a 10 x 5 grid has scale 20 and becomes 200 x 100. A very thin grid would round to 0 on its
  // short side, hence the floor of 1.
  const double scale = static_cast<double>(std::max(1, maxPixels)) / std::max(cols, rows);
  out.width = std::max(1, static_cast<int>(std::lround(cols * scale)));
  out.height = std::max(1, static_cast<int>(std::lround(rows * scale)));

  // /vsimem names are shared by the whole process, so the counter keeps simultaneous calls apart.
  static std::atomic<unsigned> serial{0};
  const std::string tag = std::to_string(serial++);
  const std::string vrtPath = "/vsimem/quicklook_" + tag + ".vrt";
  const std::string colorPath = "/vsimem/quicklook_" + tag + ".txt";
  // Declared before the virtual raster's dataset, so it is destroyed after it: the files go only
  // once that dataset is closed.
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      VSIUnlink(a.c_str());
      VSIUnlink(b.c_str());
    }
  } cleanup{vrtPath, colorPath};

  // The picture's pixels from the grid: averaged down for a large grid, each
  // cell a block of pixels for a small one.
  Options translate;
  translate.add("-of").add("VRT").add("-b").add("1");
  translate.add("-outsize").add(std::to_string(out.width)).add(std::to_string(out.height));
  translate.add("-r").add(scale < 1 ? "average" : "nearest");
  GDALTranslateOptions* topts = GDALTranslateOptionsNew(translate.get(), nullptr);
  gdal::Dataset small(GDALTranslate(vrtPath.c_str(), source.get(), topts, nullptr));
  GDALTranslateOptionsFree(topts);
  if (!small) throw IoError("Cannot make the quick-look of " + grid + ": " + gdal::lastError());

  double range[2] = {0, 0};
  GDALRasterBandH band = GDALGetRasterBand(source.get(), 1);
  // Stored statistics spare a scan of the grid; otherwise FALSE asks for an exact one. Averaged
  // pixels would give a narrower range.
  if (auto stored = storedValueRange(path)) {
    range[0] = stored->min;
    range[1] = stored->max;
  } else if (GDALComputeRasterMinMax(band, FALSE, range) != CE_None || !std::isfinite(range[0]) ||
             !std::isfinite(range[1])) {
    out.empty = true;
    range[0] = range[1] = 0;
    // Keeps this handled error out of the messages built from lastError below.
    CPLErrorReset();
  }
  out.minimum = range[0];
  out.maximum = range[1];
  // Values between the two ends are interpolated: halfway from 0 0 0 to 200 100 0 gives 100 50 0.
  // The nv line gives NoData alpha 0, which shows only because of -alpha below.
  const std::string colors = "nv 0 0 0 0\n" + formatShortest(range[0]) + " " + color(low) + "\n" +
                             formatShortest(range[1]) + " " + color(high) + "\n";
  VSILFILE* f = VSIFOpenL(colorPath.c_str(), "wb");
  if (!f || VSIFWriteL(colors.data(), 1, colors.size(), f) != colors.size()) {
    if (f) VSIFCloseL(f);
    throw IoError("Cannot make the colour table of the quick-look of " + grid);
  }
  VSIFCloseL(f);

  const std::string part = png + ".part";
  Options dem;
  dem.add("-of").add("PNG").add("-alpha");
  GDALDEMProcessingOptions* dopts = GDALDEMProcessingOptionsNew(dem.get(), nullptr);
  gdal::Dataset picture(
      GDALDEMProcessing(part.c_str(), small.get(), "color-relief", colorPath.c_str(), dopts, nullptr));
  GDALDEMProcessingOptionsFree(dopts);
  const bool made = static_cast<bool>(picture);
  // Closing completes the file, so it must come before the rename.
  picture.close();
  std::error_code ec;
  if (!made) {
    std::filesystem::remove(part, ec);
    throw IoError("Cannot write the quick-look " + png + ": " + gdal::lastError());
  }
  std::filesystem::remove(part + ".aux.xml", ec);
  std::filesystem::rename(part, png, ec);
  if (ec) {
    std::filesystem::remove(part, ec);
    throw IoError("Cannot write the quick-look " + png + ": " + ec.message());
  }
  return out;
}

}  // namespace fallowmere
