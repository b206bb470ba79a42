#include "refet/reference_et_run.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>

#include "common/error.h"
#include "common/memory.h"
#include "common/parallel.h"
#include "display/layer_display.h"
#include "gis/dbase_table.h"
#include "gis/interpolation.h"
#include "gis/interpolation_input.h"
#include "gis/join.h"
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
#include "refet/work_database.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

// Elapsed seconds of a part of the run, added to its total when the scope ends.
class Stopwatch {
 public:
  Stopwatch(double& total, std::function<double()> clock) : total_(total), clock_(std::move(clock)), start_(clock_()) {}
  ~Stopwatch() { total_ += clock_() - start_; }
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

 private:
  double& total_;
  std::function<double()> clock_;
  double start_;
};

double steadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A number as plain decimal text with up to 15 significant digits, a leading
// minus sign when negative and no exponent, as the fitted line is written
// into the expressions.
std::string plainDecimal(double v) {
  if (v == 0 || !std::isfinite(v)) return v == 0 ? "0" : std::to_string(v);
  int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(v))));
  int decimals = std::max(0, 14 - magnitude);
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  std::string s = buffer;
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

// The whole number of a text as the run converts the year: rounded, halves
// to even.
long wholeNumber(const std::string& text, const char* what) {
  const char* begin = text.c_str();
  char* end = nullptr;
  double v = std::strtod(begin, &end);
  while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
  if (end == begin || (end != nullptr && *end != '\0') || !std::isfinite(v) || std::fabs(v) > 2e9)
    throw InputError(std::string("Type mismatch: the ") + what + " '" + text + "' is not a whole number");
  return static_cast<long>(std::nearbyint(v));
}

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

}  // namespace

std::string_view methodMessage(std::string_view code) {
  static constexpr std::array<std::string_view, 6> kMessages = {
      "use ASCE Std  Penman-Monteith (Tall Crop: Alfalfa) ...",
      "use ASCE Std  Penman-Monteith (Short Crop: Grass) ...",
      "use FAO56  Penman-Monteith (Grass) ...",
      "use Hargreaves Temperature Method 1985(Grass) ...",
      "use SCS Modified Blaney-Criddle ...",
      "use Priestley-Taylor  ..."};
  if (!isKnownMethod(code)) return {};
  return kMessages[static_cast<std::size_t>(code[0] - '1')];
}

std::string formatHashPattern(double value) {
  double rounded = std::round(value * 100.0) / 100.0;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", std::fabs(rounded));
  std::string s = buffer;
  while (s.back() == '0') s.pop_back();      // "2.50" -> "2.5", "3.00" -> "3."
  if (s.rfind("0.", 0) == 0) s.erase(0, 1);  // no leading zero: ".25"
  return (rounded < 0 ? "-" : "") + s;
}

ReferenceETRun::ReferenceETRun(std::string settingsPath, RefETRunHost host)
    : settingsPath_(std::move(settingsPath)), host_(std::move(host)) {
  if (host_.ui == nullptr) throw Error("The reference ET run needs a user interface for its messages");
}

ReferenceETRun::~ReferenceETRun() = default;

double ReferenceETRun::now() const {
  return host_.clock ? host_.clock() : steadySeconds();
}

void ReferenceETRun::report(const std::string& text) {
  hadErrors_ = true;
  host_.ui->message(text);
}

void ReferenceETRun::monitorMessage(const std::string& text) {
  if (settings_.ShowMonitor && host_.monitor != nullptr) {
    host_.monitor->setMessage(text);
    host_.monitor->processEvents();
  }
}

GridSpec ReferenceETRun::modellingGrid() const {
  if (!extentProvider_)
    throw InputError(
        "There is no extent provider: the modelling extent is taken from the extent provider "
        "shapefile of the settings, which is empty");
  if (!(settings_.CellSize > 0) || !std::isfinite(settings_.CellSize))
    throw InputError("The cell size " + plainDecimal(settings_.CellSize) + " is not a positive number");
  GridSpec grid = GridSpec::fromExtent(extentProvider_->extent(), settings_.CellSize, extentProvider_->crsWkt());
  if (grid.cols <= 0 || grid.rows <= 0)
    throw InputError("The extent of " + extentProvider_->path() + " holds no cell of size " +
                     plainDecimal(settings_.CellSize));
  return grid;
}

