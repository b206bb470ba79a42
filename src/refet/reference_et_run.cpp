#include "refet/reference_et_run.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>

#include "common/error.h"
#include "common/memory.h"
#include "common/numbers.h"
#include "gis/dbase_table.h"
#include "gis/interpolation.h"
#include "gis/interpolation_input.h"
#include "gis/join.h"
#include "gis/layer_display.h"
#include "gis/map_algebra.h"
#include "gis/month_names.h"
#include "gis/projection.h"
#include "gis/raster_io.h"
#include "gis/rasterize.h"
#include "gis/reproject.h"
#include "host/map.h"
#include "host/monitor.h"
#include "host/ui.h"
#include "refet/calculate_refet.h"
#include "refet/models.h"
#include "refet/weather_grid_batch.h"
#include "refet/work_database.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

using OnFailure = StepRunner::OnFailure;

std::string gridPathIn(const std::string& folder, const std::string& name) {
  return (fs::path(folder) / name).string();
}

Raster openGrid(const std::string& folder, const std::string& name) {
  std::string path = gridPathIn(folder, name);
  if (findRasterDataset(path).empty()) throw IoError("The grid " + name + " does not exist in " + folder);
  return readRaster(path);
}

// The interpolated surfaces a batch of months holds until they are made into
// grids: at most about this many bytes (at least one month).
constexpr std::size_t kBatchBytes = std::size_t{1} << 30;

// What a run over a grid of this many cells holds at its peak: the cell
// table's columns, the grids of a month and its neighbours, and a batch of
// weather surfaces (72 grids at most).
std::uint64_t runMemory(std::uint64_t cells) {
  const std::uint64_t batch = std::min<std::uint64_t>(kBatchBytes, 72 * cells * sizeof(float));
  return cells * (11 * sizeof(double) + 8 * sizeof(float)) + batch + (std::uint64_t{128} << 20);
}

// The models' own messages (SCS_Blaney_Criddle's, for a cell it cannot
// compute) do not stop the step, but the cell did not get its value: they
// count among the run's failures.
class NotingUi : public Ui {
 public:
  NotingUi(Ui& inner, bool& noted) : inner_(inner), noted_(noted) {}
  void message(const std::string& text, const std::string& title) override {
    noted_ = true;
    inner_.message(text, title);
  }
  bool askYesNo(const std::string& text, const std::string& title) override { return inner_.askYesNo(text, title); }

 private:
  Ui& inner_;
  bool& noted_;
};

StageHost stageHostOf(const RefETRunHost& h) {
  StageHost host;
  host.ui = h.ui;
  host.monitor = h.monitor;
  host.map = h.map;
  host.clock = h.clock;
  return host;
}

// Where the run is, for the host's progress: the preparation up to the
// weather grids, the weather grids, then the months.
constexpr double kPreparedFraction = 0.1;
constexpr double kParametersFraction = 0.5;

}  // namespace

std::string_view methodMessage(std::string_view code) {
  const RefETMethodTraits* method = findRefETMethod(code);
  return method == nullptr ? std::string_view{} : method->monitorMessage;
}

std::string formatHashPattern(double value) {
  double rounded = std::round(value * 100.0) / 100.0;
  std::string s = formatFixed(std::fabs(rounded), 2);
  while (s.back() == '0') s.pop_back();      // "2.50" -> "2.5", "3.00" -> "3."
  if (s.rfind("0.", 0) == 0) s.erase(0, 1);  // no leading zero: ".25"
  return (rounded < 0 ? "-" : "") + s;
}

std::string plainDecimal(double v) {
  if (v == 0) return "0";
  if (!std::isfinite(v)) return formatFixed(v, 6);  // "inf", "-inf", "nan": no expression reads them
  int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(v))));
  int decimals = std::max(0, 14 - magnitude);
  std::string s = formatFixed(v, decimals);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

// --- the weather parameter grids ---

// The parameter step: per month the temperatures (a lapse line fitted on the
// stations, the departures from it interpolated and the line added back on
// the DEM) and the parameters interpolated as they are, in batches.
class ParameterGrids {
 public:
  explicit ParameterGrids(ReferenceETRun& run)
      : run_(run),
        runner_(*run.runner_),
        options_(run.options_),
        settings_(run.options_.settings),
        batch_([this](const std::string& text) { runner_.report(text); },
               {[this] { return runner_.now(); }, &run.timings_.pointInterpolation, &run.timings_.gridSaving}) {}

