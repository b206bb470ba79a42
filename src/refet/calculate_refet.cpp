#include "refet/calculate_refet.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/parallel.h"
#include "host/ui.h"
#include "refet/refet_methods.h"

namespace fallowmere {

namespace {

// Rows are computed a chunk at a time into scratch columns and committed in
// cell order up to the first failure, so that a failing row leaves the rows
// after it untouched while threads work on many rows at once.
constexpr std::size_t kChunkRows = std::size_t{1} << 20;
// Threads take blocks of this many rows; NoData rows are cheap, so blocks
// are handed out as threads come free rather than split up front.
constexpr std::size_t kBlockRows = 4096;

// The models' own messages, kept with the row that raised them so they can
// be shown in cell order after the chunk.
struct RowMessage {
  std::size_t row;
  std::string text;
};
// One per thread, with the thread's own models: the row is a plain member
// set per cell rather than thread-local state.
class RowMessageUi : public Ui {
 public:
  explicit RowMessageUi(std::vector<RowMessage>& messages) : messages_(messages) {}
  void message(const std::string& text, const std::string& /*title*/) override { messages_.push_back({row, text}); }
  bool askYesNo(const std::string& /*text*/, const std::string& /*title*/) override { return false; }

  std::size_t row = 0;

 private:
  std::vector<RowMessage>& messages_;
};

struct Failure {
  std::size_t row = std::numeric_limits<std::size_t>::max();
  std::string description;
};

[[noreturn, gnu::cold, gnu::noinline]] void throwNullField(std::size_t row, CellColumn which) {
  throw InputError("Invalid use of Null: field \"" + std::string(cellColumnName(which)) + "\" of row " +
                   std::to_string(row + 1) + " of the cell table is empty");
}

class Columns {
 public:
  explicit Columns(const CellTable& t)
      : lat(t.data(CellColumn::Latitude)),
        elev(t.data(CellColumn::Elevation)),
        tm(t.data(CellColumn::TM)),
        tn(t.data(CellColumn::TN)),
        td(t.data(CellColumn::TD)),
        gg(t.data(CellColumn::GG)),
        sr(t.data(CellColumn::SR)),
        ws(t.data(CellColumn::WS)) {}

  // A field the step reads must hold a number, as reading an empty field
  // into a number fails.
  static double need(const double* column, std::size_t row, CellColumn which) {
    double v = column == nullptr ? kNullField : column[row];
    if (isNullField(v)) [[unlikely]]
      throwNullField(row, which);
    return v;
  }
  static double orNull(const double* column, std::size_t row) { return column == nullptr ? kNullField : column[row]; }

