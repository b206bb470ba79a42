// fallowmere efficiency: the irrigation efficiency dialog's work without a
// window. The dialog's questions are answered by flags with stated defaults,
// and every question is printed on stderr with its answer.

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "cli/commands.h"
#include "common/error.h"
#include "common/json.h"
#include "common/numbers.h"
#include "cli/console_ui.h"
#include "host/ui.h"
#include "irrigation/efficiency.h"
#include "settings/run_settings.h"
#include "stage/stage.h"

namespace fallowmere::cli {

namespace {

namespace text = efficiency_text;

struct EfficiencyCommandOptions {
  std::string db;
  std::string zone;
  std::string recreateIref = "no";
  std::string replaceSummary = "yes";
  std::string defaults = "zone";
  std::string cvef = "1.0";
  bool json = false;
};

// Answers each question of the dialog by its text; a question without an
// answer here is answered No. The answer is printed beside the question.
class AnsweringUi : public ConsoleUi {
 public:
  void answer(std::string question, bool yes, std::string flag) {
    answers_[std::move(question)] = {yes, std::move(flag)};
  }
  bool askYesNo(const std::string& question, const std::string& title = {}) override {
    std::lock_guard lock(mutex_);
    auto it = answers_.find(question);
    bool yes = it != answers_.end() && it->second.first;
    if (!title.empty()) std::cerr << title << ": ";
    std::cerr << question << " [answered " << (yes ? "Yes" : "No");
    if (it != answers_.end() && !it->second.second.empty()) std::cerr << ", " << it->second.second;
    std::cerr << "]" << std::endl;
    return yes;
  }

