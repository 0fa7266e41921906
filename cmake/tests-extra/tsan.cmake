# The download engine's tests as one target, so a ThreadSanitizer build (KPS_SANITIZE=thread, see
# scripts/test.sh) can build just them: the engine's suites and the HTTP stream under it.
set(KPS_ENGINE_TEST_TARGETS "")
foreach(target IN LISTS KPS_TEST_TARGETS)
  if(target MATCHES "^test_download_engine_" OR target STREQUAL "test_platform_HttpStream")
    list(APPEND KPS_ENGINE_TEST_TARGETS ${target})
  endif()
endforeach()
if(KPS_ENGINE_TEST_TARGETS)
  add_custom_target(kps_engine_tests DEPENDS ${KPS_ENGINE_TEST_TARGETS})
endif()
