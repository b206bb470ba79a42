#pragma once
// A table joined one-to-one to a feature class in memory ("JoinTable" of the
// station runs). Every feature stays in the view, matched or not; a feature
// matches the first table row whose key has the same text (numbers compared
// in their shortest text form, trailing blanks ignored). Fields are named
// dataset & "." & field: the feature class's first (stn.FID, stn.Shape,
// stn.elevation ...), then the table's (wxdata.STN, wxdata.TM_Jan ...).
// Unmatched features read null in every table field, so no where clause
// selects them. Only the feature class's own attributes can be written.

#include <optional>
#include <set>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/filter.h"

namespace fallowmere {

class JoinView {
 public:
  // The table is read once, here; feature values are read from the file on use.
  JoinView(FeatureClass features, const std::string& featureKey, const VectorTable& table, const std::string& tableKey);

  const std::vector<FieldDef>& fields() const { return fields_; }
  // The qualified name, without regard to case; an unqualified name when it
  // names exactly one field of the view. -1 when missing.
  int findField(std::string_view name) const;
  int requireField(std::string_view name) const;
  bool isFeatureField(int field) const { return field >= 0 && field < featureFieldCount_; }

  long long rowCount() const { return static_cast<long long>(match_.size()); }
  // The table row matched to a feature, if any.
  std::optional<long long> matchedRow(long long featureRow) const;

  FieldValue value(long long row, int field) const;
  std::vector<long long> search(const Filter& filter = {}) const;
  long long count(const Filter& filter = {}) const { return static_cast<long long>(search(filter).size()); }

  // Writes a field of the feature class through the view (stored at once);
  // a table field is an InputError.
  void setValue(long long row, int field, const FieldValue& value);

  // What the view found doubtful, each naming what it is about: a table key
  // used more than once (only its first row is joined), a numeric value of
  // the table or of the features that is not a number (read as null), a
  // feature class without a coordinate system. Empty when all is sound; a caller that uses the view
  // passes them on, since each one changes or guesses what the data says.
  const std::vector<std::string>& warnings() const { return warnings_; }

  FeatureClass& features() { return features_; }
  const FeatureClass& features() const { return features_; }

 private:
  FeatureClass features_;
  std::vector<FieldDef> fields_;
  int featureFieldCount_ = 0;
  std::vector<std::vector<FieldValue>> tableColumns_;  // per table field, per table row
  std::vector<long long> match_;                       // per feature row: table row or -1
  std::vector<std::string> warnings_;
  std::set<std::pair<long long, int>> badFeatureCells_;  // (row, field) of feature text that is no number
};

}  // namespace fallowmere
