#include "precip/precipitation_run.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/memory.h"
#include "common/run_lock.h"
#include "display/layer_display.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/filter.h"
#include "gis/grid_blocks.h"
#include "gis/interpolation.h"
#include "gis/join.h"
#include "gis/map_algebra.h"
#include "gis/month_names.h"
#include "gis/raster_io.h"
#include "gis/rasterize.h"
#include "gis/reproject.h"
#include "host/map.h"
#include "host/ui.h"
#include "precip/elevation_detrended.h"
#include "precip/prism_reference.h"
#include "refet/reference_et_run.h"
#include "settings/run_settings.h"
#include "stage/fitted_line.h"
#include "stage/stage_strips.h"

namespace fs = std::filesystem;

namespace fallowmere {

std::string pptMonthOverMessage(std::string_view month) {
  return "PPT Calculation for " + std::string(month) + " is Over!";
}

namespace {

using OnFailure = StepRunner::OnFailure;

// The joined stations as the run holds them: their positions, read once, and
// the "RefPPT" field's values, which every month's station step rewrites in
// memory; the field itself is written once, at the end.
struct Stations {
  JoinView* view = nullptr;
  std::string stn, tbl;
  int refField = -1;
  std::vector<std::optional<MapPoint>> own;   // in the stations' coordinate system
  std::vector<std::optional<MapPoint>> grid;  // in the modelling grid's
  std::vector<FieldValue> ref;                // "RefPPT", per row
  bool refChanged = false;

  long long rows() const { return static_cast<long long>(own.size()); }

  std::optional<double> number(long long row, int field) const {
    if (field == refField) return valueNumber(ref[static_cast<std::size_t>(row)]);
    return valueNumber(view->value(row, field));
  }

  // The rows satisfying a where clause, "RefPPT" read from memory.
  std::vector<long long> select(const Filter& where) const {
    const std::vector<int> resolved = where.resolve([this](std::string_view n) { return view->findField(n); });
    std::vector<long long> out;
    for (long long r = 0; r < rows(); ++r)
      if (where.matches(resolved, [&](int f) { return number(r, f); })) out.push_back(r);
    return out;
  }
};

// What a month's result holds while it is made strip by strip, besides the
// writer and the interpolation: per cell of a strip, the windows of the
// surface and of the method's inputs, the expressions' temporaries and the
// result; fixed, the inputs held whole and the edges of windows of inputs on
// other grids; and the datasets read by windows (for the GDAL cache).
struct SurfacePlan {
  GridSpec grid;  // the result's grid, as the whole-grid algebra puts it
  std::uint64_t bytesPerCell = 0;
  std::uint64_t fixedBytes = 0;
  std::uint64_t datasets = 0;
};

// The month's result made window by window from the surface's cells.
struct SurfaceStrips {
  SurfacePlan plan;
  std::function<void(const GridWindow&, Raster&)> make;
};

// The month's column strips from the memory budget; ResourceError naming the
// sizes when not even one tile column fits.
std::vector<GridWindow> stripsFor(const SurfacePlan& plan, std::uint64_t interpolationBytes) {
  const std::uint64_t fixed = saturatingSum(stageStripFixedBytes(plan.grid, plan.datasets + 1),
                                            saturatingSum(plan.fixedBytes, interpolationBytes));
  return planStageStrips(plan.grid, plan.bytesPerCell, fixed);
}

// A surface bound only to size a result: its cells are never asked for.
MapAlgebra::WindowCells gridOnly() {
  return [](const GridWindow&) -> std::shared_ptr<const Raster> {
    throw Error("A surface bound to plan a result was asked for its cells");
  };
}

std::uint64_t floatBytes(const GridSpec& grid) {
  return saturatingProduct(grid.cellCountTotal(), sizeof(float));
}

// What a method adds to the frame.
class Method {
 public:
  virtual ~Method() = default;
  // Once, before the months (step 9 of the frame).
  virtual void prepare() {}
  // Writes the month's station values into Stations::ref; runs its own
  // steps. False when the month has no station values of its own (the run
  // then makes no grid for it rather than one from last month's values).
  virtual bool stationStep(long month, Stations& stations, StepRunner& runner, OnFailure policy) = 0;
  virtual Filter selection(long month, const Stations& stations) const = 0;
  // The month's result over a surface on `surface`, from the inputs'
  // headers alone, so every month can be planned before anything is
  // written. Nothing when an input is missing: the month fails in its turn.
  virtual std::optional<SurfacePlan> planSurface(long month, const GridSpec& surface) const = 0;
  // The surface step by windows: cells(window) gives the surface's cells.
  virtual SurfaceStrips surfaceStep(long month, const GridSpec& surface, MapAlgebra::WindowCells cells) = 0;
  // The month's precipitation-elevation line, for the run's diagnostics.
  virtual std::optional<ElevationFit> elevationFit() const { return std::nullopt; }
  // How many strips the month is made in, before the first is made: a method
  // may keep what a one-strip month read for the next month.
  virtual void stripsPlanned(std::size_t) {}
};

// A strip's intermediate grid, made by one expression and read from memory
// by the next ones of the same strip: only the window made last is asked for.
class HeldStrip {
 public:
  explicit HeldStrip(GridSpec grid) : grid_(std::move(grid)) {}
  Raster& raster() { return *cells_; }
  std::shared_ptr<const Raster> cellsFor(const GridWindow& window) const {
    if (!cells_->grid.sameGeometry(windowGrid(grid_, window)))
      throw Error("A strip's intermediate grid was asked for another window than the one made");
    return cells_;
  }

