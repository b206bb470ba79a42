# Runs inside QGIS (qgis --code): checks the Fallowmere toolbar and menus,
# opens and closes "General Settings", runs "Calculate Reference ET" when the
# settings for a region are in place, takes a screenshot and quits. Every
# finding goes to result.json in FALLOWMERE_SMOKE_OUT; the calling script
# judges it.
import glob
import json
import os
import subprocess
import traceback

from qgis.PyQt.QtCore import QObject, QTimer, QUrl, pyqtSlot
from qgis.PyQt.QtGui import QDesktopServices, QGuiApplication
from qgis.PyQt.QtWidgets import QAction, QApplication, QLabel, QMenu, QMessageBox, QPushButton, QToolBar, QToolButton
from qgis.PyQt.QtWidgets import QTreeView
from qgis.core import QgsProject, QgsRasterBandStats, QgsRasterLayer, QgsLayerTreeGroup
from osgeo import gdal
from qgis.utils import iface

OUT = os.environ["FALLOWMERE_SMOKE_OUT"]
RUN_REFET = os.environ.get("FALLOWMERE_SMOKE_REFET", "") == "1"
TOOL = os.environ.get("FALLOWMERE_SMOKE_TOOL", "")
SETTINGS = os.environ.get("FALLOWMERE_SMOKE_SETTINGS", "")
DEM = os.environ.get("FALLOWMERE_SMOKE_DEM", "")
OUTDIR = os.environ.get("FALLOWMERE_SMOKE_OUTWS", "")
GROUP = "Reference ET, Apr\u2013Jun 2004, method 2"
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
    QTimer.singleShot(100, first_refet)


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


def refet_action():
    action = iface.mainWindow().findChild(QMenu, "Fallowmere.clsMenu_VUV_IR_ET").actions()[0]
    check(action.objectName() == "Fallowmere.clsET_ReferenceET", "first ET item %r" % action.objectName())
    return action


def the_monitor():
    shown = [w for w in QApplication.topLevelWidgets() if w.objectName() == "frmMonitor" and w.isVisible()]
    return shown[0] if shown else None


def set_settings(*assignments):
    subprocess.run([TOOL, "--settings", SETTINGS, "settings", "set"] + list(assignments), check=True,
                   stdout=subprocess.DEVNULL)


def trigger_refet():
    """Runs the command as a click does; the modal notices are answered. Gives the texts shown."""
    before = len(result["messages"])
    answerer.start()
    refet_action().trigger()
    answerer.stop()
    return result["messages"][before:]


@step
def first_refet():
    shown = trigger_refet() if not RUN_REFET else None
    if shown is not None:
        # Without a region the click can only say what is missing.
        result["refet_messages"] = shown
        result["refet_skipped"] = "no sample region settings were prepared"
        return QTimer.singleShot(300, run_kc_maker)
    QTimer.singleShot(100, cancel_run)


@step
def cancel_run():
    # Cancel from the monitor as soon as the run reports its first grid.
    clicked = []

    def press_cancel():
        m = the_monitor()
        if m is None or clicked:
            return
        button = m.findChild(QPushButton, "cmdCancel")
        if button.isVisible() and "is ready" in m.findChild(QLabel, "lblMessage").text():
            clicked.append(m.findChild(QLabel, "lblMessage").text())
            m.grab().save(os.path.join(OUT, "qgis-monitor-running.png"))
            button.click()

    presser = QTimer()
    presser.setInterval(20)
    presser.timeout.connect(press_cancel)
    presser.start()
    shown = trigger_refet()
    presser.stop()
    m = the_monitor()
    if m is None:
        return fail("the monitor is not shown after a cancelled run")
    status = m.findChild(QLabel, "lblStatus").text()
    result["cancel"] = {"pressed_at": clicked, "status": status, "messages": shown}
    check(bool(clicked), "the monitor offered no Cancel while the run went")
    check(status == "The run was cancelled ...", "status after Cancel: %r" % status)
    check(m.findChild(QPushButton, "cmdClose").isEnabled(), "Close disabled after a cancelled run")
    check(not m.findChild(QPushButton, "cmdCancel").isVisible(), "Cancel still shown after the run")
    # No half grid under a real name, and no temporary file left.
    partial = glob.glob(os.path.join(OUTDIR, ".*partial*")) + glob.glob(os.path.join(OUTDIR, "*.partial*"))
    check(not partial, "temporary grid files left: %r" % partial)
    for tif in glob.glob(os.path.join(OUTDIR, "*.tif")):
        ds = gdal.Open(tif)
        check(ds is not None and ds.GetRasterBand(1).Checksum() >= 0, "grid %s does not read whole" % tif)
    check(not glob.glob(os.path.join(OUTDIR, "RefET_*.tif")), "RefET grids written although cancelled before them")
    m.findChild(QPushButton, "cmdClose").click()
    QTimer.singleShot(200, failed_run)