void ReferenceETRun::OnClick() {
  const double t0 = now();
  completed_ = false;
  hadErrors_ = false;
  databaseReady_ = false;
  timings_ = {};
  notes_.clear();
  temperatureGrids_.clear();

  if (!settingsFileExists(settingsPath_)) {
    host_.ui->message(std::string(kRunSettingsFirst));
    hadErrors_ = true;
    return;
  }
  try {
    loadRunSettings(settingsPath_, settings_);
  } catch (const std::exception& e) {
    report(e.what());
    return;
  }
  if (settings_.ShowMonitor && host_.monitor != nullptr) {
    host_.monitor->show();
    monitorMessage(std::string(kMonitorStarting));
    monitorMessage(std::string(kMonitorSettingsLoaded));
  }

  continue_ = true;
  try {
    outFolder_ = settings_.OutWorkspace;
    if (outFolder_.empty()) throw InputError("The output workspace folder of the settings is empty");
    fs::create_directories(outFolder_);
    extentProvider_.reset();
    if (!settings_.ExtProvider.empty()) extentProvider_ = FeatureClass::openPath(settings_.ExtProvider);
  } catch (const std::exception& e) {
    report(e.what());
    return;
  }
  // A run the machine cannot hold is refused before anything is deleted or
  // written. (A grid the settings cannot make is reported by the step that
  // makes it.)
  std::optional<GridSpec> grid;
  try {
    grid = modellingGrid();
  } catch (const std::exception&) {
  }
  try {
    if (grid)
      requireMemory(runMemory(grid->cellCountTotal()), "reference ET run over " + std::to_string(grid->cols) + " x " +
                                                           std::to_string(grid->rows) + " cells");
  } catch (const std::exception& e) {
    continue_ = false;
    report(e.what());
    return;
  }

  // The cell table reaches the work database however the run ends from here on.
  struct SaveAtEnd {
    ReferenceETRun& run;
    ~SaveAtEnd() { run.saveWorkDatabase(); }
  } saveAtEnd{*this};

  SetupWorkDatabase((fs::path(outFolder_) / "GridOP").string(), "GGG");
  if (!continue_) return;
  monitorMessage(std::string(kMonitorDatabaseReady));

  {
    Stopwatch w(timings_.terrain, [this] { return now(); });
    GetGeographicCoordinates();
    if (!continue_) return;
    GetRasterTemp();
    if (!continue_) return;
  }
  {
    Stopwatch w(timings_.interpolation, [this] { return now(); });
    GetParameters();
    if (!continue_) return;
  }
  monitorMessage(std::string(kMonitorLayersReady));

  const long first = MonthNumber(settings_.MonB), last = MonthNumber(settings_.MonE);
  if (auto text = methodMessage(settings_.RefETMethod); !text.empty()) monitorMessage(std::string(text));
  long year = 0;
  try {
    year = wholeNumber(settings_.Year, "year");
  } catch (const std::exception& e) {
    report(e.what());
    return;
  }

  for (long m = first; m <= last; ++m) {
    {
      Stopwatch w(timings_.readIn, [this] { return now(); });
      ReadinGrids(m);
      if (!continue_) return;
      if (!isTemperatureOnlyMethod(settings_.RefETMethod)) {
        GetSoilHeatFlux(m);
        if (!continue_) return;
      }
    }
    {
      Stopwatch w(timings_.calculation, [this] { return now(); });
      CalculateRefET(m, year);
      if (!continue_) return;
    }
    {
      Stopwatch w(timings_.writeOut, [this] { return now(); });
      if (!template_) {
        report(std::string(kGridReadOutError) + "there is no template raster");
        continue_ = false;
        return;
      }
      GridReadOut(*template_, MonthName(m));
      if (!continue_) return;
    }
    monitorMessage("Reference ET in " + MonthName(m) + "are estimated successfully ...");
  }

  // The work database is part of the run's work: write it before the time is taken.
  saveWorkDatabase();
  minutes_ = (now() - t0) / 60.0;
  std::string timing = std::string(kTimingPrefix) + formatHashPattern(minutes_) + std::string(kTimingSuffix);
  if (settings_.ShowMonitor && host_.monitor != nullptr) {
    host_.monitor->setMessage(timing);
    host_.monitor->setStatus(std::string(kMonitorDone));
    host_.monitor->setWarning("");
    host_.monitor->enableClose();
  } else {
    host_.ui->message(timing);
  }
  completed_ = true;
  temperatureGrids_.clear();
  template_.reset();
  extentProvider_.reset();
}