 private:
  GridSpec grid_;
  std::shared_ptr<Raster> cells_ = std::make_shared<Raster>();
};

// The input bound to a name, on the interpolation grid when it is in another
// coordinate system (noted once).
std::shared_ptr<const Raster> ontoGrid(Raster raster, const std::string& crs, const GridSpec& grid,
                                       const std::string& what, StepRunner& runner, bool& noted) {
  if (crsDiffers(raster.grid.crsWkt, crs)) {
    raster = warpRaster(raster, grid);
    if (!noted)
      runner.note(what +
                  " is in another coordinate system than the modelling grid: it was warped onto the grid "
                  "(bilinear) before use");
    noted = true;
  }
  return std::make_shared<const Raster>(std::move(raster));
}

// The dataset's cells under the points (none for a point without a
// location), as valueAtPoint gives them from the whole grid: each cell read
// alone, the dataset opened once.
std::vector<PointSample> sampleDataset(const std::string& path, const GridSpec& grid,
                                       const std::vector<std::optional<MapPoint>>& points) {
  std::vector<PointSample> out(points.size());
  std::vector<GridWindow> cells;
  std::vector<std::size_t> of;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!points[i]) continue;
    if (const std::optional<GridWindow> cell = cellAtPoint(grid, points[i]->x, points[i]->y)) {
      cells.push_back(*cell);
      of.push_back(i);
    }
  }
  const std::vector<Raster> read = readRasterWindows(path, cells);
  for (std::size_t k = 0; k < read.size(); ++k) {
    PointSample& s = out[of[k]];
    s.inside = true;
    s.noData = read[k].isNoData(read[k].cells.at(0));
    if (!s.noData) s.value = read[k].cells[0];
  }
  return out;
}

class PrismMethod : public Method {
 public:
  PrismMethod(const RunSettings& s, StepRunner& runner, std::string crs)
      : settings_(s), runner_(runner), crs_(std::move(crs)) {}