  void run();

 private:
  // Until the first kriging attempt a failure ends the step and the run;
  // from then on, that attempt included, a failing operation is reported and
  // skipped.
  bool attempt(const std::function<void()>& op);
  std::size_t interpolate(const std::string& valueField, const Filter& where, PointSelection selection);
  void fitLine(const Filter& where, int valueField);
  void temperature(const std::string& prefix, long month);
  void direct(const std::string& prefix, long month);
  void save(const Raster& raster, const std::string& name);

  ReferenceETRun& run_;
  StepRunner& runner_;
  const RefETOptions& options_;
  const RunSettings& settings_;
  WeatherGridBatch batch_;
  bool krigingTried_ = false;

  std::optional<FeatureClass> stations_;
  std::optional<JoinView> view_;
  std::string stn_, tbl_;
  std::shared_ptr<const Raster> dem_;
  std::optional<Extent> extent_;
  std::string crs_;
  AnalysisEnvironment env_;
  int elevationField_ = -1, departureField_ = -1;
  FieldDef departureDef_;
  // What the departures field holds, row by row, as the file gives it back:
  // the interpolation takes the departures from here, not from the file.
  std::vector<std::optional<double>> departures_;
  double slope_ = 0, intercept_ = 0;
  bool transformStations_ = false;
  // One neighbour search per distinct selection of stations, shared by every month and parameter.
  InterpolationPlanCache plans_;
};

bool ParameterGrids::attempt(const std::function<void()>& op) {
  try {
    op();
    return true;
  } catch (const std::exception& e) {
    if (!krigingTried_) {
      batch_.run();  // what came before is shown first
      throw;
    }
    batch_.reportLater(e.what());
    return false;
  }
}

void ParameterGrids::save(const Raster& raster, const std::string& name) {
  DeleteGridIfExists(run_.outFolder_, name);
  saveGrid(raster, run_.outFolder_, name);
}

// The stations and their values, taken now, interpolated with the batch.
std::size_t ParameterGrids::interpolate(const std::string& valueField, const Filter& where, PointSelection sel) {
  if (transformStations_) {
    std::vector<MapPoint> xy;
    for (const auto& p : sel.points) xy.push_back({p.x, p.y});
    transformPoints(xy, stations_->crsWkt(), crs_, stations_->path());
    for (std::size_t i = 0; i < xy.size(); ++i) sel.points[i].x = xy[i].x, sel.points[i].y = xy[i].y;
  }
  if (sel.points.empty()) throw InputError("No station satisfies " + where.text() + " for " + valueField);
  GridSpec grid = interpolationGrid(sel.points, settings_.CellSize, extent_, crs_);
  StepTimer timer(runner_, run_.timings_.pointInterpolation);
  checkInterpolationPoints(sel.points);
  const InterpolationPlan& plan = plans_.planFor(sel.points, grid);
  return batch_.addField(plan, std::move(sel.points));
}

void ParameterGrids::fitLine(const Filter& where, int valueField) {
  const JoinView& view = *view_;
  const bool feet = options_.stationElevationUnit == LengthUnit::Feet;
  std::vector<std::array<double, 2>> sample;
  for (long long row : view.search(where)) {
    auto z = valueNumber(view.value(row, elevationField_));
    if (!z)
      throw InputError("The station " + valueText(view.value(row, view.requireField(stn_ + ".staname"))) +
                       " has no elevation");
    sample.push_back({feet ? *z * 0.3048 : *z, *valueNumber(view.value(row, valueField))});
  }
  double b = 0, a = 0;
  LinearRegression(sample, b, a);
  slope_ = b;
  intercept_ = a;
}

