#pragma once
// The extension, its toolbar, menus and commands as the host sees them. The
// interfaces carry the members a host asks of each item; the classes below
// give their values. Any host (the QGIS plugin, tests) builds its toolbar by
// walking the definitions; nothing here knows about windows.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fallowmere {

class Ui;
class Map;
class Monitor;
class CancelToken;
enum class RunOutcome;
struct StageResult;

// How a host runs the work a command's dialog starts ("Make Kc Maps", "Make
// Map"): it times the work and keeps its run record.
using StageWorkRunner = std::function<StageResult(const std::function<StageResult()>& work)>;

// What a stage gets for one click.
struct RunContext {
  std::string settingsPath;  // the settings file the stage loads ("VUV.inf")
  Ui& ui;
  Map* map;  // focus map of the host document; null when the host has none
  Monitor& monitor;
  // Set by the host (the monitor's Cancel) to stop the run after its current
  // step or month; null when the host cannot cancel.
  const CancelToken* cancel = nullptr;
  // The stage says how it ended; a stage that says nothing completed.
  RunOutcome* outcome = nullptr;
  // The command's caption, for what the host names after the run (its layer group).
  std::string commandCaption = {};
  // Runs the work a dialog of this command starts; the dialog calls the work
  // itself when the host keeps no record.
  StageWorkRunner runWork = {};
};

using StageRunner = std::function<void(RunContext&)>;

// The stage behind each command, by the command's programmatic identifier.
class StageRegistry {
 public:
  void set(const std::string& progId, StageRunner runner) { runners_[progId] = std::move(runner); }
  const StageRunner* find(const std::string& progId) const;

 private:
  std::map<std::string, StageRunner, std::less<>> runners_;
};

// The stages the core provides fill a registry through registerCoreStages
// (app/stages.h), above the stages.

// The host application a command receives in OnCreate.
class IApplication {
 public:
  virtual ~IApplication() = default;
  virtual RunContext runContext() = 0;
  virtual const StageRegistry& stages() const = 0;
  // The token the host's Cancel sets; null when the host has no Cancel.
  virtual CancelToken* cancelToken() { return nullptr; }
};

// True while a command's click is running its stage: the host drops any
// other click until it returns.
bool aRunIsGoing();

class IExtension {
 public:
  virtual ~IExtension() = default;
  virtual std::string Name() const = 0;
  virtual void Startup(const void* initializationData) = 0;
  virtual void Shutdown() = 0;
};

class IExtensionConfig {
 public:
  virtual ~IExtensionConfig() = default;
  virtual std::string ProductName() const = 0;
  virtual std::string Description() const = 0;
  virtual std::int32_t State() const = 0;
  virtual void State(std::int32_t value) = 0;
};

// The host's description of one toolbar or menu item, written by GetItemInfo.
// A failure of a setter propagates out of GetItemInfo to the host.
class ItemDef {
 public:
  virtual ~ItemDef() = default;
  virtual void ID(const std::string& progId) = 0;
  virtual void Group(bool group) = 0;
};

// An item definition that keeps what was written, and whether it was.
class RecordedItemDef : public ItemDef {
 public:
  void ID(const std::string& value) override { id = value; }
  void Group(bool value) override { group = value; }
  std::optional<std::string> id;
  std::optional<bool> group;
};

class IToolBarDef {
 public:
  virtual ~IToolBarDef() = default;
  virtual std::int32_t ItemCount() const = 0;
  virtual void GetItemInfo(std::int32_t pos, ItemDef& itemDef) const = 0;
  virtual std::string Name() const = 0;
  virtual std::string Caption() const = 0;
};

class IMenuDef {
 public:
  virtual ~IMenuDef() = default;
  virtual std::int32_t ItemCount() const = 0;
  virtual void GetItemInfo(std::int32_t pos, ItemDef& itemDef) const = 0;
  virtual std::string Name() const = 0;
  virtual std::string Caption() const = 0;
};

class ICommand {
 public:
  virtual ~ICommand() = default;
  virtual bool Enabled() const = 0;
  virtual bool Checked() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string Caption() const = 0;
  virtual std::string Tooltip() const = 0;
  virtual std::string Message() const = 0;
  virtual std::string HelpFile() const = 0;
  virtual std::int32_t HelpContextID() const = 0;
  virtual std::int32_t Bitmap() const = 0;
  virtual std::string Category() const = 0;
  virtual void OnCreate(IApplication* hook) = 0;
  virtual void OnClick() = 0;
};

// Programmatic identifiers: "Fallowmere." & class name.
inline constexpr std::string_view kProgIdPrefix = "Fallowmere.";
std::string progIdOf(std::string_view className);

class clsWaterUseEstimation : public IExtension, public IExtensionConfig {
 public:
  std::string Name() const override;
  void Startup(const void* initializationData) override;
  void Shutdown() override;
  std::string ProductName() const override;
  std::string Description() const override;
  std::int32_t State() const override { return state_; }
  void State(std::int32_t value) override { state_ = value; }