@step
def failed_run():
    set_settings("DEM=" + os.path.join(OUTDIR, "no_such_dem.tif"))
    shown = trigger_refet()
    set_settings("DEM=" + DEM)
    m = the_monitor()
    if m is None:
        return fail("the monitor is not shown after a failed run")
    status = m.findChild(QLabel, "lblStatus").text()
    close = m.findChild(QPushButton, "cmdClose")
    result["failed_run"] = {"status": status, "messages": shown}
    check(status == "The run stopped on an error ...", "status after a failed run: %r" % status)
    check(close.isEnabled(), "Close disabled after a failed run")
    close.click()
    QTimer.singleShot(200, check_monitor_closed)


@step
def check_monitor_closed():
    check(the_monitor() is None, "the monitor did not close after a failed run")
    QTimer.singleShot(100, run_refet)


@step
def run_refet():
    shown = trigger_refet()
    result["refet_messages"] = shown
    check(any("is done!" in m for m in shown), "no run notices as message boxes with the option off")
    layers = [l for l in QgsProject.instance().mapLayers().values() if l.name().startswith("RefET_")]
    result["refet_layers"] = sorted(l.name() for l in layers)
    check(len(layers) > 0, "no RefET layers in the project after the run")
    for l in layers:
        check(isinstance(l, QgsRasterLayer) and l.renderer() is not None
              and l.renderer().type() == "singlebandpseudocolor",
              "layer %s is not drawn with the two-colour ramp" % l.name())
        ds = gdal.Open(l.source())  # kept while its band is read
        band = ds.GetRasterBand(1) if ds is not None else None
        check(band is not None and band.GetDescription() == "RefET" and band.GetUnitType() == "inches per month",
              "layer %s has no band description and unit" % l.name())
        band = ds = None
    monitor = the_monitor()
    check(monitor is not None, "the monitor is not shown after the run")
    if monitor:
        result["monitor_status"] = monitor.findChild(QLabel, "lblStatus").text()
        check(monitor.findChild(QPushButton, "cmdClose").isEnabled(),
              "the monitor's Close button is still disabled after the run")
    QTimer.singleShot(100, run_again)


