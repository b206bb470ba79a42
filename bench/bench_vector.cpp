// Features to grid and zonal statistics at the sizes of a large run:
// 10,000 polygons onto 4000 x 4000 cells, and a 4000 x 4000 raster over 50
// zones. The shapefiles are written once into a temporary folder.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "gis/platform.h"

namespace {

using namespace fallowmere;

constexpr double kSize = 40000;  // metres; 10 m cells
// 4000 cells of 10 m make 40,000 m a side, the same square that the parcels and the zones are laid
// over.
const GridSpec kGrid{0, kSize, 10, 4000, 4000, ""};

// Returns WKT for a square with two slanted sides; the first point is repeated at the end because
// WKT rings must be closed. A square from 0 to 400 with jitter 100 becomes (0, 0), (400, 100),
// (300, 400), (0, 400). The jitter must stay below the side length, or the shape folds over.
std::string square(double x0, double y0, double x1, double y1, double jitter) {
  auto p = [](double x, double y) { return std::to_string(x) + " " + std::to_string(y); };
  return "POLYGON ((" + p(x0, y0) + ", " + p(x1, y0 + jitter) + ", " + p(x1 - jitter, y1) + ", " + p(x0, y1) + ", " +
         p(x0, y0) + "))";
}

struct Data {
  std::filesystem::path folder;
  Data() {
    // The process id keeps two runs at the same time out of each other's folder.
    folder = std::filesystem::temp_directory_path() / ("fallowmere-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> j(0, 150);
    auto parcels =
        FeatureClass::create(folder.string(), "parcels", GeometryKind::Polygon, "", {{"CODE", FieldType::Integer, 6}});
    // 100 x 100 squares of 400 m fill the 40,000 m; CODE runs from 0 to 9999. The jitter only cuts
    // into a square, so neighbours never overlap but leave slivers that no parcel covers.
    for (int r = 0; r < 100; ++r)
      for (int c = 0; c < 100; ++c)
        parcels.appendFeature(square(c * 400.0, r * 400.0, c * 400.0 + 400, r * 400.0 + 400, j(rng)),
                              {static_cast<long long>(r * 100 + c)});
    parcels.flush();
    auto zones =
        FeatureClass::create(folder.string(), "zones", GeometryKind::Polygon, "", {{"ZONE", FieldType::Integer, 4}});
    // Ten columns of 4000 m by five rows of 8000 m give the zones 0 to 49; the jitter here reaches
    // 1500 m, still below both sides.
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 10; ++c)
        zones.appendFeature(square(c * 4000.0, r * 8000.0, c * 4000.0 + 4000, r * 8000.0 + 8000, j(rng) * 10),
                            {static_cast<long long>(r * 10 + c)});
    zones.flush();
  }
  ~Data() {
    // The overload with an error code does not throw on a failed delete, which in a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

// The files are written on the first call, which both benchmarks make before their timed loop, and
// removed when the program exits.
Data& data() {
  static Data d;
  return d;
}

void BM_FeaturesToGrid_10000Polygons_4000x4000(benchmark::State& state) {
  auto parcels = FeatureClass::open(data().folder.string(), "parcels");
  for (auto _ : state) {
    Raster r = featuresToGrid(parcels, "CODE", kGrid);
    benchmark::DoNotOptimize(r.cells.data());
  }
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(kGrid.cellCountTotal()) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ZonalStatistics_4000x4000_50Zones(benchmark::State& state) {
  auto zones = FeatureClass::open(data().folder.string(), "zones");
  Raster values(kGrid, kNoData, 0);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> v(0, 10);
  for (auto& c : values.cells) c = v(rng);
  // About one cell in a hundred (164,949 of 16 million) has no data, so the statistics also have
  // to deal with gaps.
  for (std::size_t i = 0; i < values.cells.size(); i += 97) values.cells[i] = kNoData;
  for (auto _ : state) {
    auto rows = zonalStatistics(values, zones, "ZONE");
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(kGrid.cellCountTotal()) * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_FeaturesToGrid_10000Polygons_4000x4000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZonalStatistics_4000x4000_50Zones)->Unit(benchmark::kMillisecond)->UseRealTime();