  bool stationStep(long month, Stations& st, StepRunner& runner, OnFailure policy) override {
    reference_.reset();
    referencePath_.clear();
    const std::string mon = MonthName(month);
    runner.run(
        "",
        [&] {
          const std::string path = prismMonthPath(settings_.PrismGrid, month);
          const std::string found = findRasterDataset(path);
          if (found.empty()) throw IoError("The reference precipitation grid " + path + " does not exist");
          referenceGrid_ = readGridSpec(found);
          // A grid to be warped is held whole, as the warp needs it; one on
          // the modelling grid's coordinate system is read by windows.
          if (crsDiffers(referenceGrid_.crsWkt, crs_)) reference_ = readRaster(found);
          referencePath_ = found;
        },
        policy);
    // The reference value under each station, then the ratio for every row.
    // A station outside the grid or on NoData has no reference value this
    // month, so it gets no ratio (rather than one divided by last month's).
    return runner.run(
        "",
        [&] {
          if (referencePath_.empty())
            throw Error("There is no reference precipitation grid for " + mon + ": no ratio is made");
          const int p = st.view->requireField(st.tbl + ".P_" + mon);
          const auto& xy = stationsIn(referenceGrid_.crsWkt, st);
          std::vector<PointSample> samples;
          if (!reference_) samples = sampleDataset(referencePath_, referenceGrid_, xy);
          for (long long r = 0; r < st.rows(); ++r) {
            const auto i = static_cast<std::size_t>(r);
            std::optional<double> refValue;
            if (xy[i]) {
              const PointSample sample = reference_ ? valueAtPoint(*reference_, xy[i]->x, xy[i]->y) : samples[i];
              if (sample.inside && !sample.noData) refValue = sample.value;
            }
            std::optional<double> ratio = stationRatio(valueNumber(st.view->value(r, p)), refValue);
            st.ref[i] = ratio ? FieldValue(*ratio) : FieldValue{};
          }
          st.refChanged = true;
        },
        policy);
  }

  Filter selection(long, const Stations& st) const override { return Filter::parse(prismSelection(st.stn)); }

  std::optional<SurfacePlan> planSurface(long month, const GridSpec& surface) const override {
    std::string found;
    try {
      found = findRasterDataset(prismMonthPath(settings_.PrismGrid, month));
      if (found.empty()) return std::nullopt;
      return planOver(found, readGridSpec(found), surface);
    } catch (const Error&) {
      return std::nullopt;  // reported by the month's own steps
    }
  }

  SurfaceStrips surfaceStep(long month, const GridSpec& surface, MapAlgebra::WindowCells cells) override {
    if (referencePath_.empty()) throw Error("There is no reference precipitation grid for " + MonthName(month));
    SurfaceStrips made;
    made.plan = planOver(referencePath_, referenceGrid_, surface);
    auto algebra = std::make_shared<MapAlgebra>();  // the host's defaults: finest cell size, shared extent
    if (reference_) {
      algebra->bind("SfcPPT", ontoGrid(std::move(*reference_), crs_, surface, "The reference precipitation grid",
                                       runner_, warpedNoted_));
      reference_.reset();
    } else {
      algebra->bindDataset("SfcPPT", referencePath_);
    }
    algebra->bindSurface("RefPPT", surface, std::move(cells));
    const MapExpression expression = MapExpression::parse(kPrismSurfaceExpression);
    if (!algebra->outputGrid(expression).sameGeometry(made.plan.grid))
      throw Error("The reference precipitation grid " + referencePath_ + " changed while in use");
    made.make = [algebra, expression](const GridWindow& window, Raster& out) {
      algebra->evaluate(expression, window, out);
    };
    return made;
  }

 private:
  // Per strip cell: the surface's and the reference's windows and the result;
  // a reference to be warped is held whole, with its copy on the surface's grid.
  SurfacePlan planOver(const std::string& path, const GridSpec& reference, const GridSpec& surface) const {
    SurfacePlan plan;
    MapAlgebra algebra;
    algebra.bindSurface("RefPPT", surface, gridOnly());
    if (crsDiffers(reference.crsWkt, crs_)) {
      algebra.bindSurface("SfcPPT", surface, gridOnly());  // warped onto the surface's grid
      plan.fixedBytes = saturatingSum(floatBytes(reference), floatBytes(surface));
      plan.bytesPerCell = 2 * sizeof(float);
    } else {
      algebra.bindDataset("SfcPPT", path);
      plan.bytesPerCell = 3 * sizeof(float);
      plan.datasets = 1;
    }
    plan.grid = algebra.outputGrid(MapExpression::parse(kPrismSurfaceExpression));
    countWindowedInput(plan.grid, surface, plan.bytesPerCell, plan.fixedBytes);
    if (plan.datasets > 0) countWindowedInput(plan.grid, reference, plan.bytesPerCell, plan.fixedBytes);
    return plan;
  }