@step
def run_again():
    # The second run, with the run notices in the message bar: no box waits for OK.
    option = iface.mainWindow().findChild(QAction, "fallowmere.noticesInMessageBar")
    check(option is not None and not option.isChecked(), "the message bar option is missing or on by default")
    if option:
        option.setChecked(True)
    shown = trigger_refet()
    if option:
        option.setChecked(False)
    check(not any("is done!" in m for m in shown), "run notices still wait for OK with the option on: %r" % shown)
    bar_items = [w.text() for w in iface.messageBar().items()] if hasattr(iface.messageBar(), "items") else []
    result["message_bar"] = bar_items
    project = QgsProject.instance()
    names = sorted(l.name() for l in project.mapLayers().values())
    result["layer_count"] = names
    check(names.count("dem") <= 1 and names.count("stations") <= 1, "inputs added twice: %r" % names)
    refet = [n for n in names if n.startswith("RefET_")]
    check(refet == ["RefET_Apr_2", "RefET_Jun_2", "RefET_May_2"], "RefET layers after two runs: %r" % refet)
    root = project.layerTreeRoot()
    groups = [g.name() for g in root.findGroups()]
    check(groups == [GROUP], "layer groups: %r" % groups)
    group = root.findGroup(GROUP)
    if group is not None:
        check(sorted(l.name() for l in group.findLayers()) == refet, "the group does not hold the RefET layers")
        view = iface.layerTreeView()
        check(view.isExpanded(view.node2index(group)), "the result group is not opened in the Layers panel")
        children = root.children()
        points = [i for i, c in enumerate(children) if not isinstance(c, QgsLayerTreeGroup)
                  and c.layer() is not None and c.layer().type() == 0 and c.layer().geometryType() == 0]
        check(all(i < children.index(group) for i in points), "result group above point layers")
    canvas = iface.mapCanvas()
    canvas.setExtent(group.findLayers()[0].layer().extent() if group else canvas.extent())
    canvas.refresh()
    QTimer.singleShot(1200, screenshot_monitor)


@step
def screenshot_monitor():
    m = the_monitor()
    if m is not None:
        m.grab().save(os.path.join(OUT, "qgis-monitor.png"))
    QGuiApplication.primaryScreen().grabWindow(0).save(os.path.join(OUT, "qgis-result-group.png"))
    if m is not None:
        m.findChild(QPushButton, "cmdClose").click()
    QTimer.singleShot(300, run_kc_maker)


def menu_action(name):
    menu = iface.mainWindow().findChild(QMenu, "Fallowmere.clsMenu_VUV_IR_ET")
    return [a for a in menu.actions() if a.objectName() == name][0]


@step
def run_kc_maker():
    # "Make Kc Maps": the dialog is filled and its buttons clicked while it is
    # open (the timer fires inside its modal loop); then the Kc layers.
    before = len(result["messages"])
    QTimer.singleShot(800, drive_kc_editor)
    answerer.start()
    menu_action("Fallowmere.clsET_CropCoefficient").trigger()
    answerer.stop()
    shown = result["messages"][before:]
    result["kc_messages"] = shown
    check(state.get("kc_editor_driven"), "the Kc-Map Maker did not open modally")
    layers = sorted(l.name() for l in QgsProject.instance().mapLayers().values() if l.name().startswith("Kc_"))
    result["kc_layers"] = layers
    if any("is not available in this build" in m for m in shown):
        result["kc_skipped"] = "the Kc map maker is not part of this build"
        check("Kc Maps will not be generated at this time" in shown, "no message after the dialog closed without maps")
    else:
        check(layers == ["Kc_Apr_2", "Kc_Jun_2", "Kc_May_2"], "Kc layers %r" % layers)
        for l in QgsProject.instance().mapLayers().values():
            if l.name().startswith("Kc_"):
                check(l.renderer() is not None and l.renderer().type() == "singlebandpseudocolor",
                      "layer %s is not drawn with the two-colour ramp" % l.name())
    QTimer.singleShot(200, run_crop_et)