void ParameterGrids::temperature(const std::string& prefix, long m) {
  JoinView& view = *view_;
  const bool fahrenheit = options_.temperatureUnit == TemperatureUnit::Fahrenheit;
  const bool feet = options_.stationElevationUnit == LengthUnit::Feet;
  const std::string mon = MonthName(m), gridName = prefix + mon, F = tbl_ + "." + prefix + mon;
  const Filter where =
      Filter::parse(fahrenheit ? F + " > 0" + " AND " + F + " < 150" : F + " > -20" + " AND " + F + " < 80");
  const int valueField = view.requireField(F);
  attempt([&] { fitLine(where, valueField); });
  // The line as written into the expressions; the arithmetic uses those numbers.
  const std::string bText = plainDecimal(slope_), aText = plainDecimal(intercept_);
  const double b = parseDouble(bText).value_or(slope_), a = parseDouble(aText).value_or(intercept_);
  run_.lastDepartureExpression_ =
      "[" + F + "]-" + bText + " * [" + stn_ + ".ELEVATION]" + (feet ? " * 0.3048 -" : " -") + aText;
  attempt([&] {
    for (long long row = 0; row < view.rowCount(); ++row) {
      auto f = valueNumber(view.value(row, valueField));
      auto z = valueNumber(view.value(row, elevationField_));
      FieldValue departure;
      std::optional<double> stored;
      if (f && z) {
        const double d = feet ? *f - b * *z * 0.3048 - a : *f - b * *z - a;
        departure = d;
        stored = dbaseStoredNumber(d, departureDef_);
      }
      view.setValue(row, departureField_, departure);
      departures_[static_cast<std::size_t>(row)] = stored;
    }
  });
  std::optional<std::size_t> departures;
  attempt([&] {
    krigingTried_ = true;  // selecting the stations is part of the attempt
    departures = interpolate(stn_ + ".TempTTT", where, selectInterpolationPoints(view, departures_, where));
  });
  batch_.reportInterpolation(departures);
  batch_.finishLater([this, departures, gridName, aText, bText, fahrenheit] {
    std::optional<Raster> surface = batch_.takeSurface(departures);
    if (!surface) throw Error("No departure surface for " + gridName + ": the grid is not made");
    MapAlgebra algebra(env_);
    algebra.bind("DEM", dem_);
    algebra.bind("T", std::move(*surface));
    std::string expression = fahrenheit ? "5.0 / 9.0 * ( [T] + " + aText + " + " + bText + " * [DEM] " + " - 32.0)"
                                        : "[T] + " + aText + " + " + bText + " * [DEM] ";
    save(algebra.evaluate(expression), gridName);
  });
}

void ParameterGrids::direct(const std::string& prefix, long m) {
  const std::string mon = MonthName(m), gridName = prefix + mon, F = tbl_ + "." + prefix + mon;
  const Filter where = Filter::parse(F + " > 0" + " AND " + F + " < 500");
  std::optional<std::size_t> id;
  attempt([&] {
    krigingTried_ = true;
    id = interpolate(F, where, selectInterpolationPoints(*view_, F, where));
  });
  batch_.reportInterpolation(id);
  batch_.finishLater([this, id, gridName] {
    std::optional<Raster> surface = batch_.takeSurface(id);
    if (!surface) throw Error("No interpolated surface for " + gridName + ": the grid is not made");
    save(*surface, gridName);
  });
}

