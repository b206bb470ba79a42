// fallowmere point: one cell's monthly reference ET, computed as the per-cell
// calculation of the reference ET run does it.

#include <iostream>
#include <optional>
#include <sstream>

#include "cli/commands.h"
#include "cli/console_ui.h"
#include "common/error.h"
#include "common/json.h"
#include "host/ui.h"
#include "refet/cell_refet.h"
#include "refet/models.h"

namespace fallowmere::cli {

namespace {

struct PointOptions {
  std::string method;
  double tmax = 0;
  std::optional<double> tmin, lat, tdew, ea, rh, rs, u2, g, z;
  long month = 0;
  long year = 0;
  std::optional<long> day;
  double ks = 0.16, ko = 2.0, wind = 2.0;
  bool json = false;
};

int runPoint(const PointOptions& o) {
  if (!isKnownMethod(o.method)) throw InputError("Unknown method code '" + o.method + "': use 1 to 6");
  bool temperatureOnly = isTemperatureOnlyMethod(o.method);
  if (!o.tmin && o.method != "5")
    throw InputError("--tmin is required for method " + o.method + " (only method 5 takes --tmax as the mean)");
  if (!temperatureOnly && !o.z) throw InputError("--z (elevation, m) is required for method " + o.method);
  int humidity = (o.tdew ? 1 : 0) + (o.ea ? 1 : 0) + (o.rh ? 1 : 0);
  if (humidity > 1) throw InputError("Give at most one of --tdew, --ea and --rh");

  long day = o.day ? *o.day : MidMonthDay(o.month, o.year);

  CellWeather cell;
  cell.tm = o.tmax;
  cell.tn = o.tmin.value_or(kMissing);
  cell.td = o.tdew.value_or(kMissing);
  cell.ea = o.ea.value_or(kMissing);
  cell.rh = o.rh.value_or(kMissing);
  cell.sr = o.rs.value_or(kMissing);
  cell.ws = o.u2.value_or(0.0);
  cell.gg = o.g.value_or(0.0);
  cell.elevation = o.z.value_or(0.0);
  cell.latitude = *o.lat;

  FillInSettings fill;
  fill.hasTdew = humidity > 0;
  fill.hasSR = o.rs.has_value();
  fill.hasWS = o.u2.has_value();
  fill.ks = o.ks;
  fill.ko = o.ko;
  fill.windSpeedEstimate = o.wind;

  ConsoleUi ui;
  clsModels models(&ui);
  CellResult result;
  std::optional<double> rate;
  try {
    result = calculateCellRefET(models, o.method, cell, fill, day, o.month, o.year);
    rate = cellDailyRate(models, o.method, cell, day, o.month, o.year);
  } catch (const MathError& e) {
    throw Error(std::string("Error found in RefET calculation module") + e.what());
  }
  // The Blaney-Criddle model reports its own failure and returns 0; that 0
  // is not a result.
  if (ui.messageCount() > 0) return 1;

  std::optional<double> daylight;
  if (o.method == "5") daylight = DaylightPercent(cell.latitude, o.month);

  if (o.json) {
    json::ObjectWriter w;
    w.num("refet_in", *result.refet);
    rate ? w.num("rate_mm_per_day", *rate) : w.null("rate_mm_per_day");
    w.num("ra", result.ra);
    w.raw("day", std::to_string(day));
    daylight ? w.num("daylight_percent", *daylight) : w.null("daylight_percent");
    std::cout << w.finish() << std::endl;
  } else {
    std::cout << "Reference ET (method " << o.method << "): " << json::number(*result.refet) << " in/month\n";
    std::cout << "Ra: " << json::number(result.ra) << " MJ m-2 d-1 (day " << day << ")\n";
    if (rate) std::cout << "Daily rate: " << json::number(*rate) << " mm/d\n";
    if (daylight) std::cout << "Daylight percentage p: " << json::number(*daylight) << " %\n";
  }
  return 0;
}

}  // namespace

void addPointCommand(CLI::App& app, const GlobalOptions& /*global*/, Runner& runner) {
  auto o = std::make_shared<PointOptions>();
  auto* cmd = app.add_subcommand("point", "Monthly reference ET of one cell from its monthly weather values");
  cmd->add_option("--method", o->method, "Method code 1 to 6")->required();
  cmd->add_option("--tmax", o->tmax, "Mean daily maximum temperature, deg C")->required();
  cmd->add_option("--tmin", o->tmin,
                  "Mean daily minimum temperature, deg C (method 5: leave out to use --tmax as the mean)");
  cmd->add_option("--lat", o->lat, "Latitude, decimal degrees, north positive")
      ->required()
      ->check(CLI::Range(-90.0, 90.0));
  cmd->add_option("--month", o->month, "Month 1 to 12")->required()->check(CLI::Range(1, 12));
  cmd->add_option("--year", o->year, "Year")->required()->check(CLI::Range(1, 9999));
  cmd->add_option("--day", o->day, "Day of the month for Ra (default: the mid-month day)")->check(CLI::Range(1, 31));
  auto* tdew = cmd->add_option("--tdew", o->tdew, "Dew point, deg C");
  auto* ea = cmd->add_option("--ea", o->ea, "Actual vapour pressure, kPa");
  auto* rh = cmd->add_option("--rh", o->rh, "Mean relative humidity, %")->check(CLI::Range(0.0, 100.0));
  tdew->excludes(ea)->excludes(rh);
  ea->excludes(rh);
  cmd->add_option("--rs", o->rs, "Solar radiation, MJ m-2 d-1 (default: Ks * (Tmax - Tmin)^0.5 * Ra)");
  cmd->add_option("--u2", o->u2, "Wind speed at 2 m, m/s (default: --wind)")->check(CLI::NonNegativeNumber);
  cmd->add_option("--g", o->g, "Soil heat flux, MJ m-2 d-1 (default: 0)");
  cmd->add_option("--z", o->z, "Elevation, m (methods 1, 2, 3, 6)");
  cmd->add_option("--ks", o->ks, "Ks of the radiation estimate")->capture_default_str();
  cmd->add_option("--ko", o->ko, "Dew point offset Ko, deg C: dew point = Tmin - Ko")->capture_default_str();
  cmd->add_option("--wind", o->wind, "Wind speed used without --u2, m/s")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cmd->add_flag("--json", o->json, "Print one JSON object");
  cmd->callback([&runner, o] { runner = [o] { return runPoint(*o); }; });
}

}  // namespace fallowmere::cli
