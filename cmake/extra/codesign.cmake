# The stand-in code-signing tool, placed beside libkps.so where the platform tool lookup finds it.
add_executable(codesign "${CMAKE_SOURCE_DIR}/platform/tools/codesign/main.cpp")
target_link_libraries(codesign PRIVATE kps_platform PkgConfig::CRYPTOPP)
set_target_properties(codesign PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KPS_TOOLS_DIR}")
add_dependencies(kps codesign)
# Started by the library at run time: installed beside libkps.so (cmake/extra/install.cmake).
set_property(GLOBAL APPEND PROPERTY KPS_RUNTIME_TOOLS codesign)
