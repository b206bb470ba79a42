#include "common/exact_sum.h"

#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace fallowmere {

namespace {

// The sum as one integer in units of 2^-149: 384 bits in two's complement,
// least significant limb first. The parts reach 2^(224 + 127), so 384 bits
// hold their total with room to spare.
constexpr std::size_t kLimbs = 12;
__extension__ typedef unsigned __int128 UInt128;
using Limbs = std::array<std::uint32_t, kLimbs>;

void addShifted(Limbs& limbs, ExactSum::Int128 value, std::size_t limbOffset) {
  const auto bits = static_cast<UInt128>(value);
  const std::uint32_t extension = value < 0 ? 0xFFFFFFFFu : 0u;
  std::uint64_t carry = 0;
  for (std::size_t i = limbOffset; i < kLimbs; ++i) {
    const std::size_t k = i - limbOffset;
    const std::uint32_t word = k < 4 ? static_cast<std::uint32_t>(bits >> (32 * k)) : extension;
    const std::uint64_t total = static_cast<std::uint64_t>(limbs[i]) + word + carry;
    limbs[i] = static_cast<std::uint32_t>(total);
    carry = total >> 32;
  }
}

bool negate(Limbs& limbs) {
  if ((limbs[kLimbs - 1] >> 31) == 0) return false;
  std::uint64_t carry = 1;
  for (auto& limb : limbs) {
    const std::uint64_t total = static_cast<std::uint64_t>(~limb) + carry;
    limb = static_cast<std::uint32_t>(total);
    carry = total >> 32;
  }
  return true;
}

}  // namespace

void ExactSum::addSpecial(std::uint32_t bits) {
  if ((bits & 0x7FFFFFu) != 0)
    nan_ = true;
  else if (bits >> 31)
    negativeInfinity_ = true;
  else
    positiveInfinity_ = true;
}

ExactSum& ExactSum::operator+=(const ExactSum& other) {
  for (std::size_t k = 0; k < 8; ++k) part_[k] += other.part_[k];
  positiveInfinity_ = positiveInfinity_ || other.positiveInfinity_;
  negativeInfinity_ = negativeInfinity_ || other.negativeInfinity_;
  nan_ = nan_ || other.nan_;
  return *this;
}

namespace {

// The sum of the parts as sign and magnitude.
Limbs magnitudeOf(const ExactSum::Int128 (&parts)[8], bool& negative) {
  Limbs limbs{};
  for (std::size_t k = 0; k < 8; ++k) addShifted(limbs, parts[k], k);
  negative = negate(limbs);
  return limbs;
}

}  // namespace

double ExactSum::value() const {
  if (nan_ || (positiveInfinity_ && negativeInfinity_)) return std::numeric_limits<double>::quiet_NaN();
  if (positiveInfinity_) return std::numeric_limits<double>::infinity();
  if (negativeInfinity_) return -std::numeric_limits<double>::infinity();
  bool negative = false;
  const Limbs limbs = magnitudeOf(part_, negative);
  std::size_t topLimb = kLimbs;
  while (topLimb > 0 && limbs[topLimb - 1] == 0) --topLimb;
  if (topLimb == 0) return 0.0;
  const std::size_t i = topLimb - 1;
  // The top three limbs (zeros below the lowest): 65 to 96 significant bits,
  // cut to the 64 from the top one down with the bits below folded into the
  // lowest. Converting that to double rounds as the whole integer would: the
  // lowest of the 64 bits is far below the double's last digit.
  auto limb = [&](long k) { return k >= 0 ? static_cast<UInt128>(limbs[static_cast<std::size_t>(k)]) : UInt128{0}; };
  const long il = static_cast<long>(i);
  const UInt128 top3 = (limb(il) << 64) | (limb(il - 1) << 32) | limb(il - 2);
  const int topBit = 64 + (31 - std::countl_zero(limbs[i]));  // in top3
  const int cut = topBit - 63;                                // 1 to 32 bits below the window
  auto window = static_cast<std::uint64_t>(top3 >> cut);
  bool sticky = (top3 & ((UInt128{1} << cut) - 1)) != 0;
  for (long k = il - 3; k >= 0 && !sticky; --k) sticky = limbs[static_cast<std::size_t>(k)] != 0;
  if (sticky) window |= 1u;
  const long lowestBit = 32 * (il - 2) + cut;  // of the window, in units of 2^-149
  const double rounded = std::ldexp(static_cast<double>(window), static_cast<int>(lowestBit - 149));
  return negative ? -rounded : rounded;
}

std::string ExactSum::text() const {
  if (nan_ || (positiveInfinity_ && negativeInfinity_)) return "nan";
  if (positiveInfinity_) return "inf";
  if (negativeInfinity_) return "-inf";
  bool negative = false;
  const Limbs limbs = magnitudeOf(part_, negative);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = kLimbs; i-- > 0;)
    for (int nibble = 7; nibble >= 0; --nibble) {
      const char digit = kDigits[(limbs[i] >> (4 * nibble)) & 0xFu];
      if (hex.empty() && digit == '0') continue;
      hex += digit;
    }
  if (hex.empty()) return "0x0p-149";
  return std::string(negative ? "-" : "") + "0x" + hex + "p-149";
}

std::optional<ExactSum> ExactSum::parse(std::string_view text) {
  ExactSum sum;
  if (text == "nan") {
    sum.nan_ = true;
    return sum;
  }
  if (text == "inf" || text == "-inf") {
    (text[0] == '-' ? sum.negativeInfinity_ : sum.positiveInfinity_) = true;
    return sum;
  }
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  constexpr std::string_view kHead = "0x", kTail = "p-149";
  if (text.size() <= kHead.size() + kTail.size() || text.substr(0, 2) != kHead ||
      text.substr(text.size() - kTail.size()) != kTail)
    return std::nullopt;
  const std::string_view hex = text.substr(2, text.size() - kHead.size() - kTail.size());
  // The top part holds everything from limb 7 up; limit the magnitude so it
  // stays a positive 128-bit integer.
  if (hex.size() > 7 * 8 + 31) return std::nullopt;
  Limbs limbs{};
  std::size_t nibbleIndex = 0;
  for (std::size_t i = hex.size(); i-- > 0; ++nibbleIndex) {
    const char c = hex[i];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else
      return std::nullopt;
    limbs[nibbleIndex / 8] |= digit << (4 * (nibbleIndex % 8));
  }
  for (std::size_t k = 0; k < 7; ++k) sum.part_[k] = limbs[k];
  UInt128 top = 0;
  for (std::size_t i = kLimbs; i-- > 7;) top = (top << 32) | limbs[i];
  sum.part_[7] = static_cast<Int128>(top);
  if (negative)
    for (auto& part : sum.part_) part = -part;
  return sum;
}

}  // namespace fallowmere
