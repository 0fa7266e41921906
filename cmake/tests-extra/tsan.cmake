# The download engine's tests as one target, so a ThreadSanitizer build (KPS_SANITIZE=thread, see
# scripts/test.sh) can build just them: the engine's suites, the HTTP stream under it and the
# package download manager's suites above it.
set(KPS_ENGINE_TEST_TARGETS "")
foreach(target IN LISTS KPS_TEST_TARGETS)
  if(target MATCHES "^test_(download_engine|pdm)_" OR target STREQUAL "test_platform_HttpStream")
    list(APPEND KPS_ENGINE_TEST_TARGETS ${target})
  endif()
endforeach()
if(KPS_ENGINE_TEST_TARGETS)
  add_custom_target(kps_engine_tests DEPENDS ${KPS_ENGINE_TEST_TARGETS})
endif()
