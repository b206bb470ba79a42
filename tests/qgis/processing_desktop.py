# Runs inside desktop QGIS (qgis --code) with the C++ plugin, the Python shim
# and the Processing plugin enabled: the provider is there once, and an
# algorithm runs on a worker thread as the toolbox runs it, its grid the
# command line's. Findings go to result.txt in FALLOWMERE_DESKTOP_OUT.
import os
import traceback

from qgis.PyQt.QtCore import QTimer
from qgis.core import (QgsApplication, QgsProcessingAlgRunnerTask, QgsProcessingContext, QgsProcessingFeedback,
                       QgsProject)
from qgis.utils import iface, plugins

OUT = os.environ["FALLOWMERE_DESKTOP_OUT"]
REGION = os.environ["FALLOWMERE_DESKTOP_REGION"]
EXPECTED = os.environ["FALLOWMERE_DESKTOP_EXPECTED"]
lines = []
state = {}


def finish():
    if state.get("finished"):
        return
    state["finished"] = True
    with open(os.path.join(OUT, "result.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    for layer in list(QgsProject.instance().mapLayers().values()):
        QgsProject.instance().removeMapLayer(layer.id())
    QgsProject.instance().setDirty(False)
    iface.actionExit().trigger()


def check(condition, text):
    lines.append(("ok: " if condition else "FAIL: ") + text)


def start():
    try:
        registry = QgsApplication.processingRegistry()
        ours = [p for p in registry.providers() if p.id() == "fallowmere"]
        check(len(ours) == 1, "desktop QGIS has the provider once (%d)" % len(ours))
        check("fallowmere_processing" in plugins, "the Python shim is loaded beside the C++ plugin")
        if not ours:
            finish()
            return
        check(len(ours[0].algorithms()) >= 12, "the provider has its algorithms (%d)" % len(ours[0].algorithms()))
        alg = registry.createAlgorithmById("fallowmere:interpolate")
        state["context"] = QgsProcessingContext()
        state["context"].setProject(QgsProject.instance())
        state["feedback"] = QgsProcessingFeedback()
        output = os.path.join(OUT, "elevation.tif")
        params = {"POINTS": os.path.join(REGION, "stations.shp"), "FIELD": "elevation", "CELL_SIZE": 500,
                  "OUTPUT": output}
        task = QgsProcessingAlgRunnerTask(alg, params, state["context"], state["feedback"])
        state["task"] = task

        def executed(ok, results):
            try:
                check(ok, "Interpolate ran on a worker thread")
                with open(output, "rb") as a, open(EXPECTED, "rb") as b:
                    check(a.read() == b.read(), "its grid is the command line's")
            except Exception:
                lines.append("FAIL: " + traceback.format_exc())
            # Once the task manager has let the task go: closing with a task
            # still listed asks whether to cancel it.
            QTimer.singleShot(500, finish)

        task.executed.connect(executed)
        QgsApplication.taskManager().addTask(task)
        QTimer.singleShot(60000, lambda: (lines.append("FAIL: the task did not end within 60 s"), finish()))
    except Exception:
        lines.append("FAIL: " + traceback.format_exc())
        finish()


QTimer.singleShot(500, start)