void ParameterGrids::run() {
  Map* map = runner_.map();
  try {
    stations_ = FeatureClass::openPath(settings_.WeatherStations);
    stn_ = stations_->name();
    if (map != nullptr) {
      map->addFeatureLayer(stations_->path(), stn_);
      map->refresh();
    }
    // The departures go through the stations' "TempTTT" field: no other run
    // writes it from here to the end of the step (a run on other output
    // folders waits here for this one).
    std::error_code ec;
    fs::path stationsFile = fs::weakly_canonical(fs::path(stations_->path()), ec);
    if (ec) stationsFile = stations_->path();
    FileLock stationsLock = waitForInput(stationsFile.string(), kRefETStageName, [this] { return runner_.cancelled(); });

    if (stations_->findField("TempTTT") < 0) stations_->addField({"TempTTT", FieldType::Double, 20, 6});
    if (settings_.WeatherData.empty()) {
      runner_.report(std::string(kNoWeatherTable));
      return;
    }
    DbaseTable weather = DbaseTable::open(settings_.WeatherData);
    tbl_ = weather.name();
    view_.emplace(*stations_, "staname", weather, "STN");
    JoinView& view = *view_;

    // The DEM in metres: the fitted lines are per metre.
    dem_ = run_.demInMetres();

    if (run_.extentProvider_) {
      extent_ = run_.extentProvider_->extent();
      crs_ = run_.extentProvider_->crsWkt();
    } else {
      crs_ = stations_->crsWkt();
    }
    env_.setCellSize(settings_.CellSize);
    if (extent_) env_.setExtent(*extent_);

    elevationField_ = view.requireField(stn_ + ".elevation");
    departureField_ = view.requireField(stn_ + ".TempTTT");
    departureDef_ = view.fields()[static_cast<std::size_t>(departureField_)];
    departures_.assign(static_cast<std::size_t>(view.rowCount()), std::nullopt);
    for (long long row = 0; row < view.rowCount(); ++row)
      departures_[static_cast<std::size_t>(row)] = valueNumber(view.value(row, departureField_));

    transformStations_ = crsDiffers(stations_->crsWkt(), crs_);
    if (transformStations_)
      runner_.note("The stations " + stations_->path() +
                   " are in another coordinate system than the extent provider: their points were transformed "
                   "into it before interpolation");

    const bool full = !options_.temperatureOnly;
    long monthsInBatch = 0;
    // A parameter is one operation as well: what fails in it outside its own
    // steps (a weather field the table lacks) skips it once kriging has been
    // tried, and the step goes on with the next parameter.
    for (long m = options_.weatherFirstMonth; m <= options_.weatherLastMonth; ++m) {
      if (monthsInBatch > 0) {
        const std::size_t bytes = batch_.pendingBytes();
        if (bytes + bytes / static_cast<std::size_t>(monthsInBatch) > kBatchBytes) {
          batch_.run();
          monthsInBatch = 0;
        }
      }
      if (settings_.HasTmax && settings_.HasTmin) {
        attempt([&] { temperature("TM_", m); });
        batch_.later([this, m] { runner_.monitorMessage("TM_" + MonthName(m) + std::string(kGridReady)); });
        attempt([&] { temperature("TN_", m); });
        batch_.later([this, m] { runner_.monitorMessage("TN_" + MonthName(m) + std::string(kGridReady)); });
      }
      if (settings_.HasTmean) attempt([&] { temperature("TA_", m); });
      if (full && settings_.HasTdew) attempt([&] { temperature("TD_", m); });
      if (full && settings_.HasSR) {
        attempt([&] { direct("SR_", m); });
        batch_.later([this] { runner_.ui().message(std::string(kSolarDone)); });
      }
      if (full && settings_.HasWS) {
        attempt([&] { direct("WS_", m); });
        batch_.later([this] { runner_.ui().message(std::string(kWindDone)); });
      }
      ++monthsInBatch;
      runner_.progress(kPreparedFraction + (kParametersFraction - kPreparedFraction) *
                                               static_cast<double>(m - options_.weatherFirstMonth + 1) /
                                               static_cast<double>(options_.weatherLastMonth -
                                                                   options_.weatherFirstMonth + 1),
                       "Weather grids of " + MonthName(m));
    }
    batch_.run();
    attempt([&] { view.features().flush(); });
    batch_.run();  // its report, if it failed
  } catch (...) {
    // Only a failure before the first kriging attempt ends the step, and
    // the batch was shown before it; nothing is held back here.
    batch_.discard();
    throw;
  }
}

// --- the run ---

StageResult runReferenceET(const RefETOptions& options, StageHost& host, RefETTimings* timings) {
  ReferenceETRun run(options, host);
  run.OnClick();
  if (timings != nullptr) *timings = run.timings();
  return run.result();
}

StageResult runReferenceETCommand(const std::string& settingsPath, StageHost& host, RefETTimings* timings) {
  ReferenceETRun run(settingsPath, host);
  run.OnClick();
  if (timings != nullptr) *timings = run.timings();
  return run.result();
}

ReferenceETRun::ReferenceETRun(std::string settingsPath, RefETRunHost host)
    : ReferenceETRun(std::move(settingsPath), stageHostOf(host)) {}

ReferenceETRun::ReferenceETRun(std::string settingsPath, StageHost host)
    : settingsPath_(std::move(settingsPath)), host_(std::move(host)) {
  if (host_.ui == nullptr) throw Error("The reference ET run needs a user interface for its messages");
  beginRunner();
}

ReferenceETRun::ReferenceETRun(RefETOptions options, StageHost host)
    : host_(std::move(host)), options_(std::move(options)) {
  if (host_.ui == nullptr) throw Error("The reference ET run needs a user interface for its messages");
  beginRunner();
}

ReferenceETRun::~ReferenceETRun() = default;

const StageResult& ReferenceETRun::result() const {
  return runner_->result();
}

bool ReferenceETRun::continueFlag() const {
  return runner_->ok();
}

void ReferenceETRun::beginRunner() {
  runner_ = std::make_unique<StepRunner>(host_, options_.settings.ShowMonitor);
}

