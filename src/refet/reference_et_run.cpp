#include "refet/reference_et_run.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>

#include "common/error.h"
#include "common/memory.h"
#include "common/numbers.h"
#include "common/parallel.h"
#include "display/layer_display.h"
#include "gis/grid_blocks.h"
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

namespace {

// From about this many cells the work database's rows take long enough to
// write that the run overlaps them with the computing.
constexpr std::uint64_t kOverlappedDatabaseCells = std::uint64_t{1} << 22;
// The strips it then takes at least: four measured best at 4000 x 4000, on
// 2 cores and on 15 (more strips read their windows in smaller pieces).
constexpr long kOverlappedStrips = 4;

}  // namespace

RefETStripMemory refetStripMemory(const GridSpec& grid, double demCellsPerCell, long monthGrids) {
  constexpr std::uint64_t f = sizeof(float), d = sizeof(double);
  // The eleven columns and the derived one; the temperatures of a month and
  // its neighbours; one of TD, SR, WS or the elevation as read; the soil heat
  // flux; the output window.
  const std::uint64_t months = (kCellColumnCount + kDerivedColumnCount) * d + 6 * f + f + f + f;
  // The template, its fraction, the elevation grid and the DEM's cells under the strip.
  const double dem = std::clamp(demCellsPerCell, 1.0, 1e6);
  const auto terrain = static_cast<std::uint64_t>(3.0 * f + std::ceil(dem * f) + f);
  RefETStripMemory m;
  m.bytesPerCell = std::max(months, terrain);
  m.appendBytesPerCell = kCellColumnCount * d;
  const auto rows = static_cast<std::uint64_t>(std::max(0L, grid.rows));
  // What fills up with the data is bounded by the data too: a small grid's
  // run never fills GDAL's block cache (it reads and writes about 90 grids),
  // the page cache or the scratch rows, so a small job is not refused for
  // memory it would never take.
  const std::uint64_t cells = grid.cellCountTotal();
  m.fixedBytes = gdalCacheBytesFor(grid, 96);
  // The months' writers (the terrain step has two open).
  const auto otherWriters = static_cast<std::uint64_t>(std::max(1L, monthGrids - 1));
  for (std::uint64_t part : {saturatingSum(GridWriter::memoryFor(grid),
                                           saturatingProduct(otherWriters, GridWriter::heldMemoryFor(grid))),
                             FeatureGrid::memoryFor(grid),
                             std::min(calculationScratchBytes(), saturatingProduct(cells, 5 * d + 1)),
                             // the work database's page cache
                             std::min(std::uint64_t{64} << 20, saturatingProduct(cells, 128)),
                             // the warper's chunks, when the DEM is warped
                             std::min(std::uint64_t{64} << 20, saturatingProduct(cells, 2 * f)),
                             rows * 4 * d,              // the latitudes and their row terms
                             std::uint64_t{96} << 20})  // the program, its libraries and allocator arenas
    m.fixedBytes = saturatingSum(m.fixedBytes, part);
  return m;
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
  strips_.clear();
  strip_ = 0;
  if (grid_) strips_.push_back(wholeGrid(*grid_));
}