 private:
  std::int32_t state_ = 0;
};

// One item of a toolbar or menu: its identifier and whether GetItemInfo
// writes the group flag, and with which value.
struct ItemEntry {
  std::string_view progId;
  std::optional<bool> group;
};

// Toolbar and menus share their table-driven GetItemInfo.
class ItemTable {
 protected:
  explicit ItemTable(std::vector<ItemEntry> items) : items_(std::move(items)) {}
  std::int32_t count() const { return static_cast<std::int32_t>(items_.size()); }
  void describe(std::int32_t pos, ItemDef& itemDef) const;

 private:
  std::vector<ItemEntry> items_;
};

class clsToolBar_VUV : public IToolBarDef, private ItemTable {
 public:
  clsToolBar_VUV();
  std::int32_t ItemCount() const override { return count(); }
  void GetItemInfo(std::int32_t pos, ItemDef& itemDef) const override { describe(pos, itemDef); }
  std::string Name() const override;
  std::string Caption() const override;
};

class MenuDefinition : public IMenuDef, private ItemTable {
 public:
  std::int32_t ItemCount() const override { return count(); }
  void GetItemInfo(std::int32_t pos, ItemDef& itemDef) const override { describe(pos, itemDef); }
  std::string Name() const override { return name_; }
  std::string Caption() const override { return caption_; }

 protected:
  MenuDefinition(std::string name, std::string caption, std::vector<ItemEntry> items)
      : ItemTable(std::move(items)), name_(std::move(name)), caption_(std::move(caption)) {}

 private:
  std::string name_;
  std::string caption_;
};

class clsMenu_VUV_IR : public MenuDefinition {
 public:
  clsMenu_VUV_IR();
};
class clsMenu_VUV_IR_ET : public MenuDefinition {
 public:
  clsMenu_VUV_IR_ET();
};
class clsMenu_VUV_IR_IRR : public MenuDefinition {
 public:
  clsMenu_VUV_IR_IRR();
};

// The members every command shares; a click runs the stage registered under
// the command's identifier, or says that the stage is not available yet.
class StageCommand : public ICommand {
 public:
  bool Enabled() const override { return true; }
  bool Checked() const override { return false; }
  std::string Name() const override { return name_; }
  std::string Caption() const override { return caption_; }
  std::string Tooltip() const override { return {}; }
  std::string Message() const override { return message_; }
  std::string HelpFile() const override { return {}; }
  std::int32_t HelpContextID() const override { return 0; }
  std::int32_t Bitmap() const override { return 0; }
  std::string Category() const override;
  void OnCreate(IApplication* hook) override { application_ = hook; }
  void OnClick() override;

  const std::string& progId() const { return progId_; }
  IApplication* application() const { return application_; }

 protected:
  StageCommand(std::string_view className, std::string caption, std::string name, std::string message);
  // Commands that only show a dialog are no run: the monitor is left alone.
  bool opensDialogOnly_ = false;

 private:
  std::string progId_;
  std::string caption_;
  std::string name_;
  std::string message_;
  IApplication* application_ = nullptr;
};

class clsSettings : public StageCommand {
 public:
  clsSettings();
};
class clsET_ReferenceET : public StageCommand {
 public:
  clsET_ReferenceET();
};
class clsET_CropCoefficient : public StageCommand {
 public:
  clsET_CropCoefficient();
};
class clsET_CropET : public StageCommand {
 public:
  clsET_CropET();
};
class clsPPT : public StageCommand {
 public:
  clsPPT();
};
class clsIR_NIR : public StageCommand {
 public:
  clsIR_NIR();
};
class clsIR_EFF : public StageCommand {
 public:
  clsIR_EFF();
};
class clsIR_IRR : public StageCommand {
 public:
  clsIR_IRR();
};

// The text a click shows while its stage is not part of this build.
std::string stageNotAvailableText(const std::string& caption);

// Creating the registered classes by identifier, as a host does.
std::unique_ptr<IToolBarDef> createToolBarDef(std::string_view progId);
std::unique_ptr<IMenuDef> createMenuDef(std::string_view progId);
std::unique_ptr<ICommand> createCommand(std::string_view progId);
// The identifiers of the one toolbar and of the eight commands.
std::string_view toolBarProgId();
std::vector<std::string_view> commandProgIds();

// The item tree a host builds from the definitions: a node is a submenu
// (with children) or a command.
struct ItemNode {
  std::string progId;
  bool group = false;  // the host draws a separator before the item
  bool isMenu = false;
  std::string caption;  // menus only; a command's caption comes from the command
  std::vector<ItemNode> children;
};
// Walks a toolbar: one GetItemInfo per position, submenus recursively. An
// identifier that names neither a menu nor a command throws Error.
std::vector<ItemNode> walkToolBar(const IToolBarDef& toolBar);

}  // namespace fallowmere
