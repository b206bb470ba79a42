/*
 * Computes reference evapotranspiration by the Penman-Monteith, Priestley-Taylor, Hargreaves and
 * SCS Blaney-Criddle methods. The first two derive vapour pressure, then net radiation, then a
 * daily rate in millimetres; the monthly forms, Hargreaves included, turn that rate into inches.
 * LatitudeTerms and ElevationTerms carry values computed beforehand, which are used only if their
 * keys equal the arguments exactly and are otherwise worked out afresh. Arithmetic goes through
 * small checked helpers that throw MathError naming the formula. The one state kept between calls
 * is a per-thread daylight table.
 */
#include "refet/models.h"

#include <cmath>
#include <string>

#include "common/exact_powers.h"
#include "common/numbers.h"
#include "host/ui.h"

namespace fallowmere {

namespace {

constexpr double kPi = 3.14159265358979;
constexpr double kTwoPi = 6.28318530717958;

std::string num(double v) {
  return formatGeneral(v, 10);
}

// The checks below sit on the per-cell path: the tests inline, the messages
// are built out of line only when one fails.
[[noreturn, gnu::cold, gnu::noinline]] void throwDivisionByZero(const char* what) {
  throw MathError(std::string("Division by zero in ") + what);
}

[[noreturn, gnu::cold, gnu::noinline]] void throwNegativeRoot(double x, const char* what) {
  throw MathError(std::string("Invalid procedure call or argument: square root of the negative number ") + num(x) +
                  " in " + what);
}

[[noreturn, gnu::cold, gnu::noinline]] void throwNegativePower(double base, double exponent, const char* what) {
  throw MathError(std::string("Invalid procedure call or argument: the negative number ") + num(base) +
                  " raised to the power " + num(exponent) + " in " + what);
}

[[noreturn, gnu::cold, gnu::noinline]] void throwOverflow(const char* what) {
  throw MathError(std::string("Overflow in ") + what);
}

// Only an exact zero divisor throws; a NaN passes through and is left to the finite check around
// the final result.
inline double divide(double a, double b, const char* what) {
  if (b == 0.0) [[unlikely]]
    throwDivisionByZero(what);
  return a / b;
}

inline double squareRoot(double x, const char* what) {
  if (x < 0.0) [[unlikely]]
    throwNegativeRoot(x, what);
  return std::sqrt(x);
}

inline double power(double base, double exponent, const char* what) {
  // A negative base is allowed with a whole exponent, so -3 squared gives 9, while -3 to the power
  // 0.5 throws instead of yielding NaN.
  if (base < 0.0 && exponent != std::floor(exponent)) [[unlikely]]
    throwNegativePower(base, exponent, what);
  // The models' whole-number and square-root powers, without the library's
  // pow in nearly all cases but with its result; exponents are constants at
  // the inlined call sites, so the choice folds away.
  double r;
  if (exponent == 2.0)
    r = pow2(base);
  else if (exponent == 4.0)
    r = pow4(base);
  else if (exponent == 0.5)
    r = powHalf(base);
  else
    r = std::pow(base, opaque(exponent));
  if (std::isinf(r)) [[unlikely]]
    throwOverflow(what);
  return r;
}

inline double exponential(double x, const char* what) {
  double r = std::exp(x);
  // Only overflow is caught here. A large negative x underflows to 0, which is a valid result.
  if (std::isinf(r)) [[unlikely]]
    throwOverflow(what);
  return r;
}

// Last check on a result. Unlike the tests in power and exponential it rejects NaN as well as
// infinity, so bad input that slipped through earlier steps is reported here.
inline double finite(double r, const char* what) {
  if (!std::isfinite(r)) [[unlikely]]
    throwOverflow(what);
  return r;
}

bool leapYear(long year) { return year % 4 == 0; }

// The public routines below are the library's exported symbols, which calls
// from inside it reach through the procedure linkage table; the models use
// these file-local forms, which inline. Same arithmetic, same results.
inline long daysInMonth(long month, long year) {
  switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12: return 31;
    case 4: case 6: case 9: case 11: return 30;
    case 2: return leapYear(year) ? 29 : 28;
    // A month outside 1 to 12 has 0 days, which makes monthlyInches return 0 for a finite rate.
    default: return 0;
  }
}

// Takes degrees Celsius and gives kPa: at 20 the quotient is 345.4 / 257.3 = 1.342 and the result
// about 2.338. Exactly -237.3 throws a division by zero, and values just below it turn the
// quotient large and positive, so the exponential overflows.
inline double satVaporPressure(double t) {
  return 0.6108 * exponential(divide(17.27 * t, t + 237.3, "the saturation vapour pressure"),
                              "the saturation vapour pressure");
}

// Averages the saturation pressures at the two extremes, which differs from the pressure at the
// mean temperature because the curve is not linear. rh is in percent: 50 halves the average.
inline double vaporPressureFromRH(double tmax, double tmin, double rh) {
  return (satVaporPressure(tmax) + satVaporPressure(tmin)) / 2.0 * rh / 100.0;
}

// Slope of the saturation vapour pressure curve, with the coefficient 2504.
double vaporSlope(double t) {
  // At 20 degrees d is 257.3 and the slope comes to about 0.145 kPa per degree.
  double d = t + 237.3;
  return divide(2504.0 * exponential(divide(17.27 * t, d, "the vapour pressure slope"), "the vapour pressure slope"),
                power(d, 2, "the vapour pressure slope"), "the vapour pressure slope");
}

// z is the elevation in metres. At 0 the pressure is 101.3 kPa and the result 0.0674; at 1800 they
// are about 81.8 and 0.054. Above roughly 45077 m the base turns negative and power throws, as
// 5.26 is not a whole number.
double psychrometricConstant(double z) {
  double p = 101.3 * power((293.0 - 0.0065 * z) / 293.0, 5.26, "the atmospheric pressure");
  return 0.000665 * p;
}

double gammaOf(const ElevationTerms* terms, double z) {
  // An empty gamma means the computation failed in ElevationTerms::compute. Falling through
  // repeats it, so the error is raised for the cell that needs the value.
  if (terms != nullptr && terms->gamma && terms->elevation == z) return *terms->gamma;
  return psychrometricConstant(z);
}

// Actual vapour pressure, first rule that applies.
double actualVaporPressure(double tmax, double tmin, double tdew, double ea, double rh) {
  // Dew point wins over a given vapour pressure, and that over relative humidity. rh is used as it
  // stands when both others are kMissing.
  if (tdew != kMissing) return satVaporPressure(tdew);
  if (ea != kMissing) return ea;
  return vaporPressureFromRH(tmax, tmin, rh);
}

// Turns millimetres per day into inches per month: 5 in July is 5 * 31 / 25.4, about 6.10.
double monthlyInches(double rate, long month, long year, const char* what) {
  return finite(rate * static_cast<double>(daysInMonth(month, year)) / 25.4, what);
}

inline double raOf(const LatitudeTerms* terms, double latitude, long day, long month, long year) {
  // All four keys must match, since the radiation depends on the whole date as well as on the
  // latitude. The year matters through the leap-year rule.
  if (terms != nullptr && terms->ra && terms->latitude == latitude && terms->day == day && terms->month == month &&
      terms->year == year)
    return *terms->ra;
  return ExtraterrestrialRad(latitude, day, month, year);
}

double daylightOf(const LatitudeTerms* terms, double latitude, long month) {
  // Day and year are not compared because the daylight share depends on latitude and month alone.
  if (terms != nullptr && terms->daylightPercent && terms->latitude == latitude && terms->month == month)
    return *terms->daylightPercent;
  return DaylightPercent(latitude, month);
}

}  // namespace

