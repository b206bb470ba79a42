#pragma once
// Vector overlay: intersecting two polygon feature classes into a shapefile,
// and dissolving a table on a field into a dBASE table of summaries.

#include <string>
#include <vector>

#include "gis/dbase_table.h"
#include "gis/feature_class.h"

namespace fallowmere {

// Intersects every polygon of input with every polygon of overlay (GEOS
// through OGR, tolerance 0) into the new shapefile folder/name: one feature
// per overlapping pair with an area, in input order, then overlay order. Its
// fields are "FID_" & input name, the input's attributes, "FID_" & overlay
// name, the overlay's attributes; a name already taken (without regard to
// case) gets "_1", "_2" ... (within dBASE's 10 characters). The CRS is the
// input's. The output is written under a temporary name and renamed at the
// end, so a failure leaves no partial shapefile; an existing shapefile of
// that name is an IoError (the caller removes it first).
FeatureClass intersectFeatureClasses(const FeatureClass& input, const FeatureClass& overlay, const std::string& folder,
                                     const std::string& name);

enum class Statistic { Minimum, Maximum, Sum, Mean, Count, First, Last };

struct SummaryField {
  Statistic statistic = Statistic::First;
  std::string field;
};

// "Minimum.Descriptio,Sum.AREA" -> {Minimum, Descriptio}, {Sum, AREA}.
// Statistic names are matched without regard to case; anything else is an
// InputError.
std::vector<SummaryField> parseSummaryFields(const std::string& text);

// One row per distinct value of dissolveField (sorted: numbers by value, text
// by its bytes; nulls first), with the dissolve field itself and one field
// per summary, named statistic & "_" & field (cut to 10 characters, made
// unique): Minimum/Maximum/First/Last keep the field's type (of text the
// minimum in byte order), Sum and Mean are doubles (nulls ignored), Count an
// integer. The table is written to outputPath (".dbf" added when missing);
// an existing file there is an IoError.
DbaseTable dissolveTable(const VectorTable& source, const std::string& dissolveField,
                         const std::vector<SummaryField>& summaries, const std::string& outputPath);

}  // namespace fallowmere
