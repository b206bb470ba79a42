// The whole-number and square-root powers against the C library's pow, bit
// for bit: over the ranges the reference ET models feed them, over random
// doubles of every binade, and on inputs built to be hard (exact and near
// midpoints between two doubles, powers of two, zero, subnormals, the ends of
// the range). How often pow must decide is counted too: the point of the fast
// forms is that it rarely has to.

#include "common/exact_powers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <mutex>
#include <vector>

#include "common/numbers.h"
#include "common/parallel.h"

namespace fallowmere {

namespace {

using exact_powers::fastPow2;
using exact_powers::fastPow4;
using exact_powers::fastPowHalf;

struct PowerCase {
  const char* name;
  double exponent;
  double (*fast)(double);  // kUndecided when pow must decide
  double (*full)(double);
};

const PowerCase kPowers[] = {
    {"pow(x, 2)", 2.0, fastPow2, pow2},
    {"pow(x, 4)", 4.0, fastPow4, pow4},
    {"pow(x, 0.5)", 0.5, fastPowHalf, powHalf},
};

double libraryPow(double x, double exponent) {
  return std::pow(x, opaque(exponent));
}

bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A reproducible pseudo-random 64-bit value of an index (splitmix64), so that
// parallel blocks need no shared generator.
std::uint64_t mix(std::uint64_t i) {
  std::uint64_t z = i + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Uniform in [0, 1).
double unit(std::uint64_t i) {
  return static_cast<double>(mix(i) >> 11) * 0x1p-53;
}

struct Tally {
  std::uint64_t checked = 0;
  std::uint64_t undecided = 0;
  std::uint64_t wrong = 0;
  double firstWrong = std::numeric_limits<double>::quiet_NaN();
};

// Whether both forms give pow's bits for x; counts into t.
void checkOne(const PowerCase& c, double x, Tally& t) {
  double expected = libraryPow(x, c.exponent);
  double fast = c.fast(x);
  bool undecided = std::isnan(fast);
  bool ok = sameBits(c.full(x), expected) && (undecided || sameBits(fast, expected));
  ++t.checked;
  t.undecided += undecided ? 1 : 0;
  if (!ok && t.wrong++ == 0) t.firstWrong = x;
}

// Checks input(i) for i in [0, n) on all worker threads.
template <class Input>
Tally scan(const PowerCase& c, std::size_t n, Input input) {
  std::mutex m;
  Tally total;
  parallelFor(
      0, n,
      [&](std::size_t b, std::size_t e) {
        Tally t;
        for (std::size_t i = b; i < e; ++i) checkOne(c, input(i), t);
        std::lock_guard lock(m);
        total.checked += t.checked;
        total.undecided += t.undecided;
        if (t.wrong > 0 && (total.wrong == 0 || t.firstWrong < total.firstWrong)) total.firstWrong = t.firstWrong;
        total.wrong += t.wrong;
      },
      1 << 15);
  return total;
}

double undecidedShare(const Tally& t) {
  return static_cast<double>(t.undecided) / static_cast<double>(t.checked);
}

void report(const char* what, const PowerCase& c, const Tally& t) {
  std::cout << what << " " << c.name << ": " << t.checked << " inputs, pow called for " << t.undecided << " ("
            << formatFixed(100.0 * undecidedShare(t), 2) << " %)\n";
}

// Hard inputs ----------------------------------------------------------------

// Squares of 54-bit numbers, exactly.
__extension__ typedef unsigned __int128 U128;

// s with s * s = c modulo 2^k, for odd c = 1 modulo 8 and 3 <= k <= 62 (Hensel
// lifting: when s fits modulo 2^j, s or s + 2^(j-1) fits modulo 2^(j+1)).
std::uint64_t sqrtModPowerOfTwo(std::uint64_t c, int k) {
  std::uint64_t s = 1;
  for (int j = 3; j < k; ++j) {
    U128 sq = static_cast<U128>(s) * s;
    if (((sq - c) >> j) & 1) s += std::uint64_t{1} << (j - 1);
  }
  return s & ((std::uint64_t{1} << k) - 1);
}

int bitLength(U128 v) {
  int n = 0;
  while (v != 0) {
    v >>= 1;
    ++n;
  }
  return n;
}

// Odd n in [lo, hi) with n * n = target modulo 2^k (all n = +-s + j 2^(k-1)).
std::vector<std::uint64_t> rootsInRange(std::uint64_t target, int k, std::uint64_t lo, std::uint64_t hi) {
  std::vector<std::uint64_t> out;
  std::uint64_t half = std::uint64_t{1} << (k - 1);
  std::uint64_t s = sqrtModPowerOfTwo(target, k) % half;
  for (std::uint64_t base : {s, half - s})
    for (std::uint64_t n = base; n < hi; n += half)
      if (n >= lo && (n & 1) == 1) out.push_back(n);
  return out;
}

// Scalings that put a hard value among the models' inputs and elsewhere.
const int kScales[] = {-1000, -400, -60, 0, 4, 7, 8, 40, 300, 490, 960};

// 53-bit odd N whose square lies within r units of its last kept bit of the
// midpoint between two doubles, for small r: N^2 = 2^(k-1) +- r modulo 2^k,
// where k is the count of bits rounding drops. Returned scaled by 2^-e.
std::vector<double> nearMidpointSquares() {
  std::vector<double> out;
  for (int k : {52, 53})
    for (std::int64_t r = -63; r <= 63; r += 2) {
      std::uint64_t target = (std::uint64_t{1} << (k - 1)) + static_cast<std::uint64_t>(r);
      if (target % 8 != 1) continue;
      for (std::uint64_t n : rootsInRange(target, k, std::uint64_t{1} << 52, std::uint64_t{1} << 53)) {
        U128 sq = static_cast<U128>(n) * n;
        if (bitLength(sq) - 53 != k) continue;
        for (int e : kScales) out.push_back(std::ldexp(static_cast<double>(n), e - 52));
      }
    }
  return out;
}

// x = N^2 rounded to a double, for 54-bit odd N with N^2 within r of a
// multiple of 2^k (k the bits rounding drops): sqrt(x) lies next to N, which
// is a midpoint between two 53-bit doubles.
std::vector<double> nearMidpointRoots() {
  std::vector<double> out;
  for (int k : {54, 55})
    for (std::int64_t r = -63; r <= 63; r += 2) {
      std::uint64_t target = static_cast<std::uint64_t>(r) & ((std::uint64_t{1} << k) - 1);
      if (target % 8 != 1) continue;
      for (std::uint64_t n : rootsInRange(target, k, std::uint64_t{1} << 53, std::uint64_t{1} << 54)) {
        U128 sq = static_cast<U128>(n) * n;
        if (bitLength(sq) - 53 != k) continue;
        U128 x = (sq + (static_cast<U128>(1) << (k - 1))) >> k;  // the nearest
        for (int e : kScales)
          out.push_back(std::ldexp(static_cast<double>(static_cast<std::uint64_t>(x)), k + 2 * (e / 2) - 106));
      }
    }
  return out;
}

// Exact midpoints: odd m whose power has 54 bits, so pow's own rounding
// decides between two doubles at the same distance.
std::vector<double> exactMidpoints(int power) {
  std::vector<double> out;
  std::uint64_t lo = power == 2 ? 94906266 : 9742;  // ceil(2^(53/power))
  std::uint64_t hi = power == 2 ? 134217728 : 11586;
  std::uint64_t step = power == 2 ? 40000 : 2;
  for (std::uint64_t m = lo; m < hi; m += step) {
    double odd = static_cast<double>(m | 1);
    for (int e : {-200, -27, 0, 3, 100}) out.push_back(std::ldexp(odd, e));
  }
  return out;
}

std::vector<double> specialValues() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> out = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             kInf,
                             -kInf,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::min(),
                             std::nextafter(std::numeric_limits<double>::min(), 0.0),
                             std::numeric_limits<double>::max(),
                             237.3,
                             273.16,
                             -237.3};
  // Powers of two and their neighbours in every binade, subnormal ones too,
  // and the ends of the fast ranges.
  for (int e = -1074; e <= 1023; ++e) {
    double p = std::ldexp(1.0, e);
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, kInf), 3.0 * p / 2.0}) {
      out.push_back(v);
      out.push_back(-v);
    }
  }
  return out;
}

}  // namespace

