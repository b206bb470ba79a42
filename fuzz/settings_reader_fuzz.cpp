// The settings reader on any bytes: a record, a short one or garbage reads
// as far as it goes, never past its input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "settings/run_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fallowmere::RunSettings settings;
  const auto result = fallowmere::decodeRunSettings(std::span<const unsigned char>(data, size), settings);
  // What was read writes a record that reads back to the same bytes.
  if (result.complete()) {
    const auto once = fallowmere::encodeRunSettings(settings);
    fallowmere::RunSettings reread;
    if (!fallowmere::decodeRunSettings(once, reread).complete()) __builtin_trap();
    if (fallowmere::encodeRunSettings(reread) != once) __builtin_trap();
  }
  return 0;
}
