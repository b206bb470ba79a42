# Qt dialog tests: every tests/**/*_qt_test.cpp in one program that runs on
# Qt's offscreen platform; and the smoke test that loads the plugin into QGIS.
set(CMAKE_AUTOMOC ON)
find_package(Qt5 REQUIRED COMPONENTS Test)
file(GLOB_RECURSE FALLOWMERE_QT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_qt_test.cpp)
file(GLOB_RECURSE FALLOWMERE_QT_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*_qt.cpp)
add_executable(fallowmere_qt_tests ${FALLOWMERE_QT_TEST_SOURCES} ${FALLOWMERE_QT_TEST_SUPPORT}
  ${CMAKE_CURRENT_SOURCE_DIR}/support/temp_dir.cpp ${CMAKE_CURRENT_SOURCE_DIR}/support/recording_host.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/efficiency_fixture.cpp ${CMAKE_CURRENT_SOURCE_DIR}/support/comma_locale.cpp)
target_link_libraries(fallowmere_qt_tests PRIVATE fallowmere_qgis_host Qt5::Test GTest::gtest)
target_include_directories(fallowmere_qt_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
fallowmere_warnings(fallowmere_qt_tests)
if(TARGET fallowmere_qgis)
  # The plugin library as QGIS loads it, for the test of its entry points.
  add_dependencies(fallowmere_qt_tests fallowmere_qgis)
  target_compile_definitions(fallowmere_qt_tests PRIVATE
    FALLOWMERE_PLUGIN_FILE="$<TARGET_FILE:fallowmere_qgis>"
    FALLOWMERE_VERSION="${PROJECT_VERSION}"
    FALLOWMERE_DESCRIPTION="${PROJECT_DESCRIPTION}")
endif()
set_target_properties(fallowmere_qt_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
gtest_discover_tests(fallowmere_qt_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

if(TARGET fallowmere_qgis)
  find_program(FALLOWMERE_XVFB_RUN xvfb-run)
  find_program(FALLOWMERE_QGIS_APP qgis)
  if(FALLOWMERE_XVFB_RUN AND FALLOWMERE_QGIS_APP)
    add_test(NAME QgisPluginSmoke COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/qgis/qgis_smoke.sh ${CMAKE_BINARY_DIR})
    # One QGIS at a time, and it must not compete with the rest for the display.
    set_tests_properties(QgisPluginSmoke PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
  else()
    message(WARNING "xvfb-run or qgis missing: the QGIS smoke test is not registered")
  endif()
endif()
