# Install rules: libkps.so (with its SONAME links) and every tool it starts at run time beside it,
# the public header with its reference (docs/), a pkg-config file and a CMake package, so that a client builds against an
# installed library the usual way:
#   cmake --install <build> --prefix <prefix>
#   cc $(pkg-config --cflags kps) client.c $(pkg-config --libs kps)
#   find_package(kps 4 REQUIRED) ... target_link_libraries(client PRIVATE kps::kps)
# Both find their prefix from their own place, so any --prefix works.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The header's version is the project's; libkps.so.<major> is the SONAME.
file(STRINGS "${CMAKE_SOURCE_DIR}/api/kps.h" kps_header_version REGEX "^#define KPS_VERSION_")
foreach(part IN ITEMS MAJOR MINOR PATCH)
  string(REGEX MATCH "KPS_VERSION_${part} ([0-9]+)" matched "${kps_header_version}")
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION_${part})
    message(FATAL_ERROR "api/kps.h says KPS_VERSION_${part} ${CMAKE_MATCH_1}, the project "
      "${PROJECT_VERSION_${part}}")
  endif()
endforeach()
set_target_properties(kps PROPERTIES VERSION "${PROJECT_VERSION}"
  SOVERSION "${PROJECT_VERSION_MAJOR}")

# A sanitizer build loads only into programs built with the same sanitizers: installing one is
# refused unless KPS_INSTALL_SANITIZED=1 is in the environment of `cmake --install` (the install
# test does so); such an installed library then hands its sanitizer flags to its clients.
set(kps_client_sanitize "")
if(KPS_FUZZ)
  set(kps_client_sanitize -fsanitize=address,undefined)
elseif(KPS_SANITIZE STREQUAL "thread")
  set(kps_client_sanitize -fsanitize=thread)
elseif(KPS_SANITIZE)
  set(kps_client_sanitize -fsanitize=address,undefined)
endif()
if(kps_client_sanitize)
  install(CODE "
if(NOT \"\$ENV{KPS_INSTALL_SANITIZED}\" STREQUAL \"1\")
  message(FATAL_ERROR \"This build of libkps.so uses sanitizers (${kps_client_sanitize}): a \"
    \"client not built with them cannot load it. Install a build without them:\\n\"
    \"  cmake -S <source> -B build-release -DCMAKE_BUILD_TYPE=Release -DKPS_SANITIZE=OFF \"
    \"-DKPS_BUILD_TESTS=OFF\\n  cmake --build build-release -j4 --target kps\\n\"
    \"  cmake --install build-release --prefix <prefix>\\n\"
    \"(KPS_INSTALL_SANITIZED=1 installs this one anyway.)\")
endif()
message(WARNING \"Installing a sanitizer build (${kps_client_sanitize}); its clients must be \"
  \"built with the same flags (pkg-config and kps::kps give them).\")
")
endif()
target_include_directories(kps INTERFACE "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
if(kps_client_sanitize)
  target_compile_options(kps INTERFACE "$<INSTALL_INTERFACE:${kps_client_sanitize}>")
  target_link_options(kps INTERFACE "$<INSTALL_INTERFACE:${kps_client_sanitize}>")
endif()

install(TARGETS kps EXPORT kpsTargets LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
get_property(kps_runtime_tools GLOBAL PROPERTY KPS_RUNTIME_TOOLS)
foreach(tool IN LISTS kps_runtime_tools)
  install(TARGETS ${tool} RUNTIME DESTINATION "${CMAKE_INSTALL_LIBDIR}")
endforeach()
install(FILES "${CMAKE_SOURCE_DIR}/api/kps.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(DIRECTORY "${CMAKE_SOURCE_DIR}/docs/" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# pkg-config.
string(REPLACE ";" " " kps_pc_sanitize "${kps_client_sanitize}")
file(RELATIVE_PATH kps_pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" kps_pc_to_prefix "${kps_pc_to_prefix}")
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/kps.pc" CONTENT
"prefix=\${pcfiledir}/${kps_pc_to_prefix}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: kps
Description: Package-installation library with a C interface (libkps.so)
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -lkps ${kps_pc_sanitize}
Cflags: -I\${includedir} ${kps_pc_sanitize}
")
install(FILES "${CMAKE_BINARY_DIR}/kps.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# CMake package: kps::kps, with the same major version required.
set(kps_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/kps")
install(EXPORT kpsTargets NAMESPACE kps:: DESTINATION "${kps_cmake_dir}")
file(WRITE "${CMAKE_BINARY_DIR}/kpsConfig.cmake.in" "@PACKAGE_INIT@
include(\"\${CMAKE_CURRENT_LIST_DIR}/kpsTargets.cmake\")
check_required_components(kps)
")
configure_package_config_file("${CMAKE_BINARY_DIR}/kpsConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/kpsConfig.cmake" INSTALL_DESTINATION "${kps_cmake_dir}")
write_basic_package_version_file("${CMAKE_BINARY_DIR}/kpsConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/kpsConfig.cmake" "${CMAKE_BINARY_DIR}/kpsConfigVersion.cmake"
  DESTINATION "${kps_cmake_dir}")