void ReferenceETRun::saveWorkDatabase() {
  if (!databaseReady_) return;
  databaseReady_ = false;  // once per run
  Stopwatch w(timings_.workDatabase, [this] { return now(); });
  try {
    saveCellTable((fs::path(outFolder_) / "GridOP").string(), "GGG", table_, continue_ && !hadErrors_);
  } catch (const std::exception& e) {
    report(e.what());
  }
}

void ReferenceETRun::SetupWorkDatabase(const std::string& sDBFile, const std::string& sTable) {
  try {
    table_.clear();
    fallowmere::SetupWorkDatabase(sDBFile, sTable);
    databaseReady_ = true;
  } catch (const std::exception& e) {
    continue_ = false;
    report(e.what());
  }
}

void ReferenceETRun::GetGeographicCoordinates() {
  try {
    GridSpec grid = modellingGrid();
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
  } catch (const std::exception& e) {
    continue_ = false;
    report(e.what());
  }
}

void ReferenceETRun::GetRasterTemp() {
  try {
    GridSpec grid = modellingGrid();
    AnalysisEnvironment env;
    env.setCellSize(settings_.CellSize);
    env.setExtent(grid.extent());

    // Template grid: the provider's first field (for a shapefile, its FID).
    const std::string firstField = extentProvider_->fields().front().name;
    Raster rsTemplate = featuresToGrid(*extentProvider_, firstField, grid);
    saveGrid(rsTemplate, outFolder_, "RsTemplate");

    MapAlgebra algebra(env);
    algebra.bind("TmpRS", std::move(rsTemplate));
    template_ = std::make_unique<Raster>(algebra.evaluate(" ( [TmpRS] + 1.00 ) / 100.00"));

    const std::string demPath = findRasterDataset(settings_.DEM);
    if (demPath.empty()) throw IoError("The DEM " + settings_.DEM + " cannot be opened");
    Raster dem = readRaster(demPath);
    if (host_.map != nullptr) {
      host_.map->addLayer(host_.map->createRasterLayer(demPath));
      host_.map->refresh();
    }
    if (crsDiffers(dem.grid.crsWkt, grid.crsWkt)) {
      dem = warpRaster(dem, grid);
      notes_.push_back("The DEM " + demPath +
                       " is in another coordinate system than the extent provider: it was warped onto the modelling "
                       "grid (bilinear) before use");
    }

    std::string expression;
    if (settings_.UnitDEM == "Meters")
      expression = " [FineDEM] * [RSTEMP] / [RSTEMP]";
    else if (settings_.UnitDEM == "Feet")
      expression = " 0.3048 * [FineDEM] * [RSTEMP] / [RSTEMP]";
    else
      throw InputError("The DEM unit '" + settings_.UnitDEM +
                       "' is neither \"Meters\" nor \"Feet\": no elevation grid can be made");
    algebra.bind("FineDEM", std::move(dem));
    algebra.bind("RSTEMP", *template_);
    Raster newDem = algebra.evaluate(expression);
    saveGrid(newDem, outFolder_, "NewDEM");
    noData_ = static_cast<double>(newDem.noData);
    GridReadIn(newDem, "Elevation", false);
  } catch (const std::exception& e) {
    continue_ = false;
    report(e.what());
  }
}