 private:
  std::map<std::string, std::pair<bool, std::string>> answers_;
  std::mutex mutex_;
};

bool yesNo(const std::string& value) {
  return value == "yes";
}

struct Context {
  RunSettings settings;
  AnsweringUi ui;
  std::unique_ptr<EfficiencySession> session;
  std::string db;
};

// Loads the settings and makes the session; false when the settings file is
// missing or unreadable (the message has been shown).
bool start(const GlobalOptions& global, const EfficiencyCommandOptions& o, Context& c) {
  if (!loadStageSettings(global.resolvedSettingsPath(), c.ui, c.settings)) return false;
  StageHost host;
  host.ui = &c.ui;
  host.progress = [last = -1](double fraction, const std::string& what) mutable {
    int percent = static_cast<int>(fraction * 100.0);
    if (percent / 10 == last / 10 && percent != 100) return;
    last = percent;
    std::cerr << what << ": " << percent << "%" << std::endl;
  };
  c.session = std::make_unique<EfficiencySession>(EfficiencyOptions::fromSettings(c.settings), host);
  c.db = o.db.empty() ? proposedIrrigationDatabase(c.session->options()) : o.db;
  if (c.db.empty())
    throw InputError("No irrigation database: give --db, or put " + std::string(kIrrigationDatabaseName) + " in " +
                     c.session->options().zonesFolder);
  return true;
}

int exitCode(const Context& c, bool ok) {
  return ok && !c.session->hadErrors() ? 0 : 1;
}

double cvefValue(const std::string& textValue) {
  auto v = parseDouble(textValue);
  if (!v) throw InputError("--cvef must be a number, not '" + textValue + "'");
  return *v;
}

void requireListedZone(Context& c, const std::string& zone) {
  std::vector<std::string> zones = c.session->ListZones();
  if (zones.empty()) throw InputError("The zones of " + c.session->options().zones + " cannot be listed");
  if (std::find(zones.begin(), zones.end(), zone) == zones.end())
    throw InputError("'" + zone + "' is not a zone of " + c.session->options().zones + " (field " +
                     c.session->options().zoneField + "): see fallowmere efficiency zones");
}

std::string csvText(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char ch : s) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

std::string jsonValue(const FieldValue& v) {
  if (isNull(v)) return "null";
  if (std::holds_alternative<std::string>(v)) return json::string(std::get<std::string>(v));
  if (auto n = valueNumber(v)) return json::number(*n);
  return "null";
}

int runInit(const GlobalOptions& g, const EfficiencyCommandOptions& o) {
  Context c;
  if (!start(g, o, c)) return 1;
  c.ui.answer(std::string(text::kIrefExists), yesNo(o.recreateIref), "--recreate-iref " + o.recreateIref);
  c.ui.answer(text::summaryExists(std::string(kSummaryTableName)), yesNo(o.replaceSummary),
              "--replace-summary " + o.replaceSummary);
  if (isAccessDatabase(c.db)) {
    std::string copy = importedDatabasePath(c.db);
    c.ui.answer(text::importQuestion(c.db, copy), true, "the Access file stays unchanged");
  }
  std::vector<std::string> zones;
  bool ok = c.session->apply(c.db, &zones);
  if (ok) {
    std::cout << "Irrigation database: " << c.session->databasePath() << "\n";
    for (const auto& z : zones) std::cout << "zone: " << z << "\n";
  }
  return exitCode(c, ok && !zones.empty());
}

int runZones(const GlobalOptions& g, const EfficiencyCommandOptions& o) {
  Context c;
  if (!start(g, o, c)) return 1;
  std::vector<std::string> zones = c.session->ListZones();
  for (const auto& z : zones) std::cout << z << "\n";
  return exitCode(c, !zones.empty());
}

int runZone(const GlobalOptions& g, const EfficiencyCommandOptions& o) {
  Context c;
  if (!start(g, o, c)) return 1;
  double cvef = cvefValue(o.cvef);
  c.session->attach(c.db);
  requireListedZone(c, o.zone);
  c.ui.answer(std::string(text::kAddDefault), o.defaults == "zone", "--defaults " + o.defaults);
  bool ok = c.session->selectZone(o.zone, cvef);
  for (const auto& w : c.session->rowsWithoutDefaults()) std::cerr << "No default shares: " << w << std::endl;
  return exitCode(c, ok);
}

int runEstimate(const GlobalOptions& g, const EfficiencyCommandOptions& o) {
  Context c;
  if (!start(g, o, c)) return 1;
  c.session->attach(c.db);
  c.session->setZone(o.zone);
  return exitCode(c, c.session->estimateEF());
}

int runShow(const GlobalOptions& g, const EfficiencyCommandOptions& o, bool rewriteCvef) {
  Context c;
  if (!start(g, o, c)) return 1;
  c.session->attach(c.db);
  c.session->setZone(o.zone);
  if (rewriteCvef && !c.session->ShowEFTable(cvefValue(o.cvef))) return 1;
  TableRows rows = c.session->rows(EditTable::IREF);
  if (o.json) {
    std::cout << "[";
    for (std::size_t r = 0; r < rows.rows.size(); ++r) {
      json::ObjectWriter w;
      for (std::size_t k = 0; k < rows.columns.size(); ++k) w.raw(rows.columns[k], jsonValue(rows.rows[r][k]));
      std::cout << (r ? ",\n " : "") << w.finish();
    }
    std::cout << "]\n";
  } else {
    for (std::size_t k = 0; k < rows.columns.size(); ++k) std::cout << (k ? "," : "") << csvText(rows.columns[k]);
    std::cout << "\n";
    for (const auto& row : rows.rows) {
      for (std::size_t k = 0; k < row.size(); ++k) {
        if (k) std::cout << ",";
        if (auto n = valueNumber(row[k]); n && !std::holds_alternative<std::string>(row[k]))
          std::cout << json::number(*n);
        else
          std::cout << csvText(valueText(row[k]));
      }
      std::cout << "\n";
    }
  }
  if (rows.rows.empty()) std::cerr << "The zone '" << o.zone << "' has no rows in IREF" << std::endl;
  return std::cout.good() && !rows.rows.empty() ? 0 : 1;
}

int runMap(const GlobalOptions& g, const EfficiencyCommandOptions& o) {
  Context c;
  if (!start(g, o, c)) return 1;
  c.session->attach(c.db);
  StageResult r = c.session->makeMap();
  for (const auto& p : r.outputs) std::cout << p << "\n";
  return r.exitCode();
}

}  // namespace

void addEfficiencyCommands(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto o = std::make_shared<EfficiencyCommandOptions>();
  auto* cmd = app.add_subcommand("efficiency",
                                 "Irrigation efficiency: the irrigation database, the crop rows of each zone, the "
                                 "field efficiency estimate and the efficiency map");
  cmd->require_subcommand(1);
  auto dbOption = [&](CLI::App* sub) {
    sub->add_option("--db", o->db,
                    "Irrigation database (.sqlite, or an Access .mdb that is imported once into a .sqlite beside "
                    "it); default: IrDB.sqlite, else IrDB.mdb, in the folder of the zones shapefile");
  };
  const std::vector<std::string> yesNoChoices = {"yes", "no"};

  auto* init =
      cmd->add_subcommand("init", "Apply the irrigation database: the table IREF and the crop summary SumCrop");
  dbOption(init);
  init->add_option("--recreate-iref", o->recreateIref,
                   "Answer to \"Table<IREF> Exists, Create new one?\" (yes loses the rows of every zone)")
      ->check(CLI::IsMember(yesNoChoices))
      ->capture_default_str();
  init->add_option("--replace-summary", o->replaceSummary, "Answer to \"Table<SumCrop> Exists, Replace it?\"")
      ->check(CLI::IsMember(yesNoChoices))
      ->capture_default_str();
  init->callback([&runner, &global, o] { runner = [&global, o] { return runInit(global, *o); }; });

  auto* zones = cmd->add_subcommand("zones", "List the zones of the zones shapefile, one a line");
  dbOption(zones);
  zones->callback([&runner, &global, o] { runner = [&global, o] { return runZones(global, *o); }; });

  auto* zone = cmd->add_subcommand(
      "zone", "Prepare a zone: its methods, its crop rows, the default shares and the estimate (the zone selection)");
  dbOption(zone);
  zone->add_option("ZONE", o->zone, "Zone value, as listed by 'efficiency zones'")->required();
  zone->add_option("--defaults", o->defaults,
                   "Default shares: zone (IR_Dis_1, Yes to \"Add default IR percentage?\") or crop (IR_Dis_2 by crop "
                   "group)")
      ->check(CLI::IsMember({"zone", "crop"}))
      ->capture_default_str();
  zone->add_option("--cvef", o->cvef, "Conveyance efficiency of the zone, written into CVEF")->capture_default_str();
  zone->callback([&runner, &global, o] { runner = [&global, o] { return runZone(global, *o); }; });

  auto* estimate = cmd->add_subcommand("estimate", "Estimate FAEF and IREF of a zone's rows (\"Estimate EF\")");
  dbOption(estimate);
  estimate->add_option("ZONE", o->zone, "Zone value")->required();
  estimate->callback([&runner, &global, o] { runner = [&global, o] { return runEstimate(global, *o); }; });

  auto* show = cmd->add_subcommand("show", "Print a zone's rows of IREF (CSV, or JSON with --json)");
  dbOption(show);
  show->add_option("ZONE", o->zone, "Zone value")->required();
  show->add_flag("--json", o->json, "JSON: one object per row, NaN and infinities as null");
  auto* showCvef =
      show->add_option("--cvef", o->cvef, "First write this conveyance efficiency into CVEF of every row (\"Show\")");
  show->callback([&runner, &global, o, showCvef] {
    bool rewrite = showCvef->count() > 0;
    runner = [&global, o, rewrite] { return runShow(global, *o, rewrite); };
  });

  auto* map = cmd->add_subcommand(
      "map",
      "Make the efficiency map: Lu_Intersected, the grids IREF and faef_500 in the output folder (\"Make Map\")");
  dbOption(map);
  map->callback([&runner, &global, o] { runner = [&global, o] { return runMap(global, *o); }; });
}

}  // namespace fallowmere::cli
