/*
 * Performs one efficiency operation per call, with no dialog. runEfficiency loads the settings,
 * wraps the host's Ui in one that answers yes/no questions from the request, and drives an
 * EfficiencySession through it. Zones needs no database and returns early; the other operations
 * settle on a path first, then Init applies it while the rest attach to it before they work. A
 * missing database or an unknown zone throws, while work left undone shows as ok false.
 */
#include "app/efficiency.h"

#include <algorithm>

#include "common/error.h"
#include "host/ui.h"
#include "settings/run_settings.h"

namespace fallowmere {

namespace {

namespace text = efficiency_text;

// Answers the dialog's questions from the request and passes everything
// else on.
class AnsweringUi : public Ui {
 public:
  AnsweringUi(Ui& inner, const EfficiencyRequest& request) : inner_(inner), request_(request) {}
  void message(const std::string& t, const std::string& title = {}) override { inner_.message(t, title); }
  // Questions are recognised by their exact text, so one that matches none of these is answered
  // no. onQuestion is told the answer in either case.
  bool askYesNo(const std::string& question, const std::string& title = {}) override {
    bool yes = false;
    if (question == text::kIrefExists)
      yes = request_.recreateIref;
    else if (question == text::summaryExists(std::string(kSummaryTableName)))
      yes = request_.replaceSummary;
    else if (question == text::kAddDefault)
      yes = request_.zoneDefaults;
    else if (!importQuestion.empty() && question == importQuestion)
      yes = true;  // the import leaves the Access file as it is
    if (request_.onQuestion) request_.onQuestion(question, title, yes);
    return yes;
  }
  std::string lastBrowseLocation() override { return inner_.lastBrowseLocation(); }
  void setBusy(bool busy) override { inner_.setBusy(busy); }

  // Stays empty unless the database is an Access file; the emptiness test in askYesNo keeps it
  // from matching a question until then.
  std::string importQuestion;

 private:
  Ui& inner_;
  const EfficiencyRequest& request_;
};

}  // namespace

EfficiencyResult runEfficiency(const EfficiencyRequest& request, const StageHost& host) {
  using Op = EfficiencyRequest::Operation;
  if (host.ui == nullptr) throw Error("The efficiency work needs a user interface for its messages");
  EfficiencyResult result;
  AnsweringUi ui(*host.ui, request);
  RunSettings settings;
  if (!loadStageSettings(request.settingsPath, ui, settings)) return result;
  // The session has to ask through the answering Ui, not the host's own. ui is declared before the
  // session and so outlives it.
  StageHost answering = host;
  answering.ui = &ui;
  EfficiencySession session(EfficiencyOptions::fromSettings(settings), answering);
  const EfficiencyOptions& o = session.options();

  if (request.operation == Op::Zones) {
    result.zones = session.ListZones();
    result.ok = !result.zones.empty();
    return result;
  }
  std::string database = request.database.empty() ? proposedIrrigationDatabase(o) : request.database;
  if (database.empty())
    throw InputError("No irrigation database: name one, or put " + std::string(kIrrigationDatabaseName) + " in " +
                     o.zonesFolder);
  // Set before the switch, because the text names both paths and the session may ask it once it is
  // given the database.
  if (isAccessDatabase(database)) ui.importQuestion = text::importQuestion(database, importedDatabasePath(database));
  bool ok = false;
  switch (request.operation) {
    case Op::Init: ok = session.apply(database, &result.zones) && !result.zones.empty(); break;
    case Op::Zone: {
      session.attach(database);
      std::vector<std::string> zones = session.ListZones();
      if (zones.empty()) throw InputError("The zones of " + o.zones + " cannot be listed");
      if (std::find(zones.begin(), zones.end(), request.zone) == zones.end())
        throw InputError("'" + request.zone + "' is not a zone of " + o.zones + " (field " + o.zoneField + ")");
      ok = session.selectZone(request.zone, request.cvef.value_or(1.0));
      result.withoutDefaults = session.rowsWithoutDefaults();
      break;
    }
    case Op::Estimate:
      session.attach(database);
      session.setZone(request.zone);
      ok = session.estimateEF();
      break;
    case Op::Show:
      session.attach(database);
      session.setZone(request.zone);
      // Without a cvef the rows are just read; with one, ShowEFTable runs first, so the rows
      // fetched next reflect its work. A zone without rows ends with ok false.
      ok = !request.cvef || session.ShowEFTable(*request.cvef);
      result.rows = session.rows(EditTable::IREF);
      ok = ok && !result.rows.rows.empty();
      break;
    case Op::Map:
      session.attach(database);
      result.map = session.makeMap();
      ok = result.map.exitCode() == 0;
      break;
    case Op::Zones: break;
  }
  result.database = session.databasePath();
  // Errors noted by the session turn the result to false even when the operation itself returned
  // true.
  result.ok = ok && !session.hadErrors();
  return result;
}

}  // namespace fallowmere
