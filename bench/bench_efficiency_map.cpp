// "Make Map" of the irrigation efficiency work at the size of a large basin:
// 30,000 land-use fields (173 x 173 fields of 240 m, corners jittered, eight
// crop types) cut by 50 zones whose borders wander (about 400 vertices
// each), then the efficiency of every piece from the IREF table and the grid
// at 30 m. The intersection alone is timed on 2 threads and on all threads;
// the whole "Make Map" on all threads.
//
//   build/bench/bench_efficiency_map --benchmark_min_time=1
//
// With FALLOWMERE_BENCH_REGION=DIR the region is written to DIR and kept
// there, so other tools can be timed on the same shapefiles
// (bench/efficiency_vs_peers.sh).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/numbers.h"
#include "common/parallel.h"
#include "gis/platform.h"
#include "gis/table_store.h"
#include "host/ui.h"
#include "irrigation/efficiency.h"

namespace {

using namespace fallowmere;

constexpr int kFieldsPerSide = 173;  // 29,929 fields
constexpr double kField = 240;       // metres
constexpr double kSize = kFieldsPerSide * kField;
constexpr int kZoneCols = 10, kZoneRows = 5;
const char* const kCrops[] = {"Hay", "Pasture", "Row Crop", "Grain", "Orchard", "Vineyard", "Beans", "Fallow"};

// A deterministic number in [0, 1) for integer coordinates.
double unit(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0) {
  std::uint64_t x =
      a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) * 0xBF58476D1CE4E5B9ull ^ c * 0x94D049BB133111EBull;
  x ^= x >> 31;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  return static_cast<double>(x >> 11) / 9007199254740992.0;
}

std::string point(double x, double y) {
  return formatShortest(x) + " " + formatShortest(y);
}

// Zone borders wander: the zones are the cells of a regular 10 x 5 grid
// pushed through a smooth displacement that is 0 on the outline (and small
// enough never to fold), so neighbouring zones share their borders exactly.
constexpr double kPi = 3.141592653589793;
MapPoint displaced(double x, double y) {
  double u = x / kSize, v = y / kSize;
  double dx = 600 * std::sin(kPi * 7 * u) * std::sin(kPi * v) + 150 * std::sin(kPi * 29 * u) * std::sin(kPi * 3 * v);
  double dy = 700 * std::sin(kPi * u) * std::sin(kPi * 6 * v) + 140 * std::sin(kPi * 4 * u) * std::sin(kPi * 27 * v);
  return {x + dx, y + dy};
}

struct Region {
  std::filesystem::path folder;
  bool keep = false;
  EfficiencyOptions options;

