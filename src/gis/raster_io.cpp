#include "gis/raster_io.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/numbers.h"
#include "common/parallel.h"
#include "gis/gdal_util.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

// Extensions a raster name may omit, in the order they are tried.
constexpr std::array<const char*, 20> kRasterExtensions = {".tif", ".tiff", ".TIF", ".TIFF", ".img", ".IMG", ".bil",
                                                           ".BIL", ".asc",  ".ASC", ".vrt",  ".VRT", ".flt", ".FLT",
                                                           ".bip", ".BIP",  ".bsq", ".BSQ",  ".grd", ".GRD"};

// Files of a shapefile besides .shp, compared without regard to case.
constexpr std::array<const char*, 19> kShapefileExtensions = {"shp", "shx",     "dbf", "prj", "cpg", "qix", "sbn",
                                                              "sbx", "shp.xml", "fbn", "fbx", "ain", "aih", "atx",
                                                              "ixs", "mxs",     "qpj", "qml", "qmd"};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool endsWithNoCase(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == lower(suffix);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return (fs::path(folder) / name).string();
}

// Sets a GDAL configuration option on this thread for the life of the object.
class ThreadConfig {
 public:
  ThreadConfig(const char* key, const std::string& value) : key_(key) {
    const char* old = CPLGetThreadLocalConfigOption(key, nullptr);
    if (old) old_ = old, hadOld_ = true;
    CPLSetThreadLocalConfigOption(key, value.c_str());
  }
  ~ThreadConfig() { CPLSetThreadLocalConfigOption(key_, hadOld_ ? old_.c_str() : nullptr); }
  ThreadConfig(const ThreadConfig&) = delete;
  ThreadConfig& operator=(const ThreadConfig&) = delete;

 private:
  const char* key_;
  std::string old_;
  bool hadOld_ = false;
};

// Where a band of a split run lies in its whole grid: "row0 wholeRows north
// first end top bottom" (GridSpec and RowBand, numbers as shortest
// round-trip text, "inf" and "-inf" for the open ends).
constexpr const char* kBandItem = "FALLOWMERE_BAND";

std::string bandItem(const GridSpec& g) {
  auto number = [](double v) { return std::isinf(v) ? std::string(v > 0 ? "inf" : "-inf") : formatShortest(v); };
  return std::to_string(g.row0) + " " + std::to_string(g.wholeRows) + " " + number(g.ymax) + " " +
         std::to_string(g.band->first) + " " + std::to_string(g.band->end) + " " + number(g.band->top) + " " +
         number(g.band->bottom);
}

// The grid read, placed as the item says; nothing when the item does not
// fit the file's own georeferencing (then the file is taken as it is).
std::optional<GridSpec> parseBandItem(const std::string& text, const GridSpec& file, double fileTop) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    words.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  if (words.size() != 7) return std::nullopt;
  auto number = [](const std::string& w) -> std::optional<double> {
    if (w == "inf") return std::numeric_limits<double>::infinity();
    if (w == "-inf") return -std::numeric_limits<double>::infinity();
    return parseDouble(w);
  };
  auto whole = [&](const std::string& w) -> std::optional<long> {
    auto v = parseDouble(w);
    if (!v || *v < 0 || *v > static_cast<double>(kMaxCellsAcross) || *v != std::floor(*v)) return std::nullopt;
    return static_cast<long>(*v);
  };
  auto row0 = whole(words[0]), rows = whole(words[1]), first = whole(words[3]), end = whole(words[4]);
  auto north = number(words[2]), top = number(words[5]), bottom = number(words[6]);
  if (!row0 || !rows || !first || !end || !north || !top || !bottom || *row0 + file.rows > *rows ||
      std::fabs(*north - file.cellSize * static_cast<double>(*row0) - fileTop) > 1e-6 * file.cellSize)
    return std::nullopt;
  GridSpec g = file;
  g.row0 = *row0;
  g.wholeRows = *rows;
  g.ymax = *north;
  g.band = RowBand{*first, *end, *top, *bottom};
  return g;
}

struct OpenedRaster {
  gdal::Dataset ds;
  std::string path;
  GridSpec grid;
  bool southUp = false;  // rows stored from the south: flipped on reading
};