void ReferenceETRun::GetParameters() {
  if (settings_.WeatherStations.empty()) {
    report(std::string(kNoStations));  // the run goes on, but without weather grids of its own
    return;
  }
  bool krigingTried = false;

  // The grids are interpolated a few months at a time: several fields at the
  // same stations cost much less together than one by one. So the run goes
  // through the months of a batch in its order of steps (fits, departures,
  // station selections), holding back what it shows; then interpolates the
  // batch's fields at once; then replays, in the same order, the messages,
  // the reports and the grids made from the interpolated surfaces. What the
  // user sees, and every grid, is what one field at a time gives.
  std::vector<std::function<void()>> events;
  struct PendingField {
    const InterpolationPlan* plan = nullptr;
    std::vector<InterpolationPoint> points;
    std::optional<Raster> surface;
    std::string failure;  // the interpolation's own failure
  };
  std::vector<PendingField> pending;
  // Making the grids from the surfaces touches only the grid's own files, so
  // a batch's grids are made side by side (saving one grid keeps two cores
  // only partly busy); what failed is reported in the replay, in order.
  struct Finish {
    std::function<void()> work;
    std::string failure;
  };
  std::vector<Finish> finishes;
  auto later = [&](std::function<void()> event) { events.push_back(std::move(event)); };
  auto reportLater = [&](const std::string& text) { later([this, text] { report(text); }); };

  auto runBatch = [&] {
    {
      Stopwatch w(timings_.pointInterpolation, [this] { return now(); });
      std::vector<const InterpolationPlan*> plans;
      for (const auto& field : pending)
        if (std::find(plans.begin(), plans.end(), field.plan) == plans.end()) plans.push_back(field.plan);
      for (const InterpolationPlan* plan : plans) {
        std::vector<std::size_t> ids;
        std::vector<std::span<const InterpolationPoint>> fields;
        for (std::size_t i = 0; i < pending.size(); ++i)
          if (pending[i].plan == plan) {
            ids.push_back(i);
            fields.emplace_back(pending[i].points);
          }
        try {
          auto results = interpolateFields(*plan, fields, InterpolationRequest::KrigingOrIdw);
          for (std::size_t j = 0; j < ids.size(); ++j) pending[ids[j]].surface = std::move(results[j].raster);
        } catch (const std::exception& e) {
          for (std::size_t id : ids) pending[id].failure = e.what();
        }
      }
    }
    {
      Stopwatch w(timings_.gridSaving, [this] { return now(); });
      parallelFor(0, finishes.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          try {
            finishes[i].work();
          } catch (const std::exception& ex) {
            finishes[i].failure = ex.what();
          }
        }
      });
    }
    for (auto& event : events) event();
    events.clear();
    pending.clear();
    finishes.clear();
  };
  // Makes a grid with the batch, and reports its failure where it was made
  // in the order of steps.
  auto finishLater = [&](std::function<void()> work) {
    finishes.push_back({std::move(work), {}});
    later([this, &finishes, i = finishes.size() - 1] {
      if (!finishes[i].failure.empty()) report(finishes[i].failure);
    });
  };

  // Until the first kriging attempt a failure ends the step and the run;
  // from then on, that attempt included, a failing operation is reported and
  // skipped.
  auto attempt = [&](const std::function<void()>& op) {
    try {
      op();
      return true;
    } catch (const std::exception& e) {
      if (!krigingTried) {
        runBatch();  // what came before is shown first
        throw;
      }
      reportLater(e.what());
      return false;
    }
  };

  try {
    FeatureClass stations = FeatureClass::openPath(settings_.WeatherStations);
    const std::string stn = stations.name();
    if (host_.map != nullptr) {
      host_.map->addFeatureLayer(stations.path(), stn);
      host_.map->refresh();
    }
    if (settings_.WeatherData.empty()) {
      report(std::string(kNoWeatherTable));
      return;
    }
    DbaseTable weather = DbaseTable::open(settings_.WeatherData);
    const std::string tbl = weather.name();
    // What the join needs is checked before the stations file is written to:
    // a failing run leaves its inputs as they were.
    stations.requireField("staname");
    weather.requireField("STN");
    if (stations.findField("TempTTT") < 0) stations.addField({"TempTTT", FieldType::Double, 20, 6});
    JoinView view(stations, "staname", weather, "STN");
    for (const std::string& warning : view.warnings()) report(warning);

    // The DEM in metres: the fitted lines are per metre, so a DEM in feet is
    // converted as the elevation grid is.
    const std::string demPath = findRasterDataset(settings_.DEM);
    if (demPath.empty()) throw IoError("The DEM " + settings_.DEM + " cannot be opened");
    auto dem = std::make_shared<Raster>(readRaster(demPath));
    if (extentProvider_ && crsDiffers(dem->grid.crsWkt, extentProvider_->crsWkt()))
      *dem = warpRaster(*dem, modellingGrid());  // GetRasterTemp has noted it
    if (settings_.UnitDEM == "Feet") {
      for (float& v : dem->cells)
        if (!dem->isNoData(v)) v = static_cast<float>(0.3048 * static_cast<double>(v));
    } else if (settings_.UnitDEM != "Meters") {
      throw InputError("The DEM unit '" + settings_.UnitDEM + "' is neither \"Meters\" nor \"Feet\"");
    }

    const std::string code = settings_.RefETMethod;
    const bool temperatureOnly = isTemperatureOnlyMethod(code);
    long first = MonthNumber(settings_.MonB), last = MonthNumber(settings_.MonE);
    if (!temperatureOnly) {
      first = settings_.MonB == "Jan" ? 1 : first - 1;
      last = settings_.MonE == "Dec" ? 12 : last + 1;
    }

    const bool feetStations = settings_.UnitSiteEle == "Feet";
    if (!feetStations && settings_.UnitSiteEle != "Meters")
      throw InputError("The station elevation unit '" + settings_.UnitSiteEle + "' is neither \"Feet\" nor \"Meters\"");
    const bool fahrenheit = settings_.UnitTemperature == "Degree F";
    if (!fahrenheit && settings_.UnitTemperature != "Degree C")
      throw InputError("The temperature unit '" + settings_.UnitTemperature +
                       "' is neither \"Degree F\" nor \"Degree C\"");

    std::optional<Extent> extent;
    std::string crs = stations.crsWkt();
    if (extentProvider_) {
      extent = extentProvider_->extent();
      crs = extentProvider_->crsWkt();
    }
    AnalysisEnvironment env;
    env.setCellSize(settings_.CellSize);
    if (extent) env.setExtent(*extent);

    const int elevationField = view.requireField(stn + ".elevation");
    const int departureField = view.requireField(stn + ".TempTTT");
    double slope = 0, intercept = 0;

    const bool transformStations = crsDiffers(stations.crsWkt(), crs);
    if (transformStations)
      notes_.push_back("The stations " + stations.path() +
                       " are in another coordinate system than the extent provider: their points were transformed "
                       "into it before interpolation");
    // One neighbour search per distinct selection of stations, shared by every month and parameter.
    InterpolationPlanCache plans;
    // The stations and their values, taken now (the departures field is
    // rewritten for every temperature), interpolated with the batch.
    auto interpolate = [&](const std::string& valueField, const Filter& where) {
      krigingTried = true;  // selecting the stations is part of the attempt
      PointSelection sel = selectInterpolationPoints(view, valueField, where);
      if (transformStations) {
        std::vector<MapPoint> xy;
        for (const auto& p : sel.points) xy.push_back({p.x, p.y});
        transformPoints(xy, stations.crsWkt(), crs, stations.path());
        for (std::size_t i = 0; i < xy.size(); ++i) sel.points[i].x = xy[i].x, sel.points[i].y = xy[i].y;
      }
      if (sel.points.empty()) throw InputError("No station satisfies " + where.text() + " for " + valueField);
      GridSpec grid = interpolationGrid(sel.points, settings_.CellSize, extent, crs);
      Stopwatch w(timings_.pointInterpolation, [this] { return now(); });
      checkInterpolationPoints(sel.points);
      PendingField field;
      field.plan = &plans.planFor(sel.points, grid);
      field.points = std::move(sel.points);
      pending.push_back(std::move(field));
      return pending.size() - 1;
    };
    // Where the interpolation ran in the order of steps: its own failure.
    auto interpolated = [&](std::optional<std::size_t> id) {
      if (id)
        later([&, i = *id] {
          if (!pending[i].failure.empty()) report(pending[i].failure);
        });
    };
    auto surfaceOf = [&](std::optional<std::size_t> id) -> std::optional<Raster> {
      if (!id || !pending[*id].surface) return std::nullopt;
      return std::move(pending[*id].surface);
    };
    auto save = [&](const Raster& r, const std::string& name) {
      saveGrid(r, outFolder_, name);
    };

    auto temperature = [&](const std::string& prefix, long m) {
      const std::string mon = MonthName(m), gridName = prefix + mon, F = tbl + "." + prefix + mon;
      const Filter where =
          Filter::parse(fahrenheit ? F + " > 0" + " AND " + F + " < 150" : F + " > -20" + " AND " + F + " < 80");
      const int valueField = view.requireField(F);
      attempt([&] {
        std::vector<std::array<double, 2>> sample;
        for (long long row : view.search(where)) {
          auto z = valueNumber(view.value(row, elevationField));
          if (!z)
            throw InputError("The station " + valueText(view.value(row, view.requireField(stn + ".staname"))) +
                             " has no elevation");
          sample.push_back({feetStations ? *z * 0.3048 : *z, *valueNumber(view.value(row, valueField))});
        }
        double b = 0, a = 0;
        LinearRegression(sample, b, a);
        slope = b;
        intercept = a;
      });
      // The line as written into the expressions; the arithmetic uses those numbers.
      const std::string bText = plainDecimal(slope), aText = plainDecimal(intercept);
      const double b = std::strtod(bText.c_str(), nullptr), a = std::strtod(aText.c_str(), nullptr);
      lastDepartureExpression_ =
          "[" + F + "]-" + bText + " * [" + stn + ".ELEVATION]" + (feetStations ? " * 0.3048 -" : " -") + aText;
      attempt([&] {
        for (long long row = 0; row < view.rowCount(); ++row) {
          auto f = valueNumber(view.value(row, valueField));
          auto z = valueNumber(view.value(row, elevationField));
          FieldValue departure;
          if (f && z) departure = feetStations ? *f - b * *z * 0.3048 - a : *f - b * *z - a;
          view.setValue(row, departureField, departure);
        }
      });
      std::optional<std::size_t> departures;
      attempt([&] { departures = interpolate(stn + ".TempTTT", where); });
      interpolated(departures);
      finishLater([&, departures, gridName, aText, bText] {
        std::optional<Raster> surface = surfaceOf(departures);
        if (!surface) throw Error("No departure surface for " + gridName + ": the grid is not made");
        MapAlgebra algebra(env);
        algebra.bind("DEM", dem);
        algebra.bind("T", std::move(*surface));
        std::string expression = fahrenheit ? "5.0 / 9.0 * ( [T] + " + aText + " + " + bText + " * [DEM] " + " - 32.0)"
                                            : "[T] + " + aText + " + " + bText + " * [DEM] ";
        save(algebra.evaluate(expression), gridName);
      });
    };

    auto direct = [&](const std::string& prefix, long m) {
      const std::string mon = MonthName(m), gridName = prefix + mon, F = tbl + "." + prefix + mon;
      const Filter where = Filter::parse(F + " > 0" + " AND " + F + " < 500");
      std::optional<std::size_t> id;
      attempt([&] { id = interpolate(F, where); });
      interpolated(id);
      finishLater([&, id, gridName] {
        std::optional<Raster> surface = surfaceOf(id);
        if (!surface) throw Error("No interpolated surface for " + gridName + ": the grid is not made");
        save(*surface, gridName);
      });
    };

    auto pendingBytes = [&] {
      std::size_t bytes = 0;
      for (const auto& field : pending) bytes += field.plan->grid().cellCountTotal() * sizeof(float);
      return bytes;
    };
    long monthsInBatch = 0;

    // A parameter is one operation as well: what fails in it outside its own
    // steps (a weather field the table lacks) skips it once kriging has been
    // tried, and the step goes on with the next parameter.
    for (long m = first; m <= last; ++m) {
      if (monthsInBatch > 0) {
        const std::size_t bytes = pendingBytes();
        if (bytes + bytes / static_cast<std::size_t>(monthsInBatch) > kBatchBytes) {
          runBatch();
          monthsInBatch = 0;
        }
      }
      if (settings_.HasTmax && settings_.HasTmin) {
        attempt([&] { temperature("TM_", m); });
        later([this, m] { monitorMessage("TM_" + MonthName(m) + std::string(kGridReady)); });
        attempt([&] { temperature("TN_", m); });
        later([this, m] { monitorMessage("TN_" + MonthName(m) + std::string(kGridReady)); });
      }
      if (settings_.HasTmean) attempt([&] { temperature("TA_", m); });
      if (!temperatureOnly && settings_.HasTdew) attempt([&] { temperature("TD_", m); });
      if (!temperatureOnly && settings_.HasSR) {
        attempt([&] { direct("SR_", m); });
        later([this] { host_.ui->message(std::string(kSolarDone)); });
      }
      if (!temperatureOnly && settings_.HasWS) {
        attempt([&] { direct("WS_", m); });
        later([this] { host_.ui->message(std::string(kWindDone)); });
      }
      ++monthsInBatch;
    }
    runBatch();
    attempt([&] { view.features().flush(); });
    runBatch();  // its report, if it failed
  } catch (const std::exception& e) {
    // Only a failure before the first kriging attempt ends the step, and
    // the batch was shown before it; nothing is held back here.
    events.clear();
    pending.clear();
    finishes.clear();
    continue_ = false;
    report(e.what());
  }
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
  try {
    const std::string mon = MonthName(iMonUum);
    forgetTemperatureGridsBefore(iMonUum - 1);
    GridReadIn(*temperatureGrid("TM_", iMonUum), "TM", false);
    GridReadIn(*temperatureGrid("TN_", iMonUum), "TN", false);
    if (!isTemperatureOnlyMethod(settings_.RefETMethod)) {
      if (settings_.HasTdew) GridReadIn(openGrid(outFolder_, "TD_" + mon), "TD", false);
      if (settings_.HasSR) GridReadIn(openGrid(outFolder_, "SR_" + mon), "SR", false);
      if (settings_.HasWS) GridReadIn(openGrid(outFolder_, "WS_" + mon), "WS", false);
    }
  } catch (const std::exception& e) {
    continue_ = false;
    report(e.what());
  }
}