  Region() {
    const char* wanted = std::getenv("FALLOWMERE_BENCH_REGION");
    keep = wanted != nullptr && *wanted != 0;
    folder = keep ? std::filesystem::path(wanted)
                  : std::filesystem::temp_directory_path() / ("fallowmere-bench-eff-" + std::to_string(::getpid()));
    if (keep) std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto land = FeatureClass::create(folder.string(), "landuse", GeometryKind::Polygon, "",
                                     {{"Descriptio", FieldType::Text, 40}, {"AREA", FieldType::Double, 18, 2}});
    for (int r = 0; r < kFieldsPerSide; ++r)
      for (int c = 0; c < kFieldsPerSide; ++c) {
        double x0 = c * kField, y0 = r * kField, j = 25;
        auto jx = [&](int k) { return j * unit(static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(c), k); };
        std::string wkt = "POLYGON ((" + point(x0 + jx(0), y0 + jx(1)) + ", " + point(x0 + kField - jx(2), y0 + jx(3)) +
                          ", " + point(x0 + kField - jx(4), y0 + kField - jx(5)) + ", " +
                          point(x0 + jx(6), y0 + kField - jx(7)) + ", " + point(x0 + jx(0), y0 + jx(1)) + "))";
        const char* crop =
            kCrops[static_cast<int>(unit(static_cast<std::uint64_t>(c), static_cast<std::uint64_t>(r), 9) * 8)];
        land.appendFeature(wkt, {std::string(crop), kField * kField});
      }
    land.flush();

    auto zones =
        FeatureClass::create(folder.string(), "zones", GeometryKind::Polygon, "", {{"ZoneName", FieldType::Text, 30}});
    constexpr int kSteps = 100;  // vertices per side
    for (int zr = 0; zr < kZoneRows; ++zr)
      for (int zc = 0; zc < kZoneCols; ++zc) {
        std::string ring;
        auto add = [&](double x, double y) {
          MapPoint p = displaced(x, y);
          ring += (ring.empty() ? "" : ", ") + point(p.x, p.y);
        };
        double xw = kSize * zc / kZoneCols, xe = kSize * (zc + 1) / kZoneCols;
        double ys = kSize * zr / kZoneRows, yn = kSize * (zr + 1) / kZoneRows;
        for (int k = 0; k < kSteps; ++k) add(xw + (xe - xw) * k / kSteps, ys);
        for (int k = 0; k < kSteps; ++k) add(xe, ys + (yn - ys) * k / kSteps);
        for (int k = kSteps; k > 0; --k) add(xw + (xe - xw) * k / kSteps, yn);
        for (int k = kSteps; k > 0; --k) add(xw, ys + (yn - ys) * k / kSteps);
        add(xw, ys);
        zones.appendFeature("POLYGON ((" + ring + "))", {"Zone " + std::to_string(zr * kZoneCols + zc + 1)});
      }
    zones.flush();

    options.landUse = (folder / "landuse").string();
    options.zones = (folder / "zones").string();
    options.zoneField = "ZoneName";
    options.zonesFolder = folder.string();
    options.outWorkspace = (folder / "out").string();
    options.cellSize = 30;

    // Every zone and crop with an efficiency, through the session as a user would.
    TableStore db = TableStore::create((folder / "IrDB.sqlite").string());
    db.defineTable("IRMDDef",
                   {{"IRMD", FieldType::Text, 50}, {"IRMDEF", FieldType::Double}, {"IRMDDES", FieldType::Text, 255}});
    db.appendRows("IRMDDef", {"IRMD", "IRMDEF"},
                  {{std::string("Flood"), 45.0}, {std::string("Sprinkler"), 70.0}, {std::string("Pivot"), 85.0}});
    db.defineTable("IR_Dis_1", {{"ZONEUNIT", FieldType::Text, 50},
                                {"Flood", FieldType::Double},
                                {"Sprinkler", FieldType::Double},
                                {"Pivot", FieldType::Double}});
    std::vector<std::vector<FieldValue>> shares;
    for (int z = 1; z <= kZoneCols * kZoneRows; ++z) shares.push_back({"Zone " + std::to_string(z), 40.0, 30.0, 30.0});
    db.appendRows("IR_Dis_1", {"ZONEUNIT", "Flood", "Sprinkler", "Pivot"}, shares);
  }
  ~Region() {
    std::error_code ec;
    if (!keep) std::filesystem::remove_all(folder, ec);
  }
};

// Answers every question Yes and keeps no messages.
class QuietUi : public Ui {
 public:
  void message(const std::string&, const std::string&) override {}
  bool askYesNo(const std::string&, const std::string&) override { return true; }
};

Region& region() {
  static Region r;
  return r;
}

EfficiencySession& preparedSession() {
  static QuietUi ui;
  static std::unique_ptr<EfficiencySession> session = [] {
    StageHost host;
    host.ui = &ui;
    auto s = std::make_unique<EfficiencySession>(region().options, host);
    std::vector<std::string> zones;
    if (!s->apply((region().folder / "IrDB.sqlite").string(), &zones)) throw std::runtime_error("apply failed");
    for (const auto& z : zones) s->selectZone(z, 0.95);
    return s;
  }();
  return *session;
}

void BM_Intersection(benchmark::State& state) {
  Region& r = region();
  unsigned threads = state.range(0) == 0 ? std::thread::hardware_concurrency() : static_cast<unsigned>(state.range(0));
  setWorkerThreads(threads);
  FeatureClass land = FeatureClass::openPath(r.options.landUse);
  FeatureClass zones = FeatureClass::openPath(r.options.zones);
  const std::string out = (r.folder / "cut").string();
  std::filesystem::create_directories(out);
  long long pieces = 0;
  for (auto _ : state) {
    DeleteShapefileIfExists(out, "Lu_Intersected");
    pieces = intersectFeatureClasses(land, zones, out, "Lu_Intersected").rowCount();
  }
  setWorkerThreads(0);
  state.counters["threads"] = threads;
  state.counters["pieces"] = static_cast<double>(pieces);
  state.counters["land_polygons"] = static_cast<double>(land.rowCount());
}
BENCHMARK(BM_Intersection)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MakeMap(benchmark::State& state) {
  EfficiencySession& s = preparedSession();
  StageResult result;
  for (auto _ : state) {
    result = s.makeMap();
    if (!result.completed || result.hadErrors) state.SkipWithError("Make Map failed");
  }
  GridSpec g = readGridSpec(gridPath(region().options.outWorkspace, "IREF"));
  state.counters["cells"] = static_cast<double>(g.cellCountTotal());
  state.counters["threads"] = workerThreads();
}
BENCHMARK(BM_MakeMap)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