OpenedRaster openRaster(const std::string& name) {
  OpenedRaster r;
  r.path = findRasterDataset(name);
  if (r.path.empty()) throw IoError("Cannot open the raster dataset " + name + ": no raster of that name");
  r.ds = gdal::openQuietly(r.path, GDAL_OF_RASTER);
  if (!r.ds) throw IoError("Cannot open the raster dataset " + r.path + ": " + gdal::lastError());
  if (GDALGetRasterCount(r.ds.get()) < 1) throw IoError("The raster dataset " + r.path + " has no band");

  double gt[6];
  {
    gdal::QuietErrors quiet;
    if (GDALGetGeoTransform(r.ds.get(), gt) != CE_None)
      throw IoError("The raster dataset " + r.path + " has no georeferencing (no cell size or origin)");
  }
  if (gt[2] != 0.0 || gt[4] != 0.0) throw IoError("The raster dataset " + r.path + " is rotated; it is not supported");
  double dx = gt[1], dy = gt[5];
  if (!(dx > 0) || dy == 0.0) throw IoError("The raster dataset " + r.path + " has an invalid cell size");
  // Cell sizes written as rounded decimals (ASCII grids, world files) differ
  // slightly between x and y; anything more is a non-square grid.
  if (std::fabs(std::fabs(dy) - dx) > 1e-6 * dx)
    throw IoError("The raster dataset " + r.path + " has non-square cells (" + formatGeneral(dx, 10) + " by " +
                  formatGeneral(std::fabs(dy), 10) + "); it is not supported");

  r.grid.cellSize = dx;
  r.grid.cols = GDALGetRasterXSize(r.ds.get());
  r.grid.rows = GDALGetRasterYSize(r.ds.get());
  r.grid.xmin = gt[0];
  r.southUp = dy > 0;
  r.grid.ymax = r.southUp ? gt[3] + dy * static_cast<double>(r.grid.rows) : gt[3];
  const char* wkt = GDALGetProjectionRef(r.ds.get());
  r.grid.crsWkt = wkt ? wkt : "";
  // A band of a split run keeps its place in its whole grid: its cell
  // centres are then computed from the whole grid's rows again.
  if (const char* text = GDALGetMetadataItem(r.ds.get(), kBandItem, nullptr); text != nullptr && !r.southUp)
    if (auto band = parseBandItem(text, r.grid, gt[3])) r.grid = *band;
  return r;
}

std::string tempNameFor(const std::string& folder, const std::string& fileName) {
  static std::atomic<unsigned> counter{0};
  return joinPath(folder,
                  "." + fileName + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".partial.tif");
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Removes the files of the raster dataset at path: the path, its companions
// (same stem and a further extension), a grid folder's contents, its
// statistics and style. Never throws.
void deleteDatasetFiles(const std::string& path) {
  try {
    const fs::path dsPath(path);
    std::error_code ec;
    const bool isDir = fs::is_directory(dsPath, ec);
    std::string driverName;
    std::vector<fs::path> files;
    {
      gdal::Dataset ds = gdal::openQuietly(path, GDAL_OF_RASTER);
      if (ds) {
        driverName = GDALGetDriverShortName(GDALGetDatasetDriver(ds.get()));
        char** list = GDALGetFileList(ds.get());
        for (char** p = list; p && *p; ++p) files.emplace_back(*p);
        CSLDestroy(list);
      }
    }
    // Only the dataset's own files: the path, its companions (same stem and a
    // further extension) and, for a grid folder, what lies inside it. A VRT
    // lists its source rasters, which are not ours to delete.
    const std::string fileName = dsPath.filename().string();
    const std::string stem = dsPath.stem().string();
    auto owned = [&](const fs::path& f) {
      fs::path rel = f.lexically_relative(dsPath.parent_path());
      if (rel.empty() || rel.begin()->string() == "..") return false;
      std::string first = rel.begin()->string();
      if (first == fileName) return true;
      return rel.parent_path().empty() && first.rfind(stem + ".", 0) == 0;
    };
    for (const auto& f : files)
      if (owned(f) && !fs::is_directory(f, ec)) removeQuietly(f);
    if (isDir && driverName == "AIG")
      fs::remove_all(dsPath, ec);
    else if (!isDir)
      removeQuietly(dsPath);
    removeQuietly(path + ".aux.xml");
    removeQuietly(path + ".ovr");
    removeQuietly((dsPath.parent_path() / (isDir ? fileName : stem)).string() + ".qml");
  } catch (...) {
  }
}

}  // namespace

