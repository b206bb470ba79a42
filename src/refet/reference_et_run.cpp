#include "refet/reference_et_run.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>

#include "common/error.h"
#include "common/memory.h"
#include "common/numbers.h"
#include "display/layer_display.h"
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
#include "refet/parameter_grids.h"
#include "refet/work_database.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

using OnFailure = StepRunner::OnFailure;

Raster openGrid(const std::string& folder, const std::string& name) {
  return readRaster(requireGridDataset(folder, name));
}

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
    else if (host_.band && (grid = bandOf(grid, *host_.band)).rows <= 0)
      gridProblem_ = "The modelling grid has no row in the rows " + std::to_string(host_.band->first) + ":" +
                     std::to_string(host_.band->end) + " of this part";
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
  env.setExtent(modellingGrid().whole().extent());  // a band of a split run cuts the results itself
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
  } else {
    options_ = RefETOptions::fromSettings(options_.settings);  // settings() may have been changed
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
    if (!options_.settings.ExtProvider.empty()) extentProvider_ = FeatureClass::openPath(options_.settings.ExtProvider);
  } catch (const std::exception& e) {
    runner_->fail(e.what());
    return false;
  }
  // A grid the settings cannot make is reported by the step that makes it.
  setModellingGrid();
  if (grid_) {
    try {
      requireMemory(runMemory(grid_->cellCountTotal()), "reference ET run over " + std::to_string(grid_->cols) + " x " +
                                                            std::to_string(grid_->rows) + " cells");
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
      "", [&] { saveCellTable((fs::path(outFolder_) / "GridOP").string(), "GGG", table_,
                          runner_->ok() && !runner_->result().hadErrors);
      }, OnFailure::GoOn,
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
    Raster rsTemplate = featuresToGrid(*extentProvider_, firstField, grid);
    saveGrid(rsTemplate, outFolder_, "RsTemplate");

    MapAlgebra algebra(gridEnvironment());
    algebra.bind("TmpRS", std::move(rsTemplate));
    template_ = std::make_unique<Raster>(algebra.evaluate(" ( [TmpRS] + 1.00 ) / 100.00"));

    algebra.bind("FineDEM", dem());
    algebra.bind("RSTEMP", *template_);
    Raster newDem = algebra.evaluate(options_.demUnit == LengthUnit::Feet ? " 0.3048 * [FineDEM] * [RSTEMP] / [RSTEMP]"
                                                                          : " [FineDEM] * [RSTEMP] / [RSTEMP]");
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
        Raster gg =
            algebra.evaluate(iMon == 1 || iMon == 12 ? "0.70 / 18.0 * ( [TNMax] + [TNMin] - [TPMax] - [TPMin] )"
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
    std::string path = saveGrid(pETRaster, outFolder_, name);
    runner_->wrote(path);
    if (Map* map = runner_->map()) {
      if (std::string note = showResultGrid(*map, runner_->ui(), path, name, ramps::kRefET); !note.empty())
        runner_->note(std::move(note));
      map->refresh();
    }
  });
}

}  // namespace fallowmere
