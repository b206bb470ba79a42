// The step runner's continue-flag policy and cancel check, and the waited
// lock a run takes on an input it shares with other runs.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/run_lock.h"
#include "stage/stage.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {

TEST(StepRunner, TheFlagDecidesWhatRunsAndAttemptRunsRegardless) {
  RecordingUi ui;
  StageHost host;
  host.ui = &ui;
  StepRunner runner(host, false);
  int ran = 0;
  auto fails = [] { throw std::runtime_error("boom"); };
  auto counts = [&] { ++ran; };

  EXPECT_FALSE(runner.run("GoOn: ", fails, StepRunner::OnFailure::GoOn));
  EXPECT_TRUE(runner.ok());  // reported, not stopped
  EXPECT_TRUE(runner.run("", counts));
  EXPECT_FALSE(runner.attempt("Stop: ", fails));
  EXPECT_FALSE(runner.ok());
  EXPECT_FALSE(runner.run("", counts));     // the run has stopped: skipped
  EXPECT_TRUE(runner.attempt("", counts));  // a step inside a step still runs
  EXPECT_FALSE(runner.next());
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(ui.messages(), (std::vector<std::string>{"GoOn: boom", "Stop: boom"}));
  EXPECT_TRUE(runner.result().hadErrors);
  EXPECT_EQ(runner.result().exitCode(), 1);
}

TEST(StepRunner, ACancelStopsAtTheNextCheckAndIsShownOnce) {
  RecordingUi ui;
  CancelToken cancel;
  StageHost host;
  host.ui = &ui;
  host.cancel = &cancel;
  StepRunner runner(host, false);
  EXPECT_TRUE(runner.next());
  cancel.request();
  EXPECT_TRUE(runner.attempt("", [] {}));  // no check inside a step
  EXPECT_FALSE(runner.next());
  EXPECT_FALSE(runner.next());
  EXPECT_FALSE(runner.run("", [] {}));
  EXPECT_EQ(ui.messages(), (std::vector<std::string>{std::string(kRunCancelled)}));
  EXPECT_TRUE(runner.result().cancelled);
  EXPECT_FALSE(runner.result().hadErrors);
  EXPECT_EQ(runner.result().exitCode(), 1);
}

TEST(RunLock, WaitingForAnInputAnotherRunHolds) {
  test::TempDir dir;
  const std::string input = dir.file("stations.shp");
  // Free: taken at once.
  bool waited = true;
  FileLock first = waitForInput(input, "first", {}, &waited);
  EXPECT_FALSE(waited);
  // Held: refused at once without waiting, given up when asked to, taken
  // once the holder lets go. (flock locks of two opens conflict within one
  // process as between two.)
  EXPECT_THROW(lockInput(input, "second"), BusyError);
  EXPECT_THROW(waitForInput(input, "second", [] { return true; }), BusyError);
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first.release();
  });
  FileLock second = waitForInput(input, "second", {}, &waited);
  holder.join();
  EXPECT_TRUE(second.held());
  EXPECT_TRUE(waited);
}

}  // namespace fallowmere

namespace fallowmere {

// The chain holds its folder from the first stage to the last: each stage it
// runs takes the folder's lock nested; another run is refused all along.
TEST(RunLock, StagesOfAChainTakeItsFolderNested) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  FileLock chain = lockOutputFolder(folder, "fallowmere run", true);
  {
    FileLock stage = lockOutputFolder(folder, "a stage");
    EXPECT_TRUE(stage.held());
    std::thread([&] { EXPECT_THROW(lockOutputFolder(folder, "another run"), BusyError); }).join();
  }
  std::thread([&] { EXPECT_THROW(lockOutputFolder(folder, "another run"), BusyError); }).join();
  chain.release();
  std::thread([&] { EXPECT_TRUE(lockOutputFolder(folder, "another run").held()); }).join();
  // A lock taken without nesting is not taken again, not even by its own thread.
  FileLock plain = lockOutputFolder(folder, "a stage");
  EXPECT_THROW(lockOutputFolder(folder, "the same stage again"), BusyError);
}

}  // namespace fallowmere