std::string findRasterDataset(const std::string& name) {
  if (name.empty()) return {};
  std::error_code ec;
  // The path itself: a file, or a folder GDAL reads as a grid (ArcInfo binary grid).
  if (fs::exists(name, ec) && gdal::openQuietly(name, GDAL_OF_RASTER)) return name;
  for (const char* ext : kRasterExtensions) {
    std::string candidate = name + ext;
    if (isFile(candidate) && gdal::openQuietly(candidate, GDAL_OF_RASTER)) return candidate;
  }
  return {};
}

GridSpec readGridSpec(const std::string& path) {
  return openRaster(path).grid;
}

namespace {

// Exact statistics of the cells that are not NoData (the raster's NoData
// value or NaN), reduced block by block in block order, in the one pass that
// also finds whether any cell is NaN; no statistics when there is no such
// cell or a value is not finite.
struct CellStatistics {
  double min, max, mean, stddev;
};

struct CellScan {
  std::optional<CellStatistics> statistics;
  bool hasNaN = false;
};

CellScan scanCells(const Raster& raster) {
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  const std::size_t n = raster.cells.size();
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  struct Partial {
    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    double sum = 0, sum2 = 0;
    std::size_t count = 0;
    bool finite = true, nan = false;
  };
  std::vector<Partial> parts(blocks);
  const float* data = raster.cells.data();
  const float noData = raster.noData;
  parallelFor(0, blocks, [&](std::size_t b, std::size_t e) {
    for (std::size_t blk = b; blk < e; ++blk) {
      Partial p;
      // Four running sums, so the additions do not wait on each other.
      std::array<double, 4> sum{}, sum2{};
      const std::size_t i0 = blk * kBlock, i1 = std::min(n, i0 + kBlock);
      for (std::size_t i = i0; i < i1; ++i) {
        const float v = data[i];
        if (v != v) {
          p.nan = true;
          continue;
        }
        if (v == noData) continue;
        if (v - v != 0.0f) p.finite = false;  // infinite
        p.lo = std::min(p.lo, v);
        p.hi = std::max(p.hi, v);
        const double d = static_cast<double>(v);
        sum[i & 3] += d;
        sum2[i & 3] += d * d;
        ++p.count;
      }
      p.sum = (sum[0] + sum[1]) + (sum[2] + sum[3]);
      p.sum2 = (sum2[0] + sum2[1]) + (sum2[2] + sum2[3]);
      parts[blk] = p;
    }
  });
  Partial all;
  for (const Partial& p : parts) {
    all.lo = std::min(all.lo, p.lo);
    all.hi = std::max(all.hi, p.hi);
    all.sum += p.sum;
    all.sum2 += p.sum2;
    all.count += p.count;
    all.finite = all.finite && p.finite;
    all.nan = all.nan || p.nan;
  }
  CellScan scan;
  scan.hasNaN = all.nan;
  if (all.count > 0 && all.finite) {
    const double count = static_cast<double>(all.count), mean = all.sum / count;
    const double variance = std::max(0.0, all.sum2 / count - mean * mean);
    scan.statistics = CellStatistics{all.lo, all.hi, mean, std::sqrt(variance)};
  }
  return scan;
}

}  // namespace

std::string requireGridDataset(const std::string& folder, const std::string& name) {
  const std::string path = findRasterDataset((std::filesystem::path(folder) / name).string());
  if (path.empty()) throw IoError("The grid " + name + " does not exist in " + folder);
  return path;
}