  // The stations' points in the reference grid's coordinate system
  // (transformed once per coordinate system the grids come in).
  const std::vector<std::optional<MapPoint>>& stationsIn(const std::string& crs, const Stations& st) {
    const std::string& own = st.view->features().crsWkt();
    if (!crsDiffers(crs, own)) return st.own;
    if (!transformed_ || transformedCrs_ != crs) {
      std::vector<MapPoint> xy;
      for (const auto& q : st.own)
        if (q) xy.push_back(*q);
      transformPoints(xy, own, crs, st.view->features().path());
      transformed_ = st.own;
      std::size_t k = 0;
      for (auto& q : *transformed_)
        if (q) q = xy[k++];
      transformedCrs_ = crs;
    }
    return *transformed_;
  }

  const RunSettings& settings_;
  StepRunner& runner_;
  std::string crs_;
  std::string referencePath_;  // the month's reference grid; empty when it could not be read
  GridSpec referenceGrid_;
  std::optional<Raster> reference_;  // held whole only when it must be warped
  bool warpedNoted_ = false;
  std::optional<std::vector<std::optional<MapPoint>>> transformed_;
  std::string transformedCrs_;
};

class EdkMethod : public Method {
 public:
  EdkMethod(const RunSettings& s, StepRunner& runner, std::optional<Extent> extent, std::string crs,
            std::optional<GridSpec> modellingGrid)
      : settings_(s), runner_(runner), extent_(extent), crs_(std::move(crs)), modellingGrid_(modellingGrid) {}

  void prepare() override {
    feet_ = settings_.UnitSiteEle == "Feet";
    if (!feet_ && settings_.UnitSiteEle != "Meters")
      throw InputError("The station elevation unit '" + settings_.UnitSiteEle + "' is neither \"Feet\" nor \"Meters\"");
    const std::string demPath = findRasterDataset(settings_.DEM);
    if (demPath.empty()) throw IoError("The DEM " + settings_.DEM + " cannot be opened");
    demGrid_ = readGridSpec(demPath);
    if (Map* map = runner_.map()) {
      auto layer = map->createRasterLayer(demPath);
      layer->setName(fs::path(settings_.DEM).filename().string());
      map->addLayer(std::move(layer));
      map->refresh();
    }
    // The line is per metre: a DEM in feet is brought to metres first.
    if (settings_.UnitDEM == "Feet") {
      demFeet_ = true;
      runner_.note("The DEM " + demPath + " is in feet: it was converted to metres before the fitted line was applied");
    } else if (settings_.UnitDEM != "Meters") {
      throw InputError("The DEM unit '" + settings_.UnitDEM + "' is neither \"Meters\" nor \"Feet\"");
    }
    demPath_ = demPath;
    // A DEM to be warped is warped once, whole, in metres, and held for the
    // run; any other is read by the windows each strip needs.
    if (warpsDem(demGrid_)) {
      Raster dem = readRaster(demPath);
      toMetres(dem);
      dem = warpRaster(dem, *modellingGrid_);
      runner_.note("The DEM " + demPath +
                   " is in another coordinate system than the extent provider: it was warped onto the modelling grid "
                   "(bilinear) before use");
      dem_ = std::make_shared<const Raster>(std::move(dem));
    }
  }

  bool stationStep(long month, Stations& st, StepRunner& runner, OnFailure policy) override {
    const std::string mon = MonthName(month);
    const std::string pName = st.tbl + ".P_" + mon;
    int p = -1, z = -1;
    if (!runner.run(
            "",
            [&] {
              p = st.view->requireField(pName);
              z = st.view->requireField(st.stn + ".elevation");
            },
            policy))
      return false;
    // A month whose sample cannot be fitted keeps the line of the month before.
    runner.run(
        "",
        [&] {
          std::vector<std::array<double, 2>> sample;
          for (long long r : st.select(Filter::parse(edkSelection(st.tbl, mon)))) {
            auto e = valueNumber(st.view->value(r, z));
            if (!e)
              throw InputError("The station " +
                               valueText(st.view->value(r, st.view->requireField(st.stn + ".staname"))) +
                               " has no elevation");
            sample.push_back({feet_ ? *e * 0.3048 : *e, *st.number(r, p)});
          }
          line_ = fitLine(sample);
          r2_ = lineR2(sample, line_.slope, line_.intercept);
        },
        policy);
    if (!runner.ok()) return false;
    return runner.run(
        "",
        [&] {
          for (long long r = 0; r < st.rows(); ++r) {
            auto v = st.number(r, p);
            auto e = valueNumber(st.view->value(r, z));
            st.ref[static_cast<std::size_t>(r)] = v && e ? FieldValue(departureOf(*v, *e, feet_, line_)) : FieldValue{};
          }
          st.refChanged = true;
        },
        policy);
  }

