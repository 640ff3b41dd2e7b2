# velor_component(NAME <lib> DEPS <targets...> [TEST_DEPS <targets...>])
#
# A component is one folder with include/<namespace>/ headers, src/*.cpp and tests/*_test.cpp.
# Every test file becomes its own test binary, so one module's tests build and fail on their own.
function(velor_component)
  cmake_parse_arguments(C "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${C_NAME} STATIC ${_srcs})
  target_include_directories(${C_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${C_NAME} PUBLIC ${C_DEPS})
  if(VELOR_BUILD_TESTS)
    velor_tests(DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests DEPS ${C_NAME} velor_testing ${C_TEST_DEPS})
  endif()
endfunction()

# velor_tests(DIR <folder> DEPS <targets...>): one GoogleTest binary per <folder>/*_test.cpp.
function(velor_tests)
  cmake_parse_arguments(T "" "DIR" "DEPS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  foreach(_t ${_tests})
    get_filename_component(_name ${_t} NAME_WE)
    set(_target ${_name})
    add_executable(${_target} ${_t})
    target_link_libraries(${_target} PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock)
    # NO_PRETTY_VALUES: a parameterized case keeps the name its suite gives it, not the bytes of its value.
    gtest_discover_tests(${_target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         PROPERTIES ENVIRONMENT "NO_COLOR=1")
  endforeach()
endfunction()

# velor_use_sample_map(<test target>): the sample map and the osm-import and spine-overlay-build
# commands for velor_testing/sample_map.hpp. The tools' folders come after the service's, so the
# wiring waits until every component is in.
function(velor_use_sample_map target)
  # A deferred call sees variables when it runs: bake the target name in now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _velor_wire_sample_map [[${target}]])")
endfunction()

function(_velor_wire_sample_map target)
  if(TARGET osm-import AND TARGET spine-overlay-build)
    target_compile_definitions(${target} PRIVATE
      VELOR_SAMPLE_MAP="${CMAKE_SOURCE_DIR}/data/liechtenstein-2013-08-03.osm.pbf"
      VELOR_OSM_IMPORT="$<TARGET_FILE:osm-import>"
      VELOR_OVERLAY_BUILD="$<TARGET_FILE:spine-overlay-build>")
    add_dependencies(${target} osm-import spine-overlay-build)
  endif()
endfunction()
