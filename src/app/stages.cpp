/*
 * Runs a stage's work for a click, leaves a run record of it and tells the host how it ended. A
 * registered runner builds a StageHost from the RunContext, passes the work through runRecorded
 * and maps the result to context.outcome. Runners from settingsStage load the settings first,
 * while the reference ET runner hands on only the path. recordedDialog sets no outcome itself; it
 * puts a recording runWork into the context before the dialog opens.
 */
#include "app/stages.h"

#include <chrono>

#include "crop/crop_et.h"
#include "host/monitor.h"
#include "irrigation/net_requirement.h"
#include "irrigation/water_requirement.h"
#include "precip/precipitation_run.h"
#include "refet/reference_et_run.h"
#include "report/run_record.h"
#include "settings/run_settings.h"

namespace fallowmere {

namespace {

// What a stage gets of the click: the host's pieces and its Cancel.
StageHost stageHost(RunContext& context) {
  StageHost host;
  host.ui = &context.ui;
  host.monitor = &context.monitor;
  host.map = context.map;
  host.cancel = context.cancel;
  return host;
}

// How a stage's result reads on the host's monitor.
void tellOutcome(RunContext& context, const StageResult& result) {
  // The outcome is optional. Cancelled wins over completed when both are set, and hadErrors plays
  // no part.
  if (context.outcome == nullptr) return;
  *context.outcome = result.cancelled   ? RunOutcome::Cancelled
                     : result.completed ? RunOutcome::Completed
                                        : RunOutcome::Failed;
}

}  // namespace

StageResult runRecorded(ChainStage stage, const std::string& settingsPath, const RunSettings* settings, Ui& ui,
                        const std::function<StageResult()>& work) {
  const ChainStageInfo& info = chainStageInfo(stage);
  RunRecordEntry record{std::string(info.id), std::string(info.title), settings, settingsPath, nullptr, 0, utcNow()};
  const auto start = std::chrono::steady_clock::now();
  // The steady clock keeps the duration right when the system time is changed during a run.
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  StageResult result;
  try {
    result = work();
  } catch (...) {
    StageResult failed;
    failed.hadErrors = true;
    // The record holds only a pointer, so the result must outlive the recordStageRun call.
    record.result = &failed;
    record.seconds = seconds();
    recordStageRun(record, ui);
    throw;
  }
  record.result = &result;
  record.seconds = seconds();
  // Set too late for the record itself, so only the caller sees this flag.
  if (!recordStageRun(record, ui)) result.hadErrors = true;
  return result;
}

StageRunner settingsStage(ChainStage stage, SettingsStageCall run,
                          std::function<void(const StageResult&, RunContext&)> after) {
  return [stage, run = std::move(run), after = std::move(after)](RunContext& context) {
    RunSettings settings;
    if (!loadStageSettings(context.settingsPath, context.ui, settings)) {
      // Without settings no work starts, so no record is written and `after` is not called.
      tellOutcome(context, {});
      return;
    }
    StageHost host = stageHost(context);
    StageResult result =
        runRecorded(stage, context.settingsPath, &settings, context.ui, [&] { return run(settings, host); });
    tellOutcome(context, result);
    if (after) after(result, context);
  };
}

StageRunner recordedDialog(ChainStage stage, StageRunner dialog) {
  return [stage, dialog = std::move(dialog)](RunContext& context) {
    Ui& ui = context.ui;
    const std::string path = context.settingsPath;
    // The path is copied into the closure but the Ui is held by reference, so runWork must not be
    // called once that Ui is gone.
    context.runWork = [stage, path, &ui](const std::function<StageResult()>& work) {
      return runRecorded(stage, path, nullptr, ui, work);
    };
    dialog(context);
  };
}

// One line per stage as each lands in the core.
void registerCoreStages(StageRegistry& registry) {
  registry.set(progIdOf("clsET_ReferenceET"), [](RunContext& context) {
    StageHost host = stageHost(context);
    // The stage loads its settings itself; the record reads them from the file.
    tellOutcome(context, runRecorded(ChainStage::ReferenceET, context.settingsPath, nullptr, context.ui,
                                     [&] { return runReferenceETCommand(context.settingsPath, host); }));
  });
  registry.set(progIdOf("clsET_CropET"), settingsStage(ChainStage::CropET, runCropET));
  registry.set(progIdOf("clsIR_IRR"), settingsStage(ChainStage::IrrigationRequirement, runIrrigationRequirement));
  registry.set(progIdOf("clsPPT"), settingsStage(ChainStage::Precipitation, runPrecipitation));
  registry.set(progIdOf("clsIR_NIR"), settingsStage(ChainStage::NetRequirement, runNetRequirement));
}

}  // namespace fallowmere
