# The download engine's benchmark client (bench/engine), used by scripts/bench.sh; not a test.
add_executable(kps_download_bench "${CMAKE_SOURCE_DIR}/bench/engine/download_bench.cpp")
target_link_libraries(kps_download_bench PRIVATE kps_download_engine PkgConfig::LIBCRYPTO)
set_target_properties(kps_download_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KPS_TOOLS_DIR}")
