#include "support/direct_interpolation.h"

#include <unordered_map>

#include "gis/interpolation_search.h"

namespace fallowmere {

using namespace interpolation_detail;

namespace {

// Per worker thread: the solved systems of the neighbour sets met so far.
//
// For a set S the ordinary kriging estimate at a cell c is
//   sum_i lambda_i(c) z_i,  [lambda; mu] = A^-1 [gamma(c, p_i); 1],
// with A the set's matrix of gamma(p_i, p_j) bordered by ones. A is symmetric,
// so the estimate equals [gamma(c, p_i); 1] . u with u = A^-1 [z; 0]: the set's
// one factorisation and one solve against the values give u, and each cell
// then costs its k variogram values and one dot product.
class KrigingSystems {
 public:
  KrigingSystems(const PointCloud& cloud, const UnitVariogram& gamma) : cloud_(cloud), gamma_(gamma) {}

  // The coefficients u of the set (k + 1 values), or nullptr when its system is singular.
  const double* coefficients(const SetKey& key) {
    if (lastOffset_ != kNone && key == lastKey_) return coeffs_.data() + lastOffset_;
    auto it = offsets_.find(key);
    std::size_t offset;
    if (it != offsets_.end()) {
      offset = it->second;
    } else {
      offset = coeffs_.size();
      if (!solve(key)) return nullptr;
      offsets_.emplace(key, offset);
    }
    lastKey_ = key;
    lastOffset_ = offset;
    return coeffs_.data() + offset;
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  bool solve(const SetKey& key) {
    std::array<double, kNearestPoints + 1> u;
    if (!solveKrigingSystem(cloud_.xs.data(), cloud_.ys.data(), cloud_.values.data(), key.index.data(), key.k, gamma_,
                            u.data()))
      return false;
    coeffs_.insert(coeffs_.end(), u.begin(), u.begin() + key.k + 1);
    return true;
  }

  const PointCloud& cloud_;
  UnitVariogram gamma_;
  std::unordered_map<SetKey, std::size_t, SetKeyHash> offsets_;
  std::vector<double> coeffs_;
  SetKey lastKey_;
  std::size_t lastOffset_ = kNone;
};

}  // namespace

Raster interpolateIdw(std::span<const InterpolationPoint> points, const GridSpec& grid) {
  PointCloud cloud = checkedPoints(points);
  checkGrid(grid);
  Raster out(grid, kNoData, kNoData);
  NeighbourSearch search(cloud, grid);
  const double* z = cloud.values.data();
  float* cells = out.cells.data();
  forAllCells(search, [&] {
    return [&](long col, long row, const Neighbour* nb, int k) {
      double value;
      if (nb[0].d2 == 0) {
        value = z[nb[0].index];
      } else {
        // Power 2: the weight is 1 / d^2 itself.
        double num = 0, den = 0;
        for (int i = 0; i < k; ++i) {
          double w = 1.0 / nb[i].d2;
          num += w * z[nb[i].index];
          den += w;
        }
        value = num / den;
      }
      cells[grid.index(col, row)] = static_cast<float>(value);
    };
  });
  return out;
}

std::optional<Raster> interpolateKriging(std::span<const InterpolationPoint> points, const GridSpec& grid,
                                         const SphericalVariogram& model) {
  PointCloud cloud = checkedPoints(points);
  checkGrid(grid);
  if (!usableModel(model)) return std::nullopt;
  const UnitVariogram gamma(model);
  Raster out(grid, kNoData, kNoData);
  NeighbourSearch search(cloud, grid);
  std::atomic<bool> singular{false};
  const double* z = cloud.values.data();
  float* cells = out.cells.data();
  forAllCells(
      search,
      [&] {
        return [&, systems = KrigingSystems(cloud, gamma)](long col, long row, const Neighbour* nb, int k) mutable {
          double value;
          if (nb[0].d2 == 0) {
            value = z[nb[0].index];  // kriging is exact at a point
          } else {
            // The set in index order: its key, and the order of the dot product.
            std::array<Neighbour, kNearestPoints> set;
            for (int i = 0; i < k; ++i) {
              int j = i;
              for (; j > 0 && set[j - 1].index > nb[i].index; --j) set[j] = set[j - 1];
              set[j] = nb[i];
            }
            SetKey key;
            key.k = k;
            for (int i = 0; i < k; ++i) key.index[i] = set[i].index;
            const double* u = systems.coefficients(key);
            if (!u) {
              singular.store(true, std::memory_order_relaxed);
              return;
            }
            value = u[k];
            for (int i = 0; i < k; ++i) value += u[i] * gamma(std::sqrt(set[i].d2));
          }
          cells[grid.index(col, row)] = static_cast<float>(value);
        };
      },
      &singular);
  if (singular.load()) return std::nullopt;
  return out;
}

}  // namespace fallowmere
