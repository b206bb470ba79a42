"""The provider inside a QGIS process of our own: a Reference ET run that
the feedback cancels leaves only whole grids, and a model of two of the
provider's algorithms (map algebra on the output of interpolation) runs.

Usage: processing_test.py BUILD_DIR SETTINGS_FILE SCRATCH_DIR
The scratch folder holds region/ and the command line's outputs in cli/
and cli_refet/ (processing_test.sh writes them)."""

import json
import os
import sys

from qgis.PyQt.QtCore import QEventLoop, QTimer
from qgis.core import (QgsApplication, QgsProcessingAlgRunnerTask, QgsProcessingContext, QgsProcessingFeedback,
                       QgsProcessingModelAlgorithm, QgsProcessingModelChildAlgorithm,
                       QgsProcessingModelChildParameterSource as Source, QgsProcessingModelOutput,
                       QgsProcessingModelParameter, QgsProcessingParameterFeatureSource, QgsProcessing)

build, settings, scratch = sys.argv[1:4]
region = os.path.join(scratch, "region")
errors = []

QgsApplication.setPrefixPath("/usr", True)
app = QgsApplication([], False)
app.initQgis()

sys.path.insert(0, os.path.join(build, "qgis-python"))
import fallowmere_processing  # noqa: E402

shim = fallowmere_processing.classFactory(None)
shim.initProcessing()
registry = QgsApplication.processingRegistry()
if registry.providerById("fallowmere") is None:
    sys.exit("FAIL: the shim registered no provider")
# A second registration (desktop QGIS loads the C++ plugin too) adds nothing.
again = fallowmere_processing.classFactory(None)
again.initProcessing()
if again._added or len([p for p in registry.providers() if p.id() == "fallowmere"]) != 1:
    errors.append("a second registration added a second provider")


def run(alg_id, parameters, feedback=None):
    alg = registry.createAlgorithmById(alg_id)
    context = QgsProcessingContext()
    feedback = feedback or QgsProcessingFeedback()
    results, ok = alg.run(parameters, context, feedback)
    return results, ok


def run_in_task(alg_id, parameters, feedback, on_tick=None):
    """As the toolbox runs it: on a worker thread of the task manager, the
    main thread free (on_tick runs on it every 10 ms)."""
    alg = registry.createAlgorithmById(alg_id)
    context = QgsProcessingContext()
    task = QgsProcessingAlgRunnerTask(alg, parameters, context, feedback)
    outcome = {}
    loop = QEventLoop()

    def executed(ok, results):
        outcome["ok"], outcome["results"] = ok, results
        loop.quit()

    task.executed.connect(executed)
    timer = QTimer()
    if on_tick:
        timer.timeout.connect(on_tick)
        timer.start(10)
    QgsApplication.taskManager().addTask(task)
    QTimer.singleShot(120000, loop.quit)
    loop.exec_()
    timer.stop()
    return outcome.get("results"), outcome.get("ok", False)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# --- cancelled: at the first progress report, and once the first month's
# grid is on disk (the run is then between months) ---
class CancellingFeedback(QgsProcessingFeedback):
    def __init__(self, when):
        super().__init__()
        self.when = when
        self.errors = []
        self.progressChanged.connect(self._progress)

    def _progress(self, value):
        if not self.isCanceled() and self.when():
            self.cancel()

    def reportError(self, error, fatalError=False):
        self.errors.append(error)
        super().reportError(error, fatalError)


def refet_grids(folder):
    return sorted(f for f in os.listdir(folder) if f.startswith("RefET_") and f.endswith(".tif")) \
        if os.path.isdir(folder) else []


