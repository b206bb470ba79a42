/*
 * Checks the request against what the chosen method needs, fills one cell's weather from it, and
 * runs one models object for the monthly value and then the daily rate. Bad input and a MathError
 * end in exceptions, while a model that reports through the Ui only sets a flag in the result.
 */
#include "app/point_refet.h"

#include "app/counting_ui.h"
#include "common/error.h"
#include "refet/cell_refet.h"
#include "refet/models.h"
#include "refet/reference_et_run.h"
#include "refet/refet_methods.h"

namespace fallowmere {

PointRefETResult runPointRefET(const PointRefETRequest& r, Ui& ui) {
  const RefETMethodTraits* method = findRefETMethod(r.method);
  if (method == nullptr) {
    const auto codes = refETMethodCodes();
    throw InputError("Unknown method code '" + r.method + "': use " + std::string(codes.front()) + " to " +
                     std::string(codes.back()));
  }
  bool temperatureOnly = method->temperatureOnly;
  // Blaney-Criddle works from the month's mean temperature, which --tmax alone may give.
  const bool meanTemperature = method->id == RefETMethodId::ScsBlaneyCriddle;
  if (!r.tmin && !meanTemperature)
    throw InputError("--tmin is required for method " + r.method + " (only method 5 takes --tmax as the mean)");
  if (!temperatureOnly && !r.z) throw InputError("--z (elevation, m) is required for method " + r.method);
  // Counts the humidity inputs given: --tdew with --rh makes 2 and is refused, and none leaves
  // hasTdew false below.
  int humidity = (r.tdew ? 1 : 0) + (r.ea ? 1 : 0) + (r.rh ? 1 : 0);
  if (humidity > 1) throw InputError("Give at most one of --tdew, --ea and --rh");

  PointRefETResult out;
  out.day = r.day ? *r.day : MidMonthDay(r.month, r.year);

  CellWeather cell;
  cell.tm = r.tmax;
  cell.tn = r.tmin.value_or(kMissing);
  cell.td = r.tdew.value_or(kMissing);
  cell.ea = r.ea.value_or(kMissing);
  cell.rh = r.rh.value_or(kMissing);
  cell.sr = r.rs.value_or(kMissing);
  // An absent wind speed becomes 0.0, the same as a measured calm; only hasWS below tells the two
  // apart.
  cell.ws = r.u2.value_or(0.0);
  cell.gg = r.g.value_or(0.0);
  cell.elevation = r.z.value_or(0.0);
  cell.latitude = r.latitude;

  FillInSettings fill;
  fill.hasTdew = humidity > 0;
  fill.hasSR = r.rs.has_value();
  fill.hasWS = r.u2.has_value();
  fill.ks = r.ks;
  fill.ko = r.ko;
  fill.windSpeedEstimate = r.wind;

  // The models report through this counter, so a message from either call below marks the run as
  // failed.
  CountingUi counted(ui);
  clsModels models(&counted);
  CellResult result;
  try {
    result = calculateCellRefET(models, r.method, cell, fill, out.day, r.month, r.year);
    out.rate = cellDailyRate(models, r.method, cell, out.day, r.month, r.year);
  } catch (const MathError& e) {
    throw Error(std::string(kRefETCalcError) + e.what());
  }
  out.modelFailed = counted.messages() > 0;
  // Leaves before the optional refet is dereferenced: refet and ra stay 0, though day and possibly
  // rate are already set.
  if (out.modelFailed) return out;
  out.refet = *result.refet;
  out.ra = result.ra;
  if (method->needsDaylightTable) out.daylight = DaylightPercent(cell.latitude, r.month);
  return out;
}

}  // namespace fallowmere