def drive_kc_editor():
    try:
        from qgis.PyQt.QtTest import QTest
        from qgis.PyQt.QtCore import Qt
        from qgis.PyQt.QtWidgets import QComboBox, QPushButton, QTableWidget, QWidget, QLineEdit
        dialog = QApplication.activeModalWidget()
        if dialog is None or dialog.objectName() != "frmKcEditor":
            fail("Make Kc Maps did not open the Kc-Map Maker: %r" % (dialog.objectName() if dialog else None))
            if dialog is not None:
                dialog.reject()
            return
        state["kc_editor_driven"] = True
        check(dialog.windowTitle() == "Kc-Map Maker", "Kc editor title %r" % dialog.windowTitle())
        fields = dialog.findChild(QComboBox, "cboFieldList")
        index = fields.findText("CropType")
        check(index >= 0, "the land cover's fields lack CropType: %r" % [fields.itemText(i) for i in range(fields.count())])
        fields.setCurrentIndex(index)
        fields.activated.emit(index)
        crops = dialog.findChild(QComboBox, "cboLuTypeList")
        result["kc_crop_types"] = [crops.itemText(i) for i in range(crops.count())]
        dialog.findChild(QPushButton, "cmdCreateDB").click()
        grid = dialog.findChild(QTableWidget, "dgdKc")
        check(grid.columnCount() == 13 and grid.rowCount() == 0, "new Kc table %dx%d" % (grid.rowCount(), grid.columnCount()))
        dialog.findChild(QPushButton, "cmdMatch").click()
        check(grid.rowCount() == crops.count() and crops.count() > 0,
              "matching gave %d rows for %d crop types" % (grid.rowCount(), crops.count()))
        grid.setCurrentCell(0, 1)
        grid.item(0, 4).setText("0,9")  # typed as a comma-decimal desktop would
        dialog.findChild(QPushButton, "cmdRefresh").click()
        check(grid.item(0, 4).text() == "0.9", "saved Kc shows %r" % grid.item(0, 4).text())
        chart = dialog.findChild(QWidget, "mPic")
        QTest.mouseDClick(chart, Qt.LeftButton)
        result["kc_table"] = dialog.findChild(QLineEdit, "txtKcDBName").text()
        dialog.grab().save(os.path.join(OUT, "qgis-kc-editor.png"))
        dialog.findChild(QPushButton, "cmdMakeMap").click()  # message boxes answered by the answerer
        if dialog.isVisible():
            dialog.findChild(QPushButton, "cmdExit").click()
    except Exception:
        fail(traceback.format_exc())
        dialog = QApplication.activeModalWidget()
        if dialog is not None:
            dialog.reject()


@step
def run_crop_et():
    before = len(result["messages"])
    answerer.start()
    menu_action("Fallowmere.clsET_CropET").trigger()
    answerer.stop()
    shown = result["messages"][before:]
    result["cropet_messages"] = shown
    if any("is not available" in m for m in shown):
        result["cropet_skipped"] = "the crop ET stage is not part of this build: " + shown[0]
    elif "kc_skipped" in result or not RUN_REFET:
        result["cropet_skipped"] = "no Kc maps or reference ET grids to multiply"
    else:
        layers = sorted(l.name() for l in QgsProject.instance().mapLayers().values() if l.name().startswith("ET_"))
        result["cropet_layers"] = layers
        check(layers == ["ET_Apr_2", "ET_Jun_2", "ET_May_2"], "crop ET layers %r" % layers)
        tables = [l.name() for l in QgsProject.instance().mapLayers().values() if l.name() == "StatCET"]
        check(tables == ["StatCET"], "StatCET is not among the project's tables")
        check(shown[-1:] == ["Potential crop ET calculation is completed ..."], "crop ET ended with %r" % shown[-1:])
    QTimer.singleShot(300, run_precipitation_and_nir)


# The irrigation efficiency dialog: questions are answered Yes, messages OK.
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
        # The ramp spans the grid's cells: their smallest and largest value
        # (the provider's figures are the stored ones, in 14 digits).
        stats = l.dataProvider().bandStatistics(1, QgsRasterBandStats.Min | QgsRasterBandStats.Max, l.extent(), 0)
        check(abs(l.renderer().classificationMin() - stats.minimumValue) < 1e-9
              and abs(l.renderer().classificationMax() - stats.maximumValue) < 1e-9,
              "layer %s is stretched over %r to %r, its cells over %r to %r"
              % (l.name(), l.renderer().classificationMin(), l.renderer().classificationMax(),
                 stats.minimumValue, stats.maximumValue))
    return sorted(l.name() for l in layers)


@step
def run_precipitation_and_nir():
    # "Precipitation Estimation" (EDK) on the sample region, then the net
    # requirement over it and the crop ET grids of the step before.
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
    QTimer.singleShot(300, run_efficiency)