double ExtraterrestrialRad(double latitude, long day, long month, long year, const LatitudeTerms* terms) {
  return raOf(terms, latitude, day, month, year);
}

LatitudeTerms LatitudeTerms::compute(double latitude, long day, long month, long year, bool withDaylight) {
  LatitudeTerms t;
  t.latitude = latitude;
  t.day = day;
  t.month = month;
  t.year = year;
  // A failure leaves ra empty instead of escaping, so precomputing for a latitude does not stop a
  // run whose method has no use for the value. The daylight share has its own try block, so one
  // failing does not lose the other.
  try {
    t.ra = ExtraterrestrialRad(latitude, day, month, year);
  } catch (const MathError&) {
  }
  if (withDaylight) {
    try {
      t.daylightPercent = DaylightPercent(latitude, month);
    } catch (const MathError&) {
    }
  }
  return t;
}

double PsychrometricConstant(double z) { return psychrometricConstant(z); }

ElevationTerms ElevationTerms::compute(double elevation) {
  ElevationTerms t;
  t.elevation = elevation;
  try {
    t.gamma = psychrometricConstant(elevation);
  } catch (const MathError&) {
  }
  return t;
}

long DayOfYear(long day, long month, long year) {
  double d = static_cast<double>(day);
  double m = static_cast<double>(month);
  double yearMod4 = static_cast<double>(year % 4);
  // The three floor terms correct for month lengths. For 1 March 2023 the sum is 91 - 31 + 0 + 0 =
  // 60; for 2024 the last term is floor(0.03 + 0.975) = 1, giving 61. The middle term adds 2 in
  // January and February only.
  double j = std::floor(static_cast<double>(275 * month) / 9.0) + (d - 32.0) +
             2.0 * std::floor(divide(3.0, m + 1.0, "the day of the year")) +
             std::floor(m / 100.0 - yearMod4 / 4.0 + 0.975);
  return static_cast<long>(j);
}

