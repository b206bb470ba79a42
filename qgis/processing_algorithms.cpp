/*
 * Offers the core's calculations to QGIS Processing: four tools that work on layers, and stages
 * that work on a settings file. A tool's run translates the Processing parameters into a plain
 * request, lets the core compute it and turns the result into the output map. The stages share one
 * algorithm class, which is driven by a table of definitions with texts, own parameters and the
 * call to make. Both kinds go through a common base that turns core exceptions into Processing's.
 * Cancellation is asked for just before the work starts in the layer tools and stages, and layers
 * a stage adds are handed to the context only after it has ended without errors.
 */
#include "processing_algorithms.h"

#include <qgsexception.h>
#include <qgsfeature.h>
#include <qgsfeaturesink.h>
#include <qgsfields.h>
#include <qgsmaplayer.h>
#include <qgsprocessingcontext.h>
#include <qgsprocessingfeedback.h>
#include <qgsprocessingoutputs.h>
#include <qgsprocessingparameters.h>
#include <qgsprocessingutils.h>
#include <qgsrasterlayer.h>
#include <qgsrectangle.h>

#include <QColor>
#include <QFileInfo>
#include <QIcon>
#include <QRegularExpression>
#include <cmath>
#include <functional>
#include <optional>

#include "app/calc.h"
#include "app/chain.h"
#include "app/efficiency.h"
#include "app/interpolate.h"
#include "app/output_grid.h"
#include "app/point_refet.h"
#include "app/stages.h"
#include "app/zonal.h"
#include "common/numbers.h"
#include "crop/crop_et.h"
#include "crop/kc_maps.h"
#include "gis/field_value.h"
#include "irrigation/net_requirement.h"
#include "irrigation/water_requirement.h"
#include "precip/precipitation_run.h"
#include "processing_host.h"
#include "refet/reference_et_run.h"
#include "settings/run_settings.h"
#include "settings/settings_dialog.h"
#include "settings/settings_text.h"

namespace fallowmere {

namespace {

// Core strings are taken as UTF-8 on the way into Qt, and s() below gives UTF-8 back, so names and
// paths with accents survive the round trip.
QString q(const std::string& s) {
  return QString::fromStdString(s);
}
// A string_view need not end with a zero byte, so the length is passed along with the pointer.
QString q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}
std::string s(const QString& text) {
  return text.toStdString();
}

// The texts the algorithms end with.
constexpr std::string_view kStageStopped = "The run stopped before its end (see the messages above).";
constexpr std::string_view kStageHadErrors = "The run reported errors (see the messages above).";

// A file-based layer's file: the source without the provider's "|layername=..." options.
std::string layerFile(const QString& source) {
  // Takes what stands before the first bar: "/data/a.gpkg|layername=wells" becomes "/data/a.gpkg",
  // and a source without a bar comes back whole. The layer name is lost on the way, so the core
  // gets just the file.
  return s(source.section(QLatin1Char('|'), 0, 0));
}

// Extent is filled by position, in the order x minimum, y minimum, x maximum, y maximum. A change
// to the order of its fields would swap the bounds here without a compile error, since all four
// are numbers.
Extent toExtent(const QgsRectangle& r) {
  return Extent{r.xMinimum(), r.yMinimum(), r.xMaximum(), r.yMaximum()};
}

QColor toColor(const RgbColor& c) {
  return QColor(c.red, c.green, c.blue);
}

// The output grid of a raster destination: FOLDER/NAME.tif, as -o reads it.
OutputGrid outputGridOf(const QString& destination) {
  // The destination is handed over as text, so the core applies the same splitting and checks of
  // folder and name as for any other grid path it parses.
  return parseOutputGrid(s(destination));
}

// Every grid, feature class and table the core added to the map is loaded
// into the project when the algorithm ends (its .qml style with it).
void loadAddedLayers(const ConsoleMap& map, QgsProcessingContext& context, const QString& outputName) {
  // The core does not touch the project while it runs; its map just collects what was added, and
  // this passes the list on. Call it after the run has succeeded, as the stages do, because
  // whatever is registered here is loaded on completion.
  for (const AddedLayer& added : map.added()) {
    // The hint tells Processing which kind of layer to look for at the path. Everything that is
    // not a raster, tables included, is looked up as a vector layer.
    QgsProcessingUtils::LayerHint hint = added.kind == AddedLayer::Kind::Raster ? QgsProcessingUtils::LayerHint::Raster
                                                                                : QgsProcessingUtils::LayerHint::Vector;
    context.addLayerToLoadOnCompletion(
        q(added.path), QgsProcessingContext::LayerDetails(q(added.name), context.project(), outputName, hint));
  }
}

// Base of the tools and the stages. A subclass supplies run() and help(), and overrides isStage()
// if it belongs to the stages; group, error translation and cancellation then come from here.
// Subclasses should put their work in run() and leave processAlgorithm alone, or exceptions of the
// core would leave the algorithm untranslated.
class FallowmereAlgorithm : public QgsProcessingAlgorithm {
 public:
  QString group() const override { return groupName(); }
  // The id stays untranslated, while the group name goes through tr(). That way the identity of
  // the group does not depend on the language of the user interface.
  QString groupId() const override { return isStage() ? QStringLiteral("stages") : QStringLiteral("tools"); }
  QString shortHelpString() const override { return help(); }

 protected:
  // Decides both the group id and the group name, so the two cannot disagree.
  virtual bool isStage() const { return false; }
  virtual QString help() const = 0;
  QString groupName() const { return isStage() ? QObject::tr("Stages") : QObject::tr("Tools"); }

  // The core's exceptions become Processing's, with the core's message.
  QVariantMap processAlgorithm(const QVariantMap& parameters, QgsProcessingContext& context,
                               QgsProcessingFeedback* feedback) override {
    try {
      return run(parameters, context, feedback);
    } catch (const QgsProcessingException&) {
      // This handler has to stand first. QgsProcessingException derives from std::exception
      // through QgsException, so the handler below would otherwise catch it too and build a second
      // exception from its text.
      throw;
    } catch (const std::exception& e) {
      throw QgsProcessingException(QString::fromStdString(e.what()));
    }
  }
  // May throw any std::exception; the message becomes what the user reads as the reason of the
  // failure. Returning normally means success, so an algorithm has to throw to report that its
  // work failed.
  virtual QVariantMap run(const QVariantMap& parameters, QgsProcessingContext& context,
                          QgsProcessingFeedback* feedback) = 0;

  // An optional parameter the user left empty is absent, not 0.
  std::optional<double> optionalNumber(const QVariantMap& parameters, const QString& name,
                                       QgsProcessingContext& context) const {
    // Looks at the raw value in the map, since parameterAsDouble would turn an empty entry into a
    // number and hide that nothing was given. A default in the parameter's definition is not seen
    // here, so use this for parameters declared without one.
    const QVariant v = parameters.value(name);
    // Empty comes in several forms: a missing key gives an invalid variant, a cleared field a null
    // one, and a script or model may pass a blank string. "  " therefore counts as absent, while
    // "0" or 0 is a given value and goes on to the conversion.
    if (!v.isValid() || v.isNull() || (v.type() == QVariant::String && v.toString().trimmed().isEmpty()))
      return std::nullopt;
    return parameterAsDouble(parameters, name, context);
  }

  // Ends the algorithm by an exception, as returning an empty map would look like success. It is a
  // check at one moment: it does not interrupt a calculation that has already begun.
  static void stopIfCancelled(const ProcessingHost& host) {
    if (host.cancelled()) throw QgsProcessingException(q(kRunCancelled));
  }
};

// --- tools on layers ---

class InterpolateAlgorithm : public FallowmereAlgorithm {
 public:
  QString name() const override { return QStringLiteral("interpolate"); }
  QString displayName() const override { return QObject::tr("Interpolate station values"); }
  QgsProcessingAlgorithm* createInstance() const override { return new InterpolateAlgorithm(); }

