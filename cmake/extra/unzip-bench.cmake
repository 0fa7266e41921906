# The zip extraction benchmark client (bench/unzip), used by scripts/bench.sh; not a test.
add_executable(kps_unzip_bench "${CMAKE_SOURCE_DIR}/bench/unzip/unzip_bench.cpp")
target_link_libraries(kps_unzip_bench PRIVATE kps_framework_unzip)
set_target_properties(kps_unzip_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KPS_TOOLS_DIR}")