long DaysInMonth(long month, long year) { return daysInMonth(month, year); }

long MidMonthDay(long month, long year) {
  switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12: return 16;
    case 4: case 6: case 9: case 11: return 15;
    case 2: return leapYear(year) ? 14 : 15;
    default: return 0;
  }
}

double ArcCos(double x) {
  // Uses acos(x) = atan(-x / sqrt(1 - x * x)) + pi / 2. An x of exactly 1 or -1 throws a division
  // by zero and anything beyond throws a negative root, so callers get a MathError instead of NaN.
  double s = squareRoot(1.0 - x * x, "the arc cosine");
  return std::atan(divide(-x, s, "the arc cosine")) + 2.0 * std::atan(1.0);
}

double ExtraterrestrialRad(double latitude, long day, long month, long year) {
  double phi = latitude * kPi / 180.0;
  double j = static_cast<double>(DayOfYear(day, month, year));
  double n = leapYear(year) ? 366.0 : 365.0;
  double dr = 1.0 + 0.033 * std::cos(j * kTwoPi / n);
  double delta = 0.409 * std::sin(j * kTwoPi / n - 1.39);
  // The sunset hour angle in radians. At the equator the argument is 0 and the angle pi / 2, a
  // 12-hour day. Where the sun does not rise or set, as at latitude 70 near a solstice, the
  // argument leaves the range and ArcCos throws.
  double omega = ArcCos(-std::tan(phi) * std::tan(delta));
  return finite((24.0 / kPi) * 4.92 * dr *
                    (omega * std::sin(phi) * std::sin(delta) + std::cos(phi) * std::cos(delta) * std::sin(omega)),
                "the extraterrestrial radiation");
}