double ReferenceETRun::now() const {
  return runner_->now();
}

void ReferenceETRun::report(const std::string& text) {
  runner_->report(text);
}

void ReferenceETRun::monitorMessage(const std::string& text) {
  runner_->monitorMessage(text);
}

void ReferenceETRun::setExtentProvider(std::optional<FeatureClass> provider) {
  extentProvider_ = std::move(provider);
  setModellingGrid();
}

void ReferenceETRun::startRun() {
  options_ = RefETOptions::fromSettings(options_.settings);
  beginRunner();
  outFolder_ = options_.settings.OutWorkspace;
  setModellingGrid();
}

// The modelling grid of the run, made and checked here only.
void ReferenceETRun::setModellingGrid() {
  grid_.reset();
  gridProblem_.clear();
  const double cellSize = options_.settings.CellSize;
  if (!extentProvider_) {
    gridProblem_ =
        "There is no extent provider: the modelling extent is taken from the extent provider shapefile of the "
        "settings, which is empty";
  } else if (!(cellSize > 0) || !std::isfinite(cellSize)) {
    gridProblem_ = "The cell size " + plainDecimal(cellSize) + " is not a positive number";
  } else {
    GridSpec grid = GridSpec::fromExtent(extentProvider_->extent(), cellSize, extentProvider_->crsWkt());
    if (grid.cols <= 0 || grid.rows <= 0)
      gridProblem_ = "The extent of " + extentProvider_->path() + " holds no cell of size " + plainDecimal(cellSize);
    else
      grid_ = grid;
  }
}

const GridSpec& ReferenceETRun::modellingGrid() const {
  if (!grid_) throw InputError(gridProblem_);
  return *grid_;
}

AnalysisEnvironment ReferenceETRun::gridEnvironment() const {
  AnalysisEnvironment env;
  env.setCellSize(options_.settings.CellSize);
  env.setExtent(modellingGrid().extent());
  return env;
}

std::shared_ptr<const Raster> ReferenceETRun::dem() {
  if (dem_) return dem_;
  const std::string demPath = findRasterDataset(options_.settings.DEM);
  if (demPath.empty()) throw IoError("The DEM " + options_.settings.DEM + " cannot be opened");
  auto dem = std::make_shared<Raster>(readRaster(demPath));
  if (Map* map = runner_->map()) {
    map->addLayer(map->createRasterLayer(demPath));
    map->refresh();
  }
  if (grid_ && crsDiffers(dem->grid.crsWkt, grid_->crsWkt)) {
    *dem = warpRaster(*dem, *grid_);
    runner_->note("The DEM " + demPath +
                  " is in another coordinate system than the extent provider: it was warped onto the modelling "
                  "grid (bilinear) before use");
  }
  dem_ = std::move(dem);
  return dem_;
}

std::shared_ptr<const Raster> ReferenceETRun::demInMetres() {
  if (demInMetres_) return demInMetres_;
  std::shared_ptr<const Raster> dem = this->dem();
  if (options_.demUnit == LengthUnit::Feet) {
    auto metres = std::make_shared<Raster>(*dem);
    for (float& v : metres->cells)
      if (!metres->isNoData(v)) v = static_cast<float>(0.3048 * static_cast<double>(v));
    dem = std::move(metres);
  }
  demInMetres_ = std::move(dem);
  return demInMetres_;
}

void ReferenceETRun::OnClick() {
  databaseReady_ = false;
  timings_ = {};
  temperatureGrids_.clear();
  dem_.reset();
  demInMetres_.reset();
  if (settingsPath_) {
    RunSettings settings;
    runner_ = std::make_unique<StepRunner>(host_, false);
    if (!loadStageSettings(*settingsPath_, *host_.ui, settings)) {
      runner_->result().hadErrors = true;
      return;
    }
    options_ = RefETOptions::fromSettings(settings);
  }
  beginRunner();
  execute();
  outputLock_.release();
}

void ReferenceETRun::execute() {
  const double t0 = now();
  Monitor* monitor = runner_->monitor();
  if (monitor != nullptr) {
    monitor->show();
    monitorMessage(std::string(kMonitorStarting));
    monitorMessage(std::string(kMonitorSettingsLoaded));
  }
  if (!prepare()) return;

  // The cell table reaches the work database however the run ends from here on.
  struct SaveAtEnd {
    ReferenceETRun& run;
    ~SaveAtEnd() { run.saveWorkDatabase(); }
  } saveAtEnd{*this};
  runSteps();
  if (!runner_->ok()) return;

  // The work database is part of the run's work: write it before the time is taken.
  saveWorkDatabase();
  minutes_ = (now() - t0) / 60.0;
  finish();
}