Raster readRaster(const std::string& path) {
  // GeoTIFF tiles are decoded on several threads when this is set at opening.
  ThreadConfig threads("GDAL_NUM_THREADS", std::to_string(workerThreads()));
  OpenedRaster r = openRaster(path);
  GDALRasterBandH band = GDALGetRasterBand(r.ds.get(), 1);
  int hasNoData = 0;
  double nd = GDALGetRasterNoDataValue(band, &hasNoData);

  Raster out;
  out.grid = r.grid;
  out.cells.resize(out.grid.cellCountTotal());
  const int cols = static_cast<int>(out.grid.cols);
  const int rows = static_cast<int>(out.grid.rows);

  gdal::QuietErrors quiet;
  bool wideNoData = hasNoData && GDALGetRasterDataType(band) == GDT_Float64 && std::isfinite(nd) &&
                    (std::fabs(nd) > 3.4028234663852886e+38 || static_cast<double>(static_cast<float>(nd)) != nd);
  if (wideNoData) {
    // A Float64 grid whose NoData value a float cannot hold (ArcGIS writes
    // -DBL_MAX): compare in double, row blocks at a time, then narrow.
    out.noData = kNoData;
    const int chunk = 256;
    std::vector<double> buf(static_cast<std::size_t>(cols) * chunk);
    for (int row = 0; row < rows; row += chunk) {
      int n = std::min(chunk, rows - row);
      if (GDALRasterIO(band, GF_Read, 0, row, cols, n, buf.data(), cols, n, GDT_Float64, 0, 0) != CE_None)
        throw IoError("Cannot read the raster dataset " + r.path + ": " + gdal::lastError());
      float* dst = out.cells.data() + static_cast<std::size_t>(row) * cols;
      for (std::size_t i = 0; i < static_cast<std::size_t>(cols) * n; ++i) {
        double v = buf[i];
        dst[i] = (v == nd || std::isnan(v))
                     ? kNoData
                     : static_cast<float>(std::clamp(v, -3.4028234663852886e+38, 3.4028234663852886e+38));
      }
    }
  } else {
    out.noData = hasNoData ? static_cast<float>(nd) : kNoData;
    if (GDALRasterIO(band, GF_Read, 0, 0, cols, rows, out.cells.data(), cols, rows, GDT_Float32, 0, 0) != CE_None)
      throw IoError("Cannot read the raster dataset " + r.path + ": " + gdal::lastError());
  }
  if (r.southUp) {
    for (long top = 0, bottom = out.grid.rows - 1; top < bottom; ++top, --bottom)
      std::swap_ranges(out.cells.begin() + top * out.grid.cols, out.cells.begin() + (top + 1) * out.grid.cols,
                       out.cells.begin() + bottom * out.grid.cols);
  }
  return out;
}

std::optional<ValueRange> storedValueRange(const std::string& path) {
  gdal::ensureRegistered();
  gdal::QuietErrors quiet;
  std::string found = findRasterDataset(path);
  if (found.empty()) return std::nullopt;
  gdal::Dataset ds(gdal::openQuietly(found, GDAL_OF_RASTER));
  if (!ds || GDALGetRasterCount(ds.get()) < 1) return std::nullopt;
  GDALRasterBandH band = GDALGetRasterBand(ds.get(), 1);
  double min = 0, max = 0;
  // Stored exact statistics only: no approximation, nothing computed here.
  if (GDALGetRasterStatistics(band, FALSE, FALSE, &min, &max, nullptr, nullptr) != CE_None) return std::nullopt;
  if (!std::isfinite(min) || !std::isfinite(max) || min > max) return std::nullopt;
  // Stored as text with 14 digits: for a Float32 grid the nearest float is
  // the cell value itself. The float goes through memory: g++ 12 at -O2
  // vectorises the two round trips double -> float -> double into nothing.
  if (GDALGetRasterDataType(band) == GDT_Float32) {
    volatile float lo = static_cast<float>(min), hi = static_cast<float>(max);
    return ValueRange{static_cast<double>(lo), static_cast<double>(hi)};
  }
  return ValueRange{min, max};
}

std::string gridPath(const std::string& folder, const std::string& name) {
  return joinPath(folder, endsWithNoCase(name, ".tif") ? name : name + ".tif");
}

BandLabel bandLabelFor(const std::string& gridName) {
  struct Prefix {
    std::string_view prefix;  // a whole name when it has no "_"
    std::string_view description, unit;
  };
  // Units as the stages compute them; precipitation keeps the unit of the
  // weather table, which the grid cannot know, so it names none.
  // clang-format off
  static constexpr Prefix kPrefixes[] = {
      {"RefET_", "RefET", "inches per month"},
      {"Kc_", "Kc", "dimensionless"},
      {"ET_", "Crop ET", "inches per month"},
      {"PPT_", "Precipitation", ""},
      {"NIR_", "Net irrigation requirement", ""},
      {"IRR_", "Irrigation water requirement", ""},
      {"IREF", "Irrigation efficiency", "fraction"},
      {"faef_500", "Irrigation efficiency", "fraction"},
      {"TM_", "Maximum temperature", "degrees C"},
      {"TN_", "Minimum temperature", "degrees C"},
      {"TA_", "Mean temperature", "degrees C"},
      {"TD_", "Dew point temperature", "degrees C"},
      {"SR_", "Solar radiation", "MJ m-2 d-1"},
      {"WS_", "Wind speed at 2 m", "m/s"},
      {"NewDEM", "Elevation", "m"},
      {"RsTemplate", "Modelling extent", ""},
  };
  // clang-format on
  for (const Prefix& p : kPrefixes) {
    bool whole = p.prefix.back() != '_';
    if (whole ? gridName == p.prefix : gridName.starts_with(p.prefix) && gridName.size() > p.prefix.size())
      return {std::string(p.description), std::string(p.unit)};
  }
  return {};
}

