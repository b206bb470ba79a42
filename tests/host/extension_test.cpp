/*
 * Checks the toolbar, menus, commands and extension object through their public members, with
 * recording doubles standing in for the desktop. The definition tests compare what the classes
 * report against literal tables. The command tests register a stage in a TestApplication under a
 * command's identifier, attach the command with OnCreate, click it, and read back what the
 * recording monitor and ui received. OnCreate has to come before OnClick for a stage to run, and a
 * run in progress is state that separate command objects share, visible through aRunIsGoing().
 */
#include "host/extension.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "host/monitor.h"
#include "host/ui.h"
#include "support/recording_host.h"

namespace fallowmere {

namespace {

// Counts every write so a test sees what GetItemInfo did and did not set.
class CountingItemDef : public ItemDef {
 public:
  // Counting as well as storing exposes a second write of the same value, which the stored result
  // alone would hide.
  void ID(const std::string& value) override {
    id = value;
    ++writes;
  }
  void Group(bool value) override {
    group = value;
    ++writes;
  }
  // Both fields start empty, so a group flag written as false can be told from one that was never
  // written.
  std::optional<std::string> id;
  std::optional<bool> group;
  int writes = 0;
};

// Throws on the identifier only. Group accepts its value silently, so an Error seen by a test can
// only have come from ID.
class FailingItemDef : public ItemDef {
 public:
  void ID(const std::string&) override { throw Error("item definition refused the identifier"); }
  void Group(bool) override {}
};

// Minimal host for a click. Each runContext() call builds a new context, but what a stage writes
// through it lands in this object's ui and monitor, where the test reads it afterwards. Commands
// are handed its address, so it has to outlive their clicks.
struct TestApplication : IApplication {
  RunContext runContext() override { return {"settings.inf", ui, nullptr, monitor}; }
  const StageRegistry& stages() const override { return registry; }
  RecordingUi ui;
  RecordingMonitor monitor;
  StageRegistry registry;
};

struct ItemRow {
  const char* definition;
  int pos;
  const char* id;
  std::optional<bool> group;  // nullopt: the flag is not written
};

std::unique_ptr<IMenuDef> menuOrNull(const std::string& name) {
  return createMenuDef("Fallowmere." + name);
}

// The definition must be the toolbar or a name the menu factory knows, because the factory's
// pointer is dereferenced without a check.
void describe(const std::string& definition, int pos, ItemDef& def) {
  if (definition == "clsToolBar_VUV")
    clsToolBar_VUV{}.GetItemInfo(pos, def);
  else
    menuOrNull(definition)->GetItemInfo(pos, def);
}

}  // namespace

TEST(Extension, MembersAndState) {
  clsWaterUseEstimation ext;
  EXPECT_EQ(ext.Name(), "Fallowmere");
  EXPECT_EQ(ext.ProductName(), "Divazivi Dezerodizarodededi");
  EXPECT_EQ(ext.Description(), "This is a ArcGIS extension for estimating regional Irrigation water use.");
  EXPECT_EQ(ext.State(), 0);
  ext.Startup(nullptr);
  ext.State(-7);
  // The state is set before Shutdown and read after it, so the next check proves that shutting
  // down does not reset the value.
  ext.Shutdown();
  EXPECT_EQ(ext.State(), -7);
  ext.State(INT32_MAX);
  EXPECT_EQ(ext.State(), INT32_MAX);
}

TEST(ToolBarAndMenus, NamesCaptionsCounts) {
  clsToolBar_VUV bar;
  EXPECT_EQ(bar.Name(), "VUV Toolbar");
  EXPECT_EQ(bar.Caption(), "Tesra:  Water Use Estimation");
  EXPECT_EQ(bar.ItemCount(), 1);
  struct Row {
    const char* cls;
    const char* name;
    const char* caption;
    int count;
  };
  for (const Row& r : {Row{"clsMenu_VUV_IR", "Irrigation Water Use Estimation", "Irrigation Water Use Estimation", 4},
                       Row{"clsMenu_VUV_IR_ET", "", "Evapotranspiration Estimation", 3},
                       Row{"clsMenu_VUV_IR_IRR", "", "Crop Irrigation Water Requirement", 3}}) {
    auto menu = menuOrNull(r.cls);
    // Stops the test on an unknown class before the pointer is used.
    ASSERT_TRUE(menu) << r.cls;
    EXPECT_EQ(menu->Name(), r.name) << r.cls;
    EXPECT_EQ(menu->Caption(), r.caption) << r.cls;
    EXPECT_EQ(menu->ItemCount(), r.count) << r.cls;
  }
}

TEST(ToolBarAndMenus, GetItemInfoWritesExactlyTheTable) {
  const ItemRow rows[] = {
      {"clsToolBar_VUV", 0, "Fallowmere.clsMenu_VUV_IR", std::nullopt},
      {"clsMenu_VUV_IR", 0, "Fallowmere.clsSettings", false},
      {"clsMenu_VUV_IR", 1, "Fallowmere.clsMenu_VUV_IR_ET", true},
      {"clsMenu_VUV_IR", 2, "Fallowmere.clsPPT", true},
      {"clsMenu_VUV_IR", 3, "Fallowmere.clsMenu_VUV_IR_IRR", true},
      {"clsMenu_VUV_IR_ET", 0, "Fallowmere.clsET_ReferenceET", std::nullopt},
      {"clsMenu_VUV_IR_ET", 1, "Fallowmere.clsET_CropCoefficient", true},
      {"clsMenu_VUV_IR_ET", 2, "Fallowmere.clsET_CropET", true},
      {"clsMenu_VUV_IR_IRR", 0, "Fallowmere.clsIR_NIR", true},
      {"clsMenu_VUV_IR_IRR", 1, "Fallowmere.clsIR_EFF", true},
      {"clsMenu_VUV_IR_IRR", 2, "Fallowmere.clsIR_IRR", true},
  };
  for (const ItemRow& r : rows) {
    CountingItemDef def;
    describe(r.definition, r.pos, def);
    EXPECT_EQ(def.id, r.id) << r.definition << " " << r.pos;
    EXPECT_EQ(def.group, r.group) << r.definition << " " << r.pos;
    // The count follows from whether the row has a flag, not from the flag's value: clsSettings at
    // position 0 expects false and so two writes, while the toolbar's item has nullopt and expects
    // only the identifier.
    EXPECT_EQ(def.writes, r.group ? 2 : 1) << r.definition << " " << r.pos;
  }
}

// The positive positions are the first ones past each end: the toolbar has one item, so 1 is
// already outside. The negative ones check the lower bound, down to the smallest int.
TEST(ToolBarAndMenus, PositionOutsideTheTableWritesNothing) {
  for (const auto& [definition, pos] : std::vector<std::pair<std::string, int>>{{"clsToolBar_VUV", 1},
                                                                                {"clsToolBar_VUV", -1},
                                                                                {"clsMenu_VUV_IR", 4},
                                                                                {"clsMenu_VUV_IR_ET", 3},
                                                                                {"clsMenu_VUV_IR_IRR", 3},
                                                                                {"clsMenu_VUV_IR_IRR", INT32_MIN}}) {
    CountingItemDef def;
    describe(definition, pos, def);
    EXPECT_EQ(def.writes, 0) << definition << " " << pos;
  }
}

TEST(ToolBarAndMenus, ItemDefinitionFailureReachesTheHost) {
  FailingItemDef def;
  // Position 0 of this menu writes an identifier, so the definition throws inside GetItemInfo,
  // which must let the exception through and not swallow it.
  EXPECT_THROW(clsMenu_VUV_IR{}.GetItemInfo(0, def), Error);
}

TEST(Commands, MembersOfTheTable) {
  struct Row {
    const char* progId;
    const char* caption;
    const char* name;
    const char* message;
  };
  const Row rows[] = {
      {"Fallowmere.clsSettings", "General Settings", "", "Make settings for model running"},
      {"Fallowmere.clsET_ReferenceET", "Calculate Reference ET", "Tesra_RefET", "Estimate Regional RefET"},
      {"Fallowmere.clsET_CropCoefficient", "Make Kc Maps", "Tesra_KcMaker",
       "Edit Crop Coefficients Curve and Make Kc Map"},
      {"Fallowmere.clsET_CropET", "Estimate Crop ET", "", ""},
      {"Fallowmere.clsPPT", "Precipitation Estimation", "PPTInter", "Estimate spatially distributed precipitation"},
      {"Fallowmere.clsIR_NIR", "Estimate Crop Water Requirement", "", "Estimate Irrigation Water Requirement"},
      {"Fallowmere.clsIR_EFF", "Estimate Irrigation Efficiency", "WaterUseRst", "Show the Results"},
      {"Fallowmere.clsIR_IRR", "Estimate Irrigation Water Requirement", "WaterUseRst",
       "Estimate Irrigation Water Requirement"},
  };
  // The rows are matched to the identifiers by index, so their order is part of the check, and the
  // sizes must agree before either list is indexed.
  ASSERT_EQ(commandProgIds().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(commandProgIds()[i], r.progId);
    auto cmd = createCommand(r.progId);
    ASSERT_TRUE(cmd) << r.progId;
    EXPECT_EQ(cmd->Caption(), r.caption);
    EXPECT_EQ(cmd->Name(), r.name);
    EXPECT_EQ(cmd->Message(), r.message);
    EXPECT_TRUE(cmd->Enabled());
    EXPECT_FALSE(cmd->Checked());
    EXPECT_EQ(cmd->Tooltip(), "");
    EXPECT_EQ(cmd->HelpFile(), "");
    EXPECT_EQ(cmd->HelpContextID(), 0);
    EXPECT_EQ(cmd->Bitmap(), 0);
    EXPECT_EQ(cmd->Category(), "Fallowmere");
    // A cast to a reference throws std::bad_cast on a mismatch, so a command of another type fails
    // the test here.
    EXPECT_EQ(dynamic_cast<StageCommand&>(*cmd).progId(), r.progId);
  }
  // An identifier with no command and a known class name without its prefix both give an empty
  // result.
  EXPECT_FALSE(createCommand("Fallowmere.clsModels"));
  EXPECT_FALSE(createCommand("clsSettings"));
}

TEST(Commands, ItemTreeOfTheToolbar) {
  auto tree = walkToolBar(clsToolBar_VUV{});
  ASSERT_EQ(tree.size(), 1u);
  const ItemNode& top = tree[0];
  EXPECT_TRUE(top.isMenu);
  EXPECT_EQ(top.caption, "Irrigation Water Use Estimation");
  EXPECT_FALSE(top.group);
  // Flattened: depth, identifier, group flag, as the host draws them.
  std::vector<std::tuple<int, std::string, bool>> flat;
  // Takes itself as a parameter because a lambda cannot name itself. The explicit void return type
  // is needed since the body makes the recursive call before a type could be deduced. A parent is
  // recorded before its children, which get depth + 1.
  auto visit = [&](auto&& self, const std::vector<ItemNode>& nodes, int depth) -> void {
    for (const auto& n : nodes) {
      flat.emplace_back(depth, n.progId, n.group);
      self(self, n.children, depth + 1);
    }
  };
  visit(visit, top.children, 0);
  // A flag that was never written shows up as false here: clsET_ReferenceET, nullopt in the item
  // table, looks the same as clsSettings, which writes false.
  const std::vector<std::tuple<int, std::string, bool>> expected = {
      {0, "Fallowmere.clsSettings", false},       {0, "Fallowmere.clsMenu_VUV_IR_ET", true},
      {1, "Fallowmere.clsET_ReferenceET", false}, {1, "Fallowmere.clsET_CropCoefficient", true},
      {1, "Fallowmere.clsET_CropET", true},       {0, "Fallowmere.clsPPT", true},
      {0, "Fallowmere.clsMenu_VUV_IR_IRR", true}, {1, "Fallowmere.clsIR_NIR", true},
      {1, "Fallowmere.clsIR_EFF", true},          {1, "Fallowmere.clsIR_IRR", true},
  };
  EXPECT_EQ(flat, expected);
}

TEST(Commands, ClickRunsTheRegisteredStageWithTheContext) {
  TestApplication app;
  std::string seenPath;
  app.registry.set("Fallowmere.clsET_ReferenceET", [&](RunContext& c) {
    seenPath = c.settingsPath;
    c.monitor.setMessage("ran");
  });
  clsET_ReferenceET cmd;
  cmd.OnClick();  // before OnCreate there is no host to run in
  EXPECT_TRUE(seenPath.empty());
  cmd.OnCreate(&app);
  EXPECT_EQ(cmd.application(), &app);
  cmd.OnClick();
  EXPECT_EQ(seenPath, "settings.inf");
  // The stage's own message must fall between the start and finish notices, so the monitor is told
  // before the stage begins and again after it returns.
  EXPECT_EQ(app.monitor.calls, (std::vector<std::string>{"run starting", "message: ran", "run finished"}));
  EXPECT_TRUE(app.ui.entries().empty());
}

// The monitor hears of every run's start and end with its outcome; the two
// commands that only open a dialog leave it alone; a click that arrives while
// a run goes starts nothing.
TEST(Commands, RunOutcomeReachesTheMonitorAndClicksDuringARunAreDropped) {
  struct Row {
    const char* progId;
    std::function<void(RunContext&)> stage;
    std::vector<std::string> calls;
  };
  // A stage reports its outcome in three ways: returning normally counts as finished, an exception
  // counts as failed, and a value stored through c.outcome is taken as it stands even though the
  // stage returns normally.
  std::vector<Row> rows = {
      {"Fallowmere.clsET_CropET", [](RunContext&) {}, {"run starting", "run finished"}},
      {"Fallowmere.clsPPT",
       [](RunContext&) { throw IoError("Cannot open /x/stations.shp"); },
       {"run starting", "run failed"}},
      {"Fallowmere.clsIR_NIR", [](RunContext& c) { *c.outcome = RunOutcome::Failed; }, {"run starting", "run failed"}},
      {"Fallowmere.clsIR_IRR",
       [](RunContext& c) { *c.outcome = RunOutcome::Cancelled; },
       {"run starting", "run cancelled"}},
      {"Fallowmere.clsSettings", [](RunContext&) {}, {}},
      {"Fallowmere.clsIR_EFF", [](RunContext&) {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.progId);
    TestApplication app;
    app.registry.set(row.progId, row.stage);
    auto cmd = createCommand(row.progId);
    cmd->OnCreate(&app);
    cmd->OnClick();
    EXPECT_EQ(app.monitor.calls, row.calls);
    // Must hold after the throwing row too; a flag left set would make the next row's click be
    // dropped.
    EXPECT_FALSE(aRunIsGoing());
  }

  TestApplication app;
  int inner = 0;
  auto second = createCommand("Fallowmere.clsET_CropET");
  second->OnCreate(&app);
  // Registered after second was attached and still found, because the stage is looked up no
  // earlier than the click.
  app.registry.set("Fallowmere.clsET_CropET", [&](RunContext&) { ++inner; });
  app.registry.set("Fallowmere.clsPPT", [&](RunContext& c) {
    EXPECT_TRUE(aRunIsGoing());
    ASSERT_NE(c.cancel, nullptr);  // every run gets a token, even from a host without Cancel
    EXPECT_EQ(c.commandCaption, "Precipitation Estimation");
    // Clicks another command from inside the running stage, the nested case that has to be
    // refused.
    second->OnClick();
  });
  auto first = createCommand("Fallowmere.clsPPT");
  first->OnCreate(&app);
  first->OnClick();
  // Zero after the outer run has returned shows that the nested click was neither run nor queued.
  // The same command then runs normally, taking the count to 1.
  EXPECT_EQ(inner, 0);
  second->OnClick();
  EXPECT_EQ(inner, 1);
}

TEST(Commands, ClickWithoutStageSaysSoAndStageFailureIsShown) {
  TestApplication app;
  app.registry.set("Fallowmere.clsPPT", [](RunContext&) { throw IoError("Cannot open /x/stations.shp"); });
  // Seven commands have no stage and clsPPT has one that throws. Each click adds exactly one
  // message, so msgs[i] belongs to the i-th identifier: index 4 is clsPPT, whose exception text is
  // shown unchanged, while the others quote their caption.
  for (auto id : commandProgIds()) {
    auto cmd = createCommand(id);
    cmd->OnCreate(&app);
    cmd->OnClick();
  }
  auto msgs = app.ui.messages();
  ASSERT_EQ(msgs.size(), 8u);
  EXPECT_EQ(msgs[0], "\"General Settings\" is not available yet in this version of Fallowmere.");
  EXPECT_EQ(msgs[4], "Cannot open /x/stations.shp");
  EXPECT_EQ(msgs[7], "\"Estimate Irrigation Water Requirement\" is not available yet in this version of Fallowmere.");
}

TEST(Commands, EnabledWhateverTheState) {
  clsWaterUseEstimation ext;
  for (std::int32_t state : {0, 1, -1, 12345}) {
    ext.State(state);
    // These commands are never attached to a host, so being enabled depends neither on OnCreate
    // nor on the extension's state.
    for (auto id : commandProgIds()) EXPECT_TRUE(createCommand(id)->Enabled());
  }
}

}  // namespace fallowmere
