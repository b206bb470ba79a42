// fallowmere efficiency: the irrigation efficiency dialog's work without a
// window. The dialog's questions are answered by options with stated
// defaults, and every question is printed on stderr with its answer.

#include <iostream>
#include <memory>

#include "app/efficiency.h"
#include "app/stages.h"
#include "cli/commands.h"
#include "cli/console_ui.h"
#include "cli/options.h"
#include "common/csv.h"
#include "common/json.h"

namespace fallowmere::cli {

namespace {

// Registers the efficiency subcommands, then runs the one chosen and prints its result. All of
// them fill one shared request and one shared set of option texts; parsing only records the
// operation and stores a closure in the runner, so the work starts when the caller invokes that
// runner. runCommand then turns the texts into the request's answers, hooks up question and
// progress reporting, calls runEfficiency and prints the part of the result that belongs to the
// operation. Results go to stdout, while questions, progress and notices go to stderr, so stdout
// can be piped.
struct EfficiencyOptionsText {
  std::string recreateIref = "no", replaceSummary = "yes", defaults = "zone";
  std::optional<double> cvef;
  bool json = false;
};

bool isText(const FieldValue& v) {
  return std::holds_alternative<std::string>(v);
}

// Text is tested first, so a string such as "12" stays a quoted JSON string whatever valueNumber
// would make of it. A value that is neither text nor a number becomes null.
std::string jsonValue(const FieldValue& v) {
  if (isText(v)) return json::string(std::get<std::string>(v));
  if (auto n = valueNumber(v)) return json::number(*n);
  return "null";
}

// The JSON form walks the column names and so needs every row to hold at least as many values as
// there are columns; the CSV form walks each row's own values.
void printRows(const TableRows& rows, bool asJson) {
  if (asJson) {
    std::cout << "[";
    for (std::size_t r = 0; r < rows.rows.size(); ++r) {
      json::ObjectWriter w;
      // raw is used because jsonValue has already encoded the value; writing it as a string would
      // quote it a second time.
      for (std::size_t k = 0; k < rows.columns.size(); ++k) w.raw(rows.columns[k], jsonValue(rows.rows[r][k]));
      // The separator goes before each object but the first, so there is no trailing comma and
      // zero rows give "[]".
      std::cout << (r ? ",\n " : "") << w.finish();
    }
    std::cout << "]\n";
    return;
  }
  for (std::size_t k = 0; k < rows.columns.size(); ++k) std::cout << (k ? "," : "") << csvField(rows.columns[k]);
  std::cout << "\n";
  for (const auto& row : rows.rows) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      auto n = valueNumber(row[k]);
      // Only real numbers take the number format. Text that looks like a number goes through
      // csvField with the other values.
      std::cout << (k ? "," : "") << (n && !isText(row[k]) ? json::number(*n) : csvField(valueText(row[k])));
    }
    std::cout << "\n";
  }
}

// The request is taken by value, so the settings filled in here leave the parsed one untouched.
int runCommand(const GlobalOptions& global, EfficiencyRequest request, const EfficiencyOptionsText& o) {
  using Op = EfficiencyRequest::Operation;
  request.settingsPath = global.resolvedSettingsPath();
  // Any text other than "yes" counts as no; the choice lists given at registration limit what can
  // arrive here.
  request.recreateIref = o.recreateIref == "yes";
  request.replaceSummary = o.replaceSummary == "yes";
  request.zoneDefaults = o.defaults == "zone";
  request.cvef = o.cvef;
  // This only reports: the answer arrives in yes, and the code below finds the option to name
  // beside it.
  request.onQuestion = [&](const std::string& question, const std::string& title, bool yes) {
    std::string why;
    // This exact match comes before the "Table<" prefix test, because by the help text of
    // --recreate-iref the IREF question begins the same way and would otherwise be put down to
    // --replace-summary.
    if (question == efficiency_text::kIrefExists)
      why = "--recreate-iref " + o.recreateIref;
    else if (question == efficiency_text::kAddDefault)
      why = "--defaults " + o.defaults;
    else if (question.rfind("Table<", 0) == 0)
      why = "--replace-summary " + o.replaceSummary;
    else
      why = "the Access file stays unchanged";
    std::cerr << (title.empty() ? "" : title + ": ") << question << " [answered " << (yes ? "Yes" : "No") << ", " << why
              << "]" << std::endl;
  };
  ConsoleUi ui;
  StageHost host;
  host.ui = &ui;
  // Progress is printed when the tens digit changes, and at 100. After a line at 12%, 0.19 gives
  // 19 and 19 / 10 equals 12 / 10, so nothing is printed; 0.23 gives 23 and prints. The lambda is
  // mutable because it keeps the last printed percentage between calls.
  host.progress = [last = -1](double fraction, const std::string& what) mutable {
    int percent = static_cast<int>(fraction * 100.0);
    if (percent / 10 == last / 10 && percent != 100) return;
    last = percent;
    std::cerr << what << ": " << percent << "%" << std::endl;
  };
  EfficiencyResult r;
  if (request.operation == Op::Map) {
    // "Make Map" is a stage of the run: it leaves its record as the chain's does.
    StageResult recorded = runRecorded(ChainStage::Efficiency, request.settingsPath, nullptr, ui, [&] {
      r = runEfficiency(request, host);
      StageResult made = r.map;
      // A failure known only from r.ok is carried into the stage result, so that runRecorded does
      // not receive it as a success.
      if (!r.ok && made.exitCode() == 0) made.hadErrors = true;
      return made;
    });
    // Errors that come back from runRecorded make the exit status 1 even when the map itself was
    // made.
    if (recorded.hadErrors) r.ok = false;
  } else {
    r = runEfficiency(request, host);
  }
  switch (request.operation) {
    case Op::Init:
      if (!r.database.empty()) std::cout << "Irrigation database: " << r.database << "\n";
      for (const auto& z : r.zones) std::cout << "zone: " << z << "\n";
      break;
    case Op::Zones:
      for (const auto& z : r.zones) std::cout << z << "\n";
      break;
    case Op::Zone:
      for (const auto& w : r.withoutDefaults) std::cerr << "No default shares: " << w << std::endl;
      break;
    case Op::Show:
      // A table with columns but no rows still gives its CSV header or an empty JSON array; the
      // notice about the missing rows goes to stderr.
      if (!r.rows.columns.empty()) printRows(r.rows, o.json);
      if (r.rows.rows.empty()) std::cerr << "The zone '" << request.zone << "' has no rows in IREF" << std::endl;
      break;
    case Op::Map:
      for (const auto& p : r.map.outputs) std::cout << p << "\n";
      break;
    case Op::Estimate: break;
  }
  return r.ok && std::cout.good() ? 0 : 1;
}

}  // namespace