  Filter selection(long month, const Stations& st) const override {
    return Filter::parse(edkSelection(st.tbl, MonthName(month)));
  }

  std::optional<ElevationFit> elevationFit() const override { return ElevationFit{line_.slope, line_.intercept, r2_}; }

  std::optional<SurfacePlan> planSurface(long, const GridSpec& surface) const override {
    try {
      const std::string demPath = findRasterDataset(settings_.DEM);
      if (demPath.empty()) return std::nullopt;
      return planOver(readGridSpec(demPath), surface);
    } catch (const Error&) {
      return std::nullopt;  // reported when the DEM is prepared
    }
  }

  SurfaceStrips surfaceStep(long, const GridSpec& surface, MapAlgebra::WindowCells cells) override {
    SurfaceStrips made;
    made.plan = planOver(demGrid_, surface);
    auto algebra = std::make_shared<MapAlgebra>(environment());
    if (dem_) {
      algebra->bind("DEM", dem_);
    } else {
      algebra->bindSurface("DEM", demGrid_, [path = demPath_, feet = demFeet_, kept = kept_](const GridWindow& window) {
        if (kept->cells && kept->window == window) return kept->cells;
        auto dem = std::make_shared<Raster>(readRasterWindow(path, window));
        if (feet) toMetres(*dem);
        std::shared_ptr<const Raster> read = std::move(dem);
        if (kept->keep) *kept = {true, window, read};
        return read;
      });
    }
    algebra->bindSurface("P", surface, std::move(cells));
    const MapExpression trend = MapExpression::parse(trendExpression("P", line_));
    if (!algebra->outputGrid(trend).sameGeometry(made.plan.grid))
      throw Error("The DEM " + demPath_ + " changed while in use");
    // "AllCell" and "Positive" of each strip, read by the next expressions
    // from memory, as the whole grids would be.
    auto allCell = std::make_shared<HeldStrip>(made.plan.grid), positive = std::make_shared<HeldStrip>(made.plan.grid);
    auto strip = std::make_shared<MapAlgebra>(environment());
    strip->bindSurface("AllCell", made.plan.grid, [allCell](const GridWindow& w) { return allCell->cellsFor(w); });
    strip->bindSurface("Positive", made.plan.grid, [positive](const GridWindow& w) { return positive->cellsFor(w); });
    const MapExpression positiveExpression = MapExpression::parse(kEdkPositiveExpression);
    const MapExpression resultExpression = MapExpression::parse(kEdkResultExpression);
    made.make = [=](const GridWindow& window, Raster& out) {
      algebra->evaluate(trend, window, allCell->raster());
      strip->evaluate(positiveExpression, window, positive->raster());
      strip->evaluate(resultExpression, window, out);
    };
    return made;
  }

  // A month in one strip keeps its DEM window for the next month, as a
  // DEM held whole; several strips read each strip's window afresh.
  void stripsPlanned(std::size_t strips) override {
    kept_->keep = strips == 1;
    if (!kept_->keep) *kept_ = {};
  }

 private:
  struct KeptDem {
    bool keep = false;
    GridWindow window;
    std::shared_ptr<const Raster> cells;
  };

  static void toMetres(Raster& dem) {
    for (float& v : dem.cells)
      if (!dem.isNoData(v)) v = static_cast<float>(0.3048 * static_cast<double>(v));
  }

  bool warpsDem(const GridSpec& dem) const { return crsDiffers(dem.crsWkt, crs_) && modellingGrid_.has_value(); }

  AnalysisEnvironment environment() const {
    AnalysisEnvironment env;
    env.setCellSize(settings_.CellSize);
    if (extent_) env.setExtent(*extent_);
    return env;
  }

