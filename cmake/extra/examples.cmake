# The example clients (dlopen clients of libkps.so: kps_client queries a folder, kps_update_client
# runs the update; scripts/demo.sh and tests run them) and a plain-C compile of the public header
# with warnings as errors.
set(kps_c_strict -std=c11 -Wall -Wextra -pedantic -Werror)

# The client includes the public header as an installed client does ("kps.h").
add_executable(kps_client "${CMAKE_SOURCE_DIR}/examples/kps_client.c")
target_include_directories(kps_client PRIVATE "${CMAKE_SOURCE_DIR}/api")
target_compile_options(kps_client PRIVATE ${kps_c_strict})
target_link_libraries(kps_client PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(kps_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KPS_TOOLS_DIR}")

add_executable(kps_update_client "${CMAKE_SOURCE_DIR}/examples/kps_update_client.c")
target_include_directories(kps_update_client PRIVATE "${CMAKE_SOURCE_DIR}/api")
target_compile_options(kps_update_client PRIVATE ${kps_c_strict})
target_link_libraries(kps_update_client PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(kps_update_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KPS_TOOLS_DIR}")

add_library(kps_header_check OBJECT "${CMAKE_SOURCE_DIR}/tests/api/kps_header_check.c")
target_include_directories(kps_header_check PRIVATE "${CMAKE_SOURCE_DIR}")
target_compile_options(kps_header_check PRIVATE ${kps_c_strict})

# Building the library builds them, so every test that needs libkps.so also finds the clients.
add_dependencies(kps kps_client kps_update_client kps_header_check)
