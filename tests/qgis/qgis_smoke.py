# Runs inside QGIS (qgis --code): checks the Fallowmere toolbar and menus,
# opens and closes "General Settings", runs "Calculate Reference ET" when the
# settings for a region are in place, takes a screenshot and quits. Every
# finding goes to result.json in FALLOWMERE_SMOKE_OUT; the calling script
# judges it.
import json
import os
import traceback

from qgis.PyQt.QtCore import QTimer
from qgis.PyQt.QtGui import QGuiApplication
from qgis.PyQt.QtWidgets import QApplication, QMenu, QMessageBox, QToolBar, QToolButton
from qgis.core import QgsProject, QgsRasterLayer
from qgis.utils import iface

OUT = os.environ["FALLOWMERE_SMOKE_OUT"]
RUN_REFET = os.environ.get("FALLOWMERE_SMOKE_REFET", "") == "1"
result = {"errors": [], "messages": [], "steps": []}


def fail(text):
    result["errors"].append(text)


def check(condition, text):
    if not condition:
        fail(text)


def finish():
    try:
        for layer in list(QgsProject.instance().mapLayers().values()):
            QgsProject.instance().removeMapLayer(layer.id())
        QgsProject.instance().setDirty(False)
    finally:
        with open(os.path.join(OUT, "result.json"), "w") as f:
            json.dump(result, f, indent=1)
        iface.actionExit().trigger()


def step(fn):
    # One step of the chain; a Python error is a finding, and the run ends.
    def run():
        try:
            result["steps"].append(fn.__name__)
            fn()
        except Exception:
            fail(traceback.format_exc())
            finish()
    return run


# Modal message boxes are answered as a person would: read, then OK.
def answer_message_boxes():
    w = QApplication.activeModalWidget()
    if isinstance(w, QMessageBox):
        result["messages"].append(w.text())
        w.button(QMessageBox.Ok).click() if w.button(QMessageBox.Ok) else w.reject()


answerer = QTimer()
answerer.setInterval(100)
answerer.timeout.connect(answer_message_boxes)

EXPECTED_TREE = [
    ("action", "Fallowmere.clsSettings", "General Settings", "Make settings for model running"),
    ("separator",),
    ("menu", "Fallowmere.clsMenu_VUV_IR_ET", "Evapotranspiration Estimation", [
        ("action", "Fallowmere.clsET_ReferenceET", "Calculate Reference ET", "Estimate Regional RefET"),
        ("separator",),
        ("action", "Fallowmere.clsET_CropCoefficient", "Make Kc Maps", "Edit Crop Coefficients Curve and Make Kc Map"),
        ("separator",),
        ("action", "Fallowmere.clsET_CropET", "Estimate Crop ET", ""),
    ]),
    ("separator",),
    ("action", "Fallowmere.clsPPT", "Precipitation Estimation", "Estimate spatially distributed precipitation"),
    ("separator",),
    ("menu", "Fallowmere.clsMenu_VUV_IR_IRR", "Crop Irrigation Water Requirement", [
        ("separator",),
        ("action", "Fallowmere.clsIR_NIR", "Estimate Crop Water Requirement", "Estimate Irrigation Water Requirement"),
        ("separator",),
        ("action", "Fallowmere.clsIR_EFF", "Estimate Irrigation Efficiency", "Show the Results"),
        ("separator",),
        ("action", "Fallowmere.clsIR_IRR", "Estimate Irrigation Water Requirement",
         "Estimate Irrigation Water Requirement"),
    ]),
]


def describe(menu):
    items = []
    for a in menu.actions():
        if a.isSeparator():
            items.append(("separator",))
        elif a.menu() is not None:
            items.append(("menu", a.menu().objectName(), a.text(), describe(a.menu())))
        else:
            items.append(("action", a.objectName(), a.text(), a.statusTip()))
    return items


def to_lists(tree):
    return json.loads(json.dumps(tree))


state = {}