double DaylightPercent(double latitude, long month) {
  // Day-of-year numbers counted from 1, matching the hours array below, whose element 0 stays
  // unused.
  static constexpr int kSampleDay[12] = {16, 45, 75, 105, 136, 166, 197, 228, 258, 289, 319, 340};
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table lookups, which use month - 1 as an index.
  if (month < 1 || month > 12) return 0.0;

  // The table depends on the latitude only and every cell of a grid row has
  // the same latitude, so each thread keeps the last table's monthly values.
  struct Cache {
    bool valid = false;
    double latitude = 0.0;
    std::array<float, 12> fraction{};
  };
  thread_local Cache cache;

  if (!cache.valid || cache.latitude != latitude) {
    // These shorter values of pi differ from kPi and kTwoPi; sharing the constants would shift the
    // results slightly.
    double phi = latitude * 2.0 * 3.1415926 / 360.0;
    std::array<float, 366> hours{};  // single precision, as the table was kept
    float sum = 0.0f;
    for (int i = 1; i <= 365; ++i) {
      double delta = 0.4093 * std::sin((284.0 + i) * 6.2831852 / 365.0);
      double omega = ArcCos(-std::tan(phi) * std::tan(delta));
      hours[static_cast<std::size_t>(i)] = static_cast<float>(omega * 24.0 / 3.1415926);
      // The running sum is single precision too, so its rounding is part of the result; a double
      // accumulator would change the last digits.
      sum = sum + hours[static_cast<std::size_t>(i)];
    }
    if (sum == 0.0f) throw MathError("Division by zero in the daylight percentage");
    // The cache is written only after the whole year has been computed. If ArcCos throws above,
    // the previous latitude's entry is still complete and valid.
    for (int m = 0; m < 12; ++m)
      cache.fraction[static_cast<std::size_t>(m)] = hours[static_cast<std::size_t>(kSampleDay[m])] / sum;
    cache.latitude = latitude;
    cache.valid = true;
  }
  auto m = static_cast<std::size_t>(month - 1);
  // The sampled day stands for its whole month. At the equator every day is 1/365 of the yearly
  // hours, so January gives 31 / 365 * 100, about 8.49 percent.
  return static_cast<double>(cache.fraction[m]) * kDays[m] * 100.0;
}

double SatVaporPressure(double t) { return satVaporPressure(t); }

double VaporPressureFromRH(double tmax, double tmin, double rh) { return vaporPressureFromRH(tmax, tmin, rh); }

void LinearRegression(std::span<const std::array<double, 2>> rows, double& slope, double& intercept) {
  double sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (const auto& r : rows) {
    sx += r[0];
    sy += r[1];
    sxy += r[0] * r[1];
    sxx += r[0] * r[0];
  }
  double n = static_cast<double>(rows.size());
  // Ordinary least squares from running sums. Rows (1, 3) and (2, 5) give (2 * 13 - 8 * 3) / (2 *
  // 5 - 3 * 3) = 2, then an intercept of (8 - 2 * 3) / 2 = 1. With no rows the denominator is 0
  // and this line throws, leaving both outputs unassigned.
  slope = divide(n * sxy - sy * sx, n * sxx - sx * sx, "the linear regression (all x values are equal)");
  intercept = divide(sy - slope * sx, n, "the linear regression (no rows)");
}

