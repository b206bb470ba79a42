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
    QTimer.singleShot(300, run_efficiency)


# The irrigation efficiency dialog: questions are answered Yes, messages OK.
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
    QTimer.singleShot(300, screenshot_main)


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