TEST(ExactPowers, ProductErrorIsExact) {
  // The error of a product, by fma or by Dekker's split, is exact: compare
  // with the library's fma on random factors of many sizes.
  for (std::uint64_t i = 0; i < 200000; ++i) {
    double a = std::ldexp(1.0 + unit(2 * i), static_cast<int>(mix(3 * i) % 900) - 450);
    double b = std::ldexp(1.0 + unit(2 * i + 1), static_cast<int>(mix(5 * i) % 900) - 450);
    if (i % 2 == 0) b = a;
    double p = a * b;
    ASSERT_TRUE(sameBits(exact_powers::productError(a, b, p), std::fma(a, b, -p))) << a << " * " << b;
  }
}

TEST(ExactPowers, SpacingBelowIsTheSmallerSpacing) {
  struct Row {
    double p, spacing;
  } rows[] = {
      {1.0, 0x1p-53},          // below 1 the doubles are twice as dense
      {1.5, 0x1p-52},          // inside a binade
      {0x1p-1022, 0x1p-1074},  // the smallest normal
      {300.0, 0x1p-44},        // the models' temperatures in kelvin
      {0x1.fffffffffffffp0, 0x1p-52},
  };
  for (const auto& r : rows) EXPECT_EQ(exact_powers::spacingBelow(r.p), r.spacing) << r.p;
}