def answer_efficiency_boxes():
    w = QApplication.activeModalWidget()
    if isinstance(w, QMessageBox):
        result["efficiency_messages"].append(w.text())
        b = w.button(QMessageBox.Yes) or w.button(QMessageBox.Ok)
        b.click() if b else w.reject()


efficiency_answerer = QTimer()
efficiency_answerer.setInterval(100)
efficiency_answerer.timeout.connect(answer_efficiency_boxes)


@step
def run_efficiency():
    if not RUN_REFET:
        result["efficiency_skipped"] = "no sample region settings were prepared"
        result["irr_skipped"] = "no sample region settings were prepared"
        return QTimer.singleShot(100, screenshot_main)
    result["efficiency_messages"] = []
    action = [a for a in iface.mainWindow().findChild(QMenu, "Fallowmere.clsMenu_VUV_IR_IRR").actions()
              if a.objectName() == "Fallowmere.clsIR_EFF"][0]
    QTimer.singleShot(800, drive_efficiency)
    action.trigger()  # returns when the dialog has closed
    efficiency_answerer.stop()
    out = os.environ.get("FALLOWMERE_SMOKE_OUTWS", "")
    for grid in ("IREF.tif", "faef_500.tif", "Lu_Intersected.shp"):
        check(os.path.exists(os.path.join(out, grid)), "Make Map wrote no %s in %s" % (grid, out))
    check(any(m.startswith("EF map (IREF) generated successfully in < ") for m in result["efficiency_messages"]),
          "no success message from Make Map: %r" % result["efficiency_messages"])
    QTimer.singleShot(300, run_irr)


@step
def run_irr():
    # "Estimate Irrigation Water Requirement": the IRR_ grids, StatIRR, then
    # the zonal results viewer, modal, which the test reads and closes.
    result["irr_viewer"] = {}
    QTimer.singleShot(800, read_results_viewer)
    shown = trigger_command("Fallowmere.clsIR_IRR")  # returns when the viewer has closed
    result["irr_messages"] = shown
    check(shown == [], "irr messages %r" % shown)
    result["irr_layers"] = ramp_layers("IRR_")
    check(result["irr_layers"] == ["IRR_Apr", "IRR_Jun", "IRR_May"], "IRR layers %r" % result["irr_layers"])
    tables = [l.name() for l in QgsProject.instance().mapLayers().values() if l.name() == "StatIRR"]
    check(tables == ["StatIRR"], "StatIRR is not in the project")
    viewer = result["irr_viewer"]
    check(viewer.get("title") == "Zonal Results", "the results viewer did not open: %r" % viewer)
    check(viewer.get("table", "").startswith("StatIRR"), "the viewer shows %r" % viewer.get("table"))
    check(viewer.get("note", "").startswith("Note: The shown results was obtained on "), "note %r" % viewer.get("note"))
    check(viewer.get("rows", 0) > 0, "the viewer shows no rows")
    check(viewer.get("fields", [])[:1] == ["ZoneUnit"], "viewer fields %r" % viewer.get("fields"))
    QTimer.singleShot(300, open_report)


class UrlCatcher(QObject):
    # Takes the place of the desktop's browser: the URL the plugin would open.
    def __init__(self):
        super().__init__()
        self.urls = []

    @pyqtSlot(QUrl)
    def open_url(self, url):
        self.urls.append(url)