  // The keys given here are read back as plain text in run(), so a renamed key has to be changed
  // in both places. The value field names POINTS as its parent, which lets the dialog offer the
  // fields of the layer chosen there.
  void initAlgorithm(const QVariantMap&) override {
    addParameter(new QgsProcessingParameterFeatureSource(QStringLiteral("POINTS"), QObject::tr("Points"),
                                                         {QgsProcessing::TypeVectorPoint}));
    addParameter(new QgsProcessingParameterField(QStringLiteral("FIELD"), QObject::tr("Value field"), QVariant(),
                                                 QStringLiteral("POINTS"), QgsProcessingParameterField::Numeric));
    // The last two arguments mean single line and optional; the points can thus be used without a
    // selection.
    addParameter(new QgsProcessingParameterString(QStringLiteral("WHERE"), QObject::tr("Where clause"), QVariant(),
                                                  false, true));
    // Required and without a default, because a sensible size depends on the map units and spacing
    // of the points. The lower bound of 0 keeps negative sizes out.
    auto* cell = new QgsProcessingParameterNumber(QStringLiteral("CELL_SIZE"), QObject::tr("Cell size"),
                                                  QgsProcessingParameterNumber::Double, QVariant(), false, 0);
    addParameter(cell);
    addParameter(new QgsProcessingParameterExtent(QStringLiteral("EXTENT"), QObject::tr("Extent"), QVariant(), true));
    // The position in this list is the value stored by models and scripts, and run() tests for
    // index 1. New methods belong at the end, or saved calls would silently change their meaning.
    addParameter(new QgsProcessingParameterEnum(
        QStringLiteral("METHOD"), QObject::tr("Method"),
        {QObject::tr("Kriging (IDW when kriging yields nothing)"), QObject::tr("Inverse distance weighting")}, false,
        0));
    addParameter(new QgsProcessingParameterRasterDestination(QStringLiteral("OUTPUT"), QObject::tr("Grid")));
    addOutput(new QgsProcessingOutputString(QStringLiteral("METHOD_USED"), QObject::tr("Method used")));
    addOutput(new QgsProcessingOutputNumber(QStringLiteral("POINTS_USED"), QObject::tr("Points used")));
  }

 protected:
  QString help() const override {
    return QObject::tr(
        "Interpolates a numeric field of a point layer to a grid: ordinary kriging on a fitted spherical "
        "variogram with the 12 nearest points, or inverse distance weighting (power 2, 12 nearest points) when "
        "kriging yields nothing or when IDW is chosen.\n\n"
        "Points: the stations (a shapefile, or any point layer, which is written to one first).\n"
        "Value field: the numeric field interpolated; points without a value or a location are left out.\n"
        "Where clause: selects the points, e.g. \"FIELD > 0 AND FIELD < 500\"; empty: all.\n"
        "Cell size: in the points' map units.\n"
        "Extent: default the points' extent.\n\n"
        "Output: a GeoTIFF grid in the points' coordinate system, values in the field's units, with its "
        "QGIS style beside it.");
  }

  QVariantMap run(const QVariantMap& parameters, QgsProcessingContext& context,
                  QgsProcessingFeedback* feedback) override {
    ProcessingHost host(feedback);
    InterpolateRequest r;
    // The core reads files, not QGIS layers. A layer that is not a usable shapefile is exported to
    // a temporary one first, and layerFile then strips provider options from the path.
    r.points = layerFile(parameterAsCompatibleSourceLayerPath(
        parameters, QStringLiteral("POINTS"), context, {QStringLiteral("shp")}, QStringLiteral("shp"), feedback));
    r.field = s(parameterAsString(parameters, QStringLiteral("FIELD"), context));
    r.where = s(parameterAsString(parameters, QStringLiteral("WHERE"), context));
    r.cellSize = parameterAsDouble(parameters, QStringLiteral("CELL_SIZE"), context);
    const QVariant extent = parameters.value(QStringLiteral("EXTENT"));
    // An extent left empty must not be converted, since it would arrive as an empty rectangle. In
    // that case r.extent keeps the request's own default.
    if (extent.isValid() && !extent.isNull() && !extent.toString().isEmpty()) {
      QgsCoordinateReferenceSystem crs;
      // The extent may have been drawn in another coordinate system than the points have. Giving
      // the points' system to parameterAsExtent makes QGIS transform it, so the bounds agree with
      // the cell size, which is in the points' map units. Without a source the system stays
      // invalid and the bounds are taken as they are.
      if (QgsProcessingFeatureSource* src = parameterAsSource(parameters, QStringLiteral("POINTS"), context)) {
        crs = src->sourceCrs();
        // parameterAsSource hands ownership to the caller, and only the coordinate system, already
        // copied, is needed here.
        delete src;
      }
      r.extent.kind = ExtentChoice::Kind::Values;
      r.extent.values = toExtent(parameterAsExtent(parameters, QStringLiteral("EXTENT"), context, crs));
    }
    // Index 1 is inverse distance weighting alone; any other index means kriging with its
    // fallback.
    r.method = parameterAsEnum(parameters, QStringLiteral("METHOD"), context) == 1 ? InterpolationRequest::IdwOnly
                                                                                   : InterpolationRequest::KrigingOrIdw;
    r.output = outputGridOf(parameterAsOutputLayer(parameters, QStringLiteral("OUTPUT"), context));
    stopIfCancelled(host);
    InterpolateResult result = runInterpolate(r);
    feedback->pushInfo(QObject::tr("Points: %1 of %2").arg(result.points).arg(q(result.pointsName)));
    if (result.skipped > 0)
      feedback->pushInfo(QObject::tr("%1 selected without a location or a value left out").arg(result.skipped));
    // A non-empty reason means that kriging was tried and gave nothing. It is reported as
    // information and not as an error, because the method finally used is also returned in
    // METHOD_USED.
    if (!result.interpolation.krigingFailure.empty())
      feedback->pushInfo(q("kriging yielded nothing: " + result.interpolation.krigingFailure));
    feedback->setProgress(100);
    QVariantMap out;
    out.insert(QStringLiteral("OUTPUT"), q(result.gridPath));
    out.insert(QStringLiteral("METHOD_USED"), q(interpolationMethodName(result.interpolation.method)));
    // QVariant has no constructor for every integer type, long among them, so the count is cast to
    // one it does have.
    out.insert(QStringLiteral("POINTS_USED"), static_cast<qlonglong>(result.points));
    return out;
  }
};

// The bracketed names of an expression, each once, in the order written.
std::vector<std::string> bracketedNames(const std::string& expression) {
  std::vector<std::string> names;
  // Finds an opening bracket, one or more characters that are not a closing bracket, and the
  // closing one; group 1 is the name without brackets. "[ET] - 0.8 * [PPT] + [et]" gives ET and
  // PPT. "[]" gives nothing, and spaces inside the brackets remain part of the name.
  QRegularExpressionMatchIterator it = QRegularExpression(QStringLiteral("\\[([^\\]]+)\\]")).globalMatch(q(expression));
  while (it.hasNext()) {
    std::string name = s(it.next().captured(1));
    bool seen = false;
    // Case is ignored here because layers are matched without case as well; otherwise [ET] and
    // [et] would be bound twice to the same layer. The spelling that comes first is the one kept.
    for (const auto& n : names) seen = seen || QString::compare(q(n), q(name), Qt::CaseInsensitive) == 0;
    if (!seen) names.push_back(name);
  }
  return names;
}

// Binds the bracketed names of the expression to the chosen layers before the core sees the
// request, so a name without a layer is reported in terms of the layers the user picked. The
// arithmetic itself is left entirely to the core.
class MapAlgebraAlgorithm : public FallowmereAlgorithm {
 public:
  QString name() const override { return QStringLiteral("mapalgebra"); }
  QString displayName() const override { return QObject::tr("Map algebra"); }
  QgsProcessingAlgorithm* createInstance() const override { return new MapAlgebraAlgorithm(); }

