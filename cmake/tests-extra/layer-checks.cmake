# Includes point down the layers (cmake/CheckLayers.cmake over the sources as they are now), and
# a planted upward include is refused.
set(kps_layer_check "${CMAKE_COMMAND}" "-DSOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "-DLAYERS=${CMAKE_BINARY_DIR}/layers.cmake")
add_test(NAME Layers.IncludesPointDown
  COMMAND ${kps_layer_check} -P "${CMAKE_SOURCE_DIR}/cmake/CheckLayers.cmake")
add_test(NAME Layers.UpwardIncludeIsRefused
  COMMAND ${kps_layer_check} "-DPLANT=model|#include \"libref/KPSLibraryRef.h\""
    -P "${CMAKE_SOURCE_DIR}/cmake/CheckLayers.cmake")
set_tests_properties(Layers.UpwardIncludeIsRefused PROPERTIES
  PASS_REGULAR_EXPRESSION "model/planted.cpp includes libref/KPSLibraryRef.h: model does not use libref")
