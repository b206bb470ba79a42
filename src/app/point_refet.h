#pragma once
// One cell's monthly reference ET, computed as the per-cell calculation of the
// reference ET run does it.

#include <optional>
#include <string>

#include "host/ui.h"

namespace fallowmere {

struct PointRefETRequest {
  std::string method;  // code "1" to "6"
  double tmax = 0;     // deg C; method 5 without tmin: the mean
  std::optional<double> tmin;
  double latitude = 0;  // decimal degrees, north positive
  // At most one of tdew, ea and rh.
  std::optional<double> tdew, ea, rh, rs, u2, g, z;
  long month = 1;
  long year = 2000;
  std::optional<long> day;  // none: the mid-month day
  double ks = 0.16, ko = 2.0, wind = 2.0;
};

struct PointRefETResult {
  double refet = 0;            // in/month
  std::optional<double> rate;  // mm/d, the methods with a daily rate
  double ra = 0;               // MJ m-2 d-1
  long day = 0;
  std::optional<double> daylight;  // method 5: daylight percentage p
  // A model that reports its own failure through the Ui returns a 0 that is
  // not a result.
  bool modelFailed = false;
};

// Throws InputError for a request the methods cannot take, and Error with the
// reference ET run's calculation message for a failure inside a model.
PointRefETResult runPointRefET(const PointRefETRequest& request, Ui& ui);

}  // namespace fallowmere
