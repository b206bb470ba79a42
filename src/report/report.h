#pragma once
// The run report: one page, report/index.html in the output folder, that a
// person opens from disk to look at what a run made and judge whether to
// trust it. It reads only the grids, the statistics tables and the run
// record in the output folder (and the Kc table the record names), and never
// changes them: what it writes goes under report/ alone.

#include <string>
#include <string_view>
#include <vector>

namespace fallowmere {

inline constexpr std::string_view kReportFolder = "report";

struct ReportResult {
  std::string index;                  // the page written
  int maps = 0;                       // quick-looks written
  int charts = 0;                     // bar charts drawn
  std::vector<std::string> problems;  // parts left out, and why (a grid that would not read, ...)
};

// Throws InputError when the folder holds no run record, IoError when the
// page cannot be written. The page is written whole or not at all.
ReportResult writeReport(const std::string& outputFolder);

}  // namespace fallowmere