  // Per strip cell: the DEM's and the surface's windows, "AllCell",
  // "Positive" and the result; a warped DEM is held whole for the run
  // (beside the DEM as read, while it is warped).
  SurfacePlan planOver(const GridSpec& dem, const GridSpec& surface) const {
    SurfacePlan plan;
    MapAlgebra algebra(environment());
    algebra.bindSurface("P", surface, gridOnly());
    plan.bytesPerCell = 4 * sizeof(float);
    if (warpsDem(dem)) {
      algebra.bindSurface("DEM", *modellingGrid_, gridOnly());
      plan.fixedBytes = saturatingSum(floatBytes(dem), floatBytes(*modellingGrid_));
    } else {
      algebra.bindSurface("DEM", dem, gridOnly());
      plan.bytesPerCell += sizeof(float);
      plan.datasets = 1;
    }
    plan.grid = algebra.outputGrid(MapExpression::parse(trendExpression("P", line_)));
    countWindowedInput(plan.grid, surface, plan.bytesPerCell, plan.fixedBytes);
    if (!warpsDem(dem)) countWindowedInput(plan.grid, dem, plan.bytesPerCell, plan.fixedBytes);
    return plan;
  }

  const RunSettings& settings_;
  StepRunner& runner_;
  std::optional<Extent> extent_;
  std::string crs_;
  std::optional<GridSpec> modellingGrid_;
  bool feet_ = false;
  bool demFeet_ = false;
  std::string demPath_;
  GridSpec demGrid_;
  std::shared_ptr<const Raster> dem_;  // only when warped
  std::shared_ptr<KeptDem> kept_ = std::make_shared<KeptDem>();
  FittedLine line_;
  double r2_ = 0;
};

void showGrid(StepRunner& runner, const std::string& path, const std::string& name) {
  Map* map = runner.map();
  if (map == nullptr) return;
  showResultGrid(*map, runner.ui(), path, name, ramps::kPrecipitation);
  map->refresh();
}

