/*
 * Runs a range of stages in a fixed order against one output folder, and sums a statistics table
 * by zone. runChain loads the settings, redirects them to a part's own folder when a part is asked
 * for, locks the folder, then calls the stages one after another, each with its own copy of the
 * host. Stages hand on their grids and tables through that folder, not through return values. A
 * stage's exit code decides whether the next one starts, and the caller gets the stages run so far
 * either way.
 */
#include "app/chain.h"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <fstream>

#include "app/efficiency.h"
#include "common/error.h"
#include "common/run_lock.h"
#include "crop/crop_et.h"
#include "crop/kc_maps.h"
#include "gis/dbase_table.h"
#include "host/ui.h"
#include "irrigation/efficiency.h"
#include "irrigation/net_requirement.h"
#include "irrigation/water_requirement.h"
#include "precip/precipitation_run.h"
#include "refet/reference_et_run.h"
#include "report/run_record.h"
#include "settings/run_settings.h"

namespace fallowmere {

namespace {

// The rows must stand in the order of the ChainStage enumerators: chainStageInfo and runChain
// index this table by the enumerator's value, so Efficiency, value 5, has to be the sixth row.
constexpr std::array<ChainStageInfo, 7> kStages = {{
    {ChainStage::ReferenceET, "refet", "Calculate Reference ET"},
    {ChainStage::KcMaps, "kc", "Make Kc Maps"},
    {ChainStage::CropET, "cropet", "Estimate Crop ET"},
    {ChainStage::Precipitation, "ppt", "Precipitation Estimation"},
    {ChainStage::NetRequirement, "nir", "Net Irrigation Requirement"},
    {ChainStage::Efficiency, "efficiency", "Estimate Irrigation Efficiency"},
    {ChainStage::IrrigationRequirement, "irr", "Irrigation Water Requirement"},
}};

// A path in the request wins over the one in the settings. Layers are added only once the maps are
// complete and the host has a map; a failure there sets hadErrors but leaves completed as it is.
StageResult runKcMaps(const ChainRequest& request, const RunSettings& settings, StageHost& host) {
  KcMapRequest kc;
  kc.settings = settings;
  kc.kcTablePath = request.kcTable.empty() ? settings.KcTable : request.kcTable;
  kc.landCoverPath = request.landCover.empty() ? settings.LandCover : request.landCover;
  kc.cropTypeField = request.cropTypeField;
  kc.cellSizeText = request.kcCellSize;
  StageResult result = makeKcMaps(kc, host);
  if (result.completed && host.map != nullptr && !addKcMapLayers(settings, *host.map, *host.ui))
    result.hadErrors = true;
  return result;
}

// The efficiency map, or why it is not made. A database the efficiency
// dialog has not prepared is prepared as its "Apply" does (an existing IREF
// table and crop summary are kept); a zone without efficiency rows gets them
// from the database's default shares and is estimated; zones that have rows
// keep them as the user left them. Then the map.
StageResult runEfficiencyMap(const ChainRequest& request, const RunSettings& settings, StageHost& host,
                             std::string& skipReason) {
  std::string database = request.irrigationDatabase;
  if (database.empty()) database = proposedIrrigationDatabase(EfficiencyOptions::fromSettings(settings));
  if (database.empty()) {
    skipReason = "no irrigation database in the zones folder and none given: " + std::string(kEfficiencyGridName) +
                 " is taken as it is in the output folder";
    // A skip counts as completed so that the chain goes on; the filled skipReason is what marks it
    // as skipped.
    StageResult nothing;
    nothing.completed = true;
    return nothing;
  }
  // Returned as it stands when a step fails. It also collects the notes of the zone loop, which
  // end up ahead of the map's own notes.
  StageResult failed;
  // Each call is a separate runEfficiency, which loads the settings again from
  // request.settingsPath, so the file there has to agree with the settings passed in.
  auto call = [&](EfficiencyRequest::Operation operation, const std::string& zone = {}) {
    EfficiencyRequest r;
    r.operation = operation;
    r.settingsPath = request.settingsPath;
    r.database = database;
    r.zone = zone;
    r.recreateIref = false;
    r.replaceSummary = false;
    r.zoneDefaults = request.zoneDefaults;
    if (operation == EfficiencyRequest::Operation::Zone) r.cvef = request.cvef;  // Show with a CVEF would write rows
    return runEfficiency(r, host);
  };
  using Op = EfficiencyRequest::Operation;
  EfficiencyResult init = call(Op::Init);
  if (!init.ok) return failed;
  for (const std::string& zone : init.zones) {
    // The ok of Show is not looked at: it is false for a zone without rows, which is the very case
    // sought here.
    if (!call(Op::Show, zone).rows.rows.empty()) continue;
    EfficiencyResult prepared = call(Op::Zone, zone);
    if (!prepared.ok) return failed;
    if (!prepared.withoutDefaults.empty()) {
      std::string rows;
      for (const auto& r : prepared.withoutDefaults) rows += (rows.empty() ? "" : ", ") + r;
      failed.notes.push_back("no default shares for " + rows + ": their shares stay 0");
    }
  }
  EfficiencyResult map = call(Op::Map);
  StageResult out = map.map;
  out.notes.insert(out.notes.begin(), failed.notes.begin(), failed.notes.end());
  // map.ok also takes in the session's own error flag, so completed is cleared even if the map's
  // result reports success.
  if (!map.ok) out.completed = false;
  return out;
}

}  // namespace

std::span<const ChainStageInfo> chainStages() {
  return kStages;
}

const ChainStageInfo* findChainStage(std::string_view id) {
  for (const auto& s : kStages)
    if (s.id == id) return &s;
  return nullptr;
}

const ChainStageInfo& chainStageInfo(ChainStage stage) {
  return kStages[static_cast<std::size_t>(stage)];
}

std::vector<ZoneTotal> zoneTotals(const std::string& folder, std::string_view table) {
  DbaseTable dbf = DbaseTable::open(folder, std::string(table));
  const int zoneField = dbf.requireField("ZoneUnit");
  // The last three characters of the table name give the field prefix: "StatIRR" yields "IRR" and
  // so the field IRR_V_acft. A shorter name is used whole, because size() - 3 would wrap round and
  // make substr throw.
  const std::string prefix(table.substr(table.size() >= 3 ? table.size() - 3 : 0));
  const int volumeField = dbf.requireField(prefix + "_V_acft");
  const auto zones = dbf.column(zoneField);
  const auto volumes = dbf.column(volumeField);
  std::vector<ZoneTotal> totals;
  for (std::size_t i = 0; i < zones.size() && i < volumes.size(); ++i) {
    const std::string zone = valueText(zones[i]);
    auto it = std::find_if(totals.begin(), totals.end(), [&](const ZoneTotal& t) { return t.zone == zone; });
    if (it == totals.end()) it = totals.insert(totals.end(), ZoneTotal{zone, 0});
    // A value that is no number adds nothing, yet its zone is already listed: 2.5 and 1.5 for zone
    // A and no number for B give A 4 and B 0.
    if (auto v = valueNumber(volumes[i])) it->acreFeet += *v;
  }
  return totals;
}

// A missing Ui or a reversed range throws; failures caught in the try blocks below are shown
// through the Ui instead, and the result comes back with completed false.
ChainResult runChain(const ChainRequest& wholeRequest, StageHost& wholeHost) {
  ChainResult out;
  if (wholeHost.ui == nullptr) throw Error("The chain needs a user interface for its messages");
  if (static_cast<int>(wholeRequest.from) > static_cast<int>(wholeRequest.to))
    throw InputError("The chain cannot run from " + std::string(chainStageInfo(wholeRequest.from).id) + " to " +
                     std::string(chainStageInfo(wholeRequest.to).id) + ": that stage comes first");
  RunSettings settings;
  if (!loadStageSettings(wholeRequest.settingsPath, *wholeHost.ui, settings)) return out;
  ChainRequest request = wholeRequest;
  StageHost host = wholeHost;
  std::string partDone;
  // The chain holds its output folder from the first stage to the last, so no
  // other run comes in between; each stage takes the lock nested.
  FileLock folderLock;
  try {
    if (settings.OutWorkspace.empty()) throw InputError("The output workspace folder of the settings is empty");
    if (request.part) {
      // A part is a run of its own in its folder, from a copy of the settings
      // that names that folder, so every stage reads and writes there.
      const RowBand band = partBand(*request.part, settingsModellingGrid(settings));
      // From here on the settings differ from the caller's file. The copy saved below must name
      // this folder too, since the efficiency stage loads its settings from request.settingsPath
      // again.
      settings.OutWorkspace = partFolder(settings.OutWorkspace, band);
      std::filesystem::create_directories(settings.OutWorkspace);
      request.settingsPath = (std::filesystem::path(settings.OutWorkspace) / "VUV.inf").string();
      partDone = (std::filesystem::path(settings.OutWorkspace) / kPartDoneFile).string();
      // An earlier marker goes before the stages start, so a rerun that stops midway does not look
      // finished.
      std::filesystem::remove(partDone);
      saveRunSettings(request.settingsPath, settings);
      host.band = band;
    }
    std::filesystem::create_directories(settings.OutWorkspace);
    // The lock variable is declared outside the try and so holds until runChain returns. For a
    // part this is the part's folder, so runs of different bands lock different folders.
    folderLock = lockOutputFolder(settings.OutWorkspace, "fallowmere run", true);
  } catch (const std::exception& e) {
    host.ui->message(e.what());
    return out;
  }

  StepRunner clock(host, false);  // the host's clock, and its cancel request between stages
  const int first = static_cast<int>(request.from), last = static_cast<int>(request.to);
  for (int i = first; i <= last; ++i) {
    const ChainStageInfo& info = kStages[static_cast<std::size_t>(i)];
    if (clock.cancelled()) return out;
    ChainStageRun run;
    run.stage = info.stage;
    const double start = clock.now();
    const std::string started = utcNow();
    StageHost stageHost = host;
    if (host.progress) {
      // Each stage gets an equal slice of the progress: in a run from kc to ppt, cropet has base
      // 1/3 and span 1/3, so f = 0.5 is passed on as 1/3 + 1/6 = 0.5. The callback is set on the
      // stage's copy; on host itself it would call itself without end.
      const double span = 1.0 / static_cast<double>(last - first + 1), base = span * (i - first);
      stageHost.progress = [&host, base, span, title = std::string(info.title)](double f, const std::string& text) {
        host.progress(base + span * f, title + ": " + text);
      };
    }
    // An exception becomes a failed result instead of leaving runChain, so the stage is still
    // recorded and listed.
    try {
      switch (info.stage) {
        case ChainStage::ReferenceET:
          run.result = runReferenceET(RefETOptions::fromSettings(settings), stageHost);
          break;
        case ChainStage::KcMaps: run.result = runKcMaps(request, settings, stageHost); break;
        case ChainStage::CropET: run.result = runCropET(settings, stageHost); break;
        case ChainStage::Precipitation: run.result = runPrecipitation(settings, stageHost); break;
        case ChainStage::NetRequirement: run.result = runNetRequirement(settings, stageHost); break;
        case ChainStage::Efficiency:
          run.result = runEfficiencyMap(request, settings, stageHost, run.skipReason);
          run.skipped = !run.skipReason.empty();
          break;
        case ChainStage::IrrigationRequirement: run.result = runIrrigationRequirement(settings, stageHost); break;
      }
    } catch (const std::exception& e) {
      host.ui->message(e.what());
      run.result.completed = false;
      run.result.hadErrors = true;
    }
    run.seconds = clock.now() - start;
    // A failed stage is recorded too, a skipped one is not. The record points at run.result, so it
    // has to be used before run is moved into out.stages.
    if (!run.skipped) {
      RunRecordEntry record{std::string(info.id),
                            std::string(info.title),
                            &settings,
                            request.settingsPath,
                            &run.result,
                            run.seconds,
                            started};
      if (!recordStageRun(record, *host.ui)) run.result.hadErrors = true;
    }
    const bool ok = run.result.exitCode() == 0;
    out.stages.push_back(std::move(run));
    if (!ok) return out;
  }
  if (request.part) {
    try {
      std::ofstream done(partDone, std::ios::trunc);
      done << "rows " << host.band->first << ":" << host.band->end << "\n";
      // Closing first flushes the text, so a write that fails, as on a full disk, shows in the
      // stream state tested next.
      done.close();
      if (!done) throw IoError("Cannot write " + partDone);
    } catch (const std::exception& e) {
      host.ui->message(e.what());
      return out;
    }
  } else if (last == static_cast<int>(ChainStage::IrrigationRequirement)) {
    try {
      // The totals are read back from the table on disk; if that fails, completed stays false
      // although the stages are all listed.
      out.irrigationTotals = zoneTotals(settings.OutWorkspace, kStatIrr);
    } catch (const std::exception& e) {
      host.ui->message(e.what());
      return out;
    }
  }
  out.completed = true;
  return out;
}

}  // namespace fallowmere
