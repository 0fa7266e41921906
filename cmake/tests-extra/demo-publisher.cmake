# The package-set publisher of scripts/demo.sh: the package builder and the content-server
# helpers of the tests, as one program beside the tools.
add_executable(kps-demo-publisher "${CMAKE_SOURCE_DIR}/tests/fixtures/demopublisher/main.cpp")
target_link_libraries(kps-demo-publisher PRIVATE kps_testpackages kps_testsupport)
set_target_properties(kps-demo-publisher PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KPS_TOOLS_DIR}")
