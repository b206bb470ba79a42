// Where clauses on any text: a parse error, or a filter whose text() parses
// back to the same filter.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "gis/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fallowmere::Filter filter;
  try {
    filter = fallowmere::Filter::parse(text);
  } catch (const fallowmere::Error&) {
    return 0;
  }
  fallowmere::Filter again;
  try {
    again = fallowmere::Filter::parse(filter.text());
  } catch (const fallowmere::Error&) {
    __builtin_trap();  // a clause quoted in a message must parse again
  }
  if (again.conditions().size() != filter.conditions().size()) __builtin_trap();
  for (std::size_t i = 0; i < filter.conditions().size(); ++i) {
    const auto& a = filter.conditions()[i];
    const auto& b = again.conditions()[i];
    if (a.field != b.field || a.op != b.op || !(a.value == b.value || (std::isnan(a.value) && std::isnan(b.value))))
      __builtin_trap();
  }
  return 0;
}
