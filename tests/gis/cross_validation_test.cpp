#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gis/interpolation.h"

namespace fallowmere {
namespace {

using Points = std::vector<InterpolationPoint>;

// Four corners of a 2 x 2 square and its centre.
const Points kFive = {{0, 0, 1}, {2, 0, 2}, {0, 2, 3}, {2, 2, 4}, {1, 1, 5}};

TEST(CrossValidation, InverseDistanceOnFiveStationsMatchesTheHandComputation) {
  // Each station from the other four, weights 1/d^2 (sides d^2 = 4, the
  // diagonal 8, the centre 2; the weights sum to 9/8 for a corner):
  //   (0,0): (2/4 + 3/4 + 4/8 + 5/2) / (9/8) = 34/9, error 25/9
  //   (2,0): (1/4 + 3/8 + 4/4 + 5/2) / (9/8) = 33/9, error 15/9
  //   (0,2): (1/4 + 2/8 + 4/4 + 5/2) / (9/8) = 32/9, error 5/9
  //   (2,2): (1/8 + 2/4 + 3/4 + 5/2) / (9/8) = 31/9, error -5/9
  //   (1,1): the corners' mean 2.5, error -2.5
  const double errors[] = {25.0 / 9, 15.0 / 9, 5.0 / 9, -5.0 / 9, -2.5};
  double sum = 0, sum2 = 0;
  for (double e : errors) {
    sum += e;
    sum2 += e * e;
  }
  const InterpolationDiagnostics d = crossValidate(kFive, std::nullopt);
  EXPECT_EQ(d.points, 5);
  EXPECT_EQ(d.idw.predicted, 5);
  EXPECT_NEAR(d.idw.meanError, sum / 5, 1e-12);
  EXPECT_NEAR(d.idw.meanError, 0.388888888888889, 1e-12);
  EXPECT_NEAR(d.idw.rmse, std::sqrt(sum2 / 5), 1e-12);
  EXPECT_NEAR(d.idw.rmse, 1.863389981249825, 1e-12);
  EXPECT_EQ(d.kriging.predicted, 0);  // no model, no kriging figures
  EXPECT_TRUE(std::isnan(d.kriging.rmse));
}

TEST(CrossValidation, KrigingOnASquareMatchesTheHandSolution) {
  // A corner from the other three: the two adjacent corners share weight w by
  // symmetry, the opposite one 1 - 2w. The ordinary kriging equations of an
  // adjacent corner and of the opposite one,
  //   w g2 + (1 - 2w) g1 + mu = g1   and   2 w g1 + mu = g2,
  // with g1 = gamma(side) and g2 = gamma(diagonal), give w = g2 / (4 g1 - g2).
  const SphericalVariogram model{0, 1, 10};
  const double g1 = model(2), g2 = model(std::sqrt(8.0));
  const double w = g2 / (4 * g1 - g2);
  const Points square = {{0, 0, 1}, {2, 0, 2}, {0, 2, 3}, {2, 2, 4}};
  const double errors[] = {
      w * (2 + 3) + (1 - 2 * w) * 4 - 1,  // (0,0): adjacent (2,0), (0,2); opposite (2,2)
      w * (1 + 4) + (1 - 2 * w) * 3 - 2,  // (2,0)
      w * (1 + 4) + (1 - 2 * w) * 2 - 3,  // (0,2)
      w * (2 + 3) + (1 - 2 * w) * 1 - 4,  // (2,2)
  };
  double sum = 0, sum2 = 0;
  for (double e : errors) {
    sum += e;
    sum2 += e * e;
  }
  const InterpolationDiagnostics d = crossValidate(square, model);
  EXPECT_EQ(d.kriging.predicted, 4);
  EXPECT_NEAR(d.kriging.meanError, sum / 4, 1e-9);
  EXPECT_NEAR(d.kriging.rmse, std::sqrt(sum2 / 4), 1e-9);

  // The centre of the five from the four corners: equal weights by symmetry.
  const Points centre = {kFive[4], kFive[0], kFive[1], kFive[2], kFive[3]};
  const InterpolationDiagnostics five = crossValidate(centre, model);
  EXPECT_EQ(five.kriging.predicted, 5);
  EXPECT_EQ(five.idw.predicted, 5);
}

TEST(CrossValidation, EdgeCases) {
  struct Case {
    const char* name;
    Points points;
    long idwPredicted;
  };
  const Case cases[] = {
      {"no point", {}, 0},
      {"one point", {{0, 0, 1}}, 0},
      {"two points predict each other", {{0, 0, 1}, {3, 4, 2}}, 2},
      {"coincident points predict each other exactly", {{0, 0, 7}, {0, 0, 7}, {5, 0, 1}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InterpolationDiagnostics d = crossValidate(c.points, std::nullopt);
    EXPECT_EQ(d.points, static_cast<long>(c.points.size()));
    EXPECT_EQ(d.idw.predicted, c.idwPredicted);
  }
  const InterpolationDiagnostics two = crossValidate(Points{{0, 0, 1}, {3, 4, 2}}, std::nullopt);
  EXPECT_DOUBLE_EQ(two.idw.rmse, 1);
  EXPECT_DOUBLE_EQ(two.idw.meanError, 0);
}

TEST(CrossValidation, TheGridsOfAnInterpolationCarryTheirDiagnostics) {
  Points pts;
  for (int i = 0; i < 40; ++i) {
    const double x = (i * 37) % 100, y = (i * 61) % 100;
    pts.push_back({x, y, 10 + 0.2 * x + 5 * std::sin(y / 15)});
  }
  const GridSpec grid = interpolationGrid(pts, 10, std::nullopt);
  const InterpolationResult kriged = interpolatePoints(pts, grid);
  ASSERT_EQ(kriged.method, InterpolationMethod::Kriging);
  EXPECT_EQ(kriged.diagnostics.points, 40);
  EXPECT_EQ(kriged.diagnostics.kriging.predicted, 40);
  EXPECT_EQ(kriged.diagnostics.idw.predicted, 40);
  EXPECT_GT(kriged.diagnostics.kriging.rmse, 0);

  const InterpolationResult idw = interpolatePoints(pts, grid, InterpolationRequest::IdwOnly);
  EXPECT_EQ(idw.diagnostics.kriging.predicted, 0);
  EXPECT_EQ(idw.diagnostics.idw.rmse, kriged.diagnostics.idw.rmse);
}

}  // namespace
}  // namespace fallowmere
