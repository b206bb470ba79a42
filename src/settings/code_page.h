#pragma once
// Conversion between UTF-8 (in memory) and Windows-1252, the single-byte code
// page the settings files are written in. A character that Windows-1252
// cannot hold, or a malformed UTF-8 sequence, becomes "?".

#include <string>
#include <string_view>

namespace fallowmere {

std::string Utf8ToCp1252(std::string_view utf8);
std::string Cp1252ToUtf8(std::string_view bytes);

}  // namespace fallowmere
