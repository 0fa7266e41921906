# The suites labelled "engine" as one target, so a ThreadSanitizer build (KPS_SANITIZE=thread,
# scripts/engine-tsan.sh) can build just them; it then runs them by their label.
if(KPS_engine_TEST_TARGETS)
  add_custom_target(kps_engine_tests DEPENDS ${KPS_engine_TEST_TARGETS})
endif()
