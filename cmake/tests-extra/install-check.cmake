# What the install test needs: the cmake that installs and configures the CMake client, the C
# compiler and pkg-config that build the clients, objdump that reads the SONAME, the tools the
# library starts (installed beside it), the project version, and the sanitizer flags the clients
# must share with the installed library.
if(TARGET test_api_Install)
  set(kps_client_flags "")
  if(KPS_FUZZ)
    set(kps_client_flags "-fsanitize=address,undefined")
  elseif(KPS_SANITIZE STREQUAL "thread")
    set(kps_client_flags "-fsanitize=thread")
  elseif(KPS_SANITIZE)
    set(kps_client_flags "-fsanitize=address,undefined")
  endif()
  set(kps_objdump "${CMAKE_OBJDUMP}")
  if(NOT kps_objdump)
    find_program(kps_objdump objdump REQUIRED)
  endif()
  get_property(kps_runtime_tools GLOBAL PROPERTY KPS_RUNTIME_TOOLS)
  string(REPLACE ";" "," kps_runtime_tools "${kps_runtime_tools}")
  target_compile_definitions(test_api_Install PRIVATE
    KPS_CMAKE_COMMAND="${CMAKE_COMMAND}"
    KPS_C_COMPILER="${CMAKE_C_COMPILER}"
    KPS_PKG_CONFIG="${PKG_CONFIG_EXECUTABLE}"
    KPS_OBJDUMP="${kps_objdump}"
    KPS_RUNTIME_TOOLS="${kps_runtime_tools}"
    KPS_PROJECT_VERSION="${PROJECT_VERSION}"
    KPS_VERSION_MAJOR_EXPECTED=${PROJECT_VERSION_MAJOR}
    KPS_CLIENT_FLAGS="${kps_client_flags}")
endif()
