/*
 * Gives the toolbar, its menus and its commands their identifiers and captions, and runs the stage
 * behind a clicked command. A host asks the factories for definitions by identifier, or has
 * walkToolBar turn the nested item tables into one tree. A created command does nothing on a click
 * until OnCreate has given it an application. From then on OnClick looks its identifier up in the
 * application's stage registry, so tables, factories and registry must spell each identifier
 * alike.
 */
#include "host/extension.h"

#include <exception>

#include "common/cancel.h"
#include "common/error.h"
#include "host/monitor.h"
#include "host/ui.h"

namespace fallowmere {

namespace {

constexpr std::string_view kCategory = "Fallowmere";

std::string str(std::string_view s) {
  return std::string(s);
}

}  // namespace

// "clsPPT" becomes "Fallowmere.clsPPT", the key under which OnClick looks for the stage.
std::string progIdOf(std::string_view className) {
  return str(kProgIdPrefix) + str(className);
}

// An identifier registered with an empty function counts as missing, so the caller can invoke
// whatever it gets without std::bad_function_call. The pointer leads into the map: setting the
// same identifier again changes the function behind it.
const StageRunner* StageRegistry::find(const std::string& progId) const {
  auto it = runners_.find(progId);
  return it == runners_.end() || !it->second ? nullptr : &it->second;
}

// --- extension ---

std::string clsWaterUseEstimation::Name() const {
  return "Fallowmere";
}
void clsWaterUseEstimation::Startup(const void* initializationData) {
  (void)initializationData;
}
void clsWaterUseEstimation::Shutdown() {}
std::string clsWaterUseEstimation::ProductName() const {
  return "Divazivi Dezerodizarodededi";
}
std::string clsWaterUseEstimation::Description() const {
  return "This is a ArcGIS extension for estimating regional Irrigation water use.";
}

// --- toolbar and menus ---

void ItemTable::describe(std::int32_t pos, ItemDef& itemDef) const {
  // Tested while pos is still signed: -1 cast to size_t would index far beyond the table.
  if (pos < 0 || pos >= count()) return;  // outside the table nothing is written
  const ItemEntry& item = items_[static_cast<std::size_t>(pos)];
  itemDef.ID(str(item.progId));
  // Without a value the setter is not called at all, which walkItems later reads as false.
  if (item.group) itemDef.Group(*item.group);
}

clsToolBar_VUV::clsToolBar_VUV() : ItemTable({{"Fallowmere.clsMenu_VUV_IR", std::nullopt}}) {}
std::string clsToolBar_VUV::Name() const {
  return "VUV Toolbar";
}
std::string clsToolBar_VUV::Caption() const {
  return "Tesra:  Water Use Estimation";
}

// The order here is the order of positions 0 to 3. Each identifier must be known to createMenuDef
// or createCommand, or walkToolBar throws.
clsMenu_VUV_IR::clsMenu_VUV_IR()
    : MenuDefinition("Irrigation Water Use Estimation", "Irrigation Water Use Estimation",
                     {{"Fallowmere.clsSettings", false},
                      {"Fallowmere.clsMenu_VUV_IR_ET", true},
                      {"Fallowmere.clsPPT", true},
                      {"Fallowmere.clsMenu_VUV_IR_IRR", true}}) {}

clsMenu_VUV_IR_ET::clsMenu_VUV_IR_ET()
    : MenuDefinition("", "Evapotranspiration Estimation",
                     {{"Fallowmere.clsET_ReferenceET", std::nullopt},
                      {"Fallowmere.clsET_CropCoefficient", true},
                      {"Fallowmere.clsET_CropET", true}}) {}

clsMenu_VUV_IR_IRR::clsMenu_VUV_IR_IRR()
    : MenuDefinition("", "Crop Irrigation Water Requirement",
                     {{"Fallowmere.clsIR_NIR", true}, {"Fallowmere.clsIR_EFF", true}, {"Fallowmere.clsIR_IRR", true}}) {
}

// --- commands ---

StageCommand::StageCommand(std::string_view className, std::string caption, std::string name, std::string message)
    : progId_(progIdOf(className)),
      caption_(std::move(caption)),
      name_(std::move(name)),
      message_(std::move(message)) {}

std::string StageCommand::Category() const {
  return str(kCategory);
}

std::string stageNotAvailableText(const std::string& caption) {
  return "\"" + caption + "\" is not available yet in this version of Fallowmere.";
}

namespace {
int runsGoing = 0;  // clicks run on the host's user-interface thread only
}  // namespace

bool aRunIsGoing() {
  return runsGoing > 0;
}

void StageCommand::OnClick() {
  if (application_ == nullptr) return;  // the host never handed over its application
  // A click that reaches us while a run goes (the host lets the monitor's
  // Cancel through) must not start a second run inside the first.
  if (aRunIsGoing()) return;
  RunContext context = application_->runContext();
  context.commandCaption = caption_;
  // Looked up before the run is counted or the monitor told, so a missing stage leaves nothing to
  // undo.
  const StageRunner* run = application_->stages().find(progId_);
  if (run == nullptr) {
    context.ui.message(stageNotAvailableText(caption_));
    return;
  }
  // The destructor lowers the count however the click ends, by return or exception. A click
  // arriving during the run sees 1 and returns; a count left at 1 would block every later click.
  struct Going {
    Going() { ++runsGoing; }
    ~Going() { --runsGoing; }
  } going;
  // Stands in when the host has no token, so a stage started by a click always gets a non-null
  // one. It lives only until OnClick returns, so a stage must not keep the pointer.
  CancelToken ownToken;
  CancelToken* token = application_->cancelToken();
  if (token == nullptr) token = &ownToken;
  token->reset();
  context.cancel = token;
  RunOutcome outcome = RunOutcome::Completed;
  context.outcome = &outcome;
  if (!opensDialogOnly_) context.monitor.runStarting(application_->cancelToken());
  // A stage reports its own failures; whatever still escapes must not reach
  // the host's event loop, which would end the host.
  try {
    (*run)(context);
  } catch (const std::exception& e) {
    // Replaces whatever outcome the stage had set before it threw.
    outcome = RunOutcome::Failed;
    context.ui.message(e.what());
  }
  // Placed after the catch, so a run that failed with an exception is closed too. It tests the
  // same flag as runStarting, which keeps the two calls paired.
  if (!opensDialogOnly_) context.monitor.runFinished(outcome);
}

clsSettings::clsSettings() : StageCommand("clsSettings", "General Settings", "", "Make settings for model running") {
  opensDialogOnly_ = true;
}
clsET_ReferenceET::clsET_ReferenceET()
    : StageCommand("clsET_ReferenceET", "Calculate Reference ET", "Tesra_RefET", "Estimate Regional RefET") {}
clsET_CropCoefficient::clsET_CropCoefficient()
    : StageCommand("clsET_CropCoefficient", "Make Kc Maps", "Tesra_KcMaker",
                   "Edit Crop Coefficients Curve and Make Kc Map") {}
clsET_CropET::clsET_CropET() : StageCommand("clsET_CropET", "Estimate Crop ET", "", "") {}
clsPPT::clsPPT()
    : StageCommand("clsPPT", "Precipitation Estimation", "PPTInter", "Estimate spatially distributed precipitation") {}
clsIR_NIR::clsIR_NIR()
    : StageCommand("clsIR_NIR", "Estimate Crop Water Requirement", "", "Estimate Irrigation Water Requirement") {}
clsIR_EFF::clsIR_EFF()
    : StageCommand("clsIR_EFF", "Estimate Irrigation Efficiency", "WaterUseRst", "Show the Results") {
  opensDialogOnly_ = true;
}
clsIR_IRR::clsIR_IRR()
    : StageCommand("clsIR_IRR", "Estimate Irrigation Water Requirement", "WaterUseRst",
                   "Estimate Irrigation Water Requirement") {}

// --- registration ---

std::string_view toolBarProgId() {
  return "Fallowmere.clsToolBar_VUV";
}

std::unique_ptr<IToolBarDef> createToolBarDef(std::string_view progId) {
  if (progId == toolBarProgId()) return std::make_unique<clsToolBar_VUV>();
  return nullptr;
}

// Null means "not a menu" to walkItems, which then tries the identifier as a command.
std::unique_ptr<IMenuDef> createMenuDef(std::string_view progId) {
  if (progId == "Fallowmere.clsMenu_VUV_IR") return std::make_unique<clsMenu_VUV_IR>();
  if (progId == "Fallowmere.clsMenu_VUV_IR_ET") return std::make_unique<clsMenu_VUV_IR_ET>();
  if (progId == "Fallowmere.clsMenu_VUV_IR_IRR") return std::make_unique<clsMenu_VUV_IR_IRR>();
  return nullptr;
}

// A new command needs its line here and in commandProgIds, and an entry in a menu's table to
// appear in the tree.
std::unique_ptr<ICommand> createCommand(std::string_view progId) {
  if (progId == "Fallowmere.clsSettings") return std::make_unique<clsSettings>();
  if (progId == "Fallowmere.clsET_ReferenceET") return std::make_unique<clsET_ReferenceET>();
  if (progId == "Fallowmere.clsET_CropCoefficient") return std::make_unique<clsET_CropCoefficient>();
  if (progId == "Fallowmere.clsET_CropET") return std::make_unique<clsET_CropET>();
  if (progId == "Fallowmere.clsPPT") return std::make_unique<clsPPT>();
  if (progId == "Fallowmere.clsIR_NIR") return std::make_unique<clsIR_NIR>();
  if (progId == "Fallowmere.clsIR_EFF") return std::make_unique<clsIR_EFF>();
  if (progId == "Fallowmere.clsIR_IRR") return std::make_unique<clsIR_IRR>();
  return nullptr;
}

// Listed in the order in which a walk of the toolbar meets the commands.
std::vector<std::string_view> commandProgIds() {
  return {"Fallowmere.clsSettings",
          "Fallowmere.clsET_ReferenceET",
          "Fallowmere.clsET_CropCoefficient",
          "Fallowmere.clsET_CropET",
          "Fallowmere.clsPPT",
          "Fallowmere.clsIR_NIR",
          "Fallowmere.clsIR_EFF",
          "Fallowmere.clsIR_IRR"};
}

namespace {

// The toolbar is depth 0 and its menu 1, with that menu's submenus at 2; depth 8 still passes and
// 9 throws.
constexpr int kMaxMenuDepth = 8;  // guards against a menu that contains itself

// A template because toolbar and menu definitions share these members but no base class.
template <typename Def>
std::vector<ItemNode> walkItems(const Def& def, int depth) {
  if (depth > kMaxMenuDepth) throw Error("Menu definitions nest too deeply (a menu contains itself?)");
  std::vector<ItemNode> items;
  for (std::int32_t pos = 0; pos < def.ItemCount(); ++pos) {
    // Fresh for each position, so an identifier or group flag from the previous item cannot carry
    // over.
    RecordedItemDef item;
    def.GetItemInfo(pos, item);
    if (!item.id) throw Error("Item " + std::to_string(pos) + " of \"" + def.Caption() + "\" has no identifier");
    ItemNode node;
    node.progId = *item.id;
    node.group = item.group.value_or(false);
    // The definition made here lasts only for this branch, so its caption and children are copied
    // into the node. The command made in the other branch only proves that the identifier is known
    // and is dropped at once, leaving the node's caption empty.
    if (auto menu = createMenuDef(node.progId)) {
      node.isMenu = true;
      node.caption = menu->Caption();
      node.children = walkItems(*menu, depth + 1);
    } else if (!createCommand(node.progId)) {
      throw Error("Unknown item \"" + node.progId + "\" in \"" + def.Caption() + "\"");
    }
    items.push_back(std::move(node));
  }
  return items;
}

}  // namespace

std::vector<ItemNode> walkToolBar(const IToolBarDef& toolBar) {
  return walkItems(toolBar, 0);
}

}  // namespace fallowmere
