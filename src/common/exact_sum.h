#pragma once
// The exact sum of float values: no rounding until the sum is read, so it
// does not depend on the order of the values or on how they are split into
// parts that are summed apart and then added. Zonal statistics use it so a
// grid summed whole, by threads or in bands on separate machines gives the
// same sums and means bit for bit.
//
// Every finite float is an integer multiple of 2^-149 (the smallest
// subnormal): its 24-bit significand shifted by its exponent. The sum keeps
// those multiples in eight 128-bit integers, one per group of 32 exponents,
// so adding a value is one shift and one integer add, and no realistic count
// of values can overflow them (2^72 values of the largest float).

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fallowmere {

class ExactSum {
 public:
  __extension__ typedef __int128 Int128;

  void add(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t biased = (bits >> 23) & 0xFFu;
    if (biased == 0xFFu) {
      addSpecial(bits);
      return;
    }
    const std::uint32_t significand = (bits & 0x7FFFFFu) | (biased != 0 ? 0x800000u : 0u);
    // Multiples of 2^-149: a subnormal's significand as it is, a normal
    // one's shifted by its exponent above the subnormals'.
    const std::uint32_t shift = biased != 0 ? biased - 1 : 0;
    const std::int64_t magnitude = static_cast<std::int64_t>(significand) << (shift & 31u);
    const std::int64_t negative = static_cast<std::int64_t>(bits >> 31);
    part_[shift >> 5] += (magnitude ^ -negative) + negative;
  }

  ExactSum& operator+=(const ExactSum& other);

  // The sum rounded once to the nearest double (ties to even); NaN when it
  // holds a NaN or both infinities, an infinity when it holds that one.
  double value() const;

  // Lossless text independent of the locale: "0x<hex>p-149" (the sum in
  // units of 2^-149, "-" before it when negative), or "inf", "-inf", "nan".
  std::string text() const;
  // The sum of such a text; empty for any other text.
  static std::optional<ExactSum> parse(std::string_view text);

  // The same sum, however it was added up.
  bool operator==(const ExactSum& other) const { return text() == other.text(); }

 private:
  void addSpecial(std::uint32_t bits);

  Int128 part_[8] = {};  // part_[k] in units of 2^(32k - 149)
  bool positiveInfinity_ = false, negativeInfinity_ = false, nan_ = false;
};

}  // namespace fallowmere
