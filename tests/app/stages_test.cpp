// The stage runs every host goes through leave the run record the command
// line and the chain leave: named as the chain names the stage, with the
// outcome, even when the work fails or throws.

#include "app/stages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/error.h"
#include "host/monitor.h"
#include "report/run_record.h"
#include "settings/run_settings.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Gives each test a temporary folder holding an output workspace and a saved settings file that
// points to it. The run records are then expected in the fallowmere-run folder inside that
// workspace, one JSON file per stage name.
class RecordedRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(out());
    settings.OutWorkspace = out().string();
    settings.MonB = "Apr";
    settings.MonE = "Jun";
    // Saved to disk because some tests pass null settings, and the record must then take its
    // values from this file.
    saveRunSettings(settingsPath(), settings);
  }
  fs::path out() const { return dir.path() / "out"; }
  std::string settingsPath() const { return dir.file("VUV.inf"); }
  fs::path record(const std::string& stage) const { return out() / "fallowmere-run" / (stage + ".json"); }

  test::TempDir dir;
  RunSettings settings;
  RecordingUi ui;
};

// Runs three stages whose work simply returns a prepared result, and checks that the outcome
// passes through unchanged and lands in the record under the stage's own file name and title.
TEST_F(RecordedRuns, EachOutcomeIsRecordedUnderTheChainsName) {
  struct Case {
    ChainStage stage;
    const char* file;
    const char* title;
    StageResult result;
    const char* says;
  };
  StageResult done;
  done.completed = true;
  done.outputs = {"NIR_Apr"};
  StageResult cancelled;
  cancelled.cancelled = true;
  StageResult stopped;
  stopped.hadErrors = true;
  const Case cases[] = {
      {ChainStage::NetRequirement, "nir", "Net Irrigation Requirement", done, "\"completed\": true"},
      {ChainStage::KcMaps, "kc", "Make Kc Maps", cancelled, "\"cancelled\": true"},
      {ChainStage::Efficiency, "efficiency", "Estimate Irrigation Efficiency", stopped, "\"hadErrors\": true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The count is compared as a difference because the earlier rows have already raised it.
    const long before = runRecordsWritten();
    // Null settings: the record reads them from the file, as for a stage that loads its own.
    StageResult r = runRecorded(c.stage, settingsPath(), nullptr, ui, [&] { return c.result; });
    EXPECT_EQ(r.completed, c.result.completed);
    EXPECT_EQ(r.hadErrors, c.result.hadErrors);
    EXPECT_EQ(runRecordsWritten(), before + 1);
    const std::string text = test::fileBytes(record(c.file));
    EXPECT_TRUE(contains(text, std::string("\"title\": \"") + c.title + "\"")) << text;
    EXPECT_TRUE(contains(text, c.says)) << text;
    // The months were set only in the fixture, so finding Apr shows that the settings file was
    // read although the call passed null.
    EXPECT_TRUE(contains(text, "\"MonB\": \"Apr\"")) << text;
  }
  EXPECT_TRUE(ui.messages().empty());
}

// The exception has to reach the caller, yet the record must already be written by then, with
// completed false and hadErrors true.
TEST_F(RecordedRuns, WorkThatThrowsIsRecordedAsFailedAndStillThrows) {
  EXPECT_THROW(runRecorded(ChainStage::CropET, settingsPath(), &settings, ui,
                           []() -> StageResult { throw IoError("disk gone"); }),
               IoError);
  const std::string text = test::fileBytes(record("cropet"));
  EXPECT_TRUE(contains(text, "\"completed\": false")) << text;
  EXPECT_TRUE(contains(text, "\"hadErrors\": true")) << text;
}

// A plain file takes the place of the record folder, so the folder cannot be made. The stage's own
// work still counts as completed, but hadErrors is raised and the user gets one message.
TEST_F(RecordedRuns, ARecordThatCannotBeWrittenMarksTheRunAndSaysSo) {
  // A file where the record folder should be.
  { std::ofstream(out() / "fallowmere-run") << "in the way"; }
  StageResult done;
  done.completed = true;
  StageResult r = runRecorded(ChainStage::Precipitation, settingsPath(), &settings, ui, [&] { return done; });
  EXPECT_TRUE(r.completed);
  EXPECT_TRUE(r.hadErrors);
  // An ASSERT, because the next line reads the first message and must not run on an empty list.
  ASSERT_EQ(ui.messages().size(), 1u);
  EXPECT_TRUE(contains(ui.messages()[0], "The run record could not be written")) << ui.messages()[0];
}

TEST_F(RecordedRuns, NoSettingsNoRecord) {
  // With the file gone and null passed, nothing says where the output workspace is, so no record
  // can be placed. That counts neither as an error nor as a written record.
  fs::remove(settingsPath());
  const long before = runRecordsWritten();
  StageResult r = runRecorded(ChainStage::ReferenceET, settingsPath(), nullptr, ui, [] { return StageResult{}; });
  EXPECT_FALSE(r.hadErrors);  // the stage itself told why it could not start
  EXPECT_EQ(runRecordsWritten(), before);
  EXPECT_FALSE(fs::exists(out() / "fallowmere-run"));
}

// A dialog does its work later, when the user asks for it, so it is given runWork in its context
// and passes the work through that. The record is written around that call.
TEST_F(RecordedRuns, ADialogsWorkIsRecordedThroughItsContext) {
  RecordingMonitor monitor;
  int worked = 0;
  StageRunner dialog = recordedDialog(ChainStage::KcMaps, [&](RunContext& c) {
    // ASSERT_TRUE leaves only this lambda when it fails, which is why the lambda returns nothing.
    // The check of worked after the dialog has run would then fail as well.
    ASSERT_TRUE(c.runWork);
    StageResult r = c.runWork([&] {
      ++worked;
      StageResult made;
      made.completed = true;
      return made;
    });
    EXPECT_TRUE(r.completed);
  });
  RunContext context{settingsPath(), ui, nullptr, monitor};
  dialog(context);
  EXPECT_EQ(worked, 1);
  const std::string text = test::fileBytes(record("kc"));
  EXPECT_TRUE(contains(text, "\"stage\": \"kc\"")) << text;
  EXPECT_TRUE(contains(text, "\"completed\": true")) << text;
}

}  // namespace
}  // namespace fallowmere
