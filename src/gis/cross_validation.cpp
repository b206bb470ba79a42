// Leave-one-out cross-validation of the two interpolation methods. Each point
// is predicted from its nearest neighbours among the others with the same
// rules a grid cell follows (12 nearest, inverse squared distance weights,
// ordinary kriging on the fitted spherical model).

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "gis/interpolation.h"

namespace fallowmere {

namespace {

// Running totals of prediction errors, from which the mean and the root mean square follow without
// keeping the errors. Errors of 3 and -1 give a mean of 1 and an rmse of sqrt(10 / 2), about 2.24.
// With no errors added, both keep their defaults.
struct ErrorSum {
  long n = 0;
  double sum = 0, sum2 = 0;
  void add(double error) {
    ++n;
    sum += error;
    sum2 += error * error;
  }
  CrossValidation result() const {
    CrossValidation cv;
    cv.predicted = n;
    if (n > 0) {
      cv.rmse = std::sqrt(sum2 / static_cast<double>(n));
      cv.meanError = sum / static_cast<double>(n);
    }
    return cv;
  }
};

}  // namespace

InterpolationDiagnostics crossValidate(std::span<const InterpolationPoint> points,
                                       const std::optional<SphericalVariogram>& model) {
  InterpolationDiagnostics d;
  const std::size_t n = points.size();
  d.points = static_cast<long>(n);
  if (n < 2) return d;
  // A point is never its own neighbour, so at most n - 1 are available: 5 points give k = 4.
  const std::size_t k = std::min<std::size_t>(kNearestPoints, n - 1);
  ErrorSum idw, kriging;
  std::vector<std::size_t> order(n);
  std::vector<double> dist(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = points[i];
    for (std::size_t j = 0; j < n; ++j) dist[j] = std::hypot(points[j].x - p.x, points[j].y - p.y);
    // The erase below shortened the list in the previous round, so it is brought back to n before
    // being refilled.
    order.resize(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Right after the refill, index i stands at position i, so this removes the point being
    // predicted.
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(i));
    // Ties broken by point order, so the neighbours do not depend on the sort.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      [&](std::size_t a, std::size_t b) { return dist[a] != dist[b] ? dist[a] < dist[b] : a < b; });
    const std::span<const std::size_t> near(order.data(), k);

    double wsum = 0, zsum = 0, coincident = 0;
    long coincidentCount = 0;
    for (std::size_t j : near) {
      // A zero distance would make the weight infinite. If any neighbours share the point's
      // position, their mean is the prediction and the weighted sums are ignored.
      if (dist[j] == 0) {
        coincident += points[j].value;
        ++coincidentCount;
        continue;
      }
      const double w = 1.0 / std::pow(dist[j], kIdwPower);
      wsum += w;
      zsum += w * points[j].value;
    }
    const double idwValue = coincidentCount ? coincident / static_cast<double>(coincidentCount) : zsum / wsum;
    idw.add(idwValue - p.value);

    if (!model) continue;
    const Eigen::Index m = static_cast<Eigen::Index>(k);
    // The ordinary kriging system: model values between the neighbours, bordered by a row and
    // column of ones that force the weights to sum to 1.
    Eigen::MatrixXd a(m + 1, m + 1);
    Eigen::VectorXd rhs(m + 1);
    for (Eigen::Index r = 0; r < m; ++r) {
      const auto& pr = points[near[static_cast<std::size_t>(r)]];
      for (Eigen::Index c = 0; c < m; ++c) {
        const auto& pc = points[near[static_cast<std::size_t>(c)]];
        a(r, c) = (*model)(std::hypot(pr.x - pc.x, pr.y - pc.y));
      }
      a(r, m) = 1;
      a(m, r) = 1;
      rhs(r) = (*model)(dist[near[static_cast<std::size_t>(r)]]);
    }
    a(m, m) = 0;
    rhs(m) = 1;
    Eigen::FullPivLU<Eigen::MatrixXd> lu(a);
    // Two neighbours at the same position give identical rows and a singular matrix. Such a point
    // is left out of the kriging totals, so kriging can count fewer predictions than inverse
    // distance.
    if (!lu.isInvertible()) continue;
    const Eigen::VectorXd w = lu.solve(rhs);
    double value = 0;
    // Only the first m entries are weights; the last one is the multiplier of the sum condition.
    for (Eigen::Index r = 0; r < m; ++r) value += w(r) * points[near[static_cast<std::size_t>(r)]].value;
    kriging.add(value - p.value);
  }
  d.idw = idw.result();
  if (model) d.kriging = kriging.result();
  return d;
}

}  // namespace fallowmere
