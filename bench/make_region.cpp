// fallowmere_make_region: writes a synthetic, plausible irrigated basin in
// UTM zone 12N (NAD83, EPSG:26912) for the demo and the benchmarks.
//
// Everything is a pure function of the preset and the seed (own hash-based
// noise, no std:: distributions), so two runs write the same data. The
// outputs are the inputs a user brings:
//   dem.tif                       elevations in metres, real relief
//   stations.shp                  weather stations ("staname", "elevation" in m)
//   wxdata.dbf                    monthly weather ("STN", TM_ TN_ TA_ TD_ SR_ WS_ P_ & month)
//   basin.shp                     the extent provider
//   landcover.shp                 fields with "CropType" and "Descriptio"
//   zones.shp                     zones keyed by the text field "ZoneName"
//   kc_table.dbf                  monthly crop coefficients per crop type
//   IrDB.sqlite                   irrigation methods, their efficiencies per zone and
//                                 default method shares per zone and crop group
//   prism/ppt_ref_01 ... _12.tif  reference precipitation (hundredths of mm)
//   region.json                   what was written and the settings that fit it
// It is a tool, not a stage, so it talks to GDAL/OGR directly.

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// These are also the endings of the field names in wxdata.dbf and kc_table.dbf, such as TM_Jan and
// Kc_Jan, so changing one renames columns.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr double kTwoPi = 6.283185307179586;

struct Preset {
  std::string name;
  long cols = 0, rows = 0;  // DEM
  double cellSize = 0;      // m
  // The upper left corner of the DEM in UTM metres; rows run south from ymax.
  double xmin = 0, ymax = 0;
  int stations = 0;
  bool basinShape = true;  // false: the extent provider is the DEM's rectangle
  int prismFactor = 4;     // reference precipitation cell = prismFactor DEM cells
  double fieldSize = 800;  // m, side of a land cover field
  // Fields on the ranges as well as on the valley floor, so the land cover
  // spans the whole rectangle (the crop grids then cover every cell).
  bool fieldsEverywhere = false;
  std::uint64_t seed = 1;
};

// Leaves the seed at its default; main sets it afterwards. An unknown name throws, with the valid
// names in the message.
Preset presetByName(const std::string& name) {
  Preset p;
  p.name = name;
  if (name == "sample") {
    // 36 km by 32 km. The only preset that keeps basinShape, so the only one with the lobed
    // outline from makeBasin.
    p.cols = 360, p.rows = 320, p.cellSize = 100, p.xmin = 398000, p.ymax = 4630000, p.stations = 30;
  } else if (name == "bench1000") {
    p.cols = 1000, p.rows = 1000, p.cellSize = 30, p.xmin = 390000, p.ymax = 4640000, p.stations = 100;
    p.basinShape = false, p.prismFactor = 8, p.fieldsEverywhere = true;
  } else if (name == "bench4000") {
    // 120 km a side. With 1600 m fields this gives 75 x 75 field places, where the default 800 m
    // would give four times as many.
    p.cols = 4000, p.rows = 4000, p.cellSize = 30, p.xmin = 360000, p.ymax = 4680000, p.stations = 100;
    p.basinShape = false, p.prismFactor = 16, p.fieldSize = 1600, p.fieldsEverywhere = true;
  } else if (name == "bench10000") {
    // 300 km a side at 30 m, for checking how the large-grid runs scale.
    // Fields on the valley floor only, so the land cover stays a file of
    // ordinary size.
    p.cols = 10000, p.rows = 10000, p.cellSize = 30, p.xmin = 300000, p.ymax = 4800000, p.stations = 100;
    p.basinShape = false, p.prismFactor = 32, p.fieldSize = 3200, p.fieldsEverywhere = false;
  } else if (name == "bench20000") {
    // 600 km a side at 30 m: the size a grid larger than memory is tested at.
    p.cols = 20000, p.rows = 20000, p.cellSize = 30, p.xmin = 200000, p.ymax = 4900000, p.stations = 100;
    p.basinShape = false, p.prismFactor = 64, p.fieldSize = 8000, p.fieldsEverywhere = true;
  } else {
    throw std::runtime_error("unknown preset '" + name + "' (sample, bench1000, bench4000, bench10000, bench20000)");
  }
  return p;
}

// ---- deterministic noise ---------------------------------------------------