  void initAlgorithm(const QVariantMap&) override {
    addParameter(new QgsProcessingParameterString(QStringLiteral("EXPRESSION"), QObject::tr("Expression")));
    addParameter(new QgsProcessingParameterMultipleLayers(QStringLiteral("LAYERS"), QObject::tr("Raster layers"),
                                                          QgsProcessing::TypeRaster));
    // Optional, with no default value: an empty field reaches the core as "not given", which is
    // different from a cell size of 0.
    addParameter(new QgsProcessingParameterNumber(QStringLiteral("CELL_SIZE"), QObject::tr("Cell size"),
                                                  QgsProcessingParameterNumber::Double, QVariant(), true, 0));
    addParameter(new QgsProcessingParameterExtent(QStringLiteral("EXTENT"), QObject::tr("Extent"), QVariant(), true));
    // The colours shown in the dialog are taken from a default request, so they follow the core's
    // ramp instead of repeating its numbers here.
    const CalcRequest defaults;
    addParameter(new QgsProcessingParameterColor(QStringLiteral("LOW_COLOR"), QObject::tr("Colour of the low end"),
                                                 toColor(defaults.ramp.low), false));
    addParameter(new QgsProcessingParameterColor(QStringLiteral("HIGH_COLOR"), QObject::tr("Colour of the high end"),
                                                 toColor(defaults.ramp.high), false));
    addParameter(new QgsProcessingParameterRasterDestination(QStringLiteral("OUTPUT"), QObject::tr("Grid")));
  }

 protected:
  QString help() const override {
    return QObject::tr(
        "Evaluates an expression over raster layers and saves the result as a grid.\n\n"
        "Expression: [names], numbers, + - * /, parentheses and >=, e.g. \"[ET] - 0.8 * [PPT]\". A bracketed "
        "name stands for the layer of that name (for a file, its base name), without regard to case.\n"
        "Raster layers: the layers the names stand for; layers the expression does not name are not used.\n"
        "Cell size: default the finest input's.\n"
        "Extent: default the extent all inputs share.\n"
        "Colours: the two ends of the stretched ramp of the grid's style.\n\n"
        "Output: a GeoTIFF grid in the units the expression gives, with its QGIS style beside it.");
  }

  QVariantMap run(const QVariantMap& parameters, QgsProcessingContext& context,
                  QgsProcessingFeedback* feedback) override {
    ProcessingHost host(feedback);
    CalcRequest r;
    r.expression = s(parameterAsString(parameters, QStringLiteral("EXPRESSION"), context));
    const QList<QgsMapLayer*> layers = parameterAsLayerList(parameters, QStringLiteral("LAYERS"), context);
    std::vector<std::string> unbound;
    // Each name is matched to the first layer in the list whose name is equal apart from case;
    // with two layers of the same name, the later one is not used. The name is passed on as
    // written in the expression, so that the core can find it there again.
    for (const std::string& name : bracketedNames(r.expression)) {
      const QgsMapLayer* match = nullptr;
      for (const QgsMapLayer* layer : layers)
        if (match == nullptr && QString::compare(layer->name(), q(name), Qt::CaseInsensitive) == 0) match = layer;
      if (match == nullptr)
        unbound.push_back("[" + name + "]");
      else
        r.bindings.push_back({name, layerFile(match->source())});
    }
    // Names without a layer are collected first and reported together, so one attempt shows all of
    // them. For "[ET] - [PPT]" with a single layer named DEM the message names [ET] and [PPT] as
    // missing and lists DEM.
    if (!unbound.empty()) {
      QStringList names, given;
      for (const auto& n : unbound) names << q(n);
      for (const QgsMapLayer* layer : layers) given << layer->name();
      throw QgsProcessingException(QObject::tr("No raster layer is named %1 (the layers: %2)")
                                       .arg(names.join(QStringLiteral(", ")),
                                            given.isEmpty() ? QObject::tr("none") : given.join(QStringLiteral(", "))));
    }
    r.cellSize = optionalNumber(parameters, QStringLiteral("CELL_SIZE"), context);
    const QVariant extent = parameters.value(QStringLiteral("EXTENT"));
    if (extent.isValid() && !extent.isNull() && !extent.toString().isEmpty()) {
      // The inputs may differ in their coordinate systems; the first layer's is the one an entered
      // extent is transformed to. With an empty list the system is invalid and no transformation
      // takes place, so the order of the list matters here.
      QgsCoordinateReferenceSystem crs = layers.isEmpty() ? QgsCoordinateReferenceSystem() : layers.front()->crs();
      r.extent.kind = ExtentChoice::Kind::Values;
      r.extent.values = toExtent(parameterAsExtent(parameters, QStringLiteral("EXTENT"), context, crs));
    }
    const QColor low = parameterAsColor(parameters, QStringLiteral("LOW_COLOR"), context);
    const QColor high = parameterAsColor(parameters, QStringLiteral("HIGH_COLOR"), context);
    // A colour that could not be read as valid leaves the ramp's default end in place, and the two
    // ends are handled independently of each other.
    if (low.isValid()) r.ramp.low = {low.red(), low.green(), low.blue()};
    if (high.isValid()) r.ramp.high = {high.red(), high.green(), high.blue()};
    r.output = outputGridOf(parameterAsOutputLayer(parameters, QStringLiteral("OUTPUT"), context));
    stopIfCancelled(host);
    // The core gets the map and the user interface of the host, so messages raised while the grid
    // is styled are counted in the result instead of ending the run. The grid is returned as
    // OUTPUT, and loading it is left to Processing's handling of raster destinations.
    CalcResult result = runCalc(r, host.map(), host.ui());
    // The grid is whole; a style that could not be written is reported, not hidden.
    if (result.messagesShown > 0)
      feedback->reportError(QObject::tr("The grid was saved, but its style could not be applied (see above)."));
    feedback->setProgress(100);
    QVariantMap out;
    out.insert(QStringLiteral("OUTPUT"), q(result.gridPath));
    return out;
  }
};

// Unlike the other layer tools, this one writes its own output: the core returns rows in memory,
// and run() stores them in a sink. The user can therefore choose any table destination QGIS
// supports, a temporary layer included.
class ZonalStatisticsAlgorithm : public FallowmereAlgorithm {
 public:
  QString name() const override { return QStringLiteral("zonalstatistics"); }
  QString displayName() const override { return QObject::tr("Zonal statistics table"); }
  QgsProcessingAlgorithm* createInstance() const override { return new ZonalStatisticsAlgorithm(); }

  void initAlgorithm(const QVariantMap&) override {
    addParameter(new QgsProcessingParameterRasterLayer(QStringLiteral("RASTER"), QObject::tr("Value raster")));
    addParameter(new QgsProcessingParameterFeatureSource(QStringLiteral("ZONES"), QObject::tr("Zones"),
                                                         {QgsProcessing::TypeVectorPolygon}));
    // No numeric restriction, as zones may be named by text. The type found in the data decides
    // the type of the first output column.
    addParameter(new QgsProcessingParameterField(QStringLiteral("FIELD"), QObject::tr("Zone field"), QVariant(),
                                                 QStringLiteral("ZONES")));
    addParameter(new QgsProcessingParameterFeatureSink(QStringLiteral("OUTPUT"), QObject::tr("Zonal statistics"),
                                                       QgsProcessing::TypeVector));
  }