@step
def check_toolbar():
    bar = iface.mainWindow().findChild(QToolBar, "Fallowmere.clsToolBar_VUV")
    if bar is None:
        fail("toolbar Fallowmere.clsToolBar_VUV not found")
        return finish()
    check(bar.windowTitle() == "Tesra:  Water Use Estimation", "toolbar title: %r" % bar.windowTitle())
    check(bar.isVisible(), "toolbar not visible")
    actions = bar.actions()
    check(len(actions) == 1, "toolbar items: %d" % len(actions))
    top = actions[0].menu() if actions else None
    if top is None:
        fail("the toolbar's item is no menu")
        return finish()
    check(actions[0].text() == "Irrigation Water Use Estimation", "menu caption: %r" % actions[0].text())
    tree = to_lists(describe(top))
    result["tree"] = tree
    check(tree == to_lists(EXPECTED_TREE), "menu tree differs from the definitions")
    button = bar.widgetForAction(actions[0])
    check(isinstance(button, QToolButton) and button.popupMode() == QToolButton.InstantPopup,
          "the menu is not a drop-down button")
    state["top"] = top
    state["button"] = button
    # Show the menu and the evapotranspiration submenu for the screenshot.
    top.popup(button.mapToGlobal(button.rect().bottomLeft()))
    QTimer.singleShot(300, open_submenu)


@step
def open_submenu():
    top = state["top"]
    et = iface.mainWindow().findChild(QMenu, "Fallowmere.clsMenu_VUV_IR_ET")
    top.setActiveAction(et.menuAction())
    et.popup(top.mapToGlobal(top.actionGeometry(et.menuAction()).topRight()))
    QTimer.singleShot(400, screenshot_menus)


@step
def screenshot_menus():
    QGuiApplication.primaryScreen().grabWindow(0).save(os.path.join(OUT, "qgis-menus.png"))
    for m in iface.mainWindow().findChildren(QMenu):
        if m.objectName().startswith("Fallowmere."):
            m.hide()
    QTimer.singleShot(100, open_settings)


@step
def open_settings():
    QTimer.singleShot(800, inspect_settings)
    action = [a for a in state["top"].actions() if a.objectName() == "Fallowmere.clsSettings"][0]
    action.trigger()  # returns when the dialog has closed
    result["settings_closed"] = True
    QTimer.singleShot(100, run_refet)


@step
def inspect_settings():
    dialog = QApplication.activeModalWidget()
    if dialog is None or dialog.objectName() != "frmSettings":
        fail("General Settings did not open modally: %r" % (dialog.objectName() if dialog else None))
        if dialog is not None:
            dialog.reject()
        return
    result["settings_title"] = dialog.windowTitle()
    check(dialog.windowTitle() == "General Settings", "settings title %r" % dialog.windowTitle())
    from qgis.PyQt.QtWidgets import QPushButton, QComboBox
    for name in ["cmdOK", "cmdDone", "cmdCancel", "cmdSaveAs", "cmdLoadSettingFile"]:
        check(dialog.findChild(QPushButton, name) is not None, "settings button %s missing" % name)
    method = dialog.findChild(QComboBox, "cboRefETMethods")
    result["settings_method"] = method.currentText() if method else None
    dialog.grab().save(os.path.join(OUT, "qgis-settings.png"))
    dialog.findChild(QPushButton, "cmdCancel").click()


@step
def run_refet():
    action = iface.mainWindow().findChild(QMenu, "Fallowmere.clsMenu_VUV_IR_ET").actions()[0]
    check(action.objectName() == "Fallowmere.clsET_ReferenceET", "first ET item %r" % action.objectName())
    before = len(result["messages"])
    answerer.start()
    action.trigger()
    answerer.stop()
    shown = result["messages"][before:]
    result["refet_messages"] = shown
    not_available = any("is not available yet" in m for m in shown)
    if not_available:
        result["refet_skipped"] = "the reference ET stage is not part of this build: " + shown[0]
    elif not RUN_REFET:
        result["refet_skipped"] = "no sample region settings were prepared"
    else:
        layers = [l for l in QgsProject.instance().mapLayers().values() if l.name().startswith("RefET_")]
        result["refet_layers"] = sorted(l.name() for l in layers)
        check(len(layers) > 0, "no RefET layers in the project after the run")
        for l in layers:
            check(isinstance(l, QgsRasterLayer) and l.renderer() is not None
                  and l.renderer().type() == "singlebandpseudocolor",
                  "layer %s is not drawn with the two-colour ramp" % l.name())
        # The monitor stays until the user closes it; the run has enabled "Close".
        from qgis.PyQt.QtWidgets import QWidget, QPushButton, QLabel
        monitor = [w for w in QApplication.topLevelWidgets() if w.objectName() == "frmMonitor" and w.isVisible()]
        if monitor:
            result["monitor_status"] = monitor[0].findChild(QLabel, "lblStatus").text()
            close = monitor[0].findChild(QPushButton, "cmdClose")
            check(close.isEnabled(), "the monitor's Close button is still disabled after the run")
            close.click()
    QTimer.singleShot(300, run_precipitation_and_nir)


