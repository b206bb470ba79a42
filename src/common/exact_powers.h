#pragma once
// std::pow(x, 2), std::pow(x, 4) and std::pow(x, 0.5), bit for bit as the C
// library's pow gives them, without calling it in nine cases of ten: output
// grids and the work database are compared byte for byte between builds, so
// a multiplication or a sqrt that differs from pow in the last bit is not
// good enough.
//
// Each power computes a candidate together with the exact value's distance
// from it, from error-free products, to far better than 0.001 ULP. glibc's
// pow (2.28 on) is within 0.52-0.54 ULP of the exact value: a final rounding
// of an approximation that is itself within a few hundredths of an ULP. So
// when the exact value lies within kDecidedSpacings of the smaller spacing
// around the candidate (the smaller one, to be safe next to powers of two),
// that rounding cannot land anywhere but on the candidate. Otherwise, and
// outside the ranges where the products are exact (zero, subnormals, huge
// values, infinities, NaN, negative square roots), pow itself decides.

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

namespace fallowmere {

// The value unknown to the optimiser: with a constant exponent of 2 the
// compiler would turn pow into a multiplication, which can differ from the
// library's pow in the last bit.
inline double opaque(double v) {
#if defined(__x86_64__) || defined(__i386__)
  asm("" : "+x"(v));
#else
  asm("" : "+m"(v));
#endif
  return v;
}

namespace exact_powers {

// The error-free products need every operation rounded to double (not x87's
// wider registers).
static_assert(FLT_EVAL_METHOD == 0, "exact powers need double arithmetic in double precision");

// How close to the candidate, in its smaller spacing, the exact value must
// lie for the candidate to be pow's result; leaves 0.05 for pow's own error.
inline constexpr double kDecidedSpacings = 0.45;

// What the fast forms return when pow must decide.
inline constexpr double kUndecided = std::numeric_limits<double>::quiet_NaN();

// The spacing of the doubles just below a positive normal p: the smaller of
// the two around it (they differ at powers of two). Exact by Sterbenz.
inline double spacingBelow(double p) {
  return p - std::bit_cast<double>(std::bit_cast<std::uint64_t>(p) - 1);
}

// a * b - p exactly, where p is the rounded product a * b; no overflow and no
// underflow in the product or its error.
inline double productError(double a, double b, double p) {
#if defined(__FMA__)
  return std::fma(a, b, -p);
#else
  // Without a hardware fma std::fma is an out-of-line call (emulated in
  // software on old CPUs); Dekker's product splits each factor into halves of
  // 26 bits whose products are exact. Needs |a|, |b| below 2^996.
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  double ta = kSplit * a;
  double ah = ta - (ta - a);
  double al = a - ah;
  double tb = kSplit * b;
  double bh = tb - (tb - b);
  double bl = b - bh;
  return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
#endif
}

inline bool decided(double distance, double candidate) {
  return std::fabs(distance) <= kDecidedSpacings * spacingBelow(candidate);
}

// pow(x, 2), or kUndecided.
inline double fastPow2(double x) {
  double a = std::fabs(x);
  // Keeps x * x and its error normal and far from overflow.
  if (!(a >= 0x1p-450 && a <= 0x1p500)) return kUndecided;
  double p = x * x;
  return decided(productError(x, x, p), p) ? p : kUndecided;
}

// pow(x, 4), or kUndecided.
inline double fastPow4(double x) {
  double a = std::fabs(x);
  if (!(a >= 0x1p-220 && a <= 0x1p250)) return kUndecided;
  // x^2 = p2 + e2 and p2^2 = p4 + e4 exactly, so
  // x^4 = p4 + e4 + 2 p2 e2 + e2^2, where e2^2 is below 2^-50 ULP of p4.
  double p2 = x * x;
  double e2 = productError(x, x, p2);
  double p4 = p2 * p2;
  double e4 = productError(p2, p2, p4);
  double t = e4 + 2.0 * p2 * e2;  // within 2^-50 ULP of p4 of the exact e4 + 2 p2 e2
  // p4 + t rounded, and what it leaves (exact: |t| is a few ULP of p4).
  double q = p4 + t;
  double z = t - (q - p4);
  return decided(z, q) ? q : kUndecided;
}

// pow(x, 0.5), or kUndecided.
inline double fastPowHalf(double x) {
  if (!(x >= 0x1p-900 && x <= 0x1p1000)) return kUndecided;
  double p = std::sqrt(x);
  // x - p^2, exact: the residual of a correctly rounded square root is a
  // double (and x - pp is exact by Sterbenz).
#if defined(__FMA__)
  // One fma: with fma instructions at hand the compiler may contract x - pp
  // itself, which would count the product's error twice.
  double r = std::fma(-p, p, x);
#else
  double pp = p * p;
  double r = (x - pp) - productError(p, p, pp);
#endif
  // sqrt(x) - p = r / (sqrt(x) + p), and sqrt(x) + p is 2p to 2^-53: the
  // test of decided() with both sides times 2p, which spares a division.
  return std::fabs(r) <= kDecidedSpacings * spacingBelow(p) * (2.0 * p) ? p : kUndecided;
}

}  // namespace exact_powers

// std::pow(x, 2.0), std::pow(x, 4.0) and std::pow(x, 0.5), bit for bit.
inline double pow2(double x) {
  double r = exact_powers::fastPow2(x);
  return r == r ? r : std::pow(x, opaque(2.0));
}

inline double pow4(double x) {
  double r = exact_powers::fastPow4(x);
  return r == r ? r : std::pow(x, opaque(4.0));
}

inline double powHalf(double x) {
  double r = exact_powers::fastPowHalf(x);
  return r == r ? r : std::pow(x, opaque(0.5));
}

}  // namespace fallowmere
