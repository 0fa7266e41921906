# The recording modifier program of the installation engine's tests, beside the tools.
add_executable(kps-modifier-recorder "${CMAKE_SOURCE_DIR}/tests/fixtures/modifierrecorder/main.cpp")
set_target_properties(kps-modifier-recorder PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KPS_TOOLS_DIR}")
foreach(target IN LISTS KPS_TEST_TARGETS)
  if(target MATCHES "^test_install_")
    add_dependencies(${target} kps-modifier-recorder)
  endif()
endforeach()
# The uninstall and removal-list suites install their packages with the package builder.
foreach(target IN ITEMS test_install_PackageUninstall test_install_RemovalList)
  if(TARGET ${target})
    target_link_libraries(${target} PRIVATE kps_testpackages)
  endif()
endforeach()
