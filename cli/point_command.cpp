// fallowmere point: one cell's monthly reference ET, computed as the per-cell
// calculation of the reference ET run does it (app/point_refet.h).

#include <iostream>
#include <memory>

#include "app/point_refet.h"
#include "cli/commands.h"
#include "cli/console_ui.h"
#include "cli/options.h"
#include "common/json.h"

namespace fallowmere::cli {

namespace {

// One object is shared by the option callbacks, which fill it, and the runner, which reads it
// later.
struct PointOptions {
  PointRefETRequest request;
  bool json = false;
};

int runPointCommand(const PointOptions& o) {
  ConsoleUi ui;
  PointRefETResult result = runPointRefET(o.request, ui);
  // Stops before any output, so a failed model leaves stdout empty and shows only in the exit code
  // and in what the run told the ui.
  if (result.modelFailed) return 1;
  if (o.json) {
    json::ObjectWriter w;
    w.num("refet_in", result.refet);
    // JSON keeps the key with null when there is no value, so readers find the same keys in each
    // object; the text form leaves the line out instead.
    result.rate ? w.num("rate_mm_per_day", *result.rate) : w.null("rate_mm_per_day");
    w.num("ra", result.ra);
    w.raw("day", std::to_string(result.day));
    result.daylight ? w.num("daylight_percent", *result.daylight) : w.null("daylight_percent");
    std::cout << w.finish() << std::endl;
  } else {
    std::cout << "Reference ET (method " << o.request.method << "): " << json::number(result.refet) << " in/month\n";
    std::cout << "Ra: " << json::number(result.ra) << " MJ m-2 d-1 (day " << result.day << ")\n";
    if (result.rate) std::cout << "Daily rate: " << json::number(*result.rate) << " mm/d\n";
    if (result.daylight) std::cout << "Daylight percentage p: " << json::number(*result.daylight) << " %\n";
  }
  return 0;
}

}  // namespace

void addPointCommand(CLI::App& app, const GlobalOptions& /*global*/, Runner& runner) {
  // Held by shared pointer because the options write into it by reference and the runner reads it
  // after this function has returned. The copy in the subcommand's callback keeps it alive through
  // parsing, and the one in the runner through the run.
  auto o = std::make_shared<PointOptions>();
  PointRefETRequest& r = o->request;
  auto* cmd = app.add_subcommand("point", "Monthly reference ET of one cell from its monthly weather values");
  cmd->add_option("--method", r.method, "Method code (see the reference ET methods)")->required();
  addNumber(*cmd, "--tmax", r.tmax, "Mean daily maximum temperature, deg C")->required();
  addNumber(*cmd, "--tmin", r.tmin,
            "Mean daily minimum temperature, deg C (method 5: leave out to use --tmax as the mean)");
  addNumber(*cmd, "--lat", r.latitude, "Latitude, decimal degrees, north positive", {-90.0, 90.0})->required();
  addWhole(*cmd, "--month", r.month, "Month 1 to 12", {1, 12})->required();
  addWhole(*cmd, "--year", r.year, "Year", {1, 9999})->required();
  // Without this option the target keeps what it was set up with, and the mid-month day named in
  // the help is left to the calculation.
  addWhole(*cmd, "--day", r.day, "Day of the month for Ra (default: the mid-month day)", {1, 31});
  auto* tdew = addNumber(*cmd, "--tdew", r.tdew, "Dew point, deg C");
  auto* ea = addNumber(*cmd, "--ea", r.ea, "Actual vapour pressure, kPa");
  auto* rh = addNumber(*cmd, "--rh", r.rh, "Mean relative humidity, %", {0.0, 100.0});
  // The three humidity inputs rule each other out, so at most one reaches the request. An
  // exclusion works in both directions in CLI11, so these two lines cover the three pairs.
  tdew->excludes(ea)->excludes(rh);
  ea->excludes(rh);
  addNumber(*cmd, "--rs", r.rs, "Solar radiation, MJ m-2 d-1 (default: Ks * (Tmax - Tmin)^0.5 * Ra)");
  // Only a lower bound, so a negative speed is refused with "at least" and there is no upper
  // limit.
  addNumber(*cmd, "--u2", r.u2, "Wind speed at 2 m, m/s (default: --wind)", {0.0, std::nullopt});
  addNumber(*cmd, "--g", r.g, "Soil heat flux, MJ m-2 d-1 (default: 0)");
  addNumber(*cmd, "--z", r.z, "Elevation, m (methods 1, 2, 3, 6)");
  addNumber(*cmd, "--ks", r.ks, "Ks of the radiation estimate");
  addNumber(*cmd, "--ko", r.ko, "Dew point offset Ko, deg C: dew point = Tmin - Ko");
  addNumber(*cmd, "--wind", r.wind, "Wind speed used without --u2, m/s", {0.0, std::nullopt});
  addJson(*cmd, o->json);
  // Parsing only stores the work; the calculation starts when the runner is called.
  cmd->callback([&runner, o] { runner = [o] { return runPointCommand(*o); }; });
}

}  // namespace fallowmere::cli
