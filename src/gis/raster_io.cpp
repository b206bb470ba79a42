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
#include "common/memory.h"
#include "common/numbers.h"
#include "common/parallel.h"
#include "gis/gdal_util.h"
#include "gis/grid_blocks.h"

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

std::string requireGridDataset(const std::string& folder, const std::string& name) {
  const std::string path = findRasterDataset((std::filesystem::path(folder) / name).string());
  if (path.empty()) throw IoError("The grid " + name + " does not exist in " + folder);
  return path;
}

namespace {

// Band 1 of the window (north-up rows) of an opened raster into out, its
// grid the window's own.
Raster readWindow(const OpenedRaster& r, const GridWindow& window) {
  if (window.cols <= 0 || window.rows <= 0 || window.col0 < 0 || window.row0 < 0 ||
      window.col0 + window.cols > r.grid.cols || window.row0 + window.rows > r.grid.rows)
    throw IoError("Cannot read the raster dataset " + r.path + ": the window of " + std::to_string(window.cols) +
                  " x " + std::to_string(window.rows) + " cells at column " + std::to_string(window.col0) + ", row " +
                  std::to_string(window.row0) + " is not inside its " + std::to_string(r.grid.cols) + " x " +
                  std::to_string(r.grid.rows) + " cells");
  GDALRasterBandH band = GDALGetRasterBand(r.ds.get(), 1);
  int hasNoData = 0;
  double nd = GDALGetRasterNoDataValue(band, &hasNoData);

  Raster out;
  out.grid = windowGrid(r.grid, window);
  out.cells.resize(window.cellCount());
  const int cols = static_cast<int>(window.cols);
  const int rows = static_cast<int>(window.rows);
  const int col0 = static_cast<int>(window.col0);
  // Rows stored from the south: the window's rows are read from the mirrored band and flipped.
  const int row0 = static_cast<int>(r.southUp ? r.grid.rows - window.row0 - window.rows : window.row0);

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
      if (GDALRasterIO(band, GF_Read, col0, row0 + row, cols, n, buf.data(), cols, n, GDT_Float64, 0, 0) != CE_None)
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
    if (GDALRasterIO(band, GF_Read, col0, row0, cols, rows, out.cells.data(), cols, rows, GDT_Float32, 0, 0) != CE_None)
      throw IoError("Cannot read the raster dataset " + r.path + ": " + gdal::lastError());
  }
  if (r.southUp) {
    for (long top = 0, bottom = out.grid.rows - 1; top < bottom; ++top, --bottom)
      std::swap_ranges(out.cells.begin() + top * out.grid.cols, out.cells.begin() + (top + 1) * out.grid.cols,
                       out.cells.begin() + bottom * out.grid.cols);
  }
  return out;
}

}  // namespace

Raster readRaster(const std::string& path) {
  // GeoTIFF tiles are decoded on several threads when this is set at opening.
  ThreadConfig threads("GDAL_NUM_THREADS", std::to_string(workerThreads()));
  OpenedRaster r = openRaster(path);
  return readWindow(r, wholeGrid(r.grid));
}

Raster readRasterWindow(const std::string& path, const GridWindow& window) {
  ThreadConfig threads("GDAL_NUM_THREADS", std::to_string(workerThreads()));
  OpenedRaster r = openRaster(path);
  return readWindow(r, window);
}

