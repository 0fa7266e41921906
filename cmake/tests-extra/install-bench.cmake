# The installation benchmark (bench/install), used by scripts/bench-install.sh; not a test. It
# builds its packages with the tests' package builder, so it exists only with the test suites.
add_executable(kps_install_bench "${CMAKE_SOURCE_DIR}/bench/install/install_bench.cpp")
target_link_libraries(kps_install_bench PRIVATE kps_install kps_testpackages)
set_target_properties(kps_install_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KPS_TOOLS_DIR}")