// Settings the stage cannot use, the output folder and its lock, the extent
// provider, the memory: all before anything is deleted or written.
bool ReferenceETRun::prepare() {
  if (!options_.problems.empty()) {
    for (const auto& problem : options_.problems) runner_->fail(problem);
    return false;
  }
  try {
    outFolder_ = options_.settings.OutWorkspace;
    if (outFolder_.empty()) throw InputError("The output workspace folder of the settings is empty");
    fs::create_directories(outFolder_);
    outputLock_ = lockOutputFolder(outFolder_, kRefETStageName);
    extentProvider_.reset();
    if (!options_.settings.ExtProvider.empty())
      extentProvider_ = FeatureClass::openPath(options_.settings.ExtProvider);
  } catch (const std::exception& e) {
    runner_->fail(e.what());
    return false;
  }
  // A grid the settings cannot make is reported by the step that makes it.
  setModellingGrid();
  if (grid_) {
    try {
      requireMemory(runMemory(grid_->cellCountTotal()), "reference ET run over " + std::to_string(grid_->cols) +
                                                            " x " + std::to_string(grid_->rows) + " cells");
    } catch (const std::exception& e) {
      runner_->fail(e.what());
      return false;
    }
  }
  return true;
}

void ReferenceETRun::runSteps() {
  StepRunner& r = *runner_;
  SetupWorkDatabase((fs::path(outFolder_) / "GridOP").string(), "GGG");
  if (!r.next()) return;
  monitorMessage(std::string(kMonitorDatabaseReady));
  r.progress(0.02, std::string(kMonitorDatabaseReady));
  {
    StepTimer timer(r, timings_.terrain);
    GetGeographicCoordinates();
    if (!r.next()) return;
    GetRasterTemp();
    if (!r.next()) return;
  }
  r.progress(kPreparedFraction, "Terrain and template grids");
  {
    StepTimer timer(r, timings_.interpolation);
    GetParameters();
    if (!r.next()) return;
  }
  monitorMessage(std::string(kMonitorLayersReady));
  r.progress(kParametersFraction, std::string(kMonitorLayersReady));

  const long first = options_.firstMonth, last = options_.lastMonth;
  if (auto text = methodMessage(options_.methodCode); !text.empty()) monitorMessage(std::string(text));
  if (!options_.year) {
    r.fail(options_.yearProblem);
    return;
  }
  const long year = *options_.year;

  for (long m = first; m <= last; ++m) {
    if (!r.next()) return;
    {
      StepTimer timer(r, timings_.readIn);
      ReadinGrids(m);
      if (!r.next()) return;
      if (!options_.temperatureOnly) {
        GetSoilHeatFlux(m);
        if (!r.next()) return;
      }
    }
    {
      StepTimer timer(r, timings_.calculation);
      CalculateRefET(m, year);
      if (!r.next()) return;
    }
    {
      StepTimer timer(r, timings_.writeOut);
      if (!template_) {
        r.fail(std::string(kGridReadOutError) + "there is no template raster");
        return;
      }
      GridReadOut(*template_, MonthName(m));
      if (!r.next()) return;
    }
    const std::string done = "Reference ET in " + MonthName(m) + "are estimated successfully ...";
    monitorMessage(done);
    r.progress(kParametersFraction + (1.0 - kParametersFraction) * static_cast<double>(m - first + 1) /
                                         static_cast<double>(last - first + 1),
               done);
  }
}

void ReferenceETRun::finish() {
  std::string timing = std::string(kTimingPrefix) + formatHashPattern(minutes_) + std::string(kTimingSuffix);
  if (Monitor* monitor = runner_->monitor()) {
    monitor->setMessage(timing);
    monitor->setStatus(std::string(kMonitorDone));
    monitor->setWarning("");
    monitor->enableClose();
  } else {
    runner_->ui().message(timing);
  }
  runner_->progress(1.0, std::string(kMonitorDone));
  runner_->result().completed = true;
  temperatureGrids_.clear();
  template_.reset();
  extentProvider_.reset();
}

