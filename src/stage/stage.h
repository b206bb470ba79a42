#pragma once
// The one shape of every stage. A command loads the settings file (or shows
// "Run Settings First,Please!"), builds the stage's typed options from the
// record once, takes the run lock of the output folder, then runs the stage:
// prepare, execute, done. The stage's steps go through one StepRunner, which
// holds the continue-flag policy, the step's message prefix, the timing,
// progress and the cancel check, so no stage copies try/catch blocks.
//
// A stage is one core call, request in and result out:
//     StageResult runCropET(const CropETOptions& options, StageHost& host);
// and the QGIS command, the command line and the Processing algorithm all
// make that call with their own host.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "gis/grid.h"
#include "stage/diagnostics.h"

namespace fallowmere {

class Ui;
class Monitor;
class Map;
struct RunSettings;

// Progress of a whole stage: a fraction from 0 to 1 and a short text. Each
// host adapts it once (stderr lines, a progress bar, QgsProcessingFeedback).
using ProgressFn = std::function<void(double fraction, const std::string& text)>;

// What a host gives a stage for one run.
struct StageHost {
  Ui* ui = nullptr;                     // messages (required)
  Monitor* monitor = nullptr;           // the progress monitor; written only while ShowMonitor is on
  Map* map = nullptr;                   // the focus map; null when the host has none
  ProgressFn progress;                  // optional
  const CancelToken* cancel = nullptr;  // optional
  // Seconds on a clock that only goes forward; the steady clock when empty.
  std::function<double()> clock;
  // A part of a run split across machines: every grid the stage makes holds
  // only its rows whose cell centres lie in this band of the modelling grid.
  std::optional<RowBand> band;
};

// What came of a run.
struct StageResult {
  bool completed = false;                    // the stage reached its end
  bool hadErrors = false;                    // a failure was reported on the way (also one the stage went on after)
  bool cancelled = false;                    // stopped on the host's request
  std::vector<std::string> notes;            // remarks on inputs (reprojected, guessed, dropped)
  std::vector<std::string> skipped;          // operations a stage went on without ("TM_Mar", "PPT_Apr")
  std::vector<std::string> outputs;          // grids and tables written, in the order they were written
  std::vector<GridDiagnostics> diagnostics;  // how the interpolated grids were made; empty for other stages
  // The command line's exit status: 0 only when the stage did all its work.
  int exitCode() const { return completed && !hadErrors && !cancelled ? 0 : 1; }
};

// The text a cancelled stage ends with.
inline constexpr std::string_view kRunCancelled = "The run was cancelled: it stopped after its last finished step.";

// Loads the settings file a stage starts from: shows "Run Settings First,Please!"
// when it is missing, and the reader's message when it cannot be read; false
// in both cases.
bool loadStageSettings(const std::string& settingsPath, Ui& ui, RunSettings& settings);

// The steps of one run. A step is any callable; a failure is an exception of
// the step. The policy says what a failure does to the run:
//   Stop  - the continue flag is cleared: the run ends after this step;
//   GoOn  - the failure is shown and noted, the run goes on (the weather and
//           precipitation steps after the first interpolation).
class StepRunner {
 public:
  enum class OnFailure { Stop, GoOn };

  // showMonitor: the ShowMonitor setting (monitor lines are written only then).
  StepRunner(const StageHost& host, bool showMonitor);

  // Runs the step unless the run has already stopped or was cancelled; on a
  // failure shows prefix + the failure's description. `seconds`, when given,
  // gains the step's wall time. True when the step ran to its end.
  bool run(std::string_view prefix, const std::function<void()>& step, OnFailure policy = OnFailure::Stop,
           double* seconds = nullptr);

  // A step inside another step, or one a caller runs on its own: runs
  // whatever the continue flag says and without the cancel check (a step is
  // never cut in two), with run()'s failure handling.
  bool attempt(std::string_view prefix, const std::function<void()>& step, OnFailure policy = OnFailure::Stop,
               double* seconds = nullptr);
  // Whether the run goes on to its next step: the continue flag is set and
  // the host has not asked to stop (which then stops it).
  bool next() { return continue_ && !cancelled(); }

  // The continue flag.
  bool ok() const { return continue_; }
  void resume() { continue_ = true; }
  void stop() { continue_ = false; }

  // An error message: shown, and the run counts as having failed somewhere.
  void report(const std::string& text);
  // report() and stop().
  void fail(const std::string& text);
  // A line of the progress monitor (only while ShowMonitor is on).
  void monitorMessage(const std::string& text);
  // Progress for the host (independent of the monitor setting).
  void progress(double fraction, const std::string& text);
  // True when the host asked to stop: the continue flag is cleared and the
  // cancellation is shown once. Stages call it between steps and months.
  bool cancelled();

  // Seconds on the host's clock.
  double now() const;

  void note(const std::string& text) { result_.notes.push_back(text); }
  void skipped(const std::string& what) { result_.skipped.push_back(what); }
  void wrote(const std::string& path) { result_.outputs.push_back(path); }
  void diagnosed(GridDiagnostics d) { result_.diagnostics.push_back(std::move(d)); }

  const StageHost& host() const { return host_; }
  Ui& ui() const { return *host_.ui; }
  Map* map() const { return host_.map; }
  Monitor* monitor() const { return showMonitor_ ? host_.monitor : nullptr; }

  // The result so far; completed is set by the stage at its end.
  StageResult& result() { return result_; }

 private:
  StageHost host_;
  bool showMonitor_;
  bool continue_ = true;
  bool cancelShown_ = false;
  StageResult result_;
};

// Adds the wall time of a scope to a total.
class StepTimer {
 public:
  StepTimer(const StepRunner& runner, double& total) : runner_(runner), total_(total), start_(runner.now()) {}
  ~StepTimer() { total_ += runner_.now() - start_; }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  const StepRunner& runner_;
  double& total_;
  double start_;
};

}  // namespace fallowmere
