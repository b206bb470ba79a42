#pragma once
// The GIS platform as the stages see it: grids and raster workspaces,
// shapefiles and dBASE tables, filters, joins, features to grid, zonal
// statistics, projection and overlay. The table store is gis/table_store.h.

#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/field_value.h"
#include "gis/filter.h"
#include "gis/grid.h"
#include "gis/join.h"
#include "gis/overlay.h"
#include "gis/projection.h"
#include "gis/raster_io.h"
#include "gis/rasterize.h"
#include "gis/vector_table.h"
#include "gis/zonal.h"
