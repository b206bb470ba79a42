#pragma once
// The reference ET methods: one row per method with everything the system
// decides from it (its code in the settings and in the grid names, its line
// on the monitor, its entry in the settings dialog's list, whether it takes
// temperatures only, and the model calls). A new method is a new row here
// and its model in clsModels; nothing else names the methods.

#include <optional>
#include <span>
#include <string_view>

#include "refet/models.h"

namespace fallowmere {

struct CellWeather;

enum class RefETMethodId {
  AsceTallCrop = 1,
  AsceShortCrop = 2,
  Fao56Grass = 3,
  Hargreaves1985 = 4,
  ScsBlaneyCriddle = 5,
  PriestleyTaylor = 6,
};

// The terms of one cell's month that a model call gets.
struct ModelCall {
  const clsModels& models;
  const CellWeather& cell;
  long day, month, year;
  const LatitudeTerms* terms;
  const ElevationTerms* elevationTerms;
};

struct RefETMethodTraits {
  RefETMethodId id;
  std::string_view code;            // the settings' RefETMethod and the suffix of "RefET_<month>_<code>"
  std::string_view monitorMessage;  // shown before the monthly loop
  std::string_view dialogText;      // the settings dialog's list entry
  bool temperatureOnly;             // no dew point, radiation or wind, and no fill-ins
  // The model reads the dew point, radiation, wind, soil heat flux and elevation
  // of a cell (and the psychrometric constant of its elevation), not only its temperatures.
  bool readsAllWeather;
  bool needsDaylightTable;              // the model uses the month's daylight percentage
  double (*monthly)(const ModelCall&);  // inches per month
  // The daily rate in mm/d behind the monthly depth; null when the model has none.
  double (*daily)(const ModelCall&);
};

// Every method, in code order.
std::span<const RefETMethodTraits> refETMethods();
// The codes in table order, as the settings field's choices.
std::span<const std::string_view> refETMethodCodes();
// The settings dialog's list entries in table order.
std::span<const std::string_view> refETMethodDialogTexts();
// The method of a code, exactly as the settings hold it ("1" ... "6"); null for any other text.
const RefETMethodTraits* findRefETMethod(std::string_view code);

}  // namespace fallowmere