void addEfficiencyCommands(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  using Op = EfficiencyRequest::Operation;
  // CLI11 keeps references to the option variables and fills them during parsing, after this
  // function has returned. The shared pointers copied into the callbacks keep them alive until the
  // run.
  auto request = std::make_shared<EfficiencyRequest>();
  auto o = std::make_shared<EfficiencyOptionsText>();
  auto* cmd = app.add_subcommand("efficiency",
                                 "Irrigation efficiency: the irrigation database, the crop rows of each zone, the "
                                 "field efficiency estimate and the efficiency map");
  cmd->require_subcommand(1);
  auto sub = [&](const char* name, const char* help, Op op, bool takesZone) {
    auto* s = cmd->add_subcommand(name, help);
    s->add_option("--db", request->database,
                  "Irrigation database (.sqlite, or an Access .mdb imported once into a .sqlite beside it); "
                  "default: IrDB.sqlite, else IrDB.mdb, in the folder of the zones shapefile");
    if (takesZone) s->add_option("ZONE", request->zone, "Zone value, as 'efficiency zones' lists it")->required();
    // runner and global are captured by reference and must outlive both the parse and the run;
    // main holds them for that long.
    s->callback([&runner, &global, request, o, op] {
      request->operation = op;
      runner = [&global, request, o] { return runCommand(global, *request, *o); };
    });
    return s;
  };
  const std::vector<std::string> yesNo = {"yes", "no"};
  auto* init =
      sub("init", "Apply the irrigation database: the table IREF and the crop summary SumCrop", Op::Init, false);
  addChoice(*init, "--recreate-iref", o->recreateIref,
            "Answer to \"Table<IREF> Exists, Create new one?\" (yes loses the rows of every zone); default no", yesNo);
  addChoice(*init, "--replace-summary", o->replaceSummary,
            "Answer to \"Table<SumCrop> Exists, Replace it?\"; default yes", yesNo);
  sub("zones", "List the zones of the zones shapefile, one a line", Op::Zones, false);
  auto* zone =
      sub("zone", "Prepare a zone: its methods, its crop rows, the default shares and the estimate", Op::Zone, true);
  addChoice(*zone, "--defaults", o->defaults,
            "Default shares: zone (IR_Dis_1: Yes to \"Add default IR percentage?\") or crop (IR_Dis_2 by crop "
            "group); default zone",
            {"zone", "crop"});
  addNumber(*zone, "--cvef", o->cvef, "Conveyance efficiency of the zone, written into CVEF; default 1.0");
  sub("estimate", "Estimate FAEF and IREF of a zone's rows (\"Estimate EF\")", Op::Estimate, true);
  auto* show = sub("show", "Print a zone's rows of IREF (CSV, or JSON with --json)", Op::Show, true);
  addJson(*show, o->json, "One JSON array of objects keyed by column; NaN and infinities as null");
  // This shares its variable with --cvef of the zone command, which cannot clash because exactly
  // one subcommand is accepted per call.
  addNumber(*show, "--cvef", o->cvef, "First write this conveyance efficiency into CVEF of every row (\"Show\")");
  sub("map", "Make the efficiency map: Lu_Intersected, the grids IREF and faef_500 in the output folder", Op::Map,
      false);
}

}  // namespace fallowmere::cli
