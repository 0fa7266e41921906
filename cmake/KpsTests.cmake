# Every tests/<folder...>/<Name>Test.cpp becomes its own GoogleTest executable
# test_<folder...>_<Name>, registered with CTest. tests/support/ is a library shared by all suites;
# tests/fixtures/ holds fixture tools and servers built by cmake/extra pieces.
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB kps_support_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/support/*.cpp")
add_library(kps_testsupport STATIC ${kps_support_sources} "${CMAKE_SOURCE_DIR}/cmake/empty.cpp")
target_link_libraries(kps_testsupport PUBLIC kps_internal GTest::gtest GTest::gmock)
target_compile_definitions(kps_testsupport PUBLIC
  KPS_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  KPS_BINARY_DIR="${CMAKE_BINARY_DIR}"
  KPS_LIBKPS_PATH="$<TARGET_FILE:kps>"
  KPS_TOOLS_DIR="${KPS_TOOLS_DIR}")

file(GLOB_RECURSE kps_test_sources CONFIGURE_DEPENDS
  RELATIVE "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/tests/*Test.cpp")
set(KPS_TEST_TARGETS "")
foreach(rel IN LISTS kps_test_sources)
  if(rel MATCHES "^(support|fixtures)/")
    continue()
  endif()
  string(REGEX REPLACE "Test\\.cpp$" "" stem "${rel}")
  string(REPLACE "/" "_" stem "${stem}")
  set(target "test_${stem}")
  add_executable(${target} "${CMAKE_SOURCE_DIR}/tests/${rel}")
  target_link_libraries(${target} PRIVATE kps_testsupport GTest::gmock_main)
  add_dependencies(${target} kps)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300)
  list(APPEND KPS_TEST_TARGETS ${target})
endforeach()

# Extra test pieces that need the test targets (fixture tools depending on suites, etc.).
file(GLOB kps_test_extras CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/tests-extra/*.cmake")
list(SORT kps_test_extras)
foreach(extra IN LISTS kps_test_extras)
  include("${extra}")
endforeach()
