# The stand-in disk-image tool, placed beside libkps.so where the platform layer looks for it.
add_executable(hdiutil "${CMAKE_SOURCE_DIR}/platform/tools/hdiutil/main.cpp")
target_link_libraries(hdiutil PRIVATE kps_framework_util kps_platform)
set_target_properties(hdiutil PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KPS_TOOLS_DIR}")
add_dependencies(kps hdiutil)
# Started by the library at run time: installed beside libkps.so (cmake/extra/install.cmake).
set_property(GLOBAL APPEND PROPERTY KPS_RUNTIME_TOOLS hdiutil)
