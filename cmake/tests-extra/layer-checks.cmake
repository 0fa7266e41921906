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

# The link check refuses an undeclared call: a probe library declaring only the model calls the
# library reference; building its link check (not part of the normal build) must fail.
add_library(kps_layer_probe STATIC EXCLUDE_FROM_ALL
  "${CMAKE_SOURCE_DIR}/tests/core/layer_probe.cpp")
target_link_libraries(kps_layer_probe PUBLIC kps_model)
kps_link_check(kps_layer_probe EXCLUDE_FROM_ALL)
add_test(NAME Layers.UpwardCallFailsToLink
  COMMAND "${CMAKE_COMMAND}" "-DBUILD_DIR=${CMAKE_BINARY_DIR}"
    -P "${CMAKE_SOURCE_DIR}/cmake/ProbeLinkCheck.cmake")
set_tests_properties(Layers.UpwardCallFailsToLink PROPERTIES SKIP_RETURN_CODE 77)
