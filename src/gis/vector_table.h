#pragma once
// Rows of a shapefile's attribute table or of a standalone dBASE table.
//
// Rows are addressed by their zero-based position in the file (for a
// shapefile, the feature identifier). Field indices follow fields(): a feature
// class lists the pseudo-fields "FID" (0) and "Shape" (1) before its
// attributes, as the stages expect ("the first field of a shapefile is its
// feature identifier"); a dBASE table lists its attributes only. Names are
// matched without regard to case.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gis/field_value.h"
#include "gis/filter.h"

namespace fallowmere {

class VectorTable {
 public:
  struct Impl;

  const std::string& path() const;  // the .shp or .dbf file
  const std::string& name() const;  // the dataset name, without extension
  const std::vector<FieldDef>& fields() const;
  int findField(std::string_view name) const;  // -1 when missing
  // Index of the field, or InputError naming the field and the dataset.
  int requireField(std::string_view name) const;

  long long rowCount() const;
  FieldValue value(long long row, int field) const;
  // Every row's value of one field, in row order (one pass over the file).
  std::vector<FieldValue> column(int field) const;

  // Writes one value and stores the row at once. The shapefile driver
  // widens a field for a value too wide for it; a value it still cannot hold
  // (text over 254 bytes) is an IoError, not a silently cut value.
  void setValue(long long row, int field, const FieldValue& value);
  // Appends a row with the values of the attribute fields in order (FID and
  // Shape are not given); missing trailing values are null. Returns its row.
  long long appendRow(const std::vector<FieldValue>& attributeValues);
  void addField(const FieldDef& field);

  // Rows satisfying the filter, in row order; count is their number.
  std::vector<long long> search(const Filter& filter = {}) const;
  long long count(const Filter& filter = {}) const;

  // Writes pending changes to disk (also done when the last copy is released).
  void flush();

  std::shared_ptr<Impl> impl() const { return impl_; }

 protected:
  VectorTable() = default;
  explicit VectorTable(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace fallowmere
