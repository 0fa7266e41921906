# What the install test needs: the cmake that installs, the C compiler and pkg-config that build
# the example client, and the sanitizer flags the client must share with the installed library.
if(TARGET test_api_Install)
  set(kps_client_flags "")
  if(KPS_SANITIZE STREQUAL "thread")
    set(kps_client_flags "-fsanitize=thread")
  elseif(KPS_SANITIZE)
    set(kps_client_flags "-fsanitize=address,undefined")
  endif()
  target_compile_definitions(test_api_Install PRIVATE
    KPS_CMAKE_COMMAND="${CMAKE_COMMAND}"
    KPS_C_COMPILER="${CMAKE_C_COMPILER}"
    KPS_PKG_CONFIG="${PKG_CONFIG_EXECUTABLE}"
    KPS_CLIENT_FLAGS="${kps_client_flags}")
endif()
