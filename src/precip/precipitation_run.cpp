#include "precip/precipitation_run.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/memory.h"
#include "common/run_lock.h"
#include "display/layer_display.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/filter.h"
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
  virtual Raster surfaceStep(long month, Raster surface) = 0;
  // The month's precipitation-elevation line, for the run's diagnostics.
  virtual std::optional<ElevationFit> elevationFit() const { return std::nullopt; }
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

class PrismMethod : public Method {
 public:
  PrismMethod(const RunSettings& s, StepRunner& runner, std::string crs)
      : settings_(s), runner_(runner), crs_(std::move(crs)) {}

  bool stationStep(long month, Stations& st, StepRunner& runner, OnFailure policy) override {
    reference_.reset();
    const std::string mon = MonthName(month);
    runner.run(
        "",
        [&] {
          const std::string path = prismMonthPath(settings_.PrismGrid, month);
          const std::string found = findRasterDataset(path);
          if (found.empty()) throw IoError("The reference precipitation grid " + path + " does not exist");
          reference_ = readRaster(found);
        },
        policy);
    // The reference value under each station, then the ratio for every row.
    // A station outside the grid or on NoData has no reference value this
    // month, so it gets no ratio (rather than one divided by last month's).
    return runner.run(
        "",
        [&] {
          if (!reference_) throw Error("There is no reference precipitation grid for " + mon + ": no ratio is made");
          const int p = st.view->requireField(st.tbl + ".P_" + mon);
          const auto& xy = stationsIn(reference_->grid.crsWkt, st);
          for (long long r = 0; r < st.rows(); ++r) {
            const auto i = static_cast<std::size_t>(r);
            std::optional<double> refValue;
            if (xy[i]) {
              PointSample sample = valueAtPoint(*reference_, xy[i]->x, xy[i]->y);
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

  Raster surfaceStep(long month, Raster surface) override {
    if (!reference_) throw Error("There is no reference precipitation grid for " + MonthName(month));
    const GridSpec grid = surface.grid;
    MapAlgebra algebra;  // the host's defaults: finest cell size, shared extent
    algebra.bind("SfcPPT", ontoGrid(std::move(*reference_), crs_, grid, "The reference precipitation grid", runner_,
                                    warpedNoted_));
    reference_.reset();
    algebra.bind("RefPPT", std::move(surface));
    return algebra.evaluate(kPrismSurfaceExpression);
  }

 private:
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
  std::optional<Raster> reference_;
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
    Raster dem = readRaster(demPath);
    if (Map* map = runner_.map()) {
      auto layer = map->createRasterLayer(demPath);
      layer->setName(fs::path(settings_.DEM).filename().string());
      map->addLayer(std::move(layer));
      map->refresh();
    }
    // The line is per metre: a DEM in feet is brought to metres first.
    if (settings_.UnitDEM == "Feet") {
      for (float& v : dem.cells)
        if (!dem.isNoData(v)) v = static_cast<float>(0.3048 * static_cast<double>(v));
      runner_.note("The DEM " + demPath + " is in feet: it was converted to metres before the fitted line was applied");
    } else if (settings_.UnitDEM != "Meters") {
      throw InputError("The DEM unit '" + settings_.UnitDEM + "' is neither \"Meters\" nor \"Feet\"");
    }
    if (crsDiffers(dem.grid.crsWkt, crs_) && modellingGrid_) {
      dem = warpRaster(dem, *modellingGrid_);
      runner_.note("The DEM " + demPath +
                   " is in another coordinate system than the extent provider: it was warped onto the modelling grid "
                   "(bilinear) before use");
    }
    dem_ = std::make_shared<const Raster>(std::move(dem));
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

  std::optional<ElevationFit> elevationFit() const override {
    return ElevationFit{line_.slope, line_.intercept, r2_};
  }

  Raster surfaceStep(long, Raster surface) override {
    AnalysisEnvironment env;
    env.setCellSize(settings_.CellSize);
    if (extent_) env.setExtent(*extent_);
    MapAlgebra algebra(env);
    algebra.bind("DEM", dem_);
    auto departures = std::make_shared<Raster>(std::move(surface));
    algebra.bind("P", std::shared_ptr<const Raster>(departures));
    algebra.bind("AllCell", algebra.evaluate(trendExpression("P", line_)));
    algebra.bind("P", Raster{});
    // The departures are no longer needed: their buffer takes "Positive".
    algebra.evaluate(MapExpression::parse(kEdkPositiveExpression), *departures);
    algebra.bind("Positive", std::shared_ptr<const Raster>(departures));
    return algebra.evaluate(kEdkResultExpression);
  }

 private:
  const RunSettings& settings_;
  StepRunner& runner_;
  std::optional<Extent> extent_;
  std::string crs_;
  std::optional<GridSpec> modellingGrid_;
  bool feet_ = false;
  std::shared_ptr<const Raster> dem_;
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
    // A run the machine cannot hold is refused before anything is written.
    // The months are made one at a time: a month holds its surface, the
    // method's grids and the result; the elevation-detrended method holds
    // the DEM for the whole run.
    if (modellingGrid) {
      const std::uint64_t cells = modellingGrid->cellCountTotal();
      std::uint64_t bytes = (edk ? 6 : 4) * cells * sizeof(float) + (std::uint64_t{64} << 20);
      if (edk) {
        const std::string demPath = findRasterDataset(s.DEM);
        if (!demPath.empty()) bytes += readGridSpec(demPath).cellCountTotal() * sizeof(float);
      }
      requireMemory(bytes, "precipitation run over " + std::to_string(modellingGrid->cols) + " x " +
                               std::to_string(modellingGrid->rows) + " cells");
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

    if (edk) {
      method = std::make_unique<EdkMethod>(s, runner, extent, crs, modellingGrid);
    } else {
      method = std::make_unique<PrismMethod>(s, runner, crs);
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
    std::optional<Raster> surface, result;
    if (stationValues)
      runner.run(
          "",
          [&] {
            if (points.empty())
              throw InputError("No station has a usable " + st.stn + ".RefPPT for " + mon + ": " + name +
                               " cannot be interpolated");
            checkInterpolationPoints(points);
            GridSpec grid = modellingGrid ? *modellingGrid : interpolationGrid(points, s.CellSize, extent, crs);
            if (!modellingGrid)  // the grid is the stations' extent: known only now
              requireMemory(4 * grid.cellCountTotal() * sizeof(float), "interpolation of " + name + " over " +
                                                                           std::to_string(grid.cols) + " x " +
                                                                           std::to_string(grid.rows) + " cells");
            const auto plan = plans.planFor(points, grid);
            InterpolationResult made = interpolatePoints(*plan, points, InterpolationRequest::KrigingOrIdw);
            runner.diagnosed(gridDiagnostics(name, "PPT", static_cast<int>(m), made));
            runner.result().diagnostics.back().elevationFit = method->elevationFit();
            runner.result().diagnostics.back().leftOut = leftOut;
            if (made.method == InterpolationMethod::InverseDistance)
              runner.note(name + " was interpolated by inverse distance weighting: kriging yielded nothing (" +
                          made.krigingFailure + ")");
            surface = std::move(made.raster);
          },
          OnFailure::GoOn);
    if (surface)
      runner.run(
          "", [&] { result = method->surfaceStep(m, std::move(*surface)); }, OnFailure::GoOn);
    surface.reset();
    bool saved = false;
    if (result) {
      runner.run(
          "",
          [&] {
            // The save replaces a grid of that name only once the new one is whole.
            const std::string path = saveGrid(*result, outFolder, name);
            runner.wrote(path);
            saved = true;
            result.reset();
            showGrid(runner, path, name);
          },
          OnFailure::GoOn);
    }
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
