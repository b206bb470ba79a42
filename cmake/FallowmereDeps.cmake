# Libraries of the GIS boundary and the numerics. Only src/gis includes their
# headers (cmake/CheckLayers.cmake holds the build to it); the core links
# them through the fallowmere_gis objects, without their include paths.
find_package(PkgConfig REQUIRED)
find_package(GDAL CONFIG QUIET)
if(NOT TARGET GDAL::GDAL)
  find_package(GDAL REQUIRED)
endif()
find_package(SQLite3 REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
pkg_check_modules(PROJ REQUIRED IMPORTED_TARGET proj)
pkg_check_modules(GEOS REQUIRED IMPORTED_TARGET geos)
pkg_check_modules(LIBMDB REQUIRED IMPORTED_TARGET libmdb)

target_link_libraries(fallowmere_gis PRIVATE
  GDAL::GDAL SQLite::SQLite3 Eigen3::Eigen PkgConfig::PROJ PkgConfig::GEOS PkgConfig::LIBMDB)
