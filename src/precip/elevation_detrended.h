#pragma once
// The elevation-detrended method's own texts: the selection of usable
// stations and the expressions of its surface.

#include <string>
#include <string_view>

namespace fallowmere {

// The setting's method value.
inline constexpr std::string_view kEdkMethod = "EDK";
inline constexpr std::string_view kEdkPositiveExpression = "[AllCell] >= 0";
inline constexpr std::string_view kEdkResultExpression = "[AllCell] * [Positive]";

// tbl & ".P_" & Mon & " > 0 AND " & tbl & ".P_" & Mon & " < 1000".
std::string edkSelection(std::string_view table, std::string_view month);

}  // namespace fallowmere
