# Builds the link check of a probe library that declares the model alone but calls the library
# reference (cmake -P, run by CTest): the build must fail on that undefined call. Exits with 77
# (skipped) when this user cannot write the build folder.
execute_process(COMMAND test -w "${BUILD_DIR}" RESULT_VARIABLE writable)
if(NOT writable EQUAL 0)
  message(STATUS "the build folder ${BUILD_DIR} is not writable by this user")
  cmake_language(EXIT 77)
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target kps_linkcheck_layer_probe
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0)
  message(FATAL_ERROR "a call into a higher layer linked:\n${out}${err}")
endif()
if(NOT "${out}${err}" MATCHES "undefined reference to `kps::isValidLibraryRef")
  message(FATAL_ERROR "the probe failed for another reason:\n${out}${err}")
endif()
message(STATUS "the call into a higher layer was refused at link time")