 protected:
  QString help() const override {
    return QObject::tr(
        "Zonal statistics of a raster over zone polygons: one row per polygon, in feature order.\n\n"
        "Value raster: any raster GDAL reads.\n"
        "Zones: polygons (a shapefile, or any polygon layer, which is written to one first).\n"
        "Zone field: the field whose value names the zone.\n\n"
        "Output: a table with the zone value, Area (the polygon's cells that are not NoData x the cell area, "
        "square map units of the raster) and Mean (the mean of those cells in the raster's units; empty when "
        "the polygon has no cells).");
  }

  QVariantMap run(const QVariantMap& parameters, QgsProcessingContext& context,
                  QgsProcessingFeedback* feedback) override {
    ProcessingHost host(feedback);
    ZonalRequest r;
    QgsRasterLayer* raster = parameterAsRasterLayer(parameters, QStringLiteral("RASTER"), context);
    // A raster that cannot be resolved comes back as a null pointer, so it is tested before its
    // source is read. invalidRasterError builds the usual Processing message with the value the
    // user entered.
    if (raster == nullptr) throw QgsProcessingException(invalidRasterError(parameters, QStringLiteral("RASTER")));
    r.raster = layerFile(raster->source());
    r.zones = layerFile(parameterAsCompatibleSourceLayerPath(parameters, QStringLiteral("ZONES"), context,
                                                             {QStringLiteral("shp")}, QStringLiteral("shp"), feedback));
    r.field = s(parameterAsString(parameters, QStringLiteral("FIELD"), context));
    stopIfCancelled(host);
    ZonalResult result = runZonal(r);

    QgsFields fields;
    // The zone column keeps the name of the input field and is numeric only when the core reports
    // numeric zones. The attributes below are added in this same order: zone, Area, Mean.
    fields.append(QgsField(q(r.field), result.numericZones ? QVariant::Double : QVariant::String));
    fields.append(QgsField(QStringLiteral("Area"), QVariant::Double));
    fields.append(QgsField(QStringLiteral("Mean"), QVariant::Double));
    QString destination;
    // A plain table: no geometry, and hence an invalid coordinate system. The call also fills
    // destination with the identifier of the layer, which is what has to be returned as OUTPUT,
    // not the text the user typed.
    std::unique_ptr<QgsFeatureSink> sink(parameterAsSink(parameters, QStringLiteral("OUTPUT"), context, destination,
                                                         fields, QgsWkbTypes::NoGeometry,
                                                         QgsCoordinateReferenceSystem()));
    // Without this test a destination that cannot be created would lead to a null pointer at the
    // first row.
    if (!sink) throw QgsProcessingException(invalidSinkError(parameters, QStringLiteral("OUTPUT")));
    for (const ZoneStatistics& row : result.rows) {
      QgsFeature feature(fields);
      // Stays an invalid variant when the zone value is null, so the table shows an empty cell and
      // not 0 or an empty text. The numeric branch dereferences the converted number and relies on
      // numericZones holding for each row that is not null.
      QVariant zone;
      if (!isNull(row.zone))
        zone = result.numericZones ? QVariant(*valueNumber(row.zone)) : QVariant(q(valueText(row.zone)));
      QgsAttributes attributes;
      // A polygon without cells has a mean that is not a number. It is stored as null, since NaN
      // in a table would spoil sums and sorting; the area is written as it is.
      attributes << zone << QVariant(row.area) << (std::isnan(row.mean) ? QVariant() : QVariant(row.mean));
      feature.setAttributes(attributes);
      // A row that cannot be stored ends the algorithm, because a table that silently lacks zones
      // would look complete.
      if (!sink->addFeature(feature, QgsFeatureSink::FastInsert))
        throw QgsProcessingException(writeFeatureError(sink.get(), parameters, QStringLiteral("OUTPUT")));
    }
    sink.reset();  // flushed before Processing loads the table
    feedback->setProgress(100);
    QVariantMap out;
    out.insert(QStringLiteral("OUTPUT"), destination);
    return out;
  }
};

// Calculates from typed numbers and needs no layer or output file. Its results are plain output
// values, which a model can feed into later steps.
class PointRefETAlgorithm : public FallowmereAlgorithm {
 public:
  QString name() const override { return QStringLiteral("pointrefet"); }
  QString displayName() const override { return QObject::tr("One-cell reference ET"); }
  QgsProcessingAlgorithm* createInstance() const override { return new PointRefETAlgorithm(); }

  void initAlgorithm(const QVariantMap&) override {
    // The choices come from the core's own method texts, so the list and the codes remain in step.
    // The default of 1 below is an index and selects the second entry, which is method code 2.
    QStringList methods;
    for (std::string_view text : refEtMethodTexts()) methods << q(text);
    addParameter(new QgsProcessingParameterEnum(QStringLiteral("METHOD"), QObject::tr("Method"), methods, false, 1));
    number("TMAX", QObject::tr("Maximum temperature (deg C; the mean for method 5 without a minimum)"), false);
    number("TMIN", QObject::tr("Minimum temperature (deg C)"), true);
    // The bounds refuse anything beyond the poles. The value is in degrees with south negative, so
    // 35 degrees south is entered as -35.
    number("LATITUDE", QObject::tr("Latitude (decimal degrees, north positive)"), false, 0, -90, 90);
    number("TDEW", QObject::tr("Dew point temperature (deg C)"), true);
    number("EA", QObject::tr("Actual vapour pressure (kPa)"), true);
    number("RH", QObject::tr("Mean relative humidity (%)"), true);
    number("RS", QObject::tr("Solar radiation (MJ m-2 d-1)"), true);
    number("U2", QObject::tr("Wind speed at 2 m (m/s)"), true);
    number("G", QObject::tr("Soil heat flux (MJ m-2 d-1)"), true);
    number("Z", QObject::tr("Elevation (m)"), true);
    addParameter(new QgsProcessingParameterNumber(QStringLiteral("MONTH"), QObject::tr("Month"),
                                                  QgsProcessingParameterNumber::Integer, 1, false, 1, 12));
    addParameter(new QgsProcessingParameterNumber(QStringLiteral("YEAR"), QObject::tr("Year"),
                                                  QgsProcessingParameterNumber::Integer, 2000, false));
    // The range 1 to 31 does not depend on the month, so this parameter alone does not exclude a
    // day such as 31 in April.
    addParameter(new QgsProcessingParameterNumber(QStringLiteral("DAY"), QObject::tr("Day (default mid-month)"),
                                                  QgsProcessingParameterNumber::Integer, QVariant(), true, 1, 31));
    number("KS", QObject::tr("Ks"), false, 0.16);
    number("KO", QObject::tr("Ko"), false, 2.0);
    number("WIND", QObject::tr("Wind speed estimate (m/s)"), false, 2.0);
    // Outputs are declared so that models and scripts can refer to them; run() fills each of these
    // keys, with a null value where the method does not produce the quantity.
    addOutput(new QgsProcessingOutputNumber(QStringLiteral("REFET"), QObject::tr("Reference ET (in/month)")));
    addOutput(new QgsProcessingOutputNumber(QStringLiteral("RATE"), QObject::tr("Daily rate (mm/d)")));
    addOutput(new QgsProcessingOutputNumber(QStringLiteral("RA"), QObject::tr("Extraterrestrial radiation")));
    addOutput(new QgsProcessingOutputNumber(QStringLiteral("DAY_USED"), QObject::tr("Day")));
    addOutput(new QgsProcessingOutputNumber(QStringLiteral("DAYLIGHT"), QObject::tr("Daylight percentage")));
  }

