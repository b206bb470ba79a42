/*
 * Ties each reference ET method code to its texts, flags and model calls through one constant
 * table. Small adapters unpack a ModelCall into the argument list that a clsModels member takes,
 * so callers reach different models through one function signature. A caller finds a row by its
 * code and then calls its monthly or daily pointer. The lists of codes and dialog texts are built
 * from the same table at compile time, so they cannot drift from it.
 */
#include "refet/refet_methods.h"

#include <array>

#include "refet/cell_refet.h"

namespace fallowmere {

namespace {

// Differs from asceShort only in the second argument, 0 here and 1 there; the two must otherwise
// pass the same values in the same order.
double asceTall(const ModelCall& m) {
  const CellWeather& c = m.cell;
  return m.models.AscePM(1, 0, c.tm, c.tn, c.td, c.ea, c.rh, c.sr, c.ws, c.gg, c.elevation, c.latitude, m.day, m.month,
                         m.year, m.terms, m.elevationTerms);
}
double asceShort(const ModelCall& m) {
  const CellWeather& c = m.cell;
  return m.models.AscePM(1, 1, c.tm, c.tn, c.td, c.ea, c.rh, c.sr, c.ws, c.gg, c.elevation, c.latitude, m.day, m.month,
                         m.year, m.terms, m.elevationTerms);
}
double hargreaves(const ModelCall& m) {
  return m.models.Hargreaves1985(m.cell.tm, m.cell.tn, m.cell.latitude, m.day, m.month, m.year, m.terms);
}
double blaneyCriddle(const ModelCall& m) {
  return m.models.SCS_Blaney_Criddle(m.cell.tm, m.cell.tn, m.cell.latitude, m.month, m.year, m.terms);
}
double taylor(const ModelCall& m) {
  const CellWeather& c = m.cell;
  return m.models.Taylor(1, 0, c.tm, c.tn, c.td, c.ea, c.rh, c.sr, c.ws, c.gg, c.elevation, c.latitude, m.day, m.month,
                         m.year, m.terms, m.elevationTerms);
}

// The daily rates are asked for one cell at a time: no shared terms.
double asceTallRate(const ModelCall& m) {
  const CellWeather& c = m.cell;
  return m.models.AscePMRate(1, 0, c.tm, c.tn, c.td, c.ea, c.rh, c.sr, c.ws, c.gg, c.elevation, c.latitude, m.day,
                             m.month, m.year);
}
double asceShortRate(const ModelCall& m) {
  const CellWeather& c = m.cell;
  return m.models.AscePMRate(1, 1, c.tm, c.tn, c.td, c.ea, c.rh, c.sr, c.ws, c.gg, c.elevation, c.latitude, m.day,
                             m.month, m.year);
}
double hargreavesRate(const ModelCall& m) {
  return m.models.Hargreaves1985Rate(m.cell.tm, m.cell.tn, m.cell.latitude, m.day, m.month, m.year);
}
// Unlike the monthly call, this one passes neither c.ws nor a second leading number, so the two
// argument lists are not interchangeable.
double taylorRate(const ModelCall& m) {
  const CellWeather& c = m.cell;
  return m.models.TaylorRate(1, c.tm, c.tn, c.td, c.ea, c.rh, c.sr, c.gg, c.elevation, c.latitude, m.day, m.month,
                             m.year);
}

using Id = RefETMethodId;
// The values are positional: the three flags are temperatureOnly, readsAllWeather and
// needsDaylightTable, in that order. The size must grow with a new row, since a size larger than
// the rows given would add an empty row with null calls. Code "5" has a null daily pointer, so
// test daily before calling it.
constexpr std::array<RefETMethodTraits, 6> kMethods = {{
    {Id::AsceTallCrop, "1", "use ASCE Std  Penman-Monteith (Tall Crop: Alfalfa) ...",
     "1:  ASCE Std  Penman-Monteith (Tall Crop: Alfalfa)", false, true, false, asceTall, asceTallRate},
    {Id::AsceShortCrop, "2", "use ASCE Std  Penman-Monteith (Short Crop: Grass) ...",
     "2:  ASCE Std  Penman-Monteith (Short Crop: Grass)", false, true, false, asceShort, asceShortRate},
    // FAO-56 is the short-crop ASCE equation.
    {Id::Fao56Grass, "3", "use FAO56  Penman-Monteith (Grass) ...", "3:  FAO56  Penman-Monteith (Grass)", false, true,
     false, asceShort, asceShortRate},
    {Id::Hargreaves1985, "4", "use Hargreaves Temperature Method 1985(Grass) ...",
     "4:  Hargreaves Temperature Method 1985(Grass)", true, false, false, hargreaves, hargreavesRate},
    {Id::ScsBlaneyCriddle, "5", "use SCS Modified Blaney-Criddle ...", "5:  SCS Modified Blaney-Criddle", true, false,
     true, blaneyCriddle, nullptr},
    {Id::PriestleyTaylor, "6", "use Priestley-Taylor  ...", "6:  Priestley-Taylor", false, true, false, taylor,
     taylorRate},
}};

}  // namespace

std::span<const RefETMethodTraits> refETMethods() {
  return kMethods;
}

namespace {

// Text is a pointer to a member, so one template copies either text field. Entry i comes from
// kMethods[i], which lets an index into a list also serve as an index into the table.
template <std::string_view RefETMethodTraits::*Text>
constexpr std::array<std::string_view, kMethods.size()> column() {
  std::array<std::string_view, kMethods.size()> out{};
  for (std::size_t i = 0; i < kMethods.size(); ++i) out[i] = kMethods[i].*Text;
  return out;
}

constexpr auto kCodes = column<&RefETMethodTraits::code>();
constexpr auto kDialogTexts = column<&RefETMethodTraits::dialogText>();

}  // namespace

std::span<const std::string_view> refETMethodCodes() {
  return kCodes;
}

std::span<const std::string_view> refETMethodDialogTexts() {
  return kDialogTexts;
}

// The match is exact: "3" finds the FAO56 row, while "03" or "3 " gives null. The pointer refers
// into the static table, so it stays valid and must not be deleted.
const RefETMethodTraits* findRefETMethod(std::string_view code) {
  for (const auto& m : kMethods)
    if (m.code == code) return &m;
  return nullptr;
}

}  // namespace fallowmere