void ReferenceETRun::GetSoilHeatFlux(long iMon) {
  try {
    const long p = iMon == 1 ? 1 : (iMon == 12 ? 11 : iMon - 1);
    const long n = iMon == 1 ? 2 : (iMon == 12 ? 12 : iMon + 1);
    AnalysisEnvironment env;
    env.setCellSize(settings_.CellSize);
    env.setExtent(modellingGrid().extent());
    MapAlgebra algebra(env);
    algebra.bind("TPMax", temperatureGrid("TM_", p));
    algebra.bind("TPMin", temperatureGrid("TN_", p));
    algebra.bind("TNMax", temperatureGrid("TM_", n));
    algebra.bind("TNMin", temperatureGrid("TN_", n));
    Raster gg = algebra.evaluate(iMon == 1 || iMon == 12 ? "0.70 / 18.0 * ( [TNMax] + [TNMin] - [TPMax] - [TPMin] )"
                                                         : "0.35 / 18.0 * ( [TNMax] + [TNMin] - [TPMax] - [TPMin] ) ");
    GridReadIn(gg, "GG", false);
  } catch (const std::exception& e) {
    report(e.what());
  }
}

void ReferenceETRun::CalculateRefET(long iMonNum, long iYear) {
  RefETMonth month;
  month.code = settings_.RefETMethod;
  month.fill.hasTdew = settings_.HasTdew;
  month.fill.hasSR = settings_.HasSR;
  month.fill.hasWS = settings_.HasWS;
  month.fill.ks = settings_.Ks;
  month.fill.ko = settings_.Ko;
  month.fill.windSpeedEstimate = settings_.WindSpeedEstimate;
  month.month = iMonNum;
  month.year = iYear;
  month.noData = noData_;
  RefETOutcome outcome;
  try {
    NotingUi ui(*host_.ui, hadErrors_);
    outcome = calculateRefETColumns(table_, month, &ui);
  } catch (const std::exception& e) {
    outcome.ok = false;
    outcome.description = e.what();
  }
  if (!outcome.ok) {
    continue_ = false;
    report(std::string(kRefETCalcError) + outcome.description);
  }
}

void ReferenceETRun::GridReadIn(const Raster& pParGrid, std::string_view sFieldNm, bool IsFirstPar) {
  try {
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
  } catch (const std::exception& e) {
    report(std::string(kGridReadInError) + e.what());
  }
}

void ReferenceETRun::GridReadOut(Raster& pETRaster, const std::string& sMon) {
  try {
    copyColumnToGrid(table_, CellColumn::RefET, noData_, pETRaster);
    const std::string name = "RefET_" + sMon + "_" + settings_.RefETMethod;
    std::string path = saveGrid(pETRaster, outFolder_, name);
    if (host_.map != nullptr) {
      if (std::string note = showResultGrid(*host_.map, *host_.ui, path, name, ramps::kRefET); !note.empty())
        notes_.push_back(std::move(note));
      host_.map->refresh();
    }
  } catch (const std::exception& e) {
    continue_ = false;
    report(std::string(kGridReadOutError) + e.what());
  }
}

}  // namespace fallowmere
