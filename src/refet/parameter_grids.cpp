#include "refet/parameter_grids.h"

#include <array>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/error.h"
#include "common/memory.h"
#include "common/numbers.h"
#include "gis/dbase_table.h"
#include "gis/grid_blocks.h"
#include "gis/month_names.h"
#include "gis/raster_io.h"
#include "gis/reproject.h"
#include "host/map.h"
#include "host/ui.h"
#include "refet/models.h"

namespace fs = std::filesystem;

namespace fallowmere {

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

// The stations and their values, taken now, interpolated with the batch.
std::size_t ParameterGrids::interpolate(const std::string& valueField, const Filter& where, PointSelection sel) {
  if (transformStations_) {
    std::vector<MapPoint> xy;
    for (const auto& p : sel.points) xy.push_back({p.x, p.y});
    transformPoints(xy, stations_->crsWkt(), crs_, stations_->path());
    for (std::size_t i = 0; i < xy.size(); ++i) sel.points[i].x = xy[i].x, sel.points[i].y = xy[i].y;
  }
  leftOut_.clear();
  if (const long long outside = view_->rowCount() - sel.selected; outside > 0)
    leftOut_.push_back({std::to_string(outside) + " station(s)", "outside " + where.text()});
  if (sel.skipped > 0)
    leftOut_.push_back({std::to_string(sel.skipped) + " station(s)", "no location or no number in " + valueField});
  if (sel.points.empty()) throw InputError("No station satisfies " + where.text() + " for " + valueField);
  GridSpec grid = interpolationGrid(sel.points, settings_.CellSize, extent_, crs_);
  if (run_.host_.band) grid = bandOf(grid, *run_.host_.band);
  StepTimer timer(runner_, run_.timings_.pointInterpolation);
  checkInterpolationPoints(sel.points);
  auto plan = plans_.planFor(sel.points, grid);
  return batch_.addField(std::move(plan), std::move(sel.points));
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
  r2_ = lineR2(sample, b, a);  // for the report: how much of the stations' spread elevation explains
}

void ParameterGrids::diagnoseLater(std::optional<std::size_t> id, const std::string& gridName,
                                   const std::string& parameter, long month, std::optional<ElevationFit> fit) {
  batch_.later([this, id, gridName, parameter, month, fit, leftOut = leftOut_] {
    std::optional<GridDiagnostics> d = batch_.diagnostics(id);
    if (!d) return;
    d->grid = gridName;
    d->parameter = parameter;
    if (d->parameter.size() > 1 && d->parameter.back() == '_') d->parameter.pop_back();
    d->month = static_cast<int>(month);
    d->leftOut = leftOut;
    d->elevationFit = fit;
    runner_.diagnosed(std::move(*d));
  });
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
  diagnoseLater(
      departures, gridName,
      prefix.substr(0, prefix.size() - (prefix.ends_with('_') ? 1 : 0)) + " (departures from the lapse-rate line)", m,
      ElevationFit{slope_, intercept_, r2_});
  WeatherGridMaking making;
  making.folder = run_.outFolder_;
  making.name = gridName;
  making.noSurface = "No departure surface for " + gridName + ": the grid is not made";
  making.expression = fahrenheit ? "5.0 / 9.0 * ( [T] + " + aText + " + " + bText + " * [DEM] " + " - 32.0)"
                                 : "[T] + " + aText + " + " + bText + " * [DEM] ";
  making.surfaceName = "T";
  making.algebra = [this] {
    MapAlgebra algebra(env_);
    algebra.bindSurface("DEM", demGrid_, demWindows_);
    return algebra;
  };
  batch_.makeGridLater(departures, std::move(making));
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
  diagnoseLater(id, gridName, prefix, m, std::nullopt);
  WeatherGridMaking making;
  making.folder = run_.outFolder_;
  making.name = gridName;
  making.noSurface = "No interpolated surface for " + gridName + ": the grid is not made";
  batch_.makeGridLater(id, std::move(making));
}

// Opens the stations, locks them, joins the weather table; false when the
// step has nothing to interpolate from (the weather table is not set).
bool ParameterGrids::openInputs() {
  stations_ = FeatureClass::openPath(settings_.WeatherStations);
  stn_ = stations_->name();
  if (Map* map = runner_.map()) {
    map->addFeatureLayer(stations_->path(), stn_);
    map->refresh();
  }
  // The departures go through the stations' "TempTTT" field: no other run
  // writes it from here to the end of the step (a run into another output
  // folder waits here for this one).
  std::error_code ec;
  fs::path stationsFile = fs::weakly_canonical(fs::path(stations_->path()), ec);
  if (ec) stationsFile = stations_->path();
  bool waited = false;
  stationsLock_ = waitForInput(
      stationsFile.string(), kRefETStageName, [this] { return runner_.cancelled(); }, &waited);
  if (waited)
    runner_.note("The stations " + stations_->path() +
                 " were in use by another run: this one waited for it to be done with their \"TempTTT\" field");

  if (settings_.WeatherData.empty()) {
    runner_.report(std::string(kNoWeatherTable));
    return false;
  }
  DbaseTable weather = DbaseTable::open(settings_.WeatherData);
  tbl_ = weather.name();
  // What the join needs is checked before the stations file is written to:
  // a failing run leaves its inputs as they were.
  stations_->requireField("staname");
  weather.requireField("STN");
  if (stations_->findField("TempTTT") < 0) stations_->addField({"TempTTT", FieldType::Double, 20, 6});
  view_.emplace(*stations_, "staname", weather, "STN");
  for (const std::string& warning : view_->warnings()) runner_.report(warning);
  const JoinView& view = *view_;

  // The DEM in metres: the fitted lines are per metre. Read by windows as
  // the grids are made; the temperature grids of a strip all read the same
  // window of it, so the last window read serves them all.
  const std::string& demPath = run_.demDataset();
  demGrid_ = readGridSpec(demPath);
  struct LastWindow {
    std::mutex mutex;  // the grids of a strip are made a few at once
    GridWindow window;
    std::shared_ptr<const Raster> cells;
  };
  demWindows_ = [path = demPath, feet = options_.demUnit == LengthUnit::Feet,
                 last = std::make_shared<LastWindow>()](const GridWindow& w) {
    std::lock_guard lock(last->mutex);
    if (!last->cells || !(last->window == w)) {
      last->cells.reset();
      auto dem = std::make_shared<Raster>(readRasterWindow(path, w));
      if (feet)
        for (float& v : dem->cells)
          if (!dem->isNoData(v)) v = static_cast<float>(0.3048 * static_cast<double>(v));
      last->cells = std::move(dem);
      last->window = w;
    }
    return last->cells;
  };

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
  return true;
}

// A parameter is one operation as well: what fails in it outside its own
// steps (a weather field the table lacks) skips it once kriging has been
// tried, and the step goes on with the next parameter.
void ParameterGrids::month(long m) {
  const bool full = !options_.temperatureOnly;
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
    batch_.later([this] { runner_.ui().notice(std::string(kSolarDone)); });
  }
  if (full && settings_.HasWS) {
    attempt([&] { direct("WS_", m); });
    batch_.later([this] { runner_.ui().notice(std::string(kWindDone)); });
  }
}

