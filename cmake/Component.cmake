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
    gtest_discover_tests(${_target} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "NO_COLOR=1")
  endforeach()
endfunction()
