# The test peer that plays a program of the installer family (tests copy it to the family's names).
add_executable(kps-family-peer "${CMAKE_SOURCE_DIR}/tests/fixtures/familypeer/main.cpp")
target_link_libraries(kps-family-peer PRIVATE kps_framework_util)
set_target_properties(kps-family-peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KPS_TOOLS_DIR}")
add_dependencies(kps kps-family-peer)