namespace {

double netRadiationOf(double albedo, double tmax, double tmin, double ea, double rs, double z, double latitude,
                      long day, long month, long year, const LatitudeTerms* terms) {
  double ra = raOf(terms, latitude, day, month, year);
  // Clear-sky radiation, which rises with elevation; it is the yardstick for how cloudy the
  // measured rs is.
  double rso = (0.75 + 2e-5 * z) * ra;
  // Has to precede the ratio and the shortwave term, or the missing marker would be used as a
  // radiation value.
  if (rs == kMissing) rs = 0.0;
  double ratio = divide(rs, rso, "the relative shortwave radiation (Rso is 0)");
  // Measured radiation above the clear-sky value counts as a clear sky: 30 against 25 gives 1.0,
  // not 1.2. Only the longwave term uses the limited ratio; the shortwave term keeps the full rs.
  if (ratio > 1.0) ratio = 1.0;
  if (ratio < 0.25) ratio = 0.25;
  double rns = (1.0 - albedo) * rs;
  double tmaxK = tmax + 273.16;
  double tminK = tmin + 273.16;
  // The fourth powers are taken of each absolute temperature and then averaged, not the other way
  // round. A negative ea throws from the square root, with the vapour pressure named in the
  // message.
  double rnl = 4.901e-9 * (power(tmaxK, 4, "the net longwave radiation") + power(tminK, 4, "the net longwave radiation")) /
               2.0 * (0.34 - 0.14 * squareRoot(ea, "the net longwave radiation (vapour pressure)")) *
               (1.35 * ratio - 0.35);
  return rns - rnl;
}

inline double ascePMRateOf(double albedo, long gSwitch, long refType, double tmax, double tmin, double tdew,
                           double ea, double rh, double rs, double u2, double g, double z, double latitude, long day,
                           long month, long year, const LatitudeTerms* terms, const ElevationTerms* elevationTerms) {
  // The same vapour pressure feeds both the longwave loss and the humidity deficit es - eaUsed, so
  // the two stay consistent.
  double eaUsed = actualVaporPressure(tmax, tmin, tdew, ea, rh);
  double rn = netRadiationOf(albedo, tmax, tmin, eaUsed, rs, z, latitude, day, month, year, terms);
  // With gSwitch 0 the soil heat flux is ignored whatever g holds.
  double gUsed = gSwitch != 0 ? g : 0.0;
  double t = (tmax + tmin) / 2.0;
  double delta = vaporSlope(t);
  double gamma = gammaOf(elevationTerms, z);
  double es = (satVaporPressure(tmin) + satVaporPressure(tmax)) / 2.0;
  // refType 1 selects 900 and 0.34, any other value 1600 and 0.38. The pair belongs together: cn
  // scales the wind term in the numerator, cd the one in the denominator.
  double cn = refType == 1 ? 900.0 : 1600.0;
  double cd = refType == 1 ? 0.34 : 0.38;
  // 0.408 is about 1 / 2.45 and turns energy in MJ per square metre into millimetres of water.
  // With no wind the second term vanishes and the denominator is delta + gamma.
  double numerator = 0.408 * delta * (rn - gUsed) +
                     gamma * divide(cn, t + 273.0, "Penman-Monteith (mean temperature of -273)") * u2 * (es - eaUsed);
  return finite(divide(numerator, delta + gamma * (1.0 + cd * u2), "Penman-Monteith"), "Penman-Monteith");
}

inline double taylorRateOf(double albedo, long gSwitch, double tmax, double tmin, double tdew, double ea, double rh,
                           double rs, double g, double z, double latitude, long day, long month, long year,
                           const LatitudeTerms* terms, const ElevationTerms* elevationTerms) {
  double eaUsed = actualVaporPressure(tmax, tmin, tdew, ea, rh);
  double rn = netRadiationOf(albedo, tmax, tmin, eaUsed, rs, z, latitude, day, month, year, terms);
  double gUsed = gSwitch != 0 ? g : 0.0;
  double t = (tmax + tmin) / 2.0;
  double delta = vaporSlope(t);
  double gamma = gammaOf(elevationTerms, z);
  // No wind or humidity deficit enters directly; humidity acts through net radiation. At 20
  // degrees and sea level delta / (delta + gamma) is about 0.68, so a net 10 MJ per square metre
  // gives roughly 3.5 mm.
  return finite(1.26 * divide(delta, delta + gamma, "Priestley-Taylor") * (rn - gUsed) / 2.45, "Priestley-Taylor");
}

}  // namespace

double clsModels::netRadiation(double tmax, double tmin, double ea, double rs, double z, double latitude,
                               long day, long month, long year, const LatitudeTerms* terms) const {
  return netRadiationOf(albedo_, tmax, tmin, ea, rs, z, latitude, day, month, year, terms);
}

double clsModels::AscePMRate(long gSwitch, long refType, double tmax, double tmin, double tdew, double ea,
                             double rh, double rs, double u2, double g, double z, double latitude, long day,
                             long month, long year, const LatitudeTerms* terms,
                             const ElevationTerms* elevationTerms) const {
  return ascePMRateOf(albedo_, gSwitch, refType, tmax, tmin, tdew, ea, rh, rs, u2, g, z, latitude, day, month, year,
                      terms, elevationTerms);
}

double clsModels::AscePM(long gSwitch, long refType, double tmax, double tmin, double tdew, double ea, double rh,
                         double rs, double u2, double g, double z, double latitude, long day, long month,
                         long year, const LatitudeTerms* terms, const ElevationTerms* elevationTerms) const {
  return monthlyInches(ascePMRateOf(albedo_, gSwitch, refType, tmax, tmin, tdew, ea, rh, rs, u2, g, z, latitude, day,
                                    month, year, terms, elevationTerms),
                       month, year, "Penman-Monteith");
}

