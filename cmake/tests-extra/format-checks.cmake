# The format checks refuse a text that would be read as a format: tests/core/format_trap_check.cpp
# compiled once per case with the build's own options (case 0 must compile, the others must fail
# with the format-security error).
set(kps_format_check "${CMAKE_SOURCE_DIR}/tests/core/format_trap_check.cpp")
set(kps_format_command "${CMAKE_CXX_COMPILER}" -std=c++17 -fsyntax-only -Wall -Wformat=2
  -Werror=format-security "-I${CMAKE_SOURCE_DIR}" "${kps_format_check}")
add_test(NAME FormatChecks.SoundCallsCompile COMMAND ${kps_format_command} -DKPS_FORMAT_CASE=0)
foreach(case IN ITEMS 1 2 3)
  add_test(NAME FormatChecks.TextAsFormatIsRefused_${case}
    COMMAND ${kps_format_command} -DKPS_FORMAT_CASE=${case})
  set_tests_properties(FormatChecks.TextAsFormatIsRefused_${case} PROPERTIES
    PASS_REGULAR_EXPRESSION "format not a string literal and no format arguments")
endforeach()