std::string saveGrid(const Raster& raster, const std::string& folder, const std::string& name,
                     const GridWriteOptions& options) {
  const std::string finalPath = gridPath(folder, name);
  const GridSpec& g = raster.grid;
  auto fail = [&](const std::string& why) { return IoError("Cannot save the grid " + finalPath + ": " + why); };
  // "." and ".." name folders, not grids: saved as "..tif" they would be hidden files.
  const std::string stemName = endsWithNoCase(name, ".tif") ? name.substr(0, name.size() - 4) : name;
  if (stemName.empty() || stemName == "." || stemName == ".." || name.find('/') != std::string::npos)
    throw IoError("Cannot save a grid named '" + name + "' in " + folder + ": that is not a grid name");
  if (g.cols <= 0 || g.rows <= 0) throw fail("it has no cells");
  if (g.cols > INT32_MAX || g.rows > INT32_MAX) throw fail("it has too many columns or rows");
  if (!(g.cellSize > 0) || !std::isfinite(g.cellSize)) throw fail("its cell size is not a positive number");
  if (raster.cells.size() != g.cellCountTotal()) throw fail("its cell array does not match its grid");
  std::error_code ec;
  if (!fs::is_directory(folder.empty() ? "." : folder, ec)) throw fail("the folder does not exist");

  // One NoData value for every grid written: map the raster's own (and NaN) to kNoData.
  const float* data = raster.cells.data();
  std::vector<float> normalised;
  const CellScan scan = scanCells(raster);
  const std::optional<CellStatistics>& statistics = scan.statistics;
  if (raster.noData != kNoData || scan.hasNaN) {
    normalised.resize(raster.cells.size());
    parallelFor(
        0, raster.cells.size(),
        [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i)
            normalised[i] = raster.isNoData(raster.cells[i]) ? kNoData : raster.cells[i];
        },
        1 << 16);
    data = normalised.data();
  }

  gdal::ensureRegistered();
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  if (!driver) throw fail("the GeoTIFF driver is not available");
  const std::string tmp = tempNameFor(folder, fs::path(finalPath).filename().string());

  {
    gdal::QuietErrors quiet;
    CPLStringList co;
    co.SetNameValue("TILED", "YES");
    co.SetNameValue("BLOCKXSIZE", "256");
    co.SetNameValue("BLOCKYSIZE", "256");
    co.SetNameValue("PREDICTOR", options.predictor == GridPredictor::Horizontal ? "2" : "3");
    co.SetNameValue("BIGTIFF", "IF_SAFER");
    co.SetNameValue("NUM_THREADS", std::to_string(workerThreads()).c_str());
    if (options.compression == GridCompression::Zstd) {
      co.SetNameValue("COMPRESS", "ZSTD");
      if (options.level > 0) co.SetNameValue("ZSTD_LEVEL", std::to_string(options.level).c_str());
    } else {
      co.SetNameValue("COMPRESS", "DEFLATE");
      if (options.level > 0) co.SetNameValue("ZLEVEL", std::to_string(options.level).c_str());
    }
    bool ok = false;
    std::string why;
    {
      gdal::Dataset ds(GDALCreate(driver, tmp.c_str(), static_cast<int>(g.cols), static_cast<int>(g.rows), 1,
                                  GDT_Float32, co.List()));
      if (!ds) {
        why = gdal::lastError("cannot create the file");
      } else {
        double gt[6] = {g.xmin, g.cellSize, 0.0, g.top(), 0.0, -g.cellSize};
        GDALSetGeoTransform(ds.get(), gt);
        if (g.band) GDALSetMetadataItem(ds.get(), kBandItem, bandItem(g).c_str(), nullptr);
        if (!g.crsWkt.empty() && GDALSetProjection(ds.get(), g.crsWkt.c_str()) != CE_None)
          why = "its coordinate system is not valid: " + gdal::lastError();
        GDALRasterBandH band = GDALGetRasterBand(ds.get(), 1);
        if (why.empty() && GDALSetRasterNoDataValue(band, static_cast<double>(kNoData)) != CE_None)
          why = gdal::lastError("cannot set the NoData value");
        if (why.empty()) {
          BandLabel label = bandLabelFor(name);
          if (!options.description.empty()) label.description = options.description;
          if (!options.unit.empty()) label.unit = options.unit;
          if (!label.description.empty()) GDALSetDescription(band, label.description.c_str());
          if (!label.unit.empty()) GDALSetRasterUnitType(band, label.unit.c_str());
        }
        if (why.empty() && statistics)
          GDALSetRasterStatistics(band, statistics->min, statistics->max, statistics->mean, statistics->stddev);
        if (why.empty() && GDALRasterIO(band, GF_Write, 0, 0, static_cast<int>(g.cols), static_cast<int>(g.rows),
                                        const_cast<float*>(data), static_cast<int>(g.cols), static_cast<int>(g.rows),
                                        GDT_Float32, 0, 0) != CE_None)
          why = gdal::lastError("cannot write the cells");
        if (why.empty()) {
          CPLErrorReset();
          ds.close();  // flushes the last tiles; a failure there is an error too
          if (CPLGetLastErrorType() >= CE_Failure) why = gdal::lastError("cannot finish the file");
        }
        ok = why.empty();
      }
    }
    if (!ok) {
      removeQuietly(tmp);
      removeQuietly(tmp + ".aux.xml");
      throw fail(why);
    }
  }

  // The old grid is replaced only by a whole new one: the rename replaces a
  // .tif of the name in one step, and only then do the older grids of the
  // name in other formats (which would shadow or outlive it) and the old
  // grid's statistics and style go.
  fs::rename(tmp, finalPath, ec);
  if (ec) {
    removeQuietly(tmp);
    throw fail("cannot rename the finished file into place: " + ec.message());
  }
  removeQuietly(finalPath + ".aux.xml");
  const std::string stemPath = finalPath.substr(0, finalPath.size() - 4);
  removeQuietly(stemPath + ".qml");
  for (int i = 0; i < 8; ++i) {
    std::string other;
    if (fs::exists(stemPath, ec) && gdal::openQuietly(stemPath, GDAL_OF_RASTER)) other = stemPath;
    for (const char* ext : kRasterExtensions) {
      if (!other.empty()) break;
      const std::string candidate = stemPath + ext;
      if (candidate != finalPath && isFile(candidate) && gdal::openQuietly(candidate, GDAL_OF_RASTER))
        other = candidate;
    }
    if (other.empty()) break;
    deleteDatasetFiles(other);
  }
  return finalPath;
}