def trigger_command(prog_id):
    # Runs one command as a click on its menu item; gives the messages it showed.
    from qgis.PyQt.QtWidgets import QAction
    actions = [a for a in iface.mainWindow().findChildren(QAction) if a.objectName() == prog_id]
    check(len(actions) > 0, "no menu item %s" % prog_id)
    if not actions:
        return []
    before = len(result["messages"])
    answerer.start()
    actions[0].trigger()
    answerer.stop()
    return result["messages"][before:]


def ramp_layers(prefix):
    layers = [l for l in QgsProject.instance().mapLayers().values() if l.name().startswith(prefix)]
    for l in layers:
        check(isinstance(l, QgsRasterLayer) and l.renderer() is not None
              and l.renderer().type() == "singlebandpseudocolor",
              "layer %s is not drawn with the two-colour ramp" % l.name())
    return sorted(l.name() for l in layers)


@step
def run_precipitation_and_nir():
    # "Precipitation Estimation" (EDK) on the sample region, then "Net Irrigation
    # Requirement", which needs the crop ET grids of the same months.
    shown = trigger_command("Fallowmere.clsPPT")
    result["ppt_messages"] = shown
    if any("is not available yet" in m for m in shown):
        result["ppt_skipped"] = "the precipitation stage is not part of this build: " + shown[0]
    elif not RUN_REFET:
        result["ppt_skipped"] = "no sample region settings were prepared"
    else:
        check(shown[:1] == ["Using EDK to interpolate precipitation..."], "ppt messages %r" % shown[:2])
        for mon in ("Apr", "May", "Jun"):
            check("PPT Calculation for %s is Over!" % mon in shown, "no end-of-month message for %s" % mon)
        result["ppt_layers"] = ramp_layers("PPT_")
        check(result["ppt_layers"] == ["PPT_Apr", "PPT_Jun", "PPT_May"], "PPT layers %r" % result["ppt_layers"])
    # The crop ET grids come from the command line (the Kc maps need the Kc-Map
    # Maker's dialog in QGIS); the net requirement then runs in QGIS on them.
    tool, settings = os.environ.get("FALLOWMERE_SMOKE_TOOL", ""), os.environ.get("FALLOWMERE_SMOKE_SETTINGS", "")
    if RUN_REFET and tool and settings:
        import subprocess
        for args in (["kc", "maps", "--field", "CropType", "--cellsize", "100"], ["cropet"]):
            done = subprocess.run([tool, "--settings", settings] + args, capture_output=True, text=True)
            result.setdefault("crop_et_runs", []).append([args[0], done.returncode, done.stderr[-300:]])
        # Its layers came in through the files, not the project: only NIR_ is looked for below.
    shown = trigger_command("Fallowmere.clsIR_NIR")
    result["nir_messages"] = shown
    if any("is not available yet" in m for m in shown):
        result["nir_skipped"] = "the net requirement stage is not part of this build: " + shown[0]
    elif RUN_REFET:
        missing_et = [m for m in shown if m.startswith("The grid ET_")]
        if missing_et:
            result["nir_skipped"] = "no crop ET grids in the output folder: " + missing_et[0]
        else:
            check(shown == [], "nir messages %r" % shown)
            result["nir_layers"] = ramp_layers("NIR_")
            check(result["nir_layers"] == ["NIR_Apr", "NIR_Jun", "NIR_May"], "NIR layers %r" % result["nir_layers"])
            tables = [l.name() for l in QgsProject.instance().mapLayers().values() if l.name() == "StatNIR"]
            check(tables == ["StatNIR"], "StatNIR is not in the project")
    QTimer.singleShot(300, screenshot_main)


@step
def screenshot_main():
    iface.mainWindow().grab().save(os.path.join(OUT, "qgis-main-window.png"))
    finish()


QTimer.singleShot(500, check_toolbar)