// The strips from the memory budget: one, the whole grid, when it fits.
// ResourceError naming the sizes when not even one tile column fits.
void ReferenceETRun::planStrips() {
  const GridSpec& grid = modellingGrid();
  double demCells = 1;
  if (const std::string dem = findRasterDataset(options_.settings.DEM); !dem.empty()) {
    const GridSpec demGrid = readGridSpec(dem);
    if (demGrid.cellSize > 0 && !crsDiffers(demGrid.crsWkt, grid.crsWkt))
      demCells = (grid.cellSize / demGrid.cellSize) * (grid.cellSize / demGrid.cellSize);
  }
  const long months =
      options_.firstMonth <= options_.lastMonth ? options_.lastMonth - options_.firstMonth + 1 : 1;
  const RefETStripMemory memory = refetStripMemory(grid, demCells, months);
  const std::uint64_t budget = memoryBudget();
  long columns = stripColumnsFor(grid, memory.bytesPerCell, memory.fixedBytes, budget);
  appendInBackground_ = false;
  // A large grid goes in several strips even where it would fit in one: the
  // work database's one writer then takes a strip's rows while the next
  // strip is computed, where over one strip it would be a step of its own
  // at the end, with every other thread idle.
  const bool large =
      grid.cellCountTotal() >= kOverlappedDatabaseCells && grid.cols >= kOverlappedStrips * kGridTileSize;
  if (columns < grid.cols || large) {
    // Over several strips, strips narrow enough for two tables when a tile
    // column fits so: a strip's rows then go to the work database while the
    // next strip is computed.
    const std::uint64_t twoTables = memory.bytesPerCell + memory.appendBytesPerCell;
    const std::uint64_t tileColumn =
        saturatingProduct(twoTables, saturatingProduct(static_cast<std::uint64_t>(kGridTileSize),
                                                       static_cast<std::uint64_t>(grid.rows)));
    if (saturatingSum(memory.fixedBytes, tileColumn) <= budget) {
      columns = stripColumnsFor(grid, twoTables, memory.fixedBytes, budget);
      if (large) {
        const long quarter = (grid.cols + kOverlappedStrips - 1) / kOverlappedStrips;
        columns = std::min(columns, (quarter + kGridTileSize - 1) / kGridTileSize * kGridTileSize);
      }
      appendInBackground_ = true;
    }
  }
  strips_ = columnStrips(grid, columns);
  strip_ = 0;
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

const std::string& ReferenceETRun::demDataset() {
  if (!demDataset_.empty()) return demDataset_;
  const std::string demPath = findRasterDataset(options_.settings.DEM);
  if (demPath.empty()) throw IoError("The DEM " + options_.settings.DEM + " cannot be opened");
  const GridSpec demGrid = readGridSpec(demPath);
  if (Map* map = runner_->map()) {
    map->addLayer(map->createRasterLayer(demPath));
    map->refresh();
  }
  if (grid_ && crsDiffers(demGrid.crsWkt, grid_->crsWkt)) {
    // Warped once, a chunk at a time, and read back by windows.
    const std::string warped = (fs::path(outFolder_) / (".DEM." + std::to_string(::getpid()) + ".warped.tif")).string();
    warpedDem_ = warped;
    warpDatasetToFile(demPath, *grid_, warped);
    runner_->note("The DEM " + demPath +
                  " is in another coordinate system than the extent provider: it was warped onto the modelling "
                  "grid (bilinear) before use");
    demDataset_ = warped;
  } else {
    demDataset_ = demPath;
  }
  return demDataset_;
}

void ReferenceETRun::removeWarpedDem() {
  if (warpedDem_.empty()) return;
  std::error_code ec;
  fs::remove(warpedDem_, ec);
  fs::remove(warpedDem_ + ".aux.xml", ec);
  warpedDem_.clear();
  demDataset_.clear();
}

std::shared_ptr<const Raster> ReferenceETRun::dem() {
  if (dem_) return dem_;
  dem_ = std::make_shared<const Raster>(readRaster(demDataset()));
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
  demDataset_.clear();
  database_.reset();
  monthWriters_.clear();
  stripsInDatabase_ = 0;
  tableStrip_.reset();
  latitudes_.clear();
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
  // A month left part way: its partial grid goes, the grid of the name before it stays.
  monthWriters_.clear();
  if (append_.valid()) append_.wait();  // a run that threw past saving the work database
  database_.reset();
  removeWarpedDem();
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
      planStrips();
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

  // Strip by strip from the west, each through the months: a strip's
  // elevations, latitudes and weather windows are read once, its months'
  // columns go to their grids' writers (each month's grid is finished with
  // the last strip), and its rows, as the last month left them, are appended
  // to the work database in cell order.
  const std::size_t months = static_cast<std::size_t>(std::max(0L, last - first + 1));
  monthWriters_.clear();
  monthWriters_.resize(months);
  const double steps = static_cast<double>(strips_.size() * months);
  for (strip_ = 0; strip_ < strips_.size(); ++strip_) {
    if (!r.next()) return;
    const bool lastStrip = strip_ + 1 == strips_.size();
    for (long m = first; m <= last; ++m) {
      if (!r.next()) return;
      month_ = m;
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
      if (m == last) {
        // The last strip's rows go in before the run reports its months done.
        appendStripToDatabase(appendInBackground_ && !lastStrip);
        if (!r.next()) return;
      }
      const double done =
          kParametersFraction + (1.0 - kParametersFraction) *
                                    static_cast<double>(strip_ * months + static_cast<std::size_t>(m - first + 1)) /
                                    steps;
      if (strips_.size() > 1 && !lastStrip)
        r.progress(done, "Reference ET in " + MonthName(m) + ": strip " + std::to_string(strip_ + 1) + " of " +
                             std::to_string(strips_.size()));
      if (lastStrip) {
        const std::string text = "Reference ET in " + MonthName(m) + "are estimated successfully ...";
        monitorMessage(text);
        r.progress(done, text);
      }
    }
    temperatureGrids_.clear();
  }
  strip_ = strips_.size() - 1;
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

void ReferenceETRun::appendStripToDatabase(bool inBackground) {
  finishAppend();
  if (!databaseReady_ || !tableStrip_ || *tableStrip_ != stripsInDatabase_) return;
  runner_->attempt(
      "",
      [&] {
        if (!database_)
          database_ = std::make_unique<WorkDatabaseWriter>((fs::path(outFolder_) / "GridOP").string(), "GGG");
        if (!inBackground) {
          database_->append(table_);
          ++stripsInDatabase_;
          return;
        }
        // The one writer takes the table as it is; the run goes on with the
        // next strip on the other threads meanwhile.
        appending_ = std::move(table_);
        table_ = CellTable();
        tableStrip_.reset();
        append_ = std::async(std::launch::async, [this] { database_->append(appending_); });
      },
      OnFailure::Stop, &timings_.workDatabase);
}

void ReferenceETRun::finishAppend() {
  if (!append_.valid()) return;
  runner_->attempt(
      "",
      [&] {
        struct Release {
          CellTable& table;
          ~Release() { table.clear(); }
        } release{appending_};
        append_.get();
        ++stripsInDatabase_;
      },
      OnFailure::Stop, &timings_.workDatabase);
}

// The rows in cell order: a run that did all its work has every strip in
// (a run without months gets the strips' latitudes and elevations here); one
// that stopped keeps the strips its last month's pass appended and the strip
// it stopped in, as it stood, when that is the next one.
void ReferenceETRun::saveWorkDatabase() {
  finishAppend();
  if (!databaseReady_) return;
  const bool whole = runner_->ok();
  if (whole) {
    for (std::size_t s = stripsInDatabase_; s < strips_.size() && runner_->ok(); ++s) {
      strip_ = s;
      if (tableStrip_ != s) runner_->attempt("", [&] { ensureStripInTable(); });
      appendStripToDatabase();
    }
  } else {
    appendStripToDatabase();
  }
  databaseReady_ = false;  // once per run
  runner_->attempt(
      "",
      [&] {
        if (!database_)
          database_ = std::make_unique<WorkDatabaseWriter>((fs::path(outFolder_) / "GridOP").string(), "GGG");
        database_->finish(whole && runner_->ok() && !runner_->result().hadErrors);
        database_.reset();
      },
      OnFailure::GoOn, &timings_.workDatabase);
}

void ReferenceETRun::SetupWorkDatabase(const std::string& sDBFile, const std::string& sTable) {
  runner_->attempt("", [&] {
    table_.clear();
    tableStrip_.reset();
    database_.reset();
    stripsInDatabase_ = 0;
    fallowmere::SetupWorkDatabase(sDBFile, sTable);
    databaseReady_ = true;
    runner_->wrote(sDBFile + ".sqlite");
  });
}

// The table holds the strip's cells, in cell order, with their latitudes.
void ReferenceETRun::loadStripRows(std::size_t strip) {
  const GridSpec& grid = modellingGrid();
  const GridWindow& w = strips_.at(strip);
  table_.clear();
  tableStrip_.reset();
  table_.setGrid(windowGrid(grid, w));
  table_.appendRows(w.cellCount());
  double* lat = table_.mutableData(CellColumn::Latitude);
  const auto rows = static_cast<std::size_t>(grid.rows);
  parallelFor(0, static_cast<std::size_t>(w.cols), [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) std::copy(latitudes_.begin(), latitudes_.end(), lat + c * rows);
  });
  tableStrip_ = strip;
}

// The cell table of another strip than the one it holds: its latitudes and
// its elevations from NewDEM, as the terrain step gave the first.
void ReferenceETRun::ensureStripInTable() {
  if (tableStrip_ == strip_) return;
  if (latitudes_.size() != static_cast<std::size_t>(modellingGrid().rows))
    throw Error("The latitudes of the modelling grid are not known");
  loadStripRows(strip_);
  GridReadIn(readForStrip(requireGridDataset(outFolder_, "NewDEM")), "Elevation", false);
}

// A grid of the output folder for the current strip: its window when it is
// on the modelling grid; otherwise, over one strip, the grid as it is (its
// cells go to the table by position, as always), and over several an error.
Raster ReferenceETRun::readForStrip(const std::string& path) const {
  const GridSpec& grid = modellingGrid();
  const GridSpec spec = readGridSpec(path);
  if (spec.cols == grid.cols && spec.rows == grid.rows) return readRasterWindow(path, currentStrip());
  if (strips_.size() == 1) return readRaster(path);
  throw IoError("The grid " + path + " has " + std::to_string(spec.cols) + " x " + std::to_string(spec.rows) +
                " cells, not the " + std::to_string(grid.cols) + " x " + std::to_string(grid.rows) +
                " of the modelling grid");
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
    latitudes_.clear();
    table_.clear();
    tableStrip_.reset();
    if (projected < points.size()) {
      // Cell by cell, the first failure is in the first column, at the first
      // row that cannot be projected: the cells above it have their rows.
      table_.setGrid(windowGrid(grid, strips_.front()));
      table_.appendRows(projected);
      double* lat = table_.mutableData(CellColumn::Latitude);
      for (std::size_t j = 0; j < projected; ++j) lat[j] = points[j].y;
      tableStrip_ = 0;
      throw Error(failure);
    }
    latitudes_.resize(points.size());
    for (std::size_t j = 0; j < points.size(); ++j) latitudes_[j] = points[j].y;
    strip_ = 0;
    loadStripRows(0);
  });
}

