#pragma once
// The "Calculate Reference ET" stage: settings, work database and cell
// table, terrain and template grids, weather parameter grids, then per month
// the read-in, the soil heat flux, the per-cell calculation and the
// write-out of "RefET_" & month & "_" & method code. Any step can stop the
// run through the continue flag, which the run tests after every step, and
// the host can ask it to stop between steps and months.
//
// Hosts make one call:
//     StageResult result = runReferenceET(RefETOptions::fromSettings(settings), host);
// or, from the settings file as the command does, runReferenceETCommand(path, host).

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_lock.h"
#include "gis/feature_class.h"
#include "gis/grid.h"
#include "gis/grid_blocks.h"
#include "refet/cell_table.h"
#include "refet/refet_options.h"
#include "refet/work_database.h"
#include "settings/run_settings.h"
#include "stage/fitted_line.h"  // plainDecimal, as the fitted lines are written
#include "stage/stage.h"

namespace fallowmere {

class Ui;
class Monitor;
class Map;
class StepRunner;
struct AnalysisEnvironment;

// The run's own texts.
inline constexpr std::string_view kMonitorStarting = "Tesra is starting to run ...";
inline constexpr std::string_view kMonitorSettingsLoaded = "Previous setttings has been loaded ...";
inline constexpr std::string_view kMonitorDatabaseReady = "SQLite work file has been created for operations ...";
inline constexpr std::string_view kMonitorLayersReady = "All parameter layers are ready now...";
inline constexpr std::string_view kMonitorDone = "Estimation of Reference ET is done ... ";
inline constexpr std::string_view kTimingPrefix = "Time for estimating referece ET: ";
inline constexpr std::string_view kTimingSuffix = " Minutes";
inline constexpr std::string_view kGridReadInError = "Error in 'GridReadin': ";
inline constexpr std::string_view kGridReadOutError = "Errors in 'GridReadout':  ";
inline constexpr std::string_view kRefETCalcError = "Error found in RefET calculation module";
inline constexpr std::string_view kNoStations = "Please set the Weather Stations Shapefile.";
inline constexpr std::string_view kNoWeatherTable = "Please set the Weather DataTable.";
inline constexpr std::string_view kGridReady = " is ready...";
inline constexpr std::string_view kSolarDone = "Interpolation of <Soalr radiation> is done!";
inline constexpr std::string_view kWindDone = "Interpolation of <Wind Speed> is done!";
// Who holds a lock this stage takes, for the run that is refused.
inline constexpr std::string_view kRefETStageName = "Calculate Reference ET";

// The monitor's method line for a code; empty for a code without a method.
std::string_view methodMessage(std::string_view code);

// A number in the format "##.##": rounded to two decimals, no leading zero
// before the point, no trailing zeros after it, the point always present
// (2.5 -> "2.5", 0.25 -> ".25", 3 -> "3.").
std::string formatHashPattern(double value);

// What the host gives the run (the older form of StageHost).
struct RefETRunHost {
  Ui* ui = nullptr;            // messages (required)
  Monitor* monitor = nullptr;  // the progress monitor; written only while ShowMonitor is on
  Map* map = nullptr;          // the focus map: the DEM, the stations and every RefET grid are added
  // Seconds on a clock that only goes forward (a run across midnight still
  // reports its true length); the steady clock when empty.
  std::function<double()> clock;
};

// Wall time of the run's parts, for the benchmark and the run's report.
struct RefETTimings {
  double terrain = 0;             // template, elevation grid, latitudes
  double interpolation = 0;       // weather parameter grids, the whole step
  double pointInterpolation = 0;  // of which kriging and inverse distance weighting
  double gridSaving = 0;          // of which making the grids from the surfaces and saving them
  double readIn = 0;              // monthly read-in and soil heat flux
  double calculation = 0;         // per-cell reference ET
  double writeOut = 0;            // monthly grids
  double workDatabase = 0;        // the cell table into GridOP.sqlite
};

// The memory of the run's strips: per cell of a strip (the cell table's
// columns, the month's and its neighbours' weather windows, the soil heat
// flux and the output window; for the terrain step the template, the DEM's
// window and the elevation grid) and what it holds whatever the strip (GDAL's
// block cache, the grid writers, the rasteriser's bands, the calculation's
// scratch columns, the work database's page cache). demCellsPerCell: cells of
// the DEM under one cell of the grid; months: the months' grids, whose
// writers stay open from the first strip to the last.
struct RefETStripMemory {
  std::uint64_t bytesPerCell = 0, fixedBytes = 0;
  // Over several strips, the table of the strip before while its rows are
  // appended to the work database.
  std::uint64_t appendBytesPerCell = 0;
};
RefETStripMemory refetStripMemory(const GridSpec& grid, double demCellsPerCell = 1, long months = 12);

// The stage from options: creates the output folder, locks it (a second run
// on the folder is refused before it writes anything), runs, releases.
StageResult runReferenceET(const RefETOptions& options, StageHost& host, RefETTimings* timings = nullptr);
// The command: loads the settings file (its messages as the command shows
// them), then runReferenceET.
StageResult runReferenceETCommand(const std::string& settingsPath, StageHost& host, RefETTimings* timings = nullptr);

class ReferenceETRun {
 public:
  // The command's form: OnClick loads the settings file.
  ReferenceETRun(std::string settingsPath, RefETRunHost host);
  ReferenceETRun(std::string settingsPath, StageHost host);
  // Options built in memory: OnClick runs them.
  ReferenceETRun(RefETOptions options, StageHost host);
  ~ReferenceETRun();

  // The click: the whole run.
  void OnClick();

