# The include rules of the layers, checked on every build:
#   cmake -DSOURCE_DIR=<project> [-DSTAMP=<file>] -P CheckLayers.cmake
# - Only src/gis/ includes GDAL, OGR, PROJ, GEOS, SQLite or mdbtools headers,
#   or the gis headers that wrap them (gis/gdal_util.h, gis/ogr_support.h,
#   gis/rasterize_support.h, gis/interpolation_search.h).
# - Only Qt files (*_qt.cpp, *_qt.h) include Qt or QGIS headers.
# - src/gis/ knows only itself and src/common/; src/host/ and src/common/
#   know no layer above them.
# Every broken rule is listed with its file and line; the check then fails.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers.cmake needs -DSOURCE_DIR=<project folder>")
endif()

set(library_header "^(gdal|ogr|cpl_|gnm|vrtdataset|proj\\.h|proj_|proj/|geos_c\\.h|geos\\.h|geos/|sqlite3|mdbtools\\.h|mdbsql\\.h|mdbfakeglib\\.h)")
set(gis_internal "^gis/(gdal_util|ogr_support|rasterize_support|interpolation_search)\\.h$")
set(qt_header "^(Q[A-Za-z0-9_]*(\\.h)?|Qt[A-Za-z]*/.*|qgs[a-z0-9_]*\\.h|qgis[a-z0-9_]*\\.h)$")

# The project's own headers are named by their layer folder: "gis/grid.h".
file(GLOB layer_dirs RELATIVE ${SOURCE_DIR}/src LIST_DIRECTORIES true ${SOURCE_DIR}/src/*)
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.hpp ${SOURCE_DIR}/src/*.cpp)
list(SORT sources)
set(broken "")
foreach(rel ${sources})
  string(REGEX MATCH "^src/([^/]+)/" _ ${rel})
  set(layer ${CMAKE_MATCH_1})
  set(is_qt FALSE)
  if(rel MATCHES "_qt\\.(cpp|h)$")
    set(is_qt TRUE)
  endif()
  # One list item per line; the characters CMake lists treat specially go.
  file(READ ${SOURCE_DIR}/${rel} text)
  string(REGEX REPLACE "[];[\\]" " " text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(quoted ${CMAKE_MATCH_1})
    set(header ${CMAKE_MATCH_2})
    set(where "${rel}:${number} includes ${header}")
    if(NOT layer STREQUAL "gis")
      if(header MATCHES "${library_header}" OR header MATCHES "${gis_internal}")
        list(APPEND broken "${where}: only src/gis/ may include GDAL, OGR, PROJ, GEOS, SQLite or mdbtools headers")
      endif()
    endif()
    if(NOT is_qt AND header MATCHES "${qt_header}")
      list(APPEND broken "${where}: only Qt files (*_qt.cpp, *_qt.h) may include Qt or QGIS headers")
    endif()
    string(REGEX MATCH "^([a-z_]+)/" _ "${header}")
    set(target ${CMAKE_MATCH_1})
    if(quoted STREQUAL "\"" AND target AND target IN_LIST layer_dirs)
      if(layer STREQUAL "gis" AND NOT target MATCHES "^(gis|common)$")
        list(APPEND broken "${where}: src/gis/ may include only gis/ and common/ headers")
      elseif(layer STREQUAL "common" AND NOT target STREQUAL "common")
        list(APPEND broken "${where}: src/common/ may include only common/ headers")
      elseif(layer STREQUAL "host" AND NOT is_qt AND NOT target MATCHES "^(host|common)$")
        list(APPEND broken "${where}: src/host/ may include only host/ and common/ headers")
      endif()
    endif()
  endforeach()
endforeach()

if(broken)
  list(LENGTH broken count)
  string(REPLACE ";" "\n  " listed "${broken}")
  message(FATAL_ERROR "Layer rules broken (${count}), see CONTRIBUTING.md, \"Where code goes\":\n  ${listed}\n")
endif()
if(STAMP)
  file(WRITE ${STAMP} "layer rules hold\n")
endif()