 protected:
  QString help() const override {
    return QObject::tr(
        "One cell's monthly reference ET by one of the six methods, computed as the reference ET stage "
        "computes each cell.\n\n"
        "Temperatures in deg C, latitude in decimal degrees (north positive), vapour pressure in kPa, "
        "relative humidity in %, solar radiation and soil heat flux in MJ m-2 d-1, wind speed in m/s, "
        "elevation in m. At most one of dew point, vapour pressure and relative humidity. Day: default the "
        "mid-month day.\n\n"
        "Method: the index in the list, whose entries start with their method code (index 0 is code 1, index 5 "
        "code 6); default code 2. Without solar "
        "radiation it is estimated as Ks x (Tmax - Tmin)^0.5 x Ra; without wind speed the wind speed estimate "
        "is used; soil heat flux default 0; dew point default Tmin - Ko.\n\n"
        "Outputs: REFET (in/month), RATE (mm/d, for the methods with a daily rate), RA (extraterrestrial "
        "radiation, MJ m-2 d-1), DAY_USED, DAYLIGHT (method 5: daylight percentage p).");
  }

  QVariantMap run(const QVariantMap& parameters, QgsProcessingContext& context,
                  QgsProcessingFeedback* feedback) override {
    ProcessingHost host(feedback);
    // Shortens the reading of the optional inputs. The result tells "not given" apart from 0,
    // which matters here: a minimum temperature or dew point of 0 deg C is a real value, while a
    // missing one makes the core choose another way.
    auto opt = [&](const char* n) { return optionalNumber(parameters, QLatin1String(n), context); };
    PointRefETRequest r;
    // The list counts from 0 and the method codes from 1, and the request wants the code as text.
    // The default index 1 gives "2", and the last of the six entries, index 5, gives "6".
    r.method = std::to_string(parameterAsEnum(parameters, QStringLiteral("METHOD"), context) + 1);
    r.tmax = parameterAsDouble(parameters, QStringLiteral("TMAX"), context);
    r.tmin = opt("TMIN");
    r.latitude = parameterAsDouble(parameters, QStringLiteral("LATITUDE"), context);
    r.tdew = opt("TDEW");
    r.ea = opt("EA");
    r.rh = opt("RH");
    r.rs = opt("RS");
    r.u2 = opt("U2");
    r.g = opt("G");
    r.z = opt("Z");
    r.month = parameterAsInt(parameters, QStringLiteral("MONTH"), context);
    r.year = parameterAsInt(parameters, QStringLiteral("YEAR"), context);
    // An empty day stays unset and the core picks one; the day finally used is returned in
    // DAY_USED. A given number such as 15.0 is cast to 15, dropping any fraction.
    if (auto day = opt("DAY")) r.day = static_cast<long>(*day);
    r.ks = parameterAsDouble(parameters, QStringLiteral("KS"), context);
    r.ko = parameterAsDouble(parameters, QStringLiteral("KO"), context);
    r.wind = parameterAsDouble(parameters, QStringLiteral("WIND"), context);
    PointRefETResult result = runPointRefET(r, host.ui());
    // The core reports this failure by a flag and not by an exception, so it is raised here;
    // otherwise the numbers of a failed calculation would be returned as results.
    if (result.modelFailed) throw QgsProcessingException(q(kRefETCalcError));
    QVariantMap out;
    out.insert(QStringLiteral("REFET"), result.refet);
    // Only some methods have a daily rate. Where there is none, a null value is returned, so that
    // the absence cannot be mistaken for a rate of 0.
    out.insert(QStringLiteral("RATE"), result.rate ? QVariant(*result.rate) : QVariant());
    out.insert(QStringLiteral("RA"), result.ra);
    out.insert(QStringLiteral("DAY_USED"), static_cast<qlonglong>(result.day));
    out.insert(QStringLiteral("DAYLIGHT"), result.daylight ? QVariant(*result.daylight) : QVariant());
    return out;
  }

 private:
  // Declares one decimal parameter. The lower limit defaults to lowest() because
  // numeric_limits<double>::min() is the smallest positive number and would refuse 0 and all
  // temperatures below freezing.
  void number(const char* name, const QString& description, bool optional, QVariant def = QVariant(),
              double min = std::numeric_limits<double>::lowest(), double max = std::numeric_limits<double>::max()) {
    addParameter(new QgsProcessingParameterNumber(QLatin1String(name), description,
                                                  QgsProcessingParameterNumber::Double, def, optional, min, max));
  }
};

// --- stages on a settings file ---

// What a stage algorithm runs: the settings with the overrides applied, the
// host, the algorithm's own parameters.
using StageCall = std::function<StageResult(const RunSettings& settings, StageHost& host, const QVariantMap& parameters,
                                            QgsProcessingContext& context, const QgsProcessingAlgorithm& alg)>;

// One row of the table that StageAlgorithm works from. The rows are filled by position, so the
// order of the members matters: a new one belongs at the end with a default, or the existing rows
// would shift or stop compiling.
struct StageDefinition {
  QString id, title, help;
  StageCall call;
  // Parameters of its own, after the settings and the overrides.
  std::function<std::vector<QgsProcessingParameterDefinition*>()> parameters;
  // Off for definitions whose call opens the settings file by its path: overrides change only the
  // settings in memory, so they would be offered to the user and have no effect there.
  bool overrides = true;  // the period and output folder overrides apply
  // Empty means the base class's icon. This member and the record are set by id at the end of
  // stageDefinitions(), not in the rows.
  QString command = {};   // the toolbar command of the stage, whose icon it shows
  // The stage whose run record the algorithm leaves; none for the chain,
  // which records each of its stages itself.
  std::optional<ChainStage> record = {};
};

// Turns any StageDefinition into an algorithm. It loads the settings, applies the overrides to the
// copy in memory, calls the stage and translates its result; what differs from stage to stage is
// confined to the definition.
class StageAlgorithm : public FallowmereAlgorithm {
 public:
  explicit StageAlgorithm(StageDefinition definition) : d_(std::move(definition)) {}
  QString name() const override { return d_.id; }
  QString displayName() const override { return d_.title; }
  QIcon icon() const override {
    // The command's name is the file name of the icon in the plugin's resources: "clsPPT" gives
    // ":/fallowmere/icons/clsPPT.svg".
    return d_.command.isEmpty() ? FallowmereAlgorithm::icon()
                                : QIcon(QStringLiteral(":/fallowmere/icons/%1.svg").arg(d_.command));
  }
  // Processing works on new instances of a registered algorithm, so the definition is copied and
  // not moved; this object must remain usable for the next request.
  QgsProcessingAlgorithm* createInstance() const override { return new StageAlgorithm(d_); }

  void initAlgorithm(const QVariantMap&) override {
    std::string defaultPath;
    // A failure to find the default path must not keep the algorithm from being listed, so it
    // merely leaves the field without a default.
    try {
      defaultPath = settingsFilePath();
    } catch (const std::exception&) {
      // No library path to take it from: the user names the file.
    }
    addParameter(new QgsProcessingParameterFile(QStringLiteral("SETTINGS"), QObject::tr("Settings file"),
                                                QgsProcessingParameterFile::File, QString(), q(defaultPath), false,
                                                QObject::tr("Settings (*.inf *.INF)")));
    // All four overrides are optional and have no default value. Showing the settings' values
    // would be misleading, as the file is chosen in the same dialog and may change after these
    // parameters are built.
    if (d_.overrides) {
      addParameter(new QgsProcessingParameterString(
          QStringLiteral("YEAR"), QObject::tr("Year (default: the settings')"), QVariant(), false, true));
      QStringList months;
      // The month names come from the settings field itself. The same list serves the first and
      // the last month, and run() uses it again to turn an index back into its text.
      for (std::string_view m : findSettingsField("MonB")->choices()) months << q(m);
      addParameter(new QgsProcessingParameterEnum(QStringLiteral("MONTH_BEGIN"),
                                                  QObject::tr("First month (default: the settings')"), months, false,
                                                  QVariant(), true));
      addParameter(new QgsProcessingParameterEnum(QStringLiteral("MONTH_END"),
                                                  QObject::tr("Last month (default: the settings')"), months, false,
                                                  QVariant(), true));
      addParameter(new QgsProcessingParameterFile(QStringLiteral("OUTPUT_FOLDER"),
                                                  QObject::tr("Output folder (default: the settings')"),
                                                  QgsProcessingParameterFile::Folder, QString(), QVariant(), true));
    }
    // addParameter takes ownership of the pointer. That is why a definition holds a function that
    // creates its parameters and not the parameters themselves: every instance needs its own set.
    if (d_.parameters)
      for (QgsProcessingParameterDefinition* p : d_.parameters()) addParameter(p);
    addOutput(new QgsProcessingOutputFolder(QStringLiteral("FOLDER"), QObject::tr("Output folder")));
    addOutput(
        new QgsProcessingOutputMultipleLayers(QStringLiteral("OUTPUTS"), QObject::tr("Grids and tables written")));
  }