bool DeleteGridIfExists(const std::string& folder, const std::string& name) {
  try {
    std::string path = findRasterDataset(joinPath(folder, name));
    if (path.empty()) return false;
    deleteDatasetFiles(path);
    return true;
  } catch (...) {
    return true;
  }
}

bool DeleteShapefileIfExists(const std::string& folder, const std::string& name) {
  try {
    std::string stem = endsWithNoCase(name, ".shp") ? name.substr(0, name.size() - 4) : name;
    fs::path dir = folder.empty() ? fs::path(".") : fs::path(folder);
    std::error_code ec;
    std::vector<fs::path> companions;
    bool hasShp = false;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::string fileName = entry.path().filename().string();
      if (fileName.size() <= stem.size() + 1 || fileName.compare(0, stem.size() + 1, stem + ".") != 0) continue;
      std::string ext = lower(fileName.substr(stem.size() + 1));
      if (std::find(kShapefileExtensions.begin(), kShapefileExtensions.end(), ext) == kShapefileExtensions.end())
        continue;
      if (!entry.is_regular_file(ec)) continue;
      if (ext == "shp") hasShp = true;
      companions.push_back(entry.path());
    }
    if (!hasShp) return false;
    bool found = false;
    for (const auto& f : companions)
      if (lower(f.extension().string()) == ".shp" && gdal::openQuietly(f.string(), GDAL_OF_VECTOR)) found = true;
    // A .shp that no longer opens is a broken leftover: clearing the name is
    // what callers want, so its files go too.
    for (const auto& f : companions) removeQuietly(f);
    return found;
  } catch (...) {
    return false;
  }
}

}  // namespace fallowmere
