# The stand-in copy tool, placed beside libkps.so where the platform tool lookup finds it.
add_executable(ditto "${CMAKE_SOURCE_DIR}/platform/tools/ditto/main.cpp")
target_link_libraries(ditto PRIVATE kps_platform)
set_target_properties(ditto PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KPS_TOOLS_DIR}")
add_dependencies(kps ditto)
# Started by the library at run time: installed beside libkps.so (cmake/extra/install.cmake).
set_property(GLOBAL APPEND PROPERTY KPS_RUNTIME_TOOLS ditto)