  // The run reached its timing report.
  bool completed() const { return result().completed; }
  // A failure was reported on the way (also one the run went on after).
  bool hadErrors() const { return result().hadErrors; }
  bool cancelled() const { return result().cancelled; }
  bool continueFlag() const;
  const StageResult& result() const;
  const RefETTimings& timings() const { return timings_; }
  double minutes() const { return minutes_; }

  // The steps, in the order the run calls them; each reports its own failures.
  void SetupWorkDatabase(const std::string& sDBFile, const std::string& sTable);
  void GetGeographicCoordinates();
  void GetRasterTemp();
  void GetParameters();
  void ReadinGrids(long iMonUum);
  void GetSoilHeatFlux(long iMon);
  void CalculateRefET(long iMonNum, long iYear);
  void GridReadIn(const Raster& pParGrid, std::string_view sFieldNm, bool IsFirstPar);
  void GridReadOut(Raster& pETRaster, const std::string& sMon);

  // Run state the steps share (for tests and the command line). A change to
  // settings() takes effect at the next startRun() or OnClick().
  RunSettings& settings() { return options_.settings; }
  const RefETOptions& options() const { return options_; }
  CellTable& cellTable() { return table_; }
  const std::optional<FeatureClass>& extentProvider() const { return extentProvider_; }
  void setExtentProvider(std::optional<FeatureClass> provider);
  double noDataValue() const { return noData_; }
  Raster* templateRaster() { return template_ ? template_.get() : nullptr; }
  // The column strips the run works through (one: the whole grid).
  const std::vector<GridWindow>& strips() const { return strips_; }
  // A strip's rows go to the work database while the next strip is computed.
  bool appendsInBackground() const { return appendInBackground_; }
  // The departure expression of the last temperature fit ("[F]-b * [stn.ELEVATION] -a").
  const std::string& lastDepartureExpression() const { return lastDepartureExpression_; }
  // Notes about inputs brought onto the modelling grid.
  const std::vector<std::string>& notes() const { return result().notes; }
  // Readies the steps for a caller that runs them one by one: options from
  // settings(), the modelling grid, the continue flag set.
  void startRun();

 private:
  friend class ParameterGrids;
  void execute();
  bool prepare();
  void runSteps();
  void finish();
  void report(const std::string& text);  // an error: a message, and noted
  void monitorMessage(const std::string& text);
  double now() const;
  void beginRunner();
  void setModellingGrid();
  const GridSpec& modellingGrid() const;
  AnalysisEnvironment gridEnvironment() const;
  // The DEM as read (and warped onto the modelling grid when its coordinate
  // system differs): read once per run. demInMetres() is it in metres.
  std::shared_ptr<const Raster> dem();
  std::shared_ptr<const Raster> demInMetres();
  void saveWorkDatabase();
  // The DEM dataset the terrain step reads by windows: the DEM itself, or
  // when its coordinate system differs, the DEM warped once onto the
  // modelling grid into a temporary file of the output folder (removed when
  // the run ends). Shown on the map and noted once per run.
  const std::string& demDataset();
  void removeWarpedDem();
  // Column strips: the strip the steps work on, the cell table made to hold
  // a strip's rows (latitudes, and the elevation from NewDEM), a grid of the
  // folder read for the strip.
  void planStrips();
  const GridWindow& currentStrip() const { return strips_[strip_]; }
  void loadStripRows(std::size_t strip);
  void ensureStripInTable();
  Raster readForStrip(const std::string& path) const;
  // The strip the cell table holds, when it is the next in cell order, into
  // the work database. In the background, the table goes to the writer's
  // thread and the next strip starts in a new one; the append before is
  // waited for first either way, and by finishAppend.
  void appendStripToDatabase(bool inBackground = false);
  void finishAppend();
  // The month's temperature grids are read by the read-in of the month and by
  // the soil heat flux of the months on either side: each is read once per
  // strip, and the strip's months go in order, so at most three months' are held.
  std::shared_ptr<const Raster> temperatureGrid(const std::string& prefix, long month);
  void forgetTemperatureGridsBefore(long month);

  std::optional<std::string> settingsPath_;  // the command's form
  StageHost host_;
  RefETOptions options_;
  std::unique_ptr<StepRunner> runner_;
  bool databaseReady_ = false;
  std::unique_ptr<WorkDatabaseWriter> database_;
  std::size_t stripsInDatabase_ = 0;  // strips appended, from the west
  bool appendInBackground_ = false;   // the strips leave room for the table of a second
  CellTable appending_;               // the strip the background append writes
  std::future<void> append_;
  std::vector<GridWindow> strips_;
  std::size_t strip_ = 0;
  std::optional<std::size_t> tableStrip_;  // the strip whose rows the cell table holds
  std::vector<double> latitudes_;          // of each grid row, as projected
  // The months' grids, first month first: each is written strip by strip
  // and finished with the last strip.
  std::vector<std::unique_ptr<GridWriter>> monthWriters_;
  long month_ = 0;  // the month the steps work on
  std::string demDataset_, warpedDem_;
  double minutes_ = 0;
  RefETTimings timings_;

  std::string outFolder_;
  FileLock outputLock_;
  std::optional<FeatureClass> extentProvider_;
  std::optional<GridSpec> grid_;  // the modelling grid; gridProblem_ says why there is none
  std::string gridProblem_;
  std::shared_ptr<const Raster> dem_, demInMetres_;
  std::unique_ptr<Raster> template_;
  double noData_ = static_cast<double>(kNoData);
  CellTable table_;
  std::map<std::pair<std::string, long>, std::shared_ptr<const Raster>> temperatureGrids_;  // of strip_
  std::string lastDepartureExpression_;
};

}  // namespace fallowmere