std::uint64_t mix(std::uint64_t x) {
  // Unsigned arithmetic wraps at 64 bits, which the language defines, so the result is the same on
  // all platforms. The shifts with xor and the odd multipliers can each be undone, so two
  // different inputs never give the same output. Changing a constant changes all the generated
  // data.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Mixes after each argument, so their order counts: (1, 2) and (2, 1) give unrelated values.
// Callers outside the terrain noise pass a fixed number as a (500 for the basin, 1000 for
// stations, 2000 and up for weather, 3000 and 3001 for fields), which keeps their draws apart
// under one seed.
std::uint64_t hash(std::uint64_t seed, std::int64_t a, std::int64_t b = 0, std::int64_t c = 0) {
  std::uint64_t h = mix(seed);
  h = mix(h ^ static_cast<std::uint64_t>(a));
  h = mix(h ^ static_cast<std::uint64_t>(b));
  return mix(h ^ static_cast<std::uint64_t>(c));
}

// Uniform in [0, 1).
double unit(std::uint64_t h) {
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The
  // largest result is therefore 1 - 2^-53 and never rounds up to 1.
  return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}
// Uniform in [-1, 1).
double signedUnit(std::uint64_t h) {
  return 2.0 * unit(h) - 1.0;
}

// Maps 0 to 0, 0.5 to 0.5 and 1 to 1 with zero slope and curvature at both ends, so noise cells
// join without visible creases.
double fade(double t) {
  return t * t * t * (t * (t * 6 - 15) + 10);
}

// Gives every whole-number lattice point a random value in [-1, 1) and blends the four around (x,
// y). Neighbouring cells share their corner values, so the surface is continuous, and a blend
// never leaves the range of its corners.
double valueNoise(std::uint64_t seed, double x, double y) {
  // floor, not a cast, picks the lattice cell: a cast would round -0.5 to 0 and make tx negative.
  double fx = std::floor(x), fy = std::floor(y);
  auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
  double tx = fade(x - fx), ty = fade(y - fy);
  double v00 = signedUnit(hash(seed, ix, iy)), v10 = signedUnit(hash(seed, ix + 1, iy));
  double v01 = signedUnit(hash(seed, ix, iy + 1)), v11 = signedUnit(hash(seed, ix + 1, iy + 1));
  double a = v00 + (v10 - v00) * tx, b = v01 + (v11 - v01) * tx;
  return a + (b - a) * ty;
}

// Adds layers of noise, each about twice as fine and half as strong as the one before. Dividing by
// the sum of the weights (0.5 + 0.25 + 0.125 = 0.875 for three octaves) keeps the result within -1
// to 1. octaves must be at least 1, otherwise this is 0 / 0.
double fbm(std::uint64_t seed, double x, double y, int octaves) {
  double sum = 0, amp = 0.5, norm = 0;
  for (int o = 0; o < octaves; ++o) {
    sum += amp * valueNoise(seed + static_cast<std::uint64_t>(o) * 7919, x, y);
    norm += amp;
    // A factor of 2.03 instead of 2 keeps the lattice lines of the layers from falling on top of
    // each other.
    x *= 2.03, y *= 2.03, amp *= 0.5;
  }
  return sum / norm;
}

// Rises from 0 at e0 to 1 at e1 and is flat beyond both. e0 and e1 must differ because of the
// division.
double smoothstep(double e0, double e1, double x) {
  double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// ---- the landscape -----------------------------------------------------------

// A north-south valley floor near 1300 m between a western range (~2500 m)
// and a higher eastern range (~2900 m), cut by side canyons; u runs west to
// east and v north to south over the DEM, both 0..1.
struct Landscape {
  std::uint64_t seed;

  // The two waves add up to at most 0.10, so the valley axis stays between 0.4 and 0.6 of the
  // width.
  double axis(double v) const {
    return 0.5 + 0.07 * std::sin(kTwoPi * (1.2 * v + 0.1)) + 0.03 * std::sin(kTwoPi * 3.1 * v);
  }
  // Stays between 0.11 and 0.19, so elevation can divide by it.
  double halfWidth(double v) const { return 0.15 + 0.04 * std::sin(kTwoPi * 0.8 * v + 0.5); }

  double elevation(double u, double v) const {
    // Negative west of the axis, positive east of it; the sign picks the height of the range
    // below.
    double d = u - axis(v);
    double w = halfWidth(v);
    // 0 on the valley floor, 1 from 0.27 of the width beyond its edge. It scales both the range
    // and the roughness, so the floor varies by up to 25 m and the high ground by up to 305 m.
    double mountain = smoothstep(w, w + 0.27, std::abs(d));
    // The floor climbs 70 m from north to south and 45 m from the axis to its edge: at v = 0.5 it
    // is 1325 m on the axis and 1370 m at the edge.
    double floor = 1290.0 + 70.0 * v + 45.0 * std::min(std::abs(d) / w, 1.0);
    double range = d < 0 ? 1150.0 : 1450.0;
    double n = fbm(seed, u * 7.0, v * 7.0, 6);
    // The noise lies between -1 and 1, so ridges is highest, at 1, where the noise crosses zero.
    // canyon then scales the range by 0.75 to 1.25.
    double ridges = 1.0 - std::abs(fbm(seed + 101, u * 4.0, v * 4.0, 4));  // sharp crests, incised canyons
    double canyon = 0.75 + 0.5 * ridges * ridges;
    return floor + mountain * range * canyon + (25.0 + 280.0 * mountain) * n;
  }
};

// ---- GDAL helpers -------------------------------------------------------------

struct DatasetCloser {
  // GDALClose also writes out what is still buffered, so an output file is complete only once its
  // DatasetPtr has gone out of scope.
  void operator()(GDALDataset* d) const { GDALClose(d); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

OGRSpatialReference utm12n() {
  OGRSpatialReference srs;
  if (srs.importFromEPSG(26912) != OGRERR_NONE) throw std::runtime_error("EPSG:26912 is not known to PROJ");
  // Makes x the easting and y the northing, whatever axis order the EPSG definition gives.
  srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return srs;
}

// cells must hold cols * rows values, row by row from the north-west corner; the size is not
// checked here.
void writeGeoTiff(const std::filesystem::path& path, const std::vector<float>& cells, long cols, long rows, double xmin,
                  double ymax, double cellSize, const OGRSpatialReference& srs, float noData) {
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!driver) throw std::runtime_error("GDAL has no GTiff driver");
  std::filesystem::remove(path);
  char** options = nullptr;
  options = CSLSetNameValue(options, "TILED", "YES");
  options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
  // Predictor 3 is the floating-point one and goes with GDT_Float32 below; another cell type would
  // need a different predictor.
  options = CSLSetNameValue(options, "PREDICTOR", "3");
  // Lets GDAL switch to BigTIFF when the file might outgrow the 4 GB of a classic TIFF. The
  // largest preset holds 1.6 GB of cells before compression.
  options = CSLSetNameValue(options, "BIGTIFF", "IF_SAFER");
  DatasetPtr ds(
      driver->Create(path.string().c_str(), static_cast<int>(cols), static_cast<int>(rows), 1, GDT_Float32, options));
  // Freed before the check, so a failed Create does not leak the list.
  CSLDestroy(options);
  if (!ds) throw std::runtime_error("cannot create " + path.string());
  // The order GDAL expects: left edge, cell width, 0, top edge, 0, cell height. The height is
  // negative because rows run south.
  double gt[6] = {xmin, cellSize, 0, ymax, 0, -cellSize};
  ds->SetGeoTransform(gt);
  ds->SetSpatialRef(&srs);
  GDALRasterBand* band = ds->GetRasterBand(1);
  band->SetNoDataValue(noData);
  // RasterIO takes a non-const buffer for reading and writing alike; with GF_Write it only reads
  // from it, hence the const_cast.
  if (band->RasterIO(GF_Write, 0, 0, static_cast<int>(cols), static_cast<int>(rows), const_cast<float*>(cells.data()),
                     static_cast<int>(cols), static_cast<int>(rows), GDT_Float32, 0, 0) != CE_None)
    throw std::runtime_error("cannot write " + path.string());
}

// Also makes the plain .dbf tables: their callers pass a .dbf path and create a layer without
// geometry. Because all companions with the same base name are deleted, two outputs in a folder
// must not share one.
DatasetPtr createShapefile(const std::filesystem::path& path) {
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
  if (!driver) throw std::runtime_error("GDAL has no ESRI Shapefile driver");
  // Remove every companion of an earlier run first.
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj", ".cpg", ".qix"}) {
    // replace_extension changes the path in place, so it works on a copy.
    auto p = path;
    std::filesystem::remove(p.replace_extension(ext));
  }
  DatasetPtr ds(driver->Create(path.string().c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  if (!ds) throw std::runtime_error("cannot create " + path.string());
  return ds;
}

// The layer belongs to the dataset and must not be used after ds is closed. srs is null for the
// tables, which have no geometry.
OGRLayer* createLayer(GDALDataset& ds, const std::string& name, const OGRSpatialReference* srs,
                      OGRwkbGeometryType type) {
  OGRLayer* layer = ds.CreateLayer(name.c_str(), const_cast<OGRSpatialReference*>(srs), type, nullptr);
  if (!layer) throw std::runtime_error("cannot create layer " + name);
  return layer;
}

// DBF field names hold at most ten characters, so a longer name would not come back as written.
void addField(OGRLayer& layer, const char* name, OGRFieldType type, int width, int precision = 0) {
  OGRFieldDefn field(name, type);
  field.SetWidth(width);
  field.SetPrecision(precision);
  if (layer.CreateField(&field) != OGRERR_NONE) throw std::runtime_error(std::string("cannot add field ") + name);
}

void addFeature(OGRLayer& layer, OGRFeature& feature) {
  if (layer.CreateFeature(&feature) != OGRERR_NONE) throw std::runtime_error("cannot write a feature");
}

// ---- the region ----------------------------------------------------------------

struct Point {
  double x, y;
};

// Counts how many edges a ray from (x, y) towards larger x crosses; an odd count means inside. j
// starts at the last vertex, so the ring need not repeat its first point, and an empty ring gives
// false.
bool insidePolygon(const std::vector<Point>& ring, double x, double y) {
  bool inside = false;
  for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const Point &a = ring[i], &b = ring[j];
    // Comparing with > at both ends counts a vertex lying exactly on the ray once, not twice. It
    // also skips horizontal edges, so b.y - a.y is never zero in the division.
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

// closeRings adds the first point again where needed, so callers pass open rings. addRing copies
// the ring, which may therefore be a local.
OGRPolygon toPolygon(const std::vector<Point>& ring) {
  OGRLinearRing r;
  for (const auto& p : ring) r.addPoint(p.x, p.y);
  r.closeRings();
  OGRPolygon polygon;
  polygon.addRing(&r);
  return polygon;
}

struct Station {
  std::string name;
  double x, y, elevation;
};

// Monthly climate of the valley floor at 1300 m (northern Great Basin).
constexpr double kTmax[12] = {1.8, 5.2, 11.0, 16.6, 22.0, 27.8, 33.1, 32.0, 26.1, 18.3, 9.1, 2.4};
constexpr double kTmin[12] = {-10.2, -7.4, -2.9, 0.8, 5.0, 9.2, 13.1, 12.0, 6.6, 1.0, -4.1, -9.0};
// Kelvins below the minimum temperature, not below the maximum or the mean.
constexpr double kDewDepression[12] = {1.5, 2.0, 3.0, 4.0, 5.0, 6.5, 7.5, 7.0, 6.0, 4.0, 2.5, 1.5};
constexpr double kSolar[12] = {8.2, 11.6, 16.1, 20.9, 24.8, 28.1, 28.4, 25.0, 20.0, 14.1, 9.1, 7.2};
constexpr double kWind[12] = {2.1, 2.4, 2.9, 3.2, 3.1, 2.9, 2.7, 2.6, 2.4, 2.3, 2.1, 2.0};
// In inches: writeWeather stores them as they are, while writePrism multiplies by 2540 to get
// hundredths of a millimetre.
constexpr double kPrecipIn[12] = {1.35, 1.25, 1.60, 1.85, 1.95, 1.10, 0.70, 0.85, 1.15, 1.40, 1.40, 1.35};
// Lapse rates, K per km: maximum temperatures fall faster with height than
// minimum temperatures (winter inversions flatten the minimum's line).
constexpr double kLapseMax[12] = {5.0, 5.6, 6.6, 7.2, 7.5, 7.6, 7.4, 7.2, 7.0, 6.4, 5.6, 5.0};
constexpr double kLapseMin[12] = {1.5, 2.0, 3.2, 4.0, 4.4, 4.6, 4.6, 4.4, 4.0, 3.2, 2.2, 1.5};

struct Crop {
  const char* type;
  const char* description;
  std::array<double, 12> kc;
};
// type is the key that joins landcover.shp to kc_table.dbf, as both are written from here. The
// order must match kCropShare.
constexpr Crop kCrops[] = {
    {"Alfalfa", "Hay", {0, 0, 0.45, 0.80, 0.95, 1.00, 1.00, 0.95, 0.90, 0.70, 0, 0}},
    {"Grass Pasture", "Pasture", {0, 0, 0.40, 0.75, 0.85, 0.90, 0.90, 0.85, 0.80, 0.65, 0, 0}},
    {"Corn", "Row Crop", {0, 0, 0, 0.25, 0.40, 0.85, 1.15, 1.10, 0.70, 0.30, 0, 0}},
    {"Sugar Beets", "Row Crop", {0, 0, 0, 0.30, 0.50, 0.90, 1.10, 1.10, 0.95, 0.60, 0, 0}},
    {"Spring Grain", "Grain", {0, 0, 0.20, 0.60, 1.05, 1.10, 0.55, 0.20, 0, 0, 0, 0}},
    {"Winter Wheat", "Grain", {0, 0, 0.45, 0.85, 1.10, 1.05, 0.45, 0, 0, 0.30, 0.35, 0}},
    {"Potatoes", "Row Crop", {0, 0, 0, 0, 0.45, 0.90, 1.10, 1.05, 0.75, 0, 0, 0}},
    {"Orchard", "Orchard", {0, 0, 0.45, 0.70, 0.85, 0.95, 0.95, 0.95, 0.85, 0.65, 0, 0}},
};
// One share per entry of kCrops, in the same order, adding up to 1.
constexpr double kCropShare[] = {0.30, 0.18, 0.14, 0.08, 0.10, 0.08, 0.07, 0.05};

class RegionWriter {
 public:
  // land_ reads the seed from the member p_, because the parameter has been moved from by then.
  RegionWriter(Preset preset, std::filesystem::path out)
      : p_(std::move(preset)), out_(std::move(out)), land_{p_.seed}, srs_(utm12n()) {}

  // The order matters: makeBasin must run before the basin, land cover, zones and manifest are
  // written, and makeStations before the stations, weather and manifest. Creating the prism folder
  // creates the output folder as well.
  void run() {
    std::filesystem::create_directories(out_ / "prism");
    writeDem();
    makeBasin();
    writeBasin();
    makeStations();
    writeStations();
    writeWeather();
    writeLandCover();
    writeZones();
    writeIrrigationDatabase();
    writeKcTable();
    writePrism();
    writeManifest();
  }

 private:
  double width() const { return static_cast<double>(p_.cols) * p_.cellSize; }
  double height() const { return static_cast<double>(p_.rows) * p_.cellSize; }
  double u(double x) const { return (x - p_.xmin) / width(); }
  // Measured from the top edge, so v grows southwards while y falls.
  double v(double y) const { return (p_.ymax - y) / height(); }
  double elevationAt(double x, double y) const { return land_.elevation(u(x), v(y)); }
  // Rounds to a multiple of the cell size. That is a DEM cell edge when the DEM's corner is itself
  // such a multiple, as with the sample preset's 398000 and 4630000 at 100 m.
  double snap(double value) const { return std::round(value / p_.cellSize) * p_.cellSize; }

  // Holds the whole grid in memory: 20,000 x 20,000 floats take 1.6 GB.
  void writeDem() {
    std::vector<float> cells(static_cast<std::size_t>(p_.cols) * static_cast<std::size_t>(p_.rows));
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
    unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        // Thread t takes the rows t, t + threads, t + 2 * threads and so on. No two threads write
        // the same cell, so no lock is needed, and the result does not depend on the number of
        // threads.
        for (long r = t; r < p_.rows; r += threads)
          for (long c = 0; c < p_.cols; ++c) {
            // The height is taken at the cell's centre, hence the 0.5.
            double x = p_.xmin + (static_cast<double>(c) + 0.5) * p_.cellSize;
            double y = p_.ymax - (static_cast<double>(r) + 0.5) * p_.cellSize;
            cells[static_cast<std::size_t>(r) * static_cast<std::size_t>(p_.cols) + static_cast<std::size_t>(c)] =
                static_cast<float>(std::round(elevationAt(x, y) * 10.0) / 10.0);
          }
      });
    // All threads must finish before cells is written out; they also hold references to it.
    for (auto& th : pool) th.join();
    writeGeoTiff(out_ / "dem.tif", cells, p_.cols, p_.rows, p_.xmin, p_.ymax, p_.cellSize, srs_, -9999.0f);
  }

  // The basin outline: a lobed oval over the valley, its vertices on the
  // cell lattice so that the modelling extent falls on DEM cell edges.
  void makeBasin() {
    basin_.clear();
    // The rectangle is an open ring, clockwise from the north-west corner, like the lobed outline
    // below.
    if (!p_.basinShape) {
      double xmax = p_.xmin + width(), ymin = p_.ymax - height();
      basin_ = {{p_.xmin, p_.ymax}, {xmax, p_.ymax}, {xmax, ymin}, {p_.xmin, ymin}};
      return;
    }
    const int n = 72;
    double cx = p_.xmin + 0.5 * width(), cy = p_.ymax - 0.5 * height();
    for (int i = 0; i < n; ++i) {
      double theta = -kTwoPi * i / n;  // clockwise, as shapefile outer rings are
      // r stays within 0.83 and 1.17, so the outline reaches at most 0.41 * 1.17 = 0.48 of the
      // width from the centre, just short of the edge at 0.5.
      double r = 1.0 + 0.09 * std::sin(3 * theta + 1.0) + 0.05 * std::sin(5 * theta + 2.0) +
                 0.03 * signedUnit(hash(p_.seed, 500, i));
      double x = cx + 0.41 * width() * r * std::cos(theta);
      double y = cy + 0.41 * height() * r * std::sin(theta);
      // Keeps the outline two cells inside the DEM. In the sample preset the farthest vertex is
      // 17,269 m east or west of the centre and the limit is 17,800 m, so this only acts if the
      // shape or the size is changed.
      x = std::clamp(x, p_.xmin + 2 * p_.cellSize, p_.xmin + width() - 2 * p_.cellSize);
      y = std::clamp(y, p_.ymax - height() + 2 * p_.cellSize, p_.ymax - 2 * p_.cellSize);
      basin_.push_back({snap(x), snap(y)});
    }
  }

  // SetGeometry copies the polygon, so the local one may go away; the file is finished when ds
  // closes at the end.
  void writeBasin() {
    auto ds = createShapefile(out_ / "basin.shp");
    OGRLayer* layer = createLayer(*ds, "basin", &srs_, wkbPolygon);
    addField(*layer, "Name", OFTString, 40);
    OGRFeature feature(layer->GetLayerDefn());
    feature.SetField("Name", "Irrigated basin");
    OGRPolygon polygon = toPolygon(basin_);
    feature.SetGeometry(&polygon);
    addFeature(*layer, feature);
  }

  // Stations sit mostly on the valley floor, where people live, with a few
  // on the benches and the ridges so the lapse line is well supported.
  void makeStations() {
    stations_.clear();
    // Draws places until enough are kept. The attempt number goes into the hash, so a rejected
    // place is followed by a new one and the same seed always gives the same stations.
    for (std::int64_t attempt = 0; static_cast<int>(stations_.size()) < p_.stations; ++attempt) {
      // Keeps stations 3 percent of the width and height away from the DEM's edges. The last hash
      // argument (1, 2 or 3) separates the draws for x, y and acceptance.
      double x = p_.xmin + (0.03 + 0.94 * unit(hash(p_.seed, 1000, attempt, 1))) * width();
      double y = p_.ymax - (0.03 + 0.94 * unit(hash(p_.seed, 1000, attempt, 2))) * height();
      double e = elevationAt(x, y);
      // The chance to keep a place is 1 at 1300 m or lower, about 0.49 at 1650 m, and never under
      // 0.2, so the loop comes to an end even on high ground.
      double keep = 0.2 + 0.8 * std::exp(-(e - 1300.0) / 350.0);
      if (unit(hash(p_.seed, 1000, attempt, 3)) > keep) continue;
      char name[16];
      // Numbered by stations kept, not by attempts, so the names run from STA001 without gaps.
      std::snprintf(name, sizeof name, "STA%03d", static_cast<int>(stations_.size()) + 1);
      stations_.push_back({name, std::round(x), std::round(y), std::round(e)});
    }
  }

  void writeStations() {
    auto ds = createShapefile(out_ / "stations.shp");
    OGRLayer* layer = createLayer(*ds, "stations", &srs_, wkbPoint);
    addField(*layer, "staname", OFTString, 16);
    addField(*layer, "elevation", OFTReal, 10, 1);
    for (const auto& s : stations_) {
      OGRFeature feature(layer->GetLayerDefn());
      feature.SetField("staname", s.name.c_str());
      feature.SetField("elevation", s.elevation);
      OGRPoint point(s.x, s.y);
      feature.SetGeometry(&point);
      addFeature(*layer, feature);
    }
  }

  // The value depends only on the seed and the three arguments, not on the order of calls.
  // writeWeather uses the parameters 0 to 5 and writeLandCover 7; a new use needs its own number
  // or it repeats the same noise.
  double noise(std::size_t station, int month, int parameter) const {
    return signedUnit(hash(p_.seed, 2000 + parameter, static_cast<std::int64_t>(station), month));
  }

  void writeWeather() {
    auto ds = createShapefile(out_ / "wxdata.dbf");
    OGRLayer* layer = createLayer(*ds, "wxdata", nullptr, wkbNone);
    addField(*layer, "STN", OFTString, 16);
    const char* prefixes[] = {"TM_", "TN_", "TA_", "TD_", "SR_", "WS_", "P_"};
    for (const char* prefix : prefixes)
      for (const char* month : kMonths) addField(*layer, (std::string(prefix) + month).c_str(), OFTReal, 9, 2);
    // Rows in an order other than the shapefile's: the join is by key.
    std::vector<std::size_t> order(stations_.size());
    // Multiplying by 7 visits every station once as long as 7 does not divide the count: 30
    // stations give 3, 10, 17, 24, 1 and so on.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i * 7 + 3) % order.size();
    // With a multiple of 7 the formula above would repeat some stations and miss others, so the
    // order is simply reversed instead.
    if (std::gcd(order.size(), std::size_t{7}) != 1)
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
    for (std::size_t k : order) {
      const Station& s = stations_[k];
      // Kilometres above 1300 m, the height the monthly tables hold for; negative below it.
      double dz = (s.elevation - 1300.0) / 1000.0;
      double east = u(s.x) - 0.5;
      OGRFeature feature(layer->GetLayerDefn());
      feature.SetField("STN", s.name.c_str());
      for (int m = 0; m < 12; ++m) {
        std::string mon = kMonths[m];
        // A station at 2300 m has dz = 1, so in the middle of the DEM its July maximum is 33.1 -
        // 7.4 = 25.7, give or take 0.6 of noise. The east term makes it up to 0.4 cooler at the
        // eastern edge and as much warmer at the western one.
        double tm = kTmax[m] - kLapseMax[m] * dz + 0.6 * noise(k, m, 0) - 0.8 * east;
        double tn = kTmin[m] - kLapseMin[m] * dz + 0.6 * noise(k, m, 1) - 0.5 * east;
        // Starts from tn, noise included, so the dew point stays below the minimum: even at dz = 2
        // the smallest gap is 1.5 * 0.7 - 0.4 = 0.65.
        double td = tn - kDewDepression[m] * (1.0 - 0.15 * dz) + 0.4 * noise(k, m, 2);
        double sr = kSolar[m] * (1.0 + 0.03 * dz) + 0.5 * noise(k, m, 3);
        double ws = kWind[m] + 0.6 * dz + 0.3 * noise(k, m, 4);
        double pr = kPrecipIn[m] * (1.0 + 0.7 * dz) * (1.0 + 0.12 * noise(k, m, 5));
        // Rounds to the two decimals the fields were declared with.
        auto set = [&](const char* prefix, double value) {
          feature.SetField((std::string(prefix) + mon).c_str(), std::round(value * 100.0) / 100.0);
        };
        set("TM_", tm);
        set("TN_", tn);
        set("TA_", 0.5 * (tm + tn));
        set("TD_", td);
        set("SR_", sr);
        set("WS_", std::max(ws, 0.3));
        set("P_", std::max(pr, 0.0));
      }
      addFeature(*layer, feature);
    }
  }

  // Square fields on the valley floor inside the basin, a crop each.
  void writeLandCover() {
    auto ds = createShapefile(out_ / "landcover.shp");
    OGRLayer* layer = createLayer(*ds, "landcover", &srs_, wkbPolygon);
    addField(*layer, "CropType", OFTString, 40);
    addField(*layer, "Descriptio", OFTString, 40);
    addField(*layer, "Acres", OFTReal, 12, 2);
    // The cast cuts off a partial field at the east and south edges; the sample preset divides
    // evenly into 45 x 40 places.
    long nx = static_cast<long>(width() / p_.fieldSize), ny = static_cast<long>(height() / p_.fieldSize);
    double gap = 15.0;                           // roads and ditches between fields
    if (ds->StartTransaction() != OGRERR_NONE) { /* the shapefile driver has none; fine */
    }
    for (long j = 0; j < ny; ++j)
      for (long i = 0; i < nx; ++i) {
        double x0 = p_.xmin + static_cast<double>(i) * p_.fieldSize,
               y0 = p_.ymax - static_cast<double>(j) * p_.fieldSize;
        double cx = x0 + 0.5 * p_.fieldSize, cy = y0 - 0.5 * p_.fieldSize;
        // Only the centre is tested, so a field may reach across the basin's outline.
        if (!insidePolygon(basin_, cx, cy)) continue;
        double e = elevationAt(cx, cy);
        // The limit wavers between 1380 m and 1460 m from field to field, so the farmed land does
        // not end along one contour line.
        if (!p_.fieldsEverywhere && e > 1420.0 + 40.0 * noise(static_cast<std::size_t>(i), static_cast<int>(j), 7))
          continue;
        if (unit(hash(p_.seed, 3000, i, j)) < 0.12) continue;  // farmsteads, wetlands, towns
        // Uses another number than the draw above. With 3000 again, pick would never be below 0.12
        // and the first crop would lose part of its share.
        double pick = unit(hash(p_.seed, 3001, i, j)), acc = 0;
        std::size_t c = 0;
        // Walks the running sum of the shares: pick = 0.5 passes 0.30 and 0.48 and stops at 0.62,
        // which is Corn. The last crop is never compared but takes whatever is left, so c stays a
        // valid index even if the sum rounds to just under 1.
        for (; c + 1 < std::size(kCrops); ++c) {
          acc += kCropShare[c];
          if (pick < acc) break;
        }
        std::vector<Point> ring = {{x0 + gap, y0 - gap},
                                   {x0 + p_.fieldSize - gap, y0 - gap},
                                   {x0 + p_.fieldSize - gap, y0 - p_.fieldSize + gap},
                                   {x0 + gap, y0 - p_.fieldSize + gap}};
        OGRFeature feature(layer->GetLayerDefn());
        feature.SetField("CropType", kCrops[c].type);
        feature.SetField("Descriptio", kCrops[c].description);
        double side = p_.fieldSize - 2 * gap;
        // Square metres to acres: an 800 m field is 770 m a side after the gaps, 592,900 square
        // metres or 146.51 acres.
        feature.SetField("Acres", std::round(side * side / 4046.8564224 * 100.0) / 100.0);
        OGRPolygon polygon = toPolygon(ring);
        feature.SetGeometry(&polygon);
        addFeature(*layer, feature);
      }
  }

  // Four zones: bands across the basin, clipped to its outline.
  void writeZones() {
    auto ds = createShapefile(out_ / "zones.shp");
    OGRLayer* layer = createLayer(*ds, "zones", &srs_, wkbPolygon);
    addField(*layer, "ZoneName", OFTString, 30);
    addField(*layer, "ZoneNo", OFTInteger, 4);
    // The same names stand in writeIrrigationDatabase as ZONEUNIT; change both lists together or
    // the database no longer matches the zones.
    const char* names[] = {"North Valley", "Central Valley", "South Valley", "Upper Bench"};
    double ymaxB = basin_[0].y, yminB = basin_[0].y;
    for (const auto& q : basin_) ymaxB = std::max(ymaxB, q.y), yminB = std::min(yminB, q.y);
    OGRPolygon basin = toPolygon(basin_);
    // The zones take 30, 30, 25 and 15 percent of the basin's height, from north to south.
    // Neighbouring bands use the same snapped cut, so they neither overlap nor leave a gap.
    double cuts[] = {ymaxB, snap(ymaxB - 0.3 * (ymaxB - yminB)), snap(ymaxB - 0.6 * (ymaxB - yminB)),
                     snap(ymaxB - 0.85 * (ymaxB - yminB)), yminB};
    for (int z = 0; z < 4; ++z) {
      std::vector<Point> band = {
          {p_.xmin, cuts[z]}, {p_.xmin + width(), cuts[z]}, {p_.xmin + width(), cuts[z + 1]}, {p_.xmin, cuts[z + 1]}};
      OGRPolygon bandPolygon = toPolygon(band);
      // Intersection returns a new geometry that the caller owns, or null on failure, so the
      // pointer is checked before its use.
      std::unique_ptr<OGRGeometry> zone(basin.Intersection(&bandPolygon));
      if (!zone || zone->IsEmpty()) throw std::runtime_error("a zone came out empty (GDAL without GEOS?)");
      OGRFeature feature(layer->GetLayerDefn());
      feature.SetField("ZoneName", names[z]);
      feature.SetField("ZoneNo", z + 1);
      feature.SetGeometry(zone.get());
      addFeature(*layer, feature);
    }
  }

  // The irrigation database of the four zones: four methods with their
  // application efficiencies (in percent), the zones' own efficiencies, and
  // default shares (in percent of the irrigated area) per zone and per zone
  // and crop group (the groups the land-use descriptions map to).
  void writeIrrigationDatabase() {
    static const char* const kZoneNames[] = {"North Valley", "Central Valley", "South Valley", "Upper Bench"};
    static const char* const kMethods[] = {"Flood", "Sprinkler", "Center Pivot", "Drip"};
    static const double kEfficiency[] = {45, 70, 85, 90};
    static const char* const kMethodDescription[] = {"Surface flood and furrow", "Hand and wheel lines",
                                                     "Centre pivot sprinklers", "Drip and micro-sprinklers"};
    // Per zone: zone-wide shares, then the efficiency offsets of its water and soils.
    static const double kZoneShares[4][4] = {{40, 30, 25, 5}, {30, 25, 40, 5}, {20, 25, 50, 5}, {60, 30, 10, 0}};
    // Percentage points added to every method of a zone: Flood on the Upper Bench gets 45 - 5 =
    // 40. The highest result is 90 + 3 = 93, so none passes 100.
    static const double kZoneOffset[4] = {0, 2, 3, -5};
    struct Group {
      const char* name;
      double shares[4];
    };
    // The shares follow the order of kMethods, and every row adds up to 100, as do the rows of
    // kZoneShares.
    static const Group kGroups[] = {{"Hay", {45, 25, 30, 0}},        {"Pasture/Hay Crops", {70, 25, 5, 0}},
                                    {"Row Crop", {25, 15, 55, 5}},   {"Barley", {20, 30, 50, 0}},
                                    {"Orchard", {15, 35, 0, 50}}};
    const std::filesystem::path path = out_ / "IrDB.sqlite";
    // The CREATE TABLE statements below would fail on a file left by an earlier run.
    std::filesystem::remove(path);
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.string().c_str(), &raw) != SQLITE_OK) {
      // sqlite3_open usually hands back a handle even when it fails, and that has to be closed
      // too.
      sqlite3_close(raw);
      throw std::runtime_error("cannot create " + path.string());
    }
    // Closes the database on every way out. If something throws before COMMIT, closing rolls the
    // open transaction back.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    auto exec = [&](const std::string& sql) {
      if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot write " + path.string() + ": " + sqlite3_errmsg(db.get()));
    };
    // Rows of text and numbers through one prepared statement each.
    struct Value {
      // The constructors are implicit on purpose: a braced list can then mix text and numbers, as
      // the insert calls below do.
      Value(const char* t) : isText(true), text(t) {}
      Value(double v) : number(v) {}
      bool isText = false;
      std::string text;
      double number = 0;
    };
    // values must be in the order of the question marks in sql.
    auto insert = [&](const std::string& sql, const std::vector<Value>& values) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot write " + path.string() + ": " + sqlite3_errmsg(db.get()));
      for (std::size_t i = 0; i < values.size(); ++i) {
        // SQLite numbers its parameters from 1.
        int k = static_cast<int>(i) + 1;
        if (values[i].isText)
          sqlite3_bind_text(st, k, values[i].text.c_str(), -1, SQLITE_TRANSIENT);
        else
          sqlite3_bind_double(st, k, values[i].number);
      }
      int rc = sqlite3_step(st);
      // Finalized before the result is tested, so the statement is freed on failure as well;
      // sqlite3_close refuses to close while one is left.
      sqlite3_finalize(st);
      if (rc != SQLITE_DONE) throw std::runtime_error("cannot write " + path.string() + ": " + sqlite3_errmsg(db.get()));
    };
    std::string methodColumns, placeholders;
    // Adds one column and one ", ?" per method, so tables and inserts keep the same width if a
    // method is added. The quotes are needed because Center Pivot contains a space.
    for (const char* m : kMethods) methodColumns += std::string(", \"") + m + "\" DOUBLE", placeholders += ", ?";
    // One transaction for all 44 rows; otherwise SQLite would commit to disk after every
    // statement.
    exec("BEGIN");
    exec("CREATE TABLE \"IRMDDef\" (\"IRMD\" TEXT(50), \"IRMDEF\" DOUBLE, \"IRMDDES\" TEXT(255))");
    exec("CREATE TABLE \"IRMD\" (\"ZONEUNIT\" TEXT(50), \"IRMD\" TEXT(50), \"IRMDEF\" DOUBLE, \"IRMDDES\" TEXT(255))");
    exec("CREATE TABLE \"IR_Dis_1\" (\"ZONEUNIT\" TEXT(50)" + methodColumns + ")");
    exec("CREATE TABLE \"IR_Dis_2\" (\"ZONEUNIT\" TEXT(50), \"CropType\" TEXT(50)" + methodColumns + ")");
    for (int m = 0; m < 4; ++m)
      insert("INSERT INTO IRMDDef VALUES (?, ?, ?)", {kMethods[m], kEfficiency[m], kMethodDescription[m]});
    for (int z = 0; z < 4; ++z) {
      for (int m = 0; m < 4; ++m)
        insert("INSERT INTO IRMD VALUES (?, ?, ?, ?)",
               {kZoneNames[z], kMethods[m], kEfficiency[m] + kZoneOffset[z], kMethodDescription[m]});
      std::vector<Value> zoneRow = {kZoneNames[z]};
      for (double share : kZoneShares[z]) zoneRow.push_back(share);
      insert("INSERT INTO IR_Dis_1 VALUES (?" + placeholders + ")", zoneRow);
      for (const Group& g : kGroups) {
        std::vector<Value> row = {kZoneNames[z], g.name};
        for (double share : g.shares) row.push_back(share);
        insert("INSERT INTO IR_Dis_2 VALUES (?, ?" + placeholders + ")", row);
      }
    }
    exec("COMMIT");
  }

  void writeKcTable() {
    auto ds = createShapefile(out_ / "kc_table.dbf");
    OGRLayer* layer = createLayer(*ds, "kc_table", nullptr, wkbNone);
    addField(*layer, "CropType", OFTString, 75);
    for (const char* month : kMonths) addField(*layer, (std::string("Kc_") + month).c_str(), OFTReal, 8, 3);
    for (const auto& crop : kCrops) {
      OGRFeature feature(layer->GetLayerDefn());
      feature.SetField("CropType", crop.type);
      for (int m = 0; m < 12; ++m) feature.SetField((std::string("Kc_") + kMonths[m]).c_str(), crop.kc[m]);
      addFeature(*layer, feature);
    }
  }

  // Coarse monthly reference precipitation over the DEM, in hundredths of a
  // millimetre: more on the ranges, a smooth regional pattern on top.
  void writePrism() {
    int f = p_.prismFactor;
    // Rounds up so that the coarse grid covers the whole DEM: 10,000 cells at a factor of 32 need
    // 313, and the last one reaches past the DEM's edge.
    long cols = (p_.cols + f - 1) / f, rows = (p_.rows + f - 1) / f;
    double cs = p_.cellSize * f;
    std::vector<float> cells(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows));
    for (int m = 0; m < 12; ++m) {
      for (long r = 0; r < rows; ++r)
        for (long c = 0; c < cols; ++c) {
          double x = p_.xmin + (static_cast<double>(c) + 0.5) * cs, y = p_.ymax - (static_cast<double>(r) + 0.5) * cs;
          double dz = (elevationAt(x, y) - 1300.0) / 1000.0;
          // Another seed for each month gives twelve different patterns, each within 10 percent of
          // 1.
          double pattern = 1.0 + 0.1 * fbm(p_.seed + 4000 + static_cast<std::uint64_t>(m), u(x) * 3.0, v(y) * 3.0, 3);
          // At 2300 m in July, before the pattern, this is 0.70 * 1.7 = 1.19 inches, stored as
          // 3023. The lower bound of 0.2 keeps precipitation positive on any terrain.
          double inches = kPrecipIn[m] * std::max(0.2, 1.0 + 0.7 * dz) * pattern;
          cells[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)] =
              static_cast<float>(std::round(inches * 2540.0));
        }
      char name[32];
      std::snprintf(name, sizeof name, "ppt_ref_%02d.tif", m + 1);
      writeGeoTiff(out_ / "prism" / name, cells, cols, rows, p_.xmin, p_.ymax, cs, srs_, -9999.0f);
    }
  }

  void writeManifest() {
    // Taken from the finished outline, so the extent matches basin.shp, not the DEM, when the two
    // differ.
    double xmin = basin_[0].x, xmax = basin_[0].x, ymin = basin_[0].y, ymax = basin_[0].y;
    for (const auto& q : basin_)
      xmin = std::min(xmin, q.x), xmax = std::max(xmax, q.x), ymin = std::min(ymin, q.y), ymax = std::max(ymax, q.y);
    std::ofstream json(out_ / "region.json");
    // With the default of six digits, a coordinate such as 4612300 would lose its last figures and
    // come out in exponent form.
    json.precision(15);
    json << "{\n"
         << "  \"preset\": \"" << p_.name << "\",\n"
         << "  \"crs\": \"EPSG:26912\",\n"
         << "  \"dem\": {\"cols\": " << p_.cols << ", \"rows\": " << p_.rows << ", \"cell_size\": " << p_.cellSize
         << ", \"xmin\": " << p_.xmin << ", \"ymax\": " << p_.ymax << "},\n"
         << "  \"extent_provider\": {\"xmin\": " << xmin << ", \"ymin\": " << ymin << ", \"xmax\": " << xmax
         << ", \"ymax\": " << ymax << "},\n"
         << "  \"stations\": " << stations_.size() << ",\n"
         << "  \"settings\": {\n"
         << "    \"DEM\": \"dem\", \"UnitDEM\": \"Meters\",\n"
         << "    \"WeatherStations\": \"stations\", \"UnitSiteEle\": \"Meters\",\n"
         << "    \"WeatherData\": \"wxdata.dbf\", \"UnitTemperature\": \"Degree C\",\n"
         << "    \"ExtProvider\": \"basin\", \"CellSize\": " << p_.cellSize << ",\n"
         << "    \"LandCover\": \"landcover\", \"KcTable\": \"kc_table.dbf\",\n"
         << "    \"Zones\": \"zones\", \"ZoneField\": \"ZoneName\",\n"
         << "    \"PrismGrid\": \"prism/ppt_ref_01\"\n"
         << "  }\n"
         << "}\n";
  }

  // Must stay declared before land_: members are initialized in this order, and land_ takes its
  // seed from p_.
  Preset p_;
  std::filesystem::path out_;
  Landscape land_;
  OGRSpatialReference srs_;
  std::vector<Point> basin_;
  std::vector<Station> stations_;
};