void ReferenceETRun::saveWorkDatabase() {
  if (!databaseReady_) return;
  databaseReady_ = false;  // once per run
  runner_->attempt(
      "", [&] { saveCellTable((fs::path(outFolder_) / "GridOP").string(), "GGG", table_); }, OnFailure::GoOn,
      &timings_.workDatabase);
}

void ReferenceETRun::SetupWorkDatabase(const std::string& sDBFile, const std::string& sTable) {
  runner_->attempt("", [&] {
    table_.clear();
    fallowmere::SetupWorkDatabase(sDBFile, sTable);
    databaseReady_ = true;
    runner_->wrote(sDBFile + ".sqlite");
  });
}

void ReferenceETRun::GetGeographicCoordinates() {
  runner_->attempt("", [&] {
    const GridSpec& grid = modellingGrid();
    // Every cell of a row gets the latitude of the row's western edge, so one
    // projection per row gives the whole column.
    std::vector<MapPoint> points(static_cast<std::size_t>(grid.rows));
    for (long j = 0; j < grid.rows; ++j) points[static_cast<std::size_t>(j)] = {grid.xmin, grid.cellCentreY(j)};
    std::string failure;
    const std::size_t projected = Nad83Projector(*extentProvider_).projectLeading(points, failure);
    table_.clear();
    table_.setGrid(grid);
    if (projected < points.size()) {
      // Cell by cell, the first failure is in the first column, at the first
      // row that cannot be projected: the cells above it have their rows.
      table_.appendRows(projected);
      double* lat = table_.mutableData(CellColumn::Latitude);
      for (std::size_t j = 0; j < projected; ++j) lat[j] = points[j].y;
      throw Error(failure);
    }
    table_.appendRows(grid.cellCountTotal());
    double* lat = table_.mutableData(CellColumn::Latitude);
    const auto rows = static_cast<std::size_t>(grid.rows);
    for (long i = 0; i < grid.cols; ++i)
      for (std::size_t j = 0; j < rows; ++j) lat[static_cast<std::size_t>(i) * rows + j] = points[j].y;
  });
}

void ReferenceETRun::GetRasterTemp() {
  runner_->attempt("", [&] {
    const GridSpec& grid = modellingGrid();
    // Template grid: the provider's first field (for a shapefile, its FID).
    const std::string firstField = extentProvider_->fields().front().name;
    DeleteGridIfExists(outFolder_, "RsTemplate");
    Raster rsTemplate = featuresToGrid(*extentProvider_, firstField, grid);
    saveGrid(rsTemplate, outFolder_, "RsTemplate");

    MapAlgebra algebra(gridEnvironment());
    algebra.bind("TmpRS", std::move(rsTemplate));
    template_ = std::make_unique<Raster>(algebra.evaluate(" ( [TmpRS] + 1.00 ) / 100.00"));

    algebra.bind("FineDEM", dem());
    algebra.bind("RSTEMP", *template_);
    Raster newDem = algebra.evaluate(options_.demUnit == LengthUnit::Feet ? " 0.3048 * [FineDEM] * [RSTEMP] / [RSTEMP]"
                                                                          : " [FineDEM] * [RSTEMP] / [RSTEMP]");
    DeleteGridIfExists(outFolder_, "NewDEM");
    saveGrid(newDem, outFolder_, "NewDEM");
    noData_ = static_cast<double>(newDem.noData);
    GridReadIn(newDem, "Elevation", false);
  });
}

void ReferenceETRun::GetParameters() {
  if (options_.settings.WeatherStations.empty()) {
    report(std::string(kNoStations));  // the run goes on, but without weather grids of its own
    return;
  }
  runner_->attempt("", [&] { ParameterGrids(*this).run(); });
  // The DEM has served its last step.
  dem_.reset();
  demInMetres_.reset();
}

std::shared_ptr<const Raster> ReferenceETRun::temperatureGrid(const std::string& prefix, long month) {
  auto& slot = temperatureGrids_[{prefix, month}];
  if (!slot) slot = std::make_shared<const Raster>(openGrid(outFolder_, prefix + MonthName(month)));
  return slot;
}

void ReferenceETRun::forgetTemperatureGridsBefore(long month) {
  std::erase_if(temperatureGrids_, [month](const auto& entry) { return entry.first.second < month; });
}