// The frame shared by both methods, from the stations to the last month.
void runFrame(const RunSettings& s, const std::string& outFolder, StepRunner& runner, bool edk) {
  if (s.WeatherStations.empty()) {
    runner.fail(std::string(kNoStations));
    return;
  }
  std::optional<FeatureClass> stationsClass;
  FileLock stationsLock;
  std::optional<DbaseTable> weather;
  std::optional<JoinView> view;
  std::optional<Extent> extent;
  std::optional<GridSpec> modellingGrid;
  std::string crs;
  Stations st;
  std::unique_ptr<Method> method;
  long first = 0, last = 0;

  runner.run("", [&] {
    stationsClass = FeatureClass::openPath(s.WeatherStations);
    st.stn = stationsClass->name();
    if (Map* map = runner.map()) {
      map->addFeatureLayer(stationsClass->path(), st.stn);
      map->refresh();
    }
    // The run writes "RefPPT" and interpolates what it wrote: no other run
    // may write the stations meanwhile.
    // The parts of a split run share the stations: each waits its turn.
    stationsLock = runner.host().band ? waitForInput(stationsClass->path(), kPrecipitationStage,
                                                     [&runner] { return runner.cancelled(); })
                                      : lockInput(stationsClass->path(), kPrecipitationStage);
    crs = stationsClass->crsWkt();
    if (!s.ExtProvider.empty()) {
      FeatureClass provider = FeatureClass::openPath(s.ExtProvider);
      extent = provider.extent();
      if (!provider.crsWkt().empty()) crs = provider.crsWkt();
    }
    if (!(s.CellSize > 0) || !std::isfinite(s.CellSize))
      throw InputError("The cell size " + plainDecimal(s.CellSize) + " is not a positive number");
    if (extent) modellingGrid = interpolationGrid({}, s.CellSize, extent, crs);
    if (const auto& band = runner.host().band) {
      if (!modellingGrid) throw InputError("A part of a split run needs the extent provider of the settings");
      modellingGrid = bandOf(*modellingGrid, *band);
    }
    if (edk) {
      method = std::make_unique<EdkMethod>(s, runner, extent, crs, modellingGrid);
    } else {
      method = std::make_unique<PrismMethod>(s, runner, crs);
    }
    // A run the machine cannot hold is refused before anything is written:
    // every month is planned in column strips from the memory budget. (Each
    // month is planned again with its interpolation once its stations are
    // known.)
    if (modellingGrid) {
      const long b = MonthNumber(s.MonB), e = MonthNumber(s.MonE);
      for (long m = b; b > 0 && m <= e; ++m)
        if (auto plan = method->planSurface(m, *modellingGrid)) stripsFor(*plan, 0);
    }
    if (stationsClass->findField("RefPPT") < 0) stationsClass->addField({"RefPPT", FieldType::Double, 20, 6});
  });
  if (!runner.ok()) return;
  if (s.WeatherData.empty()) {
    runner.fail(std::string(kNoWeatherTable));
    return;
  }
  runner.run("", [&] {
    weather = DbaseTable::open(s.WeatherData);
    st.tbl = weather->name();
    view.emplace(*stationsClass, "staname", *weather, "STN");
    st.view = &*view;
    st.refField = view->requireField(st.stn + ".RefPPT");
    const long long n = view->rowCount();
    st.own.resize(static_cast<std::size_t>(n));
    st.ref.resize(static_cast<std::size_t>(n));
    for (long long r = 0; r < n; ++r) {
      st.own[static_cast<std::size_t>(r)] = stationsClass->point(r);
      st.ref[static_cast<std::size_t>(r)] = view->value(r, st.refField);
    }
    st.grid = st.own;
    if (crsDiffers(stationsClass->crsWkt(), crs)) {
      std::vector<MapPoint> xy;
      for (const auto& q : st.own)
        if (q) xy.push_back(*q);
      transformPoints(xy, stationsClass->crsWkt(), crs, stationsClass->path());
      std::size_t k = 0;
      for (auto& q : st.grid)
        if (q) q = xy[k++];
      runner.note("The stations " + stationsClass->path() +
                  " are in another coordinate system than the extent provider: their points were transformed into "
                  "it before interpolation");
    }

    first = MonthNumber(s.MonB);
    last = MonthNumber(s.MonE);
    if (first == 0) throw InputError("The begin month '" + s.MonB + "' is not a month name (Jan ... Dec)");
    if (last == 0) throw InputError("The end month '" + s.MonE + "' is not a month name (Jan ... Dec)");

    method->prepare();
  });
  if (!runner.ok()) return;

  InterpolationPlanCache plans;
  bool krigingStarted = false;
  const long months = std::max(0L, last - first + 1);
  for (long m = first; m <= last; ++m) {
    if (runner.cancelled()) break;
    const std::string mon = MonthName(m), name = "PPT_" + mon;
    runner.progress(static_cast<double>(m - first) / static_cast<double>(months), name);
    const OnFailure policy = krigingStarted ? OnFailure::GoOn : OnFailure::Stop;
    const bool hadErrorsBefore = runner.result().hadErrors;

    const bool stationValues = method->stationStep(m, st, runner, policy);
    // Stopped: by a failure before the first kriging (the run ends as it
    // is), or by a cancel (the months done keep their station values).
    if (!runner.ok()) {
      if (krigingStarted) break;
      return;
    }
    std::vector<InterpolationPoint> points;
    std::vector<LeftOutStation> leftOut;  // for the run's diagnostics, by reason
    if (stationValues)
      runner.run(
          "",
          [&] {
            const Filter selection = method->selection(m, st);
            long long selected = 0;
            for (long long r : st.select(selection)) {
              ++selected;
              const auto i = static_cast<std::size_t>(r);
              auto v = valueNumber(st.ref[i]);
              if (st.grid[i] && v) points.push_back({st.grid[i]->x, st.grid[i]->y, *v});
            }
            if (st.rows() > selected)
              leftOut.push_back({std::to_string(st.rows() - selected) + " station(s)", "outside " + selection.text()});
            if (selected > static_cast<long long>(points.size()))
              leftOut.push_back({std::to_string(selected - static_cast<long long>(points.size())) + " station(s)",
                                 "no location or no value"});
          },
          policy);
    if (!runner.ok()) {
      if (krigingStarted) break;
      return;
    }

    krigingStarted = true;
    // The month's interpolation settled once for the whole grid, then any
    // window of it made on demand, bit for bit as the whole grid.
    std::shared_ptr<const InterpolationPlan> plan;
    std::optional<FieldInterpolation> interpolation;
    if (stationValues)
      runner.run(
          "",
          [&] {
            if (points.empty())
              throw InputError("No station has a usable " + st.stn + ".RefPPT for " + mon + ": " + name +
                               " cannot be interpolated");
            checkInterpolationPoints(points);
            GridSpec grid = modellingGrid ? *modellingGrid : interpolationGrid(points, s.CellSize, extent, crs);
            plan = plans.planFor(points, grid);
            const std::span<const InterpolationPoint> fields[] = {points};
            interpolation.emplace(*plan, fields, InterpolationRequest::KrigingOrIdw);
            const InterpolationOutcome& made = interpolation->outcome(0);
            runner.diagnosed(gridDiagnostics(name, "PPT", static_cast<int>(m), made));
            runner.result().diagnostics.back().elevationFit = method->elevationFit();
            runner.result().diagnostics.back().leftOut = leftOut;
            if (made.method == InterpolationMethod::InverseDistance)
              runner.note(name + " was interpolated by inverse distance weighting: kriging yielded nothing (" +
                          made.krigingFailure + ")");
          },
          OnFailure::GoOn);
    bool saved = false;
    if (interpolation)
      runner.run(
          "",
          [&] {
            const FieldInterpolation& field = *interpolation;
            const GridSpec& surfaceGrid = field.plan().grid();
            SurfaceStrips made = method->surfaceStep(m, surfaceGrid, [&field](const GridWindow& w) {
              return std::make_shared<const Raster>(field.fillRaster(0, w));
            });
            const StageStrips strips{made.plan.grid, stripsFor(made.plan, saturatingSum(plans.bytes(), field.bytes()))};
            const std::size_t n = strips.strips.size();
            method->stripsPlanned(n);
            // The grid replaces one of its name only once whole: a cancel
            // between strips leaves the old grid as it was.
            struct Cancelled {};
            std::string path;
            try {
              path = writeStageGrid(strips, outFolder, name, made.make, [&](std::size_t i) {
                if (n < 2) return;
                stripProgress(runner, m - first, months, n,
                              name + ": strip " + std::to_string(i + 1) + " of " + std::to_string(n))(i);
                if (i + 1 < n && runner.cancelled()) throw Cancelled{};
              });
            } catch (const Cancelled&) {
              return;
            }
            runner.wrote(path);
            saved = true;
            showGrid(runner, path, name);
          },
          OnFailure::GoOn);
    interpolation.reset();
    plan.reset();
    if (runner.result().cancelled) break;
    if (!saved)
      runner.skipped(name);
    else if (runner.result().hadErrors != hadErrorsBefore)
      runner.skipped(name + " (made, but a step of it failed: see the messages)");
    runner.ui().notice(pptMonthOverMessage(mon));
  }

  // The field's end state: the last processed month's station values.
  // Written however the months ended (a cancelled run keeps what it did).
  if (st.refChanged) {
    try {
      FeatureClass& f = view->features();
      const int field = f.requireField("RefPPT");
      for (long long r = 0; r < st.rows(); ++r) f.setValue(r, field, st.ref[static_cast<std::size_t>(r)]);
      f.flush();
    } catch (const std::exception& e) {
      runner.report(e.what());
      runner.skipped(st.stn + ".RefPPT");
    }
  }
  runner.progress(1.0, "precipitation");
}

}  // namespace

StageResult runPrecipitation(const RunSettings& settings, StageHost& host) {
  StepRunner runner(host, settings.ShowMonitor);
  FileLock outLock;
  const std::string out = settings.OutWorkspace;
  runner.run("", [&] {
    if (out.empty()) throw InputError("The output workspace folder of the settings is empty");
    fs::create_directories(out);
    outLock = lockOutputFolder(out, kPrecipitationStage);
  });
  if (!runner.ok()) return runner.result();

  if (settings.PPTMethod == kEdkMethod) {
    runner.ui().message(std::string(kUsingEdk));
    runFrame(settings, out, runner, true);
  } else if (settings.PPTMethod == kPrismMethod) {
    runner.ui().message(std::string(kUsingPrism));
    runFrame(settings, out, runner, false);
  } else {
    runner.note("The precipitation method '" + settings.PPTMethod + "' is neither \"" + std::string(kEdkMethod) +
                "\" nor \"" + std::string(kPrismMethod) + "\": no precipitation grid was made");
    return runner.result();
  }
  StageResult result = runner.result();
  result.completed = runner.ok() && !result.cancelled;
  return result;
}

}  // namespace fallowmere
