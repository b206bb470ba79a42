#pragma once
// Internal to src/gis: the GDAL/OGR side of the vector classes. Stages never
// include this header.

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <memory>
#include <string>
#include <vector>

#include "gis/field_value.h"
#include "gis/gdal_util.h"
#include "gis/vector_table.h"

namespace fallowmere {

// The shared GDAL start-up and quiet error capture of gis/gdal_util.h.
inline void ensureGdal() {
  gdal::ensureRegistered();
}
inline std::string gdalMessage() {
  return gdal::lastError("unknown reason");
}
using QuietGdalErrors = gdal::QuietErrors;

struct VectorTable::Impl {
  GDALDatasetUniquePtr dataset;
  OGRLayer* layer = nullptr;
  std::string path;  // the .shp or .dbf file
  std::string name;  // dataset name without extension
  bool writable = false;
  int pseudoFields = 0;  // 2 for a feature class (FID, Shape), 0 for a table
  std::vector<FieldDef> fields;

  void loadFields();
  int ogrField(int field) const { return field - pseudoFields; }
  void checkField(int field) const;
  void requireWritable() const;
  FieldValue read(OGRFeature& f, int field) const;
  void write(OGRFeature& f, int field, const FieldValue& v) const;
  std::unique_ptr<OGRFeature> feature(long long row) const;
  void store(OGRFeature& f);
};

// Opens a vector file (update mode when the files allow it).
std::shared_ptr<VectorTable::Impl> openVectorFile(const std::string& path, int pseudoFields);
// Creates an OGR field definition for one of our field descriptions.
std::unique_ptr<OGRFieldDefn> ogrFieldDefinition(const FieldDef& def);

}  // namespace fallowmere
