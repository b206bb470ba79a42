#pragma once
// Reference ET models and the calendar, astronomy and regression routines
// they share. The numeric literals are those of the original formulas (the
// short pi, 2504, 273.16, the 0.25 ratio bound, the single-precision daylight
// table) and must stay as they are: results are compared to the letter.
//
// Where the original arithmetic raised a math error (a division by zero, the
// square root of a negative number, an overflow) these routines throw
// MathError with a message that says which; callers show it.

#include <array>
#include <optional>
#include <span>

#include "common/error.h"

namespace fallowmere {

class Ui;

// Calendar. A leap year is a year divisible by 4, without the century rule.
long DayOfYear(long day, long month, long year);
long DaysInMonth(long month, long year);
// The representative day of a month for its radiation; 0 outside 1..12.
long MidMonthDay(long month, long year);

// Astronomy.
double ArcCos(double x);
double ExtraterrestrialRad(double latitude, long day, long month, long year);
// The month's percentage of the year's daytime hours.
double DaylightPercent(double latitude, long month);

// Vapour pressure, kPa.
double SatVaporPressure(double t);
double VaporPressureFromRH(double tmax, double tmin, double rh);

// Least-squares line through rows (x, y).
void LinearRegression(std::span<const std::array<double, 2>> rows, double& slope, double& intercept);

// The terms of a month's models that depend on the latitude alone. Every
// cell of a grid row has the same latitude, so the per-cell loop computes
// them once per row and hands them to the models, which use them only when
// the cell's latitude, day, month and year are those they were made for;
// results are then identical to the plain calls. A term whose computation
// raises is left empty, and the model computes (and raises) as usual.
struct LatitudeTerms {
  double latitude = 0;
  long day = 0, month = 0, year = 0;
  std::optional<double> ra;               // ExtraterrestrialRad(latitude, day, month, year)
  std::optional<double> daylightPercent;  // DaylightPercent(latitude, month)

  // The daylight table costs a year of sunset angles: made only when asked for.
  static LatitudeTerms compute(double latitude, long day, long month, long year, bool withDaylight = true);
};
// ExtraterrestrialRad, taken from the terms when they fit the arguments.
double ExtraterrestrialRad(double latitude, long day, long month, long year, const LatitudeTerms* terms);

// The psychrometric constant (kPa per deg C) at an elevation in metres, from
// the pressure of the standard atmosphere there.
double PsychrometricConstant(double z);

// The term of the radiation models that depends on the elevation alone. The
// elevation of a cell does not change from month to month, so the per-cell
// calculation keeps it for the whole run. The models use it only when the
// elevation is the one it was made for; empty when its computation raises,
// and the model then computes (and raises) as usual.
struct ElevationTerms {
  double elevation = 0;
  std::optional<double> gamma;  // PsychrometricConstant(elevation)

  static ElevationTerms compute(double elevation);
};

// The value 999 marks a missing dew point, vapour pressure or solar radiation.
inline constexpr double kMissing = 999.0;

class clsModels {
 public:
  // ui receives the message of SCS_Blaney_Criddle's own error handling; it may
  // be null, in which case the message is dropped and the model still returns 0.
  explicit clsModels(Ui* ui = nullptr) : ui_(ui) {}

  double albedo() const { return albedo_; }
  void setAlbedo(double value) { albedo_ = value; }

  // Monthly depths in inches.
  double AscePM(long gSwitch, long refType, double tmax, double tmin, double tdew, double ea, double rh,
                double rs, double u2, double g, double z, double latitude, long day, long month,
                long year, const LatitudeTerms* terms = nullptr,
                const ElevationTerms* elevationTerms = nullptr) const;
  double Taylor(long gSwitch, long refType, double tmax, double tmin, double tdew, double ea, double rh,
                double rs, double u2, double g, double z, double latitude, long day, long month,
                long year, const LatitudeTerms* terms = nullptr,
                const ElevationTerms* elevationTerms = nullptr) const;
  double Hargreaves1985(double tmax, double tmin, double latitude, long day, long month, long year,
                        const LatitudeTerms* terms = nullptr) const;
  // Traps its own errors: shows "Error in SCS-BC" and returns 0.
  double SCS_Blaney_Criddle(double tmax, double tmin, double latitude, long month, long year,
                            const LatitudeTerms* terms = nullptr) const;

  // The daily rates (mm/d) behind the monthly depths of the first three.
  double AscePMRate(long gSwitch, long refType, double tmax, double tmin, double tdew, double ea, double rh,
                    double rs, double u2, double g, double z, double latitude, long day, long month,
                    long year, const LatitudeTerms* terms = nullptr,
                    const ElevationTerms* elevationTerms = nullptr) const;
  double TaylorRate(long gSwitch, double tmax, double tmin, double tdew, double ea, double rh, double rs,
                    double g, double z, double latitude, long day, long month, long year,
                    const LatitudeTerms* terms = nullptr, const ElevationTerms* elevationTerms = nullptr) const;
  double Hargreaves1985Rate(double tmax, double tmin, double latitude, long day, long month, long year,
                            const LatitudeTerms* terms = nullptr) const;

 private:
  double netRadiation(double tmax, double tmin, double ea, double rs, double z, double latitude, long day,
                      long month, long year, const LatitudeTerms* terms) const;

  double albedo_ = 0.23;
  Ui* ui_;
};

}  // namespace fallowmere