int usage(const char* argv0) {
  std::cerr << "usage: " << argv0
            << " [--preset sample|bench1000|bench4000|bench10000|bench20000] [--seed N] OUTPUT_FOLDER\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string presetName = "sample", out;
  std::uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last without its value matches none of the branches and ends in the usage
    // message with exit code 2, as does a second folder name. Asking for help prints the same text
    // but returns 0.
    if (a == "--preset" && i + 1 < argc)
      presetName = argv[++i];
    else if (a == "--seed" && i + 1 < argc)
      seed = std::stoull(argv[++i]);
    else if (a == "-h" || a == "--help")
      return usage(argv[0]), 0;
    else if (!a.empty() && a[0] != '-' && out.empty())
      out = a;
    else
      return usage(argv[0]);
  }
  if (out.empty()) return usage(argv[0]);
  try {
    // Must come before RegionWriter runs, since GetDriverByName only finds registered drivers.
    GDALAllRegister();
    Preset preset = presetByName(presetName);
    preset.seed = seed;
    RegionWriter(preset, out).run();
    std::cout << "wrote the " << presetName << " region (" << preset.cols << " x " << preset.rows << " cells, "
              << preset.stations << " stations) to " << out << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "make_region: " << e.what() << "\n";
    return 1;
  }
}