double clsModels::TaylorRate(long gSwitch, double tmax, double tmin, double tdew, double ea, double rh, double rs,
                             double g, double z, double latitude, long day, long month, long year,
                             const LatitudeTerms* terms, const ElevationTerms* elevationTerms) const {
  return taylorRateOf(albedo_, gSwitch, tmax, tmin, tdew, ea, rh, rs, g, z, latitude, day, month, year, terms,
                      elevationTerms);
}

// Takes the same argument list as AscePM, but refType and u2 have no effect on the result.
double clsModels::Taylor(long gSwitch, long /*refType*/, double tmax, double tmin, double tdew, double ea,
                         double rh, double rs, double /*u2*/, double g, double z, double latitude, long day,
                         long month, long year, const LatitudeTerms* terms,
                         const ElevationTerms* elevationTerms) const {
  return monthlyInches(taylorRateOf(albedo_, gSwitch, tmax, tmin, tdew, ea, rh, rs, g, z, latitude, day, month, year,
                                    terms, elevationTerms),
                       month, year, "Priestley-Taylor");
}

namespace {

inline double hargreavesRateOf(double tmax, double tmin, double latitude, long day, long month, long year,
                               const LatitudeTerms* terms) {
  // Comes before the root of tmax - tmin, which would throw for an inverted pair.
  if (tmax < tmin) return 0.0;
  double t = (tmin + tmax) * 0.5;
  // Latent heat of vaporisation in MJ per kg, falling with temperature: 2.454 at 20 degrees. It
  // converts ra to millimetres, so tmax 30, tmin 10 and ra 40 give about 6.3 mm per day.
  double lambda = 2.501 - 0.002361 * t;
  double ra = raOf(terms, latitude, day, month, year);
  return finite(divide(0.0023 * power(tmax - tmin, 0.5, "Hargreaves") * (t + 17.8) * ra, lambda, "Hargreaves"),
                "Hargreaves");
}

}  // namespace

double clsModels::Hargreaves1985Rate(double tmax, double tmin, double latitude, long day, long month,
                                     long year, const LatitudeTerms* terms) const {
  return hargreavesRateOf(tmax, tmin, latitude, day, month, year, terms);
}

double clsModels::Hargreaves1985(double tmax, double tmin, double latitude, long day, long month,
                                 long year, const LatitudeTerms* terms) const {
  // hargreavesRateOf makes the same test, so the monthly and daily forms agree on 0 for an
  // inverted pair.
  if (tmax < tmin) return 0.0;
  return monthlyInches(hargreavesRateOf(tmax, tmin, latitude, day, month, year, terms), month, year,
                       "Hargreaves");
}

double clsModels::SCS_Blaney_Criddle(double tmax, double tmin, double latitude, long month, long /*year*/,
                                     const LatitudeTerms* terms) const {
  try {
    double tmaxF = 9.0 / 5.0 * tmax + 32.0;
    double tminF = 9.0 / 5.0 * tmin + 32.0;
    // Without a minimum the maximum alone serves as the mean temperature; tminF is then left
    // unused.
    double t = tmin == kMissing ? tmaxF : (tminF + tmaxF) * 0.5;
    double p = daylightOf(terms, latitude, month);
    double kt = 0.0173 * t - 0.314;
    // p is the month's share of the yearly daylight, so the result is already monthly, in inches,
    // and does not go through monthlyInches. For 30 and 10 degrees, t is 68, kt 0.8624, and p of
    // 8.49 gives about 4.98.
    return finite(kt * t * p / 100.0, "SCS Blaney-Criddle");
  } catch (const Error&) {
    // Unlike the other methods, this one reports the error and carries on with 0, so a caller
    // cannot tell a failed cell from a true zero by the return value.
    if (ui_ != nullptr) ui_->message("Error in SCS-BC");
    return 0.0;
  }
}

}  // namespace fallowmere
