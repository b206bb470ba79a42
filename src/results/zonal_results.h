#pragma once
// The zonal results viewer's content: a statistics table of the output
// folder ("StatIRR", "StatNIR" or "StatCET") read whole, with the date its
// file was written, narrowed to chosen fields. Read-only: nothing here writes.

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gis/field_value.h"

namespace fallowmere {

class Ui;

inline constexpr std::string_view kResultsTitle = "Zonal Results";
inline constexpr std::string_view kSourceTableMissing = "Source table does not exist.";
inline constexpr std::string_view kResultsNote = "Note: The shown results was obtained on ";
inline constexpr std::string_view kRefreshDisplay = "Refresh Display";

// The tables the viewer names, in the order of its list.
struct StatTableChoice {
  std::string_view name;     // file name without ".dbf"
  std::string_view caption;  // the list's text
};
std::span<const StatTableChoice> statTableChoices();
// The choice whose name matches (without regard to case); null when none does.
const StatTableChoice* findStatTableChoice(std::string_view name);

struct ResultsTable {
  std::string path;      // the .dbf file
  std::string modified;  // its last-modified date and time, "YYYY-MM-DD HH:MM:SS" local time
  std::vector<FieldDef> fields;
  std::vector<std::vector<FieldValue>> rows;  // file order, one value per field

  // The note under the grid.
  std::string note() const { return std::string(kResultsNote) + modified; }
};

// Reads <folder>/<name>.dbf whole. A missing file shows "Source table does
// not exist." and gives nothing; a file that cannot be read shows why.
std::optional<ResultsTable> loadResultsTable(const std::string& folder, std::string_view name, Ui& ui);

// The table with only the chosen fields, in the table's field order whatever
// the order they were chosen in; names match without regard to case. No
// field chosen leaves the table as it is (the display does not change). An
// unknown name is an InputError naming it and the table.
ResultsTable selectFields(const ResultsTable& table, const std::vector<std::string>& chosen);

// The table as CSV (a header row, then the rows; numbers in the shortest form
// that reads back as the same double) or as one JSON object
// {"table", "path", "modified", "fields", "rows": [{field: value, ...}]}.
void writeResultsCsv(const ResultsTable& table, std::ostream& out);
void writeResultsJson(const ResultsTable& table, std::ostream& out);
// The table as aligned text columns, numbers to the right, for a terminal.
void writeResultsText(const ResultsTable& table, std::ostream& out);

// A value as the grid shows it: text as it is, numbers as read back, null empty.
std::string resultsCellText(const FieldValue& value);

}  // namespace fallowmere
