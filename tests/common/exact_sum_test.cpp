// The exact float sum: values whose float or double sums lose digits, the
// one rounding to double, the text form, and independence from order and
// split.

#include "common/exact_sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace fallowmere {

namespace {

ExactSum sumOf(const std::vector<float>& values) {
  ExactSum s;
  for (float v : values) s.add(v);
  return s;
}

constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kTiny = std::numeric_limits<float>::denorm_min();  // 2^-149
constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(ExactSum, SumsWithoutLosingDigitsAndRoundsOnceToNearestEven) {
  const double two60 = std::ldexp(1.0, 60);
  struct Row {
    const char* what;
    std::vector<float> values;
    double expected;
  } rows[] = {
      {"nothing", {}, 0.0},
      {"cancelling", {1.5f, -1.5f, 0.25f, -0.25f}, 0.0},
      {"a small value between two large ones", {1e20f, 1.0f, -1e20f}, 1.0},  // float or double sums give 0
      {"past the largest float", {kMax, kMax, -kMax}, static_cast<double>(kMax)},
      {"subnormals", {kTiny, kTiny, kTiny}, 3 * std::ldexp(1.0, -149)},
      {"ten tenths", std::vector<float>(10, 0.1f), 10 * static_cast<double>(0.1f)},  // 28 bits: exact in a double
      {"negative", {-2.5f, -kTiny}, -2.5},                                           // 2.5 + 2^-149 rounds to 2.5
      // 2^60 + x needs more than 53 bits: the double's last digit is 2^8.
      {"below half", {0x1p60f, 100.0f}, two60},
      {"half, to even (down)", {0x1p60f, 128.0f}, two60},
      {"half, to even (up)", {0x1p60f, 256.0f, 128.0f}, two60 + 512},
      {"above half by the smallest float", {0x1p60f, 128.0f, kTiny}, two60 + 256},
      {"mixed exponent groups", {0x1p100f, 0x1p-100f, -0x1p100f, 0x1p-140f}, 0x1p-100 + 0x1p-140},
  };
  for (const Row& r : rows) {
    const ExactSum s = sumOf(r.values);
    EXPECT_EQ(s.value(), r.expected) << r.what;
    const auto back = ExactSum::parse(s.text());
    ASSERT_TRUE(back) << r.what << ": " << s.text();
    EXPECT_EQ(back->value(), r.expected) << r.what;
    EXPECT_EQ(back->text(), s.text()) << r.what;
  }
}

TEST(ExactSum, TwoFloatsGiveTheirDoubleSum) {
  // A double addition of two floats is their exact sum rounded once to
  // nearest even: an independent answer over every exponent range, with
  // and without rounding.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-148, 127), apart(0, 80);
  for (int i = 0; i < 20000; ++i) {
    const int e = exponent(rng);
    const float a = std::ldexp(mantissa(rng), e), b = std::ldexp(mantissa(rng), std::max(-149, e - apart(rng)));
    if (!std::isfinite(a) || !std::isfinite(b)) continue;
    ASSERT_EQ(sumOf({a, b}).value(), static_cast<double>(a) + static_cast<double>(b)) << a << " + " << b;
  }
}

TEST(ExactSum, InfinitiesAndNaN) {
  struct Row {
    std::vector<float> values;
    const char* text;
  } rows[] = {
      {{1.0f, kInf}, "inf"},
      {{-kInf, 1.0f, -kInf}, "-inf"},
      {{kInf, -kInf}, "nan"},
      {{std::nanf("")}, "nan"},
  };
  for (const Row& r : rows) {
    const ExactSum s = sumOf(r.values);
    EXPECT_EQ(s.text(), r.text);
    const double v = s.value();
    if (std::string(r.text) == "nan")
      EXPECT_TRUE(std::isnan(v));
    else
      EXPECT_EQ(v, r.text[0] == '-' ? -HUGE_VAL : HUGE_VAL);
    ASSERT_TRUE(ExactSum::parse(r.text));
    EXPECT_EQ(ExactSum::parse(r.text)->text(), r.text);
  }
  // An infinity in one part and the other in another part is NaN, as summed at once.
  ExactSum a = sumOf({kInf}), b = sumOf({-kInf});
  a += b;
  EXPECT_EQ(a.text(), "nan");
}

TEST(ExactSum, SameSumInAnyOrderAndAnySplit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-140, 120);
  std::vector<float> values(20000);
  for (float& v : values) v = std::ldexp(mantissa(rng), exponent(rng));
  const ExactSum whole = sumOf(values);

  std::vector<float> shuffled = values;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  EXPECT_EQ(sumOf(shuffled).text(), whole.text());

  for (std::size_t parts : {2u, 3u, 7u, 64u}) {
    ExactSum total;
    for (std::size_t p = 0; p < parts; ++p) {
      ExactSum part;
      for (std::size_t i = values.size() * p / parts; i < values.size() * (p + 1) / parts; ++i) part.add(values[i]);
      // Parts pass through their text, as part files carry them.
      total += *ExactSum::parse(part.text());
    }
    EXPECT_EQ(total.text(), whole.text()) << parts << " parts";
    EXPECT_EQ(total.value(), whole.value()) << parts << " parts";
  }
}

TEST(ExactSum, RejectsMalformedText) {
  for (const char* text :
       {"", "0x", "0xp-149", "12", "0x1p-148", "0X1p-149", "0x1Gp-149", "+0x1p-149", "0x1p-149 ", "infinity", "-nan"})
    EXPECT_FALSE(ExactSum::parse(text)) << text;
  // More digits than any sum of floats holds.
  EXPECT_FALSE(ExactSum::parse("0x" + std::string(90, 'f') + "p-149"));
  EXPECT_EQ(ExactSum::parse("-0x3p-149")->value(), -3 * std::ldexp(1.0, -149));
}

}  // namespace fallowmere