void ReferenceETRun::ReadinGrids(long iMonUum) {
  runner_->attempt("", [&] {
    const std::string mon = MonthName(iMonUum);
    forgetTemperatureGridsBefore(iMonUum - 1);
    GridReadIn(*temperatureGrid("TM_", iMonUum), "TM", false);
    GridReadIn(*temperatureGrid("TN_", iMonUum), "TN", false);
    if (!options_.temperatureOnly) {
      const RunSettings& s = options_.settings;
      if (s.HasTdew) GridReadIn(openGrid(outFolder_, "TD_" + mon), "TD", false);
      if (s.HasSR) GridReadIn(openGrid(outFolder_, "SR_" + mon), "SR", false);
      if (s.HasWS) GridReadIn(openGrid(outFolder_, "WS_" + mon), "WS", false);
    }
  });
}

void ReferenceETRun::GetSoilHeatFlux(long iMon) {
  runner_->attempt(
      "",
      [&] {
        const long p = iMon == 1 ? 1 : (iMon == 12 ? 11 : iMon - 1);
        const long n = iMon == 1 ? 2 : (iMon == 12 ? 12 : iMon + 1);
        MapAlgebra algebra(gridEnvironment());
        algebra.bind("TPMax", temperatureGrid("TM_", p));
        algebra.bind("TPMin", temperatureGrid("TN_", p));
        algebra.bind("TNMax", temperatureGrid("TM_", n));
        algebra.bind("TNMin", temperatureGrid("TN_", n));
        Raster gg = algebra.evaluate(iMon == 1 || iMon == 12
                                         ? "0.70 / 18.0 * ( [TNMax] + [TNMin] - [TPMax] - [TPMin] )"
                                         : "0.35 / 18.0 * ( [TNMax] + [TNMin] - [TPMax] - [TPMin] ) ");
        GridReadIn(gg, "GG", false);
      },
      OnFailure::GoOn);
}

void ReferenceETRun::CalculateRefET(long iMonNum, long iYear) {
  const RunSettings& s = options_.settings;
  RefETMonth month;
  month.code = options_.methodCode;
  month.fill.hasTdew = s.HasTdew;
  month.fill.hasSR = s.HasSR;
  month.fill.hasWS = s.HasWS;
  month.fill.ks = s.Ks;
  month.fill.ko = s.Ko;
  month.fill.windSpeedEstimate = s.WindSpeedEstimate;
  month.month = iMonNum;
  month.year = iYear;
  month.noData = noData_;
  runner_->attempt(kRefETCalcError, [&] {
    NotingUi ui(runner_->ui(), runner_->result().hadErrors);
    RefETOutcome outcome = calculateRefETColumns(table_, month, &ui);
    if (!outcome.ok) throw Error(outcome.description);
  });
}

void ReferenceETRun::GridReadIn(const Raster& pParGrid, std::string_view sFieldNm, bool IsFirstPar) {
  runner_->attempt(
      kGridReadInError,
      [&] {
        auto column = findCellColumn(sFieldNm);
        if (!column) throw InputError("The cell table has no field '" + std::string(sFieldNm) + "'");
        if (IsFirstPar) {
          // New rows, one per cell, after the existing ones.
          const std::size_t start = table_.rowCount();
          const auto w = static_cast<std::size_t>(pParGrid.grid.cols), h = static_cast<std::size_t>(pParGrid.grid.rows);
          table_.appendRows(w * h);
          double* out = table_.mutableData(*column);
          for (std::size_t x = 0; x < w; ++x)
            for (std::size_t y = 0; y < h; ++y) {
              float v = pParGrid.cells[y * w + x];
              out[start + x * h + y] = std::isnan(v) ? static_cast<double>(pParGrid.noData) : static_cast<double>(v);
            }
          return;
        }
        copyGridToColumn(pParGrid, table_, *column);
      },
      OnFailure::GoOn);
}

void ReferenceETRun::GridReadOut(Raster& pETRaster, const std::string& sMon) {
  runner_->attempt(kGridReadOutError, [&] {
    copyColumnToGrid(table_, CellColumn::RefET, noData_, pETRaster);
    const std::string name = "RefET_" + sMon + "_" + options_.methodCode;
    DeleteGridIfExists(outFolder_, name);
    std::string path = saveGrid(pETRaster, outFolder_, name);
    runner_->wrote(path);
    if (Map* map = runner_->map()) {
      showResultGrid(*map, runner_->ui(), path, name, ramps::kRefET);
      map->refresh();
    }
  });
}

}  // namespace fallowmere
