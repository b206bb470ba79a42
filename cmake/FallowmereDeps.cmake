# Libraries of the GIS boundary and the numerics. Only src/gis includes their
# headers; the other subsystems see gis/platform.h and gis/table_store.h.
find_package(PkgConfig REQUIRED)
find_package(GDAL CONFIG QUIET)
if(NOT TARGET GDAL::GDAL)
  find_package(GDAL REQUIRED)
endif()
find_package(SQLite3 REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
pkg_check_modules(MUPARSER REQUIRED IMPORTED_TARGET muparser)
pkg_check_modules(PROJ REQUIRED IMPORTED_TARGET proj)
pkg_check_modules(GEOS REQUIRED IMPORTED_TARGET geos)
pkg_check_modules(LIBMDB REQUIRED IMPORTED_TARGET libmdb)

target_link_libraries(fallowmere_core PRIVATE
  GDAL::GDAL SQLite::SQLite3 Eigen3::Eigen PkgConfig::MUPARSER PkgConfig::PROJ PkgConfig::GEOS PkgConfig::LIBMDB)