void ParameterGrids::run() {
  try {
    if (!openInputs()) return;
    const long first = options_.weatherFirstMonth, last = options_.weatherLastMonth;
    long monthsInBatch = 0;
    const std::uint64_t batchBytes = std::min<std::uint64_t>(kBatchBytes, memoryBudget() / 2);
    for (long m = first; m <= last; ++m) {
      // A cancel between months: the months held are still made whole (and
      // shown), then the run stops and says so after this step.
      const CancelToken* cancel = runner_.host().cancel;
      if (cancel != nullptr && cancel->requested()) break;
      if (monthsInBatch > 0) {
        const std::uint64_t bytes = batch_.pendingBytes();
        if (bytes + bytes / static_cast<std::uint64_t>(monthsInBatch) > batchBytes) {
          batch_.run();
          monthsInBatch = 0;
        }
      }
      month(m);
      ++monthsInBatch;
      const double done = static_cast<double>(m - first + 1) / static_cast<double>(last - first + 1);
      runner_.progress(kPreparedFraction + (kParametersFraction - kPreparedFraction) * done,
                       "Weather grids of " + MonthName(m));
    }
    batch_.run();
    attempt([&] { view_->features().flush(); });
    batch_.run();  // its report, if it failed
  } catch (...) {
    // Only a failure before the first kriging attempt ends the step, and
    // the batch was shown before it; nothing is held back here.
    batch_.discard();
    throw;
  }
}

}  // namespace fallowmere