void ReferenceETRun::GetRasterTemp() {
  runner_->attempt("", [&] {
    const GridSpec& grid = modellingGrid();
    // Template grid: the provider's first field (for a shapefile, its FID).
    const std::string firstField = extentProvider_->fields().front().name;
    const FeatureGrid features(*extentProvider_, firstField);
    MapAlgebra algebra(gridEnvironment());
    algebra.bindDataset("FineDEM", demDataset());
    const MapExpression fraction = MapExpression::parse(" ( [TmpRS] + 1.00 ) / 100.00");
    const MapExpression elevation =
        MapExpression::parse(options_.demUnit == LengthUnit::Feet ? " 0.3048 * [FineDEM] * [RSTEMP] / [RSTEMP]"
                                                                  : " [FineDEM] * [RSTEMP] / [RSTEMP]");
    GridWriter templateGrid(grid, outFolder_, "RsTemplate"), demGrid(grid, outFolder_, "NewDEM");
    auto rsTemp = std::make_unique<Raster>();
    Raster newDem;
    for (strip_ = 0; strip_ < strips_.size(); ++strip_) {
      if (!runner_->next()) return;  // cancelled: neither grid is kept
      const GridWindow& w = currentStrip();
      auto tmpRS = std::make_shared<const Raster>(features.burn(grid, w));
      templateGrid.write(w, tmpRS->cells, tmpRS->noData);
      algebra.bind("TmpRS", tmpRS);
      algebra.evaluate(fraction, w, *rsTemp);
      algebra.bind("RSTEMP", std::shared_ptr<const Raster>(rsTemp.get(), [](const Raster*) {}));
      algebra.evaluate(elevation, w, newDem);
      demGrid.write(w, newDem.cells, newDem.noData);
      noData_ = static_cast<double>(newDem.noData);
      if (tableStrip_ == strip_) GridReadIn(newDem, "Elevation", false);
    }
    strip_ = 0;
    templateGrid.finish();
    demGrid.finish();
    template_ = std::move(rsTemp);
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
  removeWarpedDem();
}

std::shared_ptr<const Raster> ReferenceETRun::temperatureGrid(const std::string& prefix, long month) {
  auto& slot = temperatureGrids_[{prefix, month}];
  if (!slot)
    slot = std::make_shared<const Raster>(readForStrip(requireGridDataset(outFolder_, prefix + MonthName(month))));
  return slot;
}

void ReferenceETRun::forgetTemperatureGridsBefore(long month) {
  std::erase_if(temperatureGrids_, [month](const auto& entry) { return entry.first.second < month; });
}

void ReferenceETRun::ReadinGrids(long iMonUum) {
  runner_->attempt("", [&] {
    const std::string mon = MonthName(iMonUum);
    // The grids kept are of the strip the table held; another strip reads its own.
    if (tableStrip_ != strip_) temperatureGrids_.clear();
    ensureStripInTable();
    forgetTemperatureGridsBefore(iMonUum - 1);
    GridReadIn(*temperatureGrid("TM_", iMonUum), "TM", false);
    GridReadIn(*temperatureGrid("TN_", iMonUum), "TN", false);
    if (!options_.temperatureOnly) {
      const RunSettings& s = options_.settings;
      if (s.HasTdew) GridReadIn(readForStrip(requireGridDataset(outFolder_, "TD_" + mon)), "TD", false);
      if (s.HasSR) GridReadIn(readForStrip(requireGridDataset(outFolder_, "SR_" + mon)), "SR", false);
      if (s.HasWS) GridReadIn(readForStrip(requireGridDataset(outFolder_, "WS_" + mon)), "WS", false);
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
        Raster gg;
        algebra.evaluate(
            MapExpression::parse(iMon == 1 || iMon == 12 ? "0.70 / 18.0 * ( [TNMax] + [TNMin] - [TPMax] - [TPMin] )"
                                                         : "0.35 / 18.0 * ( [TNMax] + [TNMin] - [TPMax] - [TPMin] ) "),
            currentStrip(), gg);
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

// The strip's RefET into the month's grid; the grid is saved, shown and
// counted among the outputs with the last strip.
void ReferenceETRun::GridReadOut(Raster& pETRaster, const std::string& sMon) {
  runner_->attempt(kGridReadOutError, [&] {
    const GridSpec& grid = modellingGrid();
    const GridWindow& w = currentStrip();
    pETRaster.grid = windowGrid(grid, w);
    copyColumnToGrid(table_, CellColumn::RefET, noData_, pETRaster);
    const std::string name = "RefET_" + sMon + "_" + options_.methodCode;
    const auto slot = static_cast<std::size_t>(std::max(0L, month_ - options_.firstMonth));
    if (slot >= monthWriters_.size()) monthWriters_.resize(slot + 1);  // a step called on its own
    std::unique_ptr<GridWriter>& writer = monthWriters_[slot];
    if (strip_ == 0 || !writer) writer = std::make_unique<GridWriter>(grid, outFolder_, name);
    writer->write(w, pETRaster.cells, pETRaster.noData);
    if (strip_ + 1 < strips_.size()) return;
    std::string path = writer->finish();
    writer.reset();
    runner_->wrote(path);
    if (Map* map = runner_->map()) {
      if (std::string note = showResultGrid(*map, runner_->ui(), path, name, ramps::kRefET); !note.empty())
        runner_->note(std::move(note));
      map->refresh();
    }
  });
}

}  // namespace fallowmere
