# Every tests/<folder...>/<Name>Test.cpp becomes its own GoogleTest executable
# test_<folder...>_<Name>, registered with CTest. tests/support/ is a library shared by all suites;
# tests/fixtures/ holds fixture tools and servers built by cmake/extra pieces.
#
# A suite links the library of its folder (tests/<folder>/ -> kps_<folder>, which brings what
# that folder declares) and tests/support, so a change relinks only the suites above it. Suites
# of tests/api drive libkps.so through dlopen and link no library of their own. The rows below
# add what a suite's fixtures use beyond that, and the CTest labels of suites.
find_package(GTest REQUIRED)
include(GoogleTest)

# kps_test_uses(<suite> <folders...>): further libraries of a suite (test_<suite>).
function(kps_test_uses suite)
  set(libs "")
  foreach(used IN LISTS ARGN)
    string(REPLACE "/" "_" used "${used}")
    list(APPEND libs kps_${used})
  endforeach()
  set_property(GLOBAL PROPERTY KPS_TEST_USES_${suite} ${libs})
endfunction()
kps_test_uses(api_LibraryRef api)
kps_test_uses(api_CleanerExports platform)
kps_test_uses(api_ExampleClient database)
kps_test_uses(api_QueryExports database)
kps_test_uses(api_SelfUpdateCheck model)
kps_test_uses(framework_util_PackageSignature testsigner)
kps_test_uses(install_AssetPlacement testpackages)
kps_test_uses(install_CleanerTools testpackages api)
kps_test_uses(install_CommonFilesSync testpackages api)
kps_test_uses(install_CrashPoints testpackages)
kps_test_uses(install_DiskSpaceEstimate testpackages)
kps_test_uses(install_FolderSync testpackages api)
kps_test_uses(install_InstallWorkflow testpackages)
kps_test_uses(install_MergeLocation testpackages)
kps_test_uses(install_Modifiers api)
kps_test_uses(install_PackageUninstall testpackages)
kps_test_uses(install_PrivilegedSync testpackages api)
kps_test_uses(install_SyncCrashPoints testpackages api)
kps_test_uses(api_Workflow testpackages framework/util database)
kps_test_uses(workflows_StagedUpdate testpackages)
kps_test_uses(workflows_StagedSwapCrash testpackages)
kps_test_uses(workflows_OneWriterPerFolder testpackages api)
kps_test_uses(workflows_Repair testpackages)
kps_test_uses(api_LocalInstall testpackages install database)
kps_test_uses(api_UpdateClient testpackages)
kps_test_uses(api_Install testpackages)
kps_test_uses(workflows_ApplicationDownloader testpackages)
kps_test_uses(install_RemovalList testpackages api)
kps_test_uses(install_PackageBuilder testpackages)
kps_test_uses(install_PackageSignatureValidation testpackages)
kps_test_uses(platform_Settings framework/util)

# Labels: "engine" marks the download engine's suites and the HTTP stream under it, which the
# ThreadSanitizer build (scripts/engine-tsan.sh) runs.
set(KPS_LABEL_FOLDERS_engine download_engine pdm)
set(KPS_LABEL_SUITES_engine platform_HttpStream platform_HttpStreamReuse)
set(KPS_TEST_LABELS engine)

file(GLOB kps_support_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/support/*.cpp")
list(FILTER kps_support_sources EXCLUDE REGEX "/(PackageSigner|PackageBuilder)\\.cpp$")
add_library(kps_testsupport STATIC ${kps_support_sources} "${CMAKE_SOURCE_DIR}/cmake/empty.cpp")
target_include_directories(kps_testsupport PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(kps_testsupport PUBLIC GTest::gtest GTest::gmock PkgConfig::MINIZIP
  PkgConfig::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(kps_testsupport PUBLIC
  KPS_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  KPS_BINARY_DIR="${CMAKE_BINARY_DIR}"
  KPS_LIBKPS_PATH="$<TARGET_FILE:kps>"
  KPS_TOOLS_DIR="${KPS_TOOLS_DIR}")

# The package signer of the fixtures, for the suites that sign.
add_library(kps_testsigner STATIC "${CMAKE_SOURCE_DIR}/tests/support/PackageSigner.cpp")
target_link_libraries(kps_testsigner PUBLIC kps_framework_util kps_framework_xml kps_testsupport)

# The package builder of the fixtures (installation files, assets, signatures), for the suites
# that install packages.
add_library(kps_testpackages STATIC "${CMAKE_SOURCE_DIR}/tests/support/PackageBuilder.cpp")
target_link_libraries(kps_testpackages PUBLIC kps_testsigner kps_platform kps_testsupport)

# The stand-in and fixture programs every suite may start (they link few libraries of their
# own); suites of tests/api wait for libkps.so and the example client as well.
add_custom_target(kps_test_tools)
foreach(tool IN ITEMS codesign hdiutil kps-signtool)
  if(TARGET ${tool})
    add_dependencies(kps_test_tools ${tool})
  endif()
endforeach()

file(GLOB_RECURSE kps_test_sources CONFIGURE_DEPENDS
  RELATIVE "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/tests/*Test.cpp")
set(KPS_TEST_TARGETS "")
foreach(label IN LISTS KPS_TEST_LABELS)
  set(KPS_${label}_TEST_TARGETS "")
endforeach()
foreach(rel IN LISTS kps_test_sources)
  if(rel MATCHES "^(support|fixtures)/")
    continue()
  endif()
  get_filename_component(folder "${rel}" DIRECTORY)
  string(REPLACE "/" "_" folder_name "${folder}")
  string(REGEX REPLACE "Test\\.cpp$" "" stem "${rel}")
  string(REPLACE "/" "_" stem "${stem}")
  set(target "test_${stem}")
  add_executable(${target} "${CMAKE_SOURCE_DIR}/tests/${rel}")
  set(libs "")
  if(NOT folder STREQUAL "api" AND TARGET kps_${folder_name})
    list(APPEND libs kps_${folder_name})
  endif()
  get_property(extra GLOBAL PROPERTY KPS_TEST_USES_${stem})
  target_link_libraries(${target} PRIVATE ${libs} ${extra} kps_testsupport GTest::gmock_main)
  add_dependencies(${target} kps_test_tools)
  if(folder STREQUAL "api")
    add_dependencies(${target} kps)
  endif()
  set(labels "")
  foreach(label IN LISTS KPS_TEST_LABELS)
    if(folder IN_LIST KPS_LABEL_FOLDERS_${label} OR stem IN_LIST KPS_LABEL_SUITES_${label})
      list(APPEND labels ${label})
      list(APPEND KPS_${label}_TEST_TARGETS ${target})
    endif()
  endforeach()
  set(properties TIMEOUT 300)
  if(labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ${properties})
  list(APPEND KPS_TEST_TARGETS ${target})
endforeach()

# Extra test pieces that need the test targets (fixture tools depending on suites, etc.).
file(GLOB kps_test_extras CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/tests-extra/*.cmake")
list(SORT kps_test_extras)
foreach(extra IN LISTS kps_test_extras)
  include("${extra}")
endforeach()
