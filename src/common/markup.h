#pragma once
// Text put into XML or HTML: the report's pages, the SVG charts and the VRT
// files the merge writes all escape it the same way.

#include <string>
#include <string_view>

namespace fallowmere {

// &, <, >, " and ' as character references (' as &#39;, which XML and HTML
// both read), so the text is safe in element content and in attribute values
// of either quote.
std::string escapeMarkup(std::string_view text);

}  // namespace fallowmere