TEST(ExactPowers, SameAsPowOverTheModelsRanges) {
  // Temperatures -60..70 C as the models shift them (t + 237.3 for the vapour
  // pressure slope, t + 273.16 for the longwave radiation), temperature ranges
  // 0..60 for the square roots: evenly spread and at random.
  constexpr std::size_t kEach = 4'000'000;
  struct Row {
    const PowerCase& power;
    double low, width, shift;
  } rows[] = {
      {kPowers[0], -60.0, 130.0, 237.3},
      {kPowers[1], -60.0, 130.0, 273.16},
      {kPowers[2], 0.0, 60.0, 0.0},
  };
  for (const auto& r : rows) {
    Tally t = scan(r.power, 2 * kEach, [&](std::size_t i) {
      double u = i < kEach ? (static_cast<double>(i) + 0.5) / kEach : unit(i);
      double v = r.low + r.width * u;
      return r.shift != 0.0 ? v + r.shift : v;
    });
    report("model range", r.power, t);
    EXPECT_EQ(t.wrong, 0u) << r.power.name << ", first at " << formatShortest(t.firstWrong);
    // pow itself is needed only when the exact value is near a midpoint.
    EXPECT_LT(undecidedShare(t), 0.12) << r.power.name;
  }
}

TEST(ExactPowers, SameAsPowOnRandomDoublesOfEveryBinade) {
  // Random bit patterns: every binade equally, both signs, subnormals,
  // infinities and NaNs among them.
  for (const PowerCase& c : kPowers) {
    Tally t = scan(c, 2'000'000, [](std::size_t i) { return std::bit_cast<double>(mix(i + (std::size_t{1} << 40))); });
    EXPECT_EQ(t.wrong, 0u) << c.name << ", first at " << formatShortest(t.firstWrong);
    // Within the fast ranges (about half the binades) pow is rarely needed.
    Tally inRange = scan(c, 1'000'000, [&](std::size_t i) {
      double x = std::ldexp(1.0 + unit(i), static_cast<int>(mix(i + 7) % 400) - 200);
      return i % 2 == 0 || c.exponent == 0.5 ? x : -x;
    });
    EXPECT_EQ(inRange.wrong, 0u) << c.name << ", first at " << formatShortest(inRange.firstWrong);
    EXPECT_LT(undecidedShare(inRange), 0.12) << c.name;
  }
}

TEST(ExactPowers, SameAsPowOnHardInputs) {
  struct Row {
    const PowerCase& power;
    std::vector<double> inputs;
    bool allUndecided;  // every input this close to a midpoint must go to pow
  } rows[] = {
      {kPowers[0], nearMidpointSquares(), true}, {kPowers[0], exactMidpoints(2), true},
      {kPowers[1], exactMidpoints(4), true},     {kPowers[2], nearMidpointRoots(), true},
      {kPowers[0], specialValues(), false},      {kPowers[1], specialValues(), false},
      {kPowers[2], specialValues(), false},
  };
  for (const auto& r : rows) {
    ASSERT_GT(r.inputs.size(), 50u) << r.power.name;
    Tally t;
    for (double x : r.inputs) checkOne(r.power, x, t);
    EXPECT_EQ(t.wrong, 0u) << r.power.name << ", first at " << formatShortest(t.firstWrong);
    if (r.allUndecided) {
      EXPECT_EQ(t.undecided, t.checked) << r.power.name;
    }
  }
}

TEST(ExactPowers, DISABLED_SameAsPowOnBillionsOfInputs) {
  // The long check: a billion model-range inputs per power and runs of
  // consecutive doubles around the models' typical values.
  struct Row {
    const PowerCase& power;
    double low, width, shift;
    double start;  // consecutive doubles from here
  } rows[] = {
      {kPowers[0], -60.0, 130.0, 237.3, 237.3 + 20.0},
      {kPowers[1], -60.0, 130.0, 273.16, 273.16 + 20.0},
      {kPowers[2], 0.0, 60.0, 0.0, 15.0},
  };
  for (const auto& r : rows) {
    Tally t = scan(r.power, 1'000'000'000, [&](std::size_t i) {
      double v = r.low + r.width * unit(i + (std::size_t{1} << 50));
      return r.shift != 0.0 ? v + r.shift : v;
    });
    report("random model range", r.power, t);
    EXPECT_EQ(t.wrong, 0u) << r.power.name << ", first at " << formatShortest(t.firstWrong);
    std::uint64_t first = std::bit_cast<std::uint64_t>(r.start);
    Tally run = scan(r.power, 1'000'000'000, [&](std::size_t i) { return std::bit_cast<double>(first + i); });
    report("consecutive", r.power, run);
    EXPECT_EQ(run.wrong, 0u) << r.power.name << ", first at " << formatShortest(run.firstWrong);
  }
}

}  // namespace fallowmere