  const double *lat, *elev, *tm, *tn, *td, *gg, *sr, *ws;
};

}  // namespace

std::uint64_t calculationScratchBytes() {
  // sa, refet and the three fill-ins in double, and the kind of each row.
  return std::uint64_t{kChunkRows} * (5 * sizeof(double) + 1);
}

RefETOutcome calculateRefETColumns(CellTable& table, const RefETMonth& m, Ui* ui) {
  RefETOutcome outcome;
  const std::size_t rows = table.rowCount();
  if (rows == 0) return outcome;

  const MethodCode method(m.code);
  const bool knownModel = method.model != 0;
  const bool fillIns = !isTemperatureOnlyMethod(m.code);
  const bool fillSR = fillIns && !m.fill.hasSR, fillWS = fillIns && !m.fill.hasWS, fillTD = fillIns && !m.fill.hasTdew;
  const bool fullModel = method.method != nullptr && method.method->readsAllWeather;
  const bool daylight = method.method != nullptr && method.method->needsDaylightTable;
  const long day = MidMonthDay(m.month, m.year);

  // Ra and the daylight table depend on the latitude alone, and every cell of
  // a grid row has its row's latitude: compute them once per grid row. Each
  // cell still checks that its latitude is its row's before they are used.
  const long gridRows = table.grid().rows;
  const Columns in(table);
  std::vector<LatitudeTerms> rowTerms;
  if (gridRows > 0 && in.lat != nullptr) {
    rowTerms.resize(static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(gridRows), rows)));
    parallelFor(0, rowTerms.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t j = b; j < e; ++j)
        rowTerms[j] = LatitudeTerms::compute(in.lat[j], day, m.month, m.year, daylight);
    });
  }

  // The psychrometric constant depends on the elevation alone, which stays
  // the same for every month of a run: the table keeps it per cell (NaN: not
  // made yet, or its computation raises and the model raises as usual).
  double* gammas = fullModel ? table.derivedData(DerivedColumn::PsychrometricConstant) : nullptr;

  double* outSA = table.mutableData(CellColumn::SA);
  double* outRefET = table.mutableData(CellColumn::RefET);
  double* outSR = fillSR ? table.mutableData(CellColumn::SR) : nullptr;
  double* outWS = fillWS ? table.mutableData(CellColumn::WS) : nullptr;
  double* outTD = fillTD ? table.mutableData(CellColumn::TD) : nullptr;
  // The fill-ins may have created their columns just now.
  const Columns fresh(table);

  std::vector<double> sa(kChunkRows), refet(kChunkRows), srv, wsv, tdv;
  if (fillSR) srv.resize(kChunkRows);
  if (fillWS) wsv.resize(kChunkRows);
  if (fillTD) tdv.resize(kChunkRows);
  std::vector<unsigned char> kind(kChunkRows);  // 0 NoData row, 1 computed with a result, 2 computed, no model

  for (std::size_t c0 = 0; c0 < rows; c0 += kChunkRows) {
    const std::size_t c1 = std::min(rows, c0 + kChunkRows);
    const std::size_t blocks = (c1 - c0 + kBlockRows - 1) / kBlockRows;
    std::atomic<std::size_t> nextBlock{0};
    std::atomic<std::size_t> firstFailure{std::numeric_limits<std::size_t>::max()};
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(workerThreads(), blocks));
    std::vector<Failure> failures(threads);
    std::vector<std::vector<RowMessage>> messages(threads);

    parallelFor(0, threads, [&](std::size_t t0, std::size_t t1) {
      for (std::size_t t = t0; t < t1; ++t) {
        RowMessageUi rowUi(messages[t]);
        const clsModels models(&rowUi);
        for (std::size_t b; (b = nextBlock.fetch_add(1)) < blocks;) {
          const std::size_t r0 = c0 + b * kBlockRows, r1 = std::min(c1, r0 + kBlockRows);
          if (r0 > firstFailure.load(std::memory_order_relaxed)) break;  // nothing after a failure is kept
          // The cell's grid row, kept without a division per cell.
          std::size_t gridRow = gridRows > 0 ? r0 % static_cast<std::size_t>(gridRows) : 0;
          for (std::size_t k = r0;
               k<r1; ++k, gridRow = gridRows> 0 && ++gridRow == static_cast<std::size_t>(gridRows) ? 0 : gridRow) {
            const std::size_t s = k - c0;
            try {
              double elevation = Columns::orNull(fresh.elev, k);
              if (elevation == m.noData) {
                kind[s] = 0;
                refet[s] = elevation;
                continue;
              }
              rowUi.row = k;
              CellWeather cell;
              cell.latitude = Columns::need(fresh.lat, k, CellColumn::Latitude);
              if (fillSR) {
                cell.tm = Columns::need(fresh.tm, k, CellColumn::TM);
                cell.tn = Columns::need(fresh.tn, k, CellColumn::TN);
              }
              if (fillTD) cell.tn = Columns::need(fresh.tn, k, CellColumn::TN);
              if (knownModel) {
                cell.tm = Columns::need(fresh.tm, k, CellColumn::TM);
                cell.tn = Columns::need(fresh.tn, k, CellColumn::TN);
              }
              if (fullModel) {
                cell.td = fillTD ? 0.0 : Columns::need(fresh.td, k, CellColumn::TD);
                cell.sr = fillSR ? 0.0 : Columns::need(fresh.sr, k, CellColumn::SR);
                cell.ws = fillWS ? 0.0 : Columns::need(fresh.ws, k, CellColumn::WS);
                cell.gg = Columns::need(fresh.gg, k, CellColumn::GG);
                cell.elevation = Columns::need(fresh.elev, k, CellColumn::Elevation);
              }
              const LatitudeTerms* terms = nullptr;
              if (!rowTerms.empty()) {
                const LatitudeTerms& rt = rowTerms[gridRow];
                if (rt.latitude == cell.latitude) terms = &rt;
              }
              ElevationTerms elevationTerms;
              if (gammas != nullptr) {
                double& gamma = gammas[k];
                if (isNullField(gamma)) {
                  elevationTerms = ElevationTerms::compute(cell.elevation);
                  if (elevationTerms.gamma) gamma = *elevationTerms.gamma;
                } else {
                  elevationTerms.elevation = cell.elevation;
                  elevationTerms.gamma = gamma;
                }
              }
              CellResult r = calculateCellRefET(models, method, cell, m.fill, day, m.month, m.year, terms,
                                                gammas != nullptr ? &elevationTerms : nullptr);
              sa[s] = r.ra;
              kind[s] = r.refet ? 1 : 2;
              if (r.refet) refet[s] = *r.refet;
              if (fillSR) srv[s] = cell.sr;
              if (fillWS) wsv[s] = cell.ws;
              if (fillTD) tdv[s] = cell.td;
            } catch (const std::exception& e) {
              if (k < failures[t].row) failures[t] = {k, e.what()};
              std::size_t seen = firstFailure.load();
              while (k < seen && !firstFailure.compare_exchange_weak(seen, k)) {
              }
              break;
            }
          }
        }
      }
    });

    Failure first;
    for (auto& f : failures)
      if (f.row < first.row) first = std::move(f);
    const std::size_t commitEnd = std::min(c1, first.row);
    for (std::size_t k = c0; k < commitEnd; ++k) {
      const std::size_t s = k - c0;
      if (kind[s] == 0) {
        outRefET[k] = refet[s];
        continue;
      }
      outSA[k] = sa[s];
      if (kind[s] == 1) outRefET[k] = refet[s];
      if (fillSR) outSR[k] = srv[s];
      if (fillWS) outWS[k] = wsv[s];
      if (fillTD) outTD[k] = tdv[s];
    }
    if (ui != nullptr) {
      std::vector<RowMessage> ordered;
      for (auto& list : messages)
        for (auto& msg : list)
          if (msg.row < commitEnd) ordered.push_back(std::move(msg));
      std::stable_sort(ordered.begin(), ordered.end(),
                       [](const RowMessage& a, const RowMessage& b) { return a.row < b.row; });
      for (const auto& msg : ordered) ui->message(msg.text);
    }
    if (first.row < c1) {
      outcome.ok = false;
      outcome.failedRow = first.row;
      outcome.description = first.description;
      return outcome;
    }
  }
  return outcome;
}

}  // namespace fallowmere