std::vector<Raster> readRasterWindows(const std::string& path, std::span<const GridWindow> windows) {
  ThreadConfig threads("GDAL_NUM_THREADS", std::to_string(workerThreads()));
  OpenedRaster r = openRaster(path);
  std::vector<Raster> out;
  out.reserve(windows.size());
  for (const GridWindow& window : windows) out.push_back(readWindow(r, window));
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

namespace {

// Sums of the cells of one tile that are not NoData; the file's statistics
// combine them in tile order, so they do not depend on how the grid was cut.
struct TileStatistics {
  float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
  double sum = 0, sum2 = 0;
  std::size_t count = 0;
  bool finite = true;
};

// What saveGrid refuses before it writes anything: a bad name, a grid without
// cells or one no GeoTIFF of ours holds, a missing folder.
void checkGridTarget(const GridSpec& g, const std::string& folder, const std::string& name) {
  auto fail = [&](const std::string& why) {
    return IoError("Cannot save the grid " + gridPath(folder, name) + ": " + why);
  };
  // "." and ".." name folders, not grids: saved as "..tif" they would be hidden files.
  const std::string stemName = endsWithNoCase(name, ".tif") ? name.substr(0, name.size() - 4) : name;
  if (stemName.empty() || stemName == "." || stemName == ".." || name.find('/') != std::string::npos)
    throw IoError("Cannot save a grid named '" + name + "' in " + folder + ": that is not a grid name");
  if (g.cols <= 0 || g.rows <= 0) throw fail("it has no cells");
  if (g.cols > INT32_MAX || g.rows > INT32_MAX) throw fail("it has too many columns or rows");
  if (!(g.cellSize > 0) || !std::isfinite(g.cellSize)) throw fail("its cell size is not a positive number");
  std::error_code ec;
  if (!fs::is_directory(folder.empty() ? "." : folder, ec)) throw fail("the folder does not exist");
}

constexpr std::size_t kTileCells = static_cast<std::size_t>(kGridTileSize) * static_cast<std::size_t>(kGridTileSize);

}  // namespace

struct GridWriter::State {
  std::string folder, name, finalPath, tmp;
  GridWriteOptions options;
  gdal::Dataset ds;
  GDALRasterBandH band = nullptr;
  long tilesAcross = 0, tilesDown = 0;
  long nextCol = 0;
  std::vector<TileStatistics> tiles;  // tile column by tile column, north to south
  std::unique_ptr<float[]> column;    // one tile column, tile after tile, while a write lasts
  bool finished = false;

  IoError fail(const std::string& why) const { return IoError("Cannot save the grid " + finalPath + ": " + why); }
  void discard() {
    ds.close();
    removeQuietly(tmp);
    removeQuietly(tmp + ".aux.xml");
  }
};

GridWriter::GridWriter(GridSpec grid, std::string folder, std::string name, GridWriteOptions options)
    : grid_(std::move(grid)), state_(std::make_unique<State>()) {
  State& st = *state_;
  st.folder = std::move(folder);
  st.name = std::move(name);
  st.options = std::move(options);
  st.finalPath = gridPath(st.folder, st.name);
  checkGridTarget(grid_, st.folder, st.name);
  const GridSpec& g = grid_;
  gdal::ensureRegistered();
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  if (!driver) throw st.fail("the GeoTIFF driver is not available");
  st.tmp = tempNameFor(st.folder, fs::path(st.finalPath).filename().string());
  st.tilesAcross = (g.cols + kGridTileSize - 1) / kGridTileSize;
  st.tilesDown = (g.rows + kGridTileSize - 1) / kGridTileSize;

  gdal::QuietErrors quiet;
  CPLStringList co;
  const std::string tile = std::to_string(kGridTileSize);
  co.SetNameValue("TILED", "YES");
  co.SetNameValue("BLOCKXSIZE", tile.c_str());
  co.SetNameValue("BLOCKYSIZE", tile.c_str());
  co.SetNameValue("PREDICTOR", st.options.predictor == GridPredictor::Horizontal ? "2" : "3");
  co.SetNameValue("BIGTIFF", "IF_SAFER");
  // GDAL writes the tiles its threads compress in the order they were given.
  co.SetNameValue("NUM_THREADS", std::to_string(workerThreads()).c_str());
  if (st.options.compression == GridCompression::Zstd) {
    co.SetNameValue("COMPRESS", "ZSTD");
    if (st.options.level > 0) co.SetNameValue("ZSTD_LEVEL", std::to_string(st.options.level).c_str());
  } else {
    co.SetNameValue("COMPRESS", "DEFLATE");
    if (st.options.level > 0) co.SetNameValue("ZLEVEL", std::to_string(st.options.level).c_str());
  }
  st.ds = gdal::Dataset(GDALCreate(driver, st.tmp.c_str(), static_cast<int>(g.cols), static_cast<int>(g.rows), 1,
                                   GDT_Float32, co.List()));
  if (!st.ds) {
    const std::string why = gdal::lastError("cannot create the file");
    st.discard();
    throw st.fail(why);
  }
  std::string why;
  double gt[6] = {g.xmin, g.cellSize, 0.0, g.top(), 0.0, -g.cellSize};
  GDALSetGeoTransform(st.ds.get(), gt);
  if (g.band) GDALSetMetadataItem(st.ds.get(), kBandItem, bandItem(g).c_str(), nullptr);
  if (!g.crsWkt.empty() && GDALSetProjection(st.ds.get(), g.crsWkt.c_str()) != CE_None)
    why = "its coordinate system is not valid: " + gdal::lastError();
  st.band = GDALGetRasterBand(st.ds.get(), 1);
  if (why.empty() && GDALSetRasterNoDataValue(st.band, static_cast<double>(kNoData)) != CE_None)
    why = gdal::lastError("cannot set the NoData value");
  if (why.empty()) {
    BandLabel label = bandLabelFor(st.name);
    if (!st.options.description.empty()) label.description = st.options.description;
    if (!st.options.unit.empty()) label.unit = st.options.unit;
    if (!label.description.empty()) GDALSetDescription(st.band, label.description.c_str());
    if (!label.unit.empty()) GDALSetRasterUnitType(st.band, label.unit.c_str());
  }
  if (!why.empty()) {
    st.discard();
    throw st.fail(why);
  }
  st.tiles.resize(static_cast<std::size_t>(st.tilesAcross) * static_cast<std::size_t>(st.tilesDown));
}

GridWriter::~GridWriter() {
  if (state_ && !state_->finished) {
    gdal::QuietErrors quiet;
    state_->discard();
  }
}

namespace {

// Per compression thread a tile in and a tile out (twice, queued), never
// more than the grid's tiles twice over (in and compressed out).
std::uint64_t compressionQueueBytes(const GridSpec& grid) {
  const auto tilesDown = static_cast<std::uint64_t>((grid.rows + kGridTileSize - 1) / kGridTileSize);
  const auto tilesAcross = static_cast<std::uint64_t>((grid.cols + kGridTileSize - 1) / kGridTileSize);
  const std::uint64_t queue = (std::uint64_t{workerThreads()} * 4 + 2) * kTileCells * sizeof(float);
  return std::min(queue, saturatingProduct(2 * tilesAcross * tilesDown, kTileCells * sizeof(float)));
}

}  // namespace

std::uint64_t GridWriter::memoryFor(const GridSpec& grid) {
  const auto tilesDown = static_cast<std::uint64_t>((grid.rows + kGridTileSize - 1) / kGridTileSize);
  return saturatingSum(saturatingProduct(tilesDown, kTileCells * sizeof(float)), compressionQueueBytes(grid));
}

std::uint64_t GridWriter::heldMemoryFor(const GridSpec& grid) {
  return compressionQueueBytes(grid);
}

void GridWriter::write(const GridWindow& window, std::span<const float> cells, float noData) {
  State& st = *state_;
  if (st.finished || !st.ds) throw st.fail("the grid was already finished");
  const GridSpec& g = grid_;
  const bool aligned = window.row0 == 0 && window.rows == g.rows && window.col0 == st.nextCol && window.cols > 0 &&
                       window.col0 + window.cols <= g.cols &&
                       (window.cols % kGridTileSize == 0 || window.col0 + window.cols == g.cols);
  if (!aligned)
    throw InputError("Cannot save the grid " + st.finalPath + ": the window of " + std::to_string(window.cols) +
                     " columns at column " + std::to_string(window.col0) +
                     " is not the next strip of whole tile columns of the full height");
  if (cells.size() != window.cellCount()) throw st.fail("its cell array does not match its window");

  const long rows = g.rows;
  const auto stride = static_cast<std::size_t>(window.cols);
  const long firstTile = window.col0 / kGridTileSize;
  const long endTile = (window.col0 + window.cols + kGridTileSize - 1) / kGridTileSize;
  // Every cell of the column is set below (the edges padded with NoData).
  st.column.reset(new float[static_cast<std::size_t>(st.tilesDown) * kTileCells]);
  for (long tx = firstTile; tx < endTile; ++tx) {
    const long c0 = tx * kGridTileSize;
    const long tileCols = std::min(kGridTileSize, g.cols - c0);
    const std::size_t fromCol = static_cast<std::size_t>(c0 - window.col0);
    parallelFor(
        0, static_cast<std::size_t>(st.tilesDown),
        [&](std::size_t b, std::size_t e) {
          for (std::size_t ty = b; ty < e; ++ty) {
            float* tileBuf = st.column.get() + ty * kTileCells;
            const long r0 = static_cast<long>(ty) * kGridTileSize;
            const long tileRows = std::min(kGridTileSize, rows - r0);
            TileStatistics t;
            // Four running sums, so the additions do not wait on each other.
            std::array<double, 4> sum{}, sum2{};
            std::size_t k = 0;
            for (long y = 0; y < kGridTileSize; ++y) {
              float* dst = tileBuf + static_cast<std::size_t>(y) * kGridTileSize;
              if (y >= tileRows) {
                std::fill(dst, dst + kGridTileSize, kNoData);
                continue;
              }
              const float* src = cells.data() + static_cast<std::size_t>(r0 + y) * stride + fromCol;
              for (long x = 0; x < tileCols; ++x) {
                const float v = src[x];
                if (v != v || v == noData) {
                  dst[x] = kNoData;
                  continue;
                }
                dst[x] = v;
                if (v == kNoData) continue;
                if (v - v != 0.0f) t.finite = false;  // infinite
                t.lo = std::min(t.lo, v);
                t.hi = std::max(t.hi, v);
                const double d = static_cast<double>(v);
                sum[k & 3] += d;
                sum2[k & 3] += d * d;
                ++k;
              }
              std::fill(dst + tileCols, dst + kGridTileSize, kNoData);
            }
            t.count = k;
            t.sum = (sum[0] + sum[1]) + (sum[2] + sum[3]);
            t.sum2 = (sum2[0] + sum2[1]) + (sum2[2] + sum2[3]);
            st.tiles[static_cast<std::size_t>(tx) * static_cast<std::size_t>(st.tilesDown) + ty] = t;
          }
        },
        1);
    gdal::QuietErrors quiet;
    for (long ty = 0; ty < st.tilesDown; ++ty)
      if (GDALWriteBlock(st.band, static_cast<int>(tx), static_cast<int>(ty),
                         st.column.get() + static_cast<std::size_t>(ty) * kTileCells) != CE_None)
        throw st.fail(gdal::lastError("cannot write the cells"));
  }
  st.column.reset();
  st.nextCol = window.col0 + window.cols;
}

std::string GridWriter::finish() {
  State& st = *state_;
  if (st.finished || !st.ds) throw st.fail("the grid was already finished");
  if (st.nextCol != grid_.cols)
    throw st.fail("only " + std::to_string(st.nextCol) + " of its " + std::to_string(grid_.cols) +
                  " columns were written");
  TileStatistics all;
  for (const TileStatistics& t : st.tiles) {
    all.lo = std::min(all.lo, t.lo);
    all.hi = std::max(all.hi, t.hi);
    all.sum += t.sum;
    all.sum2 += t.sum2;
    all.count += t.count;
    all.finite = all.finite && t.finite;
  }
  {
    gdal::QuietErrors quiet;
    if (all.count > 0 && all.finite) {
      const double count = static_cast<double>(all.count), mean = all.sum / count;
      const double variance = std::max(0.0, all.sum2 / count - mean * mean);
      GDALSetRasterStatistics(st.band, all.lo, all.hi, mean, std::sqrt(variance));
    }
    CPLErrorReset();
    st.ds.close();  // flushes the last tiles; a failure there is an error too
    if (CPLGetLastErrorType() >= CE_Failure) {
      const std::string why = gdal::lastError("cannot finish the file");
      st.discard();
      throw st.fail(why);
    }
  }

  // The old grid is replaced only by a whole new one: the rename replaces a
  // .tif of the name in one step, and only then do the older grids of the
  // name in other formats (which would shadow or outlive it) and the old
  // grid's statistics and style go.
  std::error_code ec;
  const std::string& finalPath = st.finalPath;
  fs::rename(st.tmp, finalPath, ec);
  if (ec) {
    st.discard();
    throw st.fail("cannot rename the finished file into place: " + ec.message());
  }
  st.finished = true;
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

std::string saveGrid(const Raster& raster, const std::string& folder, const std::string& name,
                     const GridWriteOptions& options) {
  if (raster.cells.size() != raster.grid.cellCountTotal()) {
    checkGridTarget(raster.grid, folder, name);
    throw IoError("Cannot save the grid " + gridPath(folder, name) + ": its cell array does not match its grid");
  }
  GridWriter writer(raster.grid, folder, name, options);
  writer.write(wholeGrid(raster.grid), raster.cells, raster.noData);
  return writer.finish();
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