def check_cancelled(what, out, ok, feedback, months):
    written = refet_grids(out)
    if ok:
        errors.append("a run cancelled %s ended as a success" % what)
    elif not any("cancelled" in e for e in feedback.errors):
        errors.append("a run cancelled %s did not say so: %s" % (what, feedback.errors))
    # Only the months finished before the request, each the whole grid of
    # its month (the command line's).
    if len(written) != months:
        errors.append("a run cancelled %s wrote %s" % (what, written))
    for name in written:
        if read_bytes(os.path.join(out, name)) != read_bytes(os.path.join(scratch, "cli_refet", name)):
            errors.append("cancelled %s: %s is not the whole grid of its month" % (what, name))
    leftovers = [f for f in os.listdir(out) if "tmp" in f.lower() or "partial" in f.lower()] \
        if os.path.isdir(out) else []
    if leftovers:
        errors.append("a run cancelled %s left %s" % (what, leftovers))
    # The algorithm leaves the run record the command line leaves, saying how it ended.
    record = os.path.join(out, "fallowmere-run", "refet.json")
    if months and not (os.path.exists(record) and json.load(open(record)).get("cancelled") is True):
        errors.append("a run cancelled %s left no record saying so in %s" % (what, record))
    print("ok: cancelled %s: %s" % (what, written or "no RefET grid"))


# On this thread, at the first progress report: nothing is written.
out = os.path.join(scratch, "cancelled at once")
feedback = CancellingFeedback(lambda: True)
results, ok = run("fallowmere:referenceet", {"SETTINGS": settings, "OUTPUT_FOLDER": out}, feedback)
check_cancelled("at once", out, ok, feedback, 0)

# On a worker thread, cancelled from the main thread once June is on disk.
out = os.path.join(scratch, "cancelled after June")
feedback = CancellingFeedback(lambda: False)


def cancel_after_june():
    if not feedback.isCanceled() and os.path.exists(os.path.join(out, "RefET_Jun_2.tif")):
        feedback.cancel()


results, ok = run_in_task("fallowmere:referenceet", {"SETTINGS": settings, "OUTPUT_FOLDER": out}, feedback,
                          cancel_after_june)
check_cancelled("after June on a worker thread", out, ok, feedback, 1)

# --- a model: interpolation, then map algebra on its output ---
model = QgsProcessingModelAlgorithm("interpolate then calc", "tests")
points = QgsProcessingParameterFeatureSource("points", "Points", [QgsProcessing.TypeVectorPoint])
model.addModelParameter(points, QgsProcessingModelParameter("points"))

interp = QgsProcessingModelChildAlgorithm("fallowmere:interpolate")
interp.setChildId("interp")
interp.addParameterSources("POINTS", [Source.fromModelParameter("points")])
interp.addParameterSources("FIELD", [Source.fromStaticValue("elevation")])
interp.addParameterSources("CELL_SIZE", [Source.fromStaticValue(500)])
interp.addParameterSources("METHOD", [Source.fromStaticValue(0)])
elevation_out = QgsProcessingModelOutput("elevation")
elevation_out.setChildId("interp")
elevation_out.setChildOutputName("OUTPUT")
interp.setModelOutputs({"elevation": elevation_out})
model.addChildAlgorithm(interp)

calc = QgsProcessingModelChildAlgorithm("fallowmere:mapalgebra")
calc.setChildId("calc")
calc.addParameterSources("EXPRESSION", [Source.fromStaticValue("[dem] * 2 - [elevation]")])
calc.addParameterSources("LAYERS", [Source.fromStaticValue(os.path.join(region, "dem.tif")),
                                    Source.fromChildOutput("interp", "OUTPUT")])
calc_out = QgsProcessingModelOutput("calc")
calc_out.setChildId("calc")
calc_out.setChildOutputName("OUTPUT")
calc.setModelOutputs({"calc": calc_out})
model.addChildAlgorithm(calc)
model.updateDestinationParameters()

model_dir = os.path.join(scratch, "model")
os.makedirs(model_dir)
params = {"points": os.path.join(region, "stations.shp"),
          "interp:elevation": os.path.join(model_dir, "elevation.tif"),
          "calc:calc": os.path.join(model_dir, "calc.tif")}
feedback = QgsProcessingFeedback()
results, ok = model.run(params, QgsProcessingContext(), feedback)
if not ok:
    errors.append("the model failed")
else:
    got = results.get("calc:calc")
    if not got or read_bytes(got) != read_bytes(os.path.join(scratch, "cli", "calc.tif")):
        errors.append("the model's result %s is not the command line's calc grid" % got)
    else:
        print("ok: the model of interpolation and map algebra gives the command line's grid")

shim.unload()
if registry.providerById("fallowmere") is not None:
    errors.append("the provider stayed after the shim unloaded")
app.exitQgis()
for e in errors:
    print("FAIL:", e)
sys.exit(1 if errors else 0)
