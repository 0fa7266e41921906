# Install rules: libkps.so with the stand-in tools it looks for beside itself, the public header
# and a pkg-config file, so that a client builds against an installed library the usual way:
#   cmake --install <build> --prefix <prefix>
#   cc $(pkg-config --cflags kps) client.c $(pkg-config --libs kps)
# The pkg-config file finds its prefix from its own place (${pcfiledir}), so any --prefix works.
include(GNUInstallDirs)

install(TARGETS kps LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
foreach(tool IN ITEMS codesign hdiutil)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  endif()
endforeach()
install(FILES "${CMAKE_SOURCE_DIR}/api/kps.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

file(RELATIVE_PATH kps_pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" kps_pc_to_prefix "${kps_pc_to_prefix}")
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/kps.pc" CONTENT
"prefix=\${pcfiledir}/${kps_pc_to_prefix}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: kps
Description: Package-installation library with a C interface (libkps.so)
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -lkps
Cflags: -I\${includedir}
")
install(FILES "${CMAKE_BINARY_DIR}/kps.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