 protected:
  bool isStage() const override { return true; }
  QString help() const override {
    // The text of the definition comes first; the parts common to the stages are appended. The
    // paragraph on overrides appears under the same condition as the parameters it describes.
    QString text = d_.help;
    text += QObject::tr(
        "\n\nSettings file: the run settings (default the plugin's VUV.inf), as the settings dialog and "
        "`fallowmere settings` write them.");
    if (d_.overrides)
      text += QObject::tr(
          "\nYear, first and last month, output folder: when given, they replace the settings' values for "
          "this run only; the file is not changed.");
    text += QObject::tr(
        "\n\nOutputs: the output folder and the grids and tables written, each grid with its QGIS style; "
        "they are loaded into the project. Questions a stage asks take the command line's answer (No).");
    return text;
  }

  QVariantMap run(const QVariantMap& parameters, QgsProcessingContext& context,
                  QgsProcessingFeedback* feedback) override {
    ProcessingHost host(feedback);
    RunSettings settings;
    const std::string path = s(parameterAsFile(parameters, QStringLiteral("SETTINGS"), context));
    // The loader reports its reason through the user interface object, so the last message there
    // becomes the text of the exception. If it left none, a general text is used in its place.
    if (!loadStageSettings(path, host.ui(), settings))
      throw QgsProcessingException(
          q(host.ui().messageCount() > 0 ? host.ui().lastMessage() : std::string(kRunSettingsFirst)));
    if (d_.overrides) {
      // Applies one override by way of the text form of the setting, so a value given here has to
      // pass the same check as a value read as text. The check comes first: a refused value ends
      // the run before it reaches the settings.
      auto set = [&](std::string_view field, const std::string& value) {
        const SettingsField* f = findSettingsField(field);
        if (auto problem = settingValueProblem(*f, value)) throw QgsProcessingException(q(*problem));
        setSettingFromText(settings, *f, value);
      };
      const QString year = parameterAsString(parameters, QStringLiteral("YEAR"), context).trimmed();
      if (!year.isEmpty()) set("Year", s(year));
      std::span<const std::string_view> months = findSettingsField("MonB")->choices();
      auto month = [&](const QString& name, std::string_view field) {
        // The raw value is tested before the conversion, since parameterAsEnum would read an empty
        // field as index 0 and so replace the settings' month by the first in the list. Index 0
        // given on purpose is not empty and does go through.
        const QVariant v = parameters.value(name);
        if (!v.isValid() || v.isNull() || v.toString().isEmpty()) return;
        set(field, std::string(months[static_cast<std::size_t>(parameterAsEnum(parameters, name, context))]));
      };
      month(QStringLiteral("MONTH_BEGIN"), "MonB");
      month(QStringLiteral("MONTH_END"), "MonE");
      const QString folder = parameterAsFile(parameters, QStringLiteral("OUTPUT_FOLDER"), context);
      if (!folder.isEmpty()) set("OutWorkspace", s(folder));
      // The record is judged only after all overrides are in. Checked between two of them, it
      // would mix old and new values, for instance a new first month with the file's last month.
      if (auto problem = settingsRecordProblem(settings)) throw QgsProcessingException(q(*problem));
    }
    stopIfCancelled(host);
    // Captures by reference, which holds because the work is run and finished within this method.
    // The definition's call also gets this algorithm, through which it looks up its own
    // parameters.
    auto work = [&] { return d_.call(settings, host.stage(), parameters, context, *this); };
    // A definition with a record runs its work inside runRecorded, which gets the settings as they
    // are after the overrides, along with the path of the file. The chain has none and is called
    // directly, so that its stages are not recorded twice.
    StageResult result = d_.record ? runRecorded(*d_.record, path, &settings, host.ui(), work) : work();
    // Notes and skipped items are shown before the result is judged, so that they also reach the
    // user when one of the tests below ends the algorithm.
    for (const auto& note : result.notes) feedback->pushInfo(q("note: " + note));
    for (const auto& skipped : result.skipped) feedback->pushWarning(q("skipped: " + skipped));
    // The order of the three tests selects the message: a cancelled run is usually incomplete as
    // well and should be reported as cancelled, not as stopped. A run that completed with errors
    // fails too, so none of these cases gets to the loading of layers.
    if (result.cancelled) throw QgsProcessingException(q(kRunCancelled));
    if (!result.completed) throw QgsProcessingException(q(kStageStopped));
    if (result.hadErrors) throw QgsProcessingException(q(kStageHadErrors));
    // The layers are tied to the OUTPUTS output by its name, which has to be the one declared in
    // initAlgorithm.
    loadAddedLayers(host.map(), context, QStringLiteral("OUTPUTS"));
    QStringList outputs;
    for (const auto& o : result.outputs) outputs << q(o);
    feedback->setProgress(100);
    QVariantMap out;
    // Read from the settings after the overrides, so it names the folder that was used in this run
    // and not necessarily the one in the file.
    out.insert(QStringLiteral("FOLDER"), q(settings.OutWorkspace));
    out.insert(QStringLiteral("OUTPUTS"), outputs);
    return out;
  }

