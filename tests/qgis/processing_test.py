"""The provider inside a QGIS process of our own: a Reference ET run that
the feedback cancels leaves only whole grids, and a model of two of the
provider's algorithms (map algebra on the output of interpolation) runs.

Usage: processing_test.py BUILD_DIR SETTINGS_FILE SCRATCH_DIR
The scratch folder holds region/ and the command line's outputs in cli/
and cli_refet/ (processing_test.sh writes them)."""

import os
import sys

from qgis.core import (QgsApplication, QgsProcessingContext, QgsProcessingFeedback,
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


cases = [("at once", lambda out: (lambda: True), 0),
         ("after June", lambda out: (lambda: os.path.exists(os.path.join(out, "RefET_Jun_2.tif"))), 1)]
for what, when, months in cases:
    out = os.path.join(scratch, "cancelled " + what)
    feedback = CancellingFeedback(when(out))
    results, ok = run("fallowmere:referenceet", {"SETTINGS": settings, "OUTPUT_FOLDER": out}, feedback)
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
    print("ok: cancelled %s: %s" % (what, written or "no RefET grid"))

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
