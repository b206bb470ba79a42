// Exact sums on any bytes: the floats they hold give the same sum whole and
// split at any point with the parts passed through their text, a sum's text
// reads back as the same sum, and any text that parses prints as a text
// that reads back as itself.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/exact_sum.h"

namespace {

using fallowmere::ExactSum;

bool sameValue(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

void checkText(const ExactSum& sum) {
  const auto back = ExactSum::parse(sum.text());
  if (!back || back->text() != sum.text() || !sameValue(back->value(), sum.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto parsed = ExactSum::parse(std::string_view(reinterpret_cast<const char*>(data), size))) checkText(*parsed);
  if (size == 0) return 0;
  std::vector<float> values((size - 1) / sizeof(float));
  if (!values.empty()) std::memcpy(values.data(), data + 1, values.size() * sizeof(float));
  const std::size_t split = data[0] % (values.size() + 1);
  ExactSum whole, first, second;
  for (std::size_t i = 0; i < values.size(); ++i) {
    whole.add(values[i]);
    (i < split ? first : second).add(values[i]);
  }
  ExactSum joined = *ExactSum::parse(first.text());
  joined += *ExactSum::parse(second.text());
  if (joined.text() != whole.text() || !sameValue(joined.value(), whole.value())) std::abort();
  checkText(whole);
  return 0;
}