@step
def open_report():
    # Every command run above left its record; "Open report" in the message
    # bar writes the page from them and hands it to the desktop's opener.
    records = sorted(os.listdir(os.path.join(OUTDIR, "fallowmere-run")))
    result["run_records"] = records
    for stage in ("cropet", "efficiency", "irr", "kc", "nir", "ppt", "refet"):
        check(stage + ".json" in records, "no run record of %s among %r" % (stage, records))
    buttons = [b for b in iface.messageBar().findChildren(QPushButton, "fallowmere.openReport") if b.isVisible()]
    check(len(buttons) == 1, "%d \"Open report\" buttons in the message bar" % len(buttons))
    if buttons:
        check(buttons[0].text() == "Open report", "the button reads %r" % buttons[0].text())
        catcher = UrlCatcher()
        QDesktopServices.setUrlHandler("file", catcher, "open_url")
        try:
            answerer.start()
            buttons[0].click()
            answerer.stop()
        finally:
            QDesktopServices.unsetUrlHandler("file")
        index = os.path.join(OUTDIR, "report", "index.html")
        result["report_urls"] = [u.toString() for u in catcher.urls]
        check(os.path.getsize(index) > 0 if os.path.exists(index) else False, "no report page %s" % index)
        check([u.toLocalFile() for u in catcher.urls] == [index], "the plugin opened %r" % result["report_urls"])
        left = [b for b in iface.messageBar().findChildren(QPushButton, "fallowmere.openReport") if b.isVisible()]
        check(left == [], "the offer stayed on the message bar after the click")
    QTimer.singleShot(300, screenshot_main)


@step
def read_results_viewer():
    from qgis.PyQt.QtWidgets import QComboBox, QLabel, QListWidget, QTableWidget
    dialog = QApplication.activeModalWidget()
    if dialog is None or dialog.objectName() != "frmStatistics":
        fail("the results viewer did not open modally: %r" % (dialog.objectName() if dialog else None))
        if dialog is not None:
            dialog.reject()
        return
    fields = dialog.findChild(QListWidget, "lstContent")
    result["irr_viewer"] = {
        "title": dialog.windowTitle(),
        "table": dialog.findChild(QComboBox, "cboRst").currentText(),
        "note": dialog.findChild(QLabel, "lblNote").text(),
        "rows": dialog.findChild(QTableWidget, "dgdResult").rowCount(),
        "fields": [fields.item(i).text() for i in range(fields.count())],
    }
    dialog.grab().save(os.path.join(OUT, "qgis-results-viewer.png"))
    dialog.accept()


@step
def drive_efficiency():
    from qgis.PyQt.QtWidgets import QPushButton, QComboBox, QLineEdit, QTableWidget
    dialog = QApplication.activeModalWidget()
    if dialog is None or dialog.objectName() != "frmEfficiency":
        fail("Irrigation Efficiency did not open modally: %r" % (dialog.objectName() if dialog else None))
        if dialog is not None:
            dialog.reject()
        return
    check(dialog.windowTitle() == "Interactive Mapping of Feild Application Efficiency of Irrigation",
          "efficiency title %r" % dialog.windowTitle())
    database = dialog.findChild(QLineEdit, "txtIRDB").text()
    check(database.endswith("IrDB.sqlite"), "proposed irrigation database %r" % database)
    efficiency_answerer.start()
    dialog.findChild(QPushButton, "cmdApplyIRDB").click()
    zones = dialog.findChild(QComboBox, "cmbZone")
    result["efficiency_zones"] = [zones.itemText(i) for i in range(zones.count())]
    if zones.count() == 0:
        fail("no zones listed after Apply: %r" % result["efficiency_messages"])
        return dialog.reject()
    dialog.findChild(QLineEdit, "txtCvef").setText("0.9")
    zones.setCurrentIndex(0)
    zones.activated.emit(0)
    rows = dialog.findChild(QTableWidget, "dgdFieldEF").rowCount()
    check(rows > 0, "no crop rows for the zone")
    dialog.grab().save(os.path.join(OUT, "qgis-efficiency.png"))
    dialog.findChild(QPushButton, "cmdEFMap").click()
    if dialog.isVisible():
        fail("the dialog stayed open after Make Map: %r" % result["efficiency_messages"])
        dialog.reject()


@step
def screenshot_main():
    iface.mainWindow().grab().save(os.path.join(OUT, "qgis-main-window.png"))
    finish()


QTimer.singleShot(500, check_toolbar)
