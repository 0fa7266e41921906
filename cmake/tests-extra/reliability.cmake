# The reliability driver (bench/reliability), used by scripts/random-kill.sh and
# scripts/download-soak.sh; not a test. The driver builds its packages with the tests' package
# builder and serves them with the tests' loopback content server, so it exists only with the
# test suites; its child runs kps_startWorkflow from the library's own objects.
add_executable(kps_reliability_child "${CMAKE_SOURCE_DIR}/bench/reliability/reliability_child.cpp")
target_link_libraries(kps_reliability_child PRIVATE kps_api)
target_include_directories(kps_reliability_child PRIVATE "${CMAKE_SOURCE_DIR}")
set_target_properties(kps_reliability_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KPS_TOOLS_DIR}")
add_executable(kps_reliability "${CMAKE_SOURCE_DIR}/bench/reliability/reliability.cpp")
target_link_libraries(kps_reliability PRIVATE kps_install kps_testpackages GTest::gtest)
set_target_properties(kps_reliability PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KPS_TOOLS_DIR}")
add_dependencies(kps_reliability kps_reliability_child kps_test_tools)
# A few runs of each mode, so that the drivers keep working with the tree (the scripts run the
# hundreds).
add_test(NAME Reliability.RandomKillSmoke COMMAND kps_reliability random-kill 3)
add_test(NAME Reliability.DownloadSoakSmoke COMMAND kps_reliability download-soak 9)
# As an ordinary user the driver skips (the update makes the maker's common folder for root).
set_tests_properties(Reliability.RandomKillSmoke Reliability.DownloadSoakSmoke PROPERTIES
  TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
