/*
 * Loads a stage's settings and runs its steps one at a time, turning an exception of a step into a
 * message for the host. run() hands a step to attempt() only while continue_ is set and no cancel
 * is requested. A failure under the Stop policy, fail() or a cancel clears that flag, so later
 * run() calls return false without calling their step. Errors and the cancellation gather in
 * result_.
 */
#include "stage/stage.h"

#include <chrono>
#include <exception>

#include "common/error.h"
#include "host/monitor.h"
#include "host/ui.h"
#include "settings/run_settings.h"

namespace fallowmere {

namespace {

double steadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool loadStageSettings(const std::string& settingsPath, Ui& ui, RunSettings& settings) {
  if (!settingsFileExists(settingsPath)) {
    ui.message(std::string(kRunSettingsFirst));
    return false;
  }
  try {
    loadRunSettings(settingsPath, settings);
  } catch (const std::exception& e) {
    ui.message(e.what());
    return false;
  }
  return true;
}

StepRunner::StepRunner(const StageHost& host, bool showMonitor) : host_(host), showMonitor_(showMonitor) {
  // report(), cancelled() and ui() dereference this pointer without a test, so a null one is
  // refused here.
  if (host_.ui == nullptr) throw Error("A stage needs a user interface for its messages");
}

double StepRunner::now() const {
  return host_.clock ? host_.clock() : steadySeconds();
}

bool StepRunner::run(std::string_view prefix, const std::function<void()>& step, OnFailure policy, double* seconds) {
  if (!continue_ || cancelled()) return false;
  return attempt(prefix, step, policy, seconds);
}

bool StepRunner::attempt(std::string_view prefix, const std::function<void()>& step, OnFailure policy,
                         double* seconds) {
  const double start = seconds != nullptr ? now() : 0.0;
  bool finished = false;
  try {
    step();
    finished = true;
  } catch (const std::exception& e) {
    if (policy == OnFailure::Stop) continue_ = false;
    report(std::string(prefix) + e.what());
  }
  // Added after the catch, so a step that failed counts its time too. The total is added to, not
  // set: 2.0 before a step of 1.5 seconds becomes 3.5.
  if (seconds != nullptr) *seconds += now() - start;
  return finished;
}

void StepRunner::report(const std::string& text) {
  result_.hadErrors = true;
  host_.ui->message(text);
}

void StepRunner::fail(const std::string& text) {
  continue_ = false;
  report(text);
}

void StepRunner::monitorMessage(const std::string& text) {
  if (showMonitor_ && host_.monitor != nullptr) {
    host_.monitor->setMessage(text);
    host_.monitor->processEvents();
  }
}

void StepRunner::progress(double fraction, const std::string& text) {
  if (host_.progress) host_.progress(fraction, text);
}

bool StepRunner::cancelled() {
  if (host_.cancel == nullptr || !host_.cancel->requested()) return false;
  // Cleared on each call while the request stands, so a resume() does not get past a cancel; only
  // the message is held to one showing.
  continue_ = false;
  result_.cancelled = true;
  if (!cancelShown_) {
    cancelShown_ = true;
    if (showMonitor_ && host_.monitor != nullptr)
      host_.monitor->setStatus(std::string(kRunCancelled));
    else
      host_.ui->message(std::string(kRunCancelled));
  }
  return true;
}

}  // namespace fallowmere
