#pragma once
// The per-cell reference ET of one month over the whole cell table.

#include <cstddef>
#include <cstdint>
#include <string>

#include "refet/cell_refet.h"
#include "refet/cell_table.h"

namespace fallowmere {

class Ui;

struct RefETMonth {
  std::string code;     // the method code, compared as text
  FillInSettings fill;  // availability flags and the estimates used otherwise
  long month = 0;       // 1..12
  long year = 0;
  double noData = 0;  // the elevation grid's NoData value, the table's NoData marker
};

struct RefETOutcome {
  bool ok = true;
  std::size_t failedRow = 0;  // the first failing row in cell order
  std::string description;    // its error's description
};

// For every row, in effect in cell order: a row whose "Elevation" equals the
// NoData value gets that value in "RefET"; any other gets Ra in "SA", the
// fill-ins of unavailable inputs (codes "1", "2", "3", "6") and the model's
// result in "RefET" (no model for a code outside "1" to "6"). The rows are
// shared among threads; on an error the rows before the first failing row
// keep their new values and that row and the ones after it are left as they
// were, as a sequential pass that stops there would leave them. One clsModels
// serves the call; its messages (SCS_Blaney_Criddle's own) reach ui in cell
// order.
RefETOutcome calculateRefETColumns(CellTable& table, const RefETMonth& month, Ui* ui);

// Bytes a call holds besides the table (its scratch columns), at most.
std::uint64_t calculationScratchBytes();

}  // namespace fallowmere
