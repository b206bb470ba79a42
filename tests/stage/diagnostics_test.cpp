#include "stage/diagnostics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace fallowmere {
namespace {

TEST(LineR2, AgainstHandValues) {
  using Sample = std::vector<std::array<double, 2>>;
  struct Case {
    const char* name;
    Sample sample;
    double slope, intercept, r2;
  };
  // (0,1) (1,3) (2,2) against y = 1.5 + 0.5 x: residuals -0.5, 1, -0.5 (sum of
  // squares 1.5); the values' mean 2, spread 1 + 1 + 0 = 2; r² = 1 - 1.5 / 2.
  const Case cases[] = {
      {"on the line", {{0, 1}, {1, 3}, {2, 5}}, 2, 1, 1},
      {"scattered", {{0, 1}, {1, 3}, {2, 2}}, 0.5, 1.5, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(lineR2(c.sample, c.slope, c.intercept), c.r2, 1e-12);
  }
  EXPECT_TRUE(std::isnan(lineR2(Sample{{0, 4}, {1, 4}}, 0, 4)));  // nothing to explain
  EXPECT_TRUE(std::isnan(lineR2(Sample{}, 0, 0)));
}

}  // namespace
}  // namespace fallowmere