 private:
  StageDefinition d_;
};

// The parameterAs... methods of an algorithm are protected, and the calls in the definitions are
// free functions. They therefore go through the static functions of QgsProcessingParameters, with
// the definition looked up by name.
std::string fileParameter(const QgsProcessingAlgorithm& alg, const QVariantMap& parameters, const QString& name,
                          QgsProcessingContext& context) {
  return s(QgsProcessingParameters::parameterAsFile(alg.parameterDefinition(name), parameters, context));
}
std::string stringParameter(const QgsProcessingAlgorithm& alg, const QVariantMap& parameters, const QString& name,
                            QgsProcessingContext& context) {
  return s(QgsProcessingParameters::parameterAsString(alg.parameterDefinition(name), parameters, context));
}

// Adapts a stage that needs nothing beyond settings and host to the wider StageCall signature, so
// such a stage takes a single word in the table. The function pointer is captured by value and may
// outlive this call.
StageCall plain(StageResult (*run)(const RunSettings&, StageHost&)) {
  return [run](const RunSettings& settings, StageHost& host, const QVariantMap&, QgsProcessingContext&,
               const QgsProcessingAlgorithm&) { return run(settings, host); };
}

// Builds the table in the order in which the stages build on each other, with the whole chain
// last. The ids are what scripts and models call the algorithms by, and they are also the keys of
// the two lookups at the end, so a changed id has to be changed there as well.
std::vector<StageDefinition> stageDefinitions() {
  std::vector<StageDefinition> d;
  d.push_back({QStringLiteral("referenceet"), QObject::tr("Reference ET"),
               QObject::tr("Monthly reference ET grids RefET_<month>_<method> (in/month) from the weather "
                           "stations, their monthly data and the DEM of the settings, by the settings' method, "
                           "for the months of the period, in the output folder."),
               [](const RunSettings& settings, StageHost& host, const QVariantMap&, QgsProcessingContext&,
                  const QgsProcessingAlgorithm&) { return runReferenceET(RefETOptions::fromSettings(settings), host); },
               nullptr});
  d.push_back(
      {QStringLiteral("kcmaps"), QObject::tr("Kc maps"),
       QObject::tr("Crop coefficient grids Kc_<month>_<method> (dimensionless) from the land cover polygons' crop "
                   "types and the Kc table, for the months of the period.\n\n"
                   "Kc table: default the settings' KcTable. Land cover: default the settings' LandCover. Crop type "
                   "field: default the land cover's last field. Cell size: its leading number, 100 to 500."),
       [](const RunSettings& settings, StageHost& host, const QVariantMap& p, QgsProcessingContext& c,
          const QgsProcessingAlgorithm& alg) {
         // Empty file parameters fall back to the settings. Field and cell size are passed on even
         // when empty, because their defaults cannot be told from the settings here; the core
         // interprets them.
         const std::string kc = fileParameter(alg, p, QStringLiteral("KC_TABLE"), c);
         const std::string land = fileParameter(alg, p, QStringLiteral("LAND_COVER"), c);
         KcMapRequest request{settings, kc.empty() ? settings.KcTable : kc, land.empty() ? settings.LandCover : land,
                              stringParameter(alg, p, QStringLiteral("FIELD"), c),
                              stringParameter(alg, p, QStringLiteral("CELL_SIZE"), c)};
         // Two steps with one result: the grids are made, then added to the map. The second step
         // is taken only for a completed run with a map; if it fails, the result is marked as
         // having errors, and the algorithm then ends with an exception although the grids exist.
         StageResult result = makeKcMaps(request, host);
         // As the command line does: the grids shown (styled) once all are made.
         if (result.completed && host.map != nullptr && !addKcMapLayers(settings, *host.map, *host.ui))
           result.hadErrors = true;
         return result;
       },
       [] {
         // Created anew on each call, as the algorithm that receives them owns them. The cell size
         // is a text and not a number because its leading number is what counts.
         return std::vector<QgsProcessingParameterDefinition*>{
             new QgsProcessingParameterFile(QStringLiteral("KC_TABLE"), QObject::tr("Kc table (dBASE)"),
                                            QgsProcessingParameterFile::File, QStringLiteral("dbf"), QVariant(), true),
             new QgsProcessingParameterFile(QStringLiteral("LAND_COVER"), QObject::tr("Land cover shapefile"),
                                            QgsProcessingParameterFile::File, QStringLiteral("shp"), QVariant(), true),
             new QgsProcessingParameterString(QStringLiteral("FIELD"), QObject::tr("Crop type field"), QVariant(),
                                              false, true),
             new QgsProcessingParameterString(QStringLiteral("CELL_SIZE"), QObject::tr("Cell size"),
                                              QStringLiteral("100"))};
       }});
  d.push_back({QStringLiteral("cropet"), QObject::tr("Crop ET"),
               QObject::tr("Crop ET grids ET_<month>_<method> = Kc x reference ET (in/month) for the months of the "
                           "period, summarised by zone into the StatCET table (area in acres, depth in feet, "
                           "volume in acre-feet)."),
               plain(runCropET), nullptr});
  d.push_back({QStringLiteral("precipitation"), QObject::tr("Precipitation"),
               QObject::tr("Monthly precipitation grids PPT_<month> from the stations' monthly data by the settings' "
                           "precipitation method (PRISM_REF: the station ratio to the reference grid; EDK: "
                           "elevation-detrended), for the months of the period, in the unit of the weather "
                           "table's precipitation fields."),
               plain(runPrecipitation), nullptr});
  d.push_back({QStringLiteral("netrequirement"), QObject::tr("Net irrigation requirement"),
               QObject::tr("Net irrigation requirement grids NIR_<month> = max(crop ET - 0.8 x precipitation, 0) "
                           "(inches per month) for the months of the period, summarised by zone into the StatNIR "
                           "table (area in acres, depth in feet, volume in acre-feet)."),
               plain(runNetRequirement), nullptr});
  d.push_back({QStringLiteral("efficiencymap"), QObject::tr("Efficiency map"),
               QObject::tr("The irrigation efficiency grid from the irrigation database's efficiencies per zone and "
                           "crop (\"Make Map\" of the efficiency dialog).\n\n"
                           "Database: default the one in the zones' folder."),
               [](const RunSettings&, StageHost& host, const QVariantMap& p, QgsProcessingContext& c,
                  const QgsProcessingAlgorithm& alg) {
                 // The settings already loaded are ignored; the request carries the path and the
                 // core reads the file itself. This is why the definition ends with overrides
                 // switched off.
                 EfficiencyRequest request;
                 request.operation = EfficiencyRequest::Operation::Map;
                 request.settingsPath = fileParameter(alg, p, QStringLiteral("SETTINGS"), c);
                 request.database = fileParameter(alg, p, QStringLiteral("DATABASE"), c);
                 EfficiencyResult result = runEfficiency(request, host);
                 // The operation can fail while the map part of its result still looks successful.
                 // Only that part is returned, so the failure is noted in it; without this the
                 // algorithm would report success. A result that already signals a failure is left
                 // as it is.
                 if (!result.ok && result.map.exitCode() == 0) result.map.hadErrors = true;
                 return result.map;
               },
               [] {
                 return std::vector<QgsProcessingParameterDefinition*>{
                     new QgsProcessingParameterFile(QStringLiteral("DATABASE"), QObject::tr("Irrigation database"),
                                                    QgsProcessingParameterFile::File, QString(), QVariant(), true)};
               },
               false});
  d.push_back({QStringLiteral("irrigationrequirement"), QObject::tr("Irrigation water requirement"),
               QObject::tr("Irrigation water requirement grids IRR_<month> = max(crop ET - 0.8 x precipitation, 0) / "
                           "the cell's irrigation efficiency (inches per month), summarised by zone into the StatIRR "
                           "table (area in acres, depth in feet, volume in acre-feet)."),
               plain(runIrrigationRequirement), nullptr});
  // Runs a range of stages in one go and folds their separate results into the single one that
  // StageAlgorithm expects. Since it works from the settings file by path, it has no overrides,
  // and it gets no record of its own.
  d.push_back(
      {QStringLiteral("chain"), QObject::tr("Whole chain"),
       QObject::tr("Every stage from the settings to the results, in the order each reads what the one before "
                   "wrote: reference ET, Kc maps, crop ET, precipitation, net irrigation requirement, the efficiency "
                   "map (where an irrigation database is there) and the irrigation water requirement. It stops at "
                   "the first stage that does not do all its work; a first and last stage run a part of it, so a "
                   "stopped chain resumes where it stopped.\n\n"
                   "Kc table, land cover, crop type field, Kc cell size: as in Kc maps. Irrigation database: default "
                   "IrDB.sqlite in the zones' folder; without one the efficiency map is skipped and faef_500 in the "
                   "output folder is used as it is. Default shares and conveyance efficiency: for a zone the "
                   "database has no efficiency rows for.\n\n"
                   "The period and output folder are the settings' own: every stage of the chain reads the file."),
       [](const RunSettings&, StageHost& host, const QVariantMap& p, QgsProcessingContext& c,
          const QgsProcessingAlgorithm& alg) {
         ChainRequest request;
         request.settingsPath = fileParameter(alg, p, QStringLiteral("SETTINGS"), c);
         auto stageOf = [&](const QString& name) {
           // The index refers to chainStages(), from which the lists of the two parameters are
           // filled as well, in the same order. Index 0 is thus the first stage of the chain in
           // both places.
           const int index = QgsProcessingParameters::parameterAsEnum(alg.parameterDefinition(name), p, c);
           return chainStages()[static_cast<std::size_t>(index)].stage;
         };
         request.from = stageOf(QStringLiteral("FROM"));
         request.to = stageOf(QStringLiteral("TO"));
         request.kcTable = fileParameter(alg, p, QStringLiteral("KC_TABLE"), c);
         request.landCover = fileParameter(alg, p, QStringLiteral("LAND_COVER"), c);
         request.cropTypeField = stringParameter(alg, p, QStringLiteral("FIELD"), c);
         request.kcCellSize = stringParameter(alg, p, QStringLiteral("CELL_SIZE"), c);
         request.irrigationDatabase = fileParameter(alg, p, QStringLiteral("DATABASE"), c);
         // The list holds "Zone-wide" at index 0 and "By crop group" at index 1, so the comparison
         // yields true for the former and false for the latter.
         request.zoneDefaults =
             QgsProcessingParameters::parameterAsEnum(alg.parameterDefinition(QStringLiteral("DEFAULTS")), p, c) == 0;
         request.cvef =
             QgsProcessingParameters::parameterAsDouble(alg.parameterDefinition(QStringLiteral("CVEF")), p, c);
         // The parameters with an empty value are passed on as they are; unlike in the Kc maps
         // definition above, no fallback to the settings is made here.
         ChainResult chain = runChain(request, host);
         // One result for the algorithm: every stage's outputs and remarks.
         StageResult result;
         result.completed = chain.completed;
         // Every stage of the result is visited, also after one with errors, so outputs and
         // remarks of the earlier stages are kept. Titles are put in front, since the merged list
         // no longer shows which stage a remark came from.
         for (const ChainStageRun& run : chain.stages) {
           const std::string title(chainStageInfo(run.stage).title);
           if (run.skipped) result.notes.push_back(title + " skipped: " + run.skipReason);
           // Both flags are collected with "or": one stage with errors or one cancelled stage
           // marks the whole chain, and a later stage without trouble cannot clear the mark.
           result.hadErrors = result.hadErrors || run.result.hadErrors;
           result.cancelled = result.cancelled || run.result.cancelled;
           for (const auto& n : run.result.notes) result.notes.push_back(title + ": " + n);
           // Within this loop s is the skipped item and hides the conversion function of the same
           // name.
           for (const auto& s : run.result.skipped) result.skipped.push_back(title + ": " + s);
           result.outputs.insert(result.outputs.end(), run.result.outputs.begin(), run.result.outputs.end());
         }
         // The totals have no output of their own in the algorithm, so they are added to the notes
         // and appear in the log, one line for each zone.
         for (const ZoneTotal& total : chain.irrigationTotals)
           result.notes.push_back("irrigation water requirement of " + total.zone +
                                  " for the period: " + formatGeneral(total.acreFeet, 10) + " acre-feet");
         return result;
       },
       [] {
         QStringList stages;
         for (const ChainStageInfo& info : chainStages()) stages << q(info.title);
         // First and last stage default to the two ends of the list, the last as its size minus
         // one, so an untouched dialog runs the whole chain, even if the number of stages changes.
         // The conveyance efficiency is a fraction from 0 to 1, and its default of 1.0 means no
         // loss.
         return std::vector<QgsProcessingParameterDefinition*>{
             new QgsProcessingParameterEnum(QStringLiteral("FROM"), QObject::tr("First stage"), stages, false, 0),
             new QgsProcessingParameterEnum(QStringLiteral("TO"), QObject::tr("Last stage"), stages, false,
                                            static_cast<int>(stages.size()) - 1),
             new QgsProcessingParameterFile(QStringLiteral("KC_TABLE"), QObject::tr("Kc table (dBASE)"),
                                            QgsProcessingParameterFile::File, QStringLiteral("dbf"), QVariant(), true),
             new QgsProcessingParameterFile(QStringLiteral("LAND_COVER"), QObject::tr("Land cover shapefile"),
                                            QgsProcessingParameterFile::File, QStringLiteral("shp"), QVariant(), true),
             new QgsProcessingParameterString(QStringLiteral("FIELD"), QObject::tr("Crop type field"), QVariant(),
                                              false, true),
             new QgsProcessingParameterString(QStringLiteral("CELL_SIZE"), QObject::tr("Kc cell size"),
                                              QStringLiteral("100")),
             new QgsProcessingParameterFile(QStringLiteral("DATABASE"), QObject::tr("Irrigation database"),
                                            QgsProcessingParameterFile::File, QString(), QVariant(), true),
             new QgsProcessingParameterEnum(QStringLiteral("DEFAULTS"), QObject::tr("Default shares"),
                                            {QObject::tr("Zone-wide"), QObject::tr("By crop group")}, false, 0),
             new QgsProcessingParameterNumber(QStringLiteral("CVEF"), QObject::tr("Conveyance efficiency"),
                                              QgsProcessingParameterNumber::Double, 1.0, false, 0.0, 1.0)};
       },
       false});
  // Pairs an algorithm id with the toolbar command whose icon it shares. An id that is missing
  // here keeps an empty command and so the default icon.
  const std::pair<const char*, const char*> icons[] = {{"referenceet", "clsET_ReferenceET"},
                                                       {"kcmaps", "clsET_CropCoefficient"},
                                                       {"cropet", "clsET_CropET"},
                                                       {"precipitation", "clsPPT"},
                                                       {"netrequirement", "clsIR_NIR"},
                                                       {"efficiencymap", "clsIR_EFF"},
                                                       {"irrigationrequirement", "clsIR_IRR"},
                                                       {"chain", "toolbar"}};
  // Pairs an algorithm id with the stage its run is recorded as. The chain is left out on purpose:
  // its record stays empty, which makes StageAlgorithm call it without runRecorded.
  const std::pair<const char*, ChainStage> records[] = {{"referenceet", ChainStage::ReferenceET},
                                                        {"kcmaps", ChainStage::KcMaps},
                                                        {"cropet", ChainStage::CropET},
                                                        {"precipitation", ChainStage::Precipitation},
                                                        {"netrequirement", ChainStage::NetRequirement},
                                                        {"efficiencymap", ChainStage::Efficiency},
                                                        {"irrigationrequirement", ChainStage::IrrigationRequirement}};
  // Command and record are filled in afterwards by id, which keeps the rows above short. An id
  // spelled differently in the two places raises no error; the stage merely goes without its icon
  // or its record.
  for (StageDefinition& stage : d) {
    for (const auto& [id, command] : icons)
      if (stage.id == QLatin1String(id)) stage.command = QLatin1String(command);
    for (const auto& [id, recorded] : records)
      if (stage.id == QLatin1String(id)) stage.record = recorded;
  }
  return d;
}

}  // namespace

// Creates one new instance of every algorithm and gives ownership to the caller. A new tool has to
// be added here to become available, whereas a new stage only needs a row in stageDefinitions().
std::vector<std::unique_ptr<QgsProcessingAlgorithm>> createProcessingAlgorithms() {
  std::vector<std::unique_ptr<QgsProcessingAlgorithm>> algorithms;
  algorithms.push_back(std::make_unique<InterpolateAlgorithm>());
  algorithms.push_back(std::make_unique<MapAlgebraAlgorithm>());
  algorithms.push_back(std::make_unique<ZonalStatisticsAlgorithm>());
  algorithms.push_back(std::make_unique<PointRefETAlgorithm>());
  // The table is a temporary that lives until the loop ends, so its rows can be moved into the
  // algorithms instead of being copied with all their texts and functions.
  for (StageDefinition& d : stageDefinitions()) algorithms.push_back(std::make_unique<StageAlgorithm>(std::move(d)));
  return algorithms;
}

}  // namespace fallowmere
