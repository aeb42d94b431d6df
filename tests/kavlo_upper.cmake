# Tests of the flash programming engine, the kavlo program and the board's flash driver.
add_executable(test_kavlo_engine
    ${CMAKE_CURRENT_LIST_DIR}/test_srec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_status.cpp)
target_link_libraries(test_kavlo_engine PRIVATE kavlo_core kavlo_host GTest::gtest_main)
gtest_discover_tests(test_kavlo_engine)

add_executable(test_kavlo_cmdline ${CMAKE_CURRENT_LIST_DIR}/test_cmdline.cpp)
target_link_libraries(test_kavlo_cmdline PRIVATE kavlo_cmdline GTest::gtest_main)
gtest_discover_tests(test_kavlo_cmdline)

# kavlo as a program, on the simulated board, against srec_cat's reading of the same files.
add_executable(test_kavlo_cli ${CMAKE_CURRENT_LIST_DIR}/test_kavlo_cli.cpp
               ${CMAKE_CURRENT_LIST_DIR}/kavlo_run.cpp)
target_link_libraries(test_kavlo_cli PRIVATE child_process GTest::gtest_main)
target_compile_definitions(test_kavlo_cli PRIVATE
    KAVLO_BIN="$<TARGET_FILE:kavlo>"
    KAVLO_EXAMPLES="${PROJECT_SOURCE_DIR}/examples")
add_dependencies(test_kavlo_cli kavlo)
gtest_discover_tests(test_kavlo_cli)

# The engine in this process, on the simulated board with a scripted flash driver.
add_executable(test_kavlo_mailbox ${CMAKE_CURRENT_LIST_DIR}/test_mailbox.cpp)
target_link_libraries(test_kavlo_mailbox PRIVATE kavlo_core kavlo_host GTest::gtest_main)
gtest_discover_tests(test_kavlo_mailbox)

add_executable(test_kavlo_buffer ${CMAKE_CURRENT_LIST_DIR}/test_buffer.cpp)
target_link_libraries(test_kavlo_buffer PRIVATE kavlo_core kavlo_host GTest::gtest_main)
gtest_discover_tests(test_kavlo_buffer)

add_executable(test_kavlo_bprg ${CMAKE_CURRENT_LIST_DIR}/test_bprg.cpp
               ${CMAKE_CURRENT_LIST_DIR}/kavlo_run.cpp)
target_link_libraries(test_kavlo_bprg PRIVATE kavlo_core kavlo_host child_process GTest::gtest_main)
gtest_discover_tests(test_kavlo_bprg)

add_executable(test_kavlo_flashdrv ${CMAKE_CURRENT_LIST_DIR}/test_flashdrv.cpp)
target_link_libraries(test_kavlo_flashdrv PRIVATE kavlo_core kavlo_host GTest::gtest_main)
target_compile_definitions(test_kavlo_flashdrv PRIVATE KAVLO_EXAMPLES="${PROJECT_SOURCE_DIR}/examples")
gtest_discover_tests(test_kavlo_flashdrv)

# The benchmark's frame counts are exactly those of the mailbox protocol (exit status 1 if not).
add_test(NAME bench_kavlo_program_frames
         COMMAND bench_kavlo_program ${CMAKE_BINARY_DIR}/bench/app256k.s19
                 ${PROJECT_SOURCE_DIR}/examples/flashdrv.s19 1)

add_executable(test_kavlo_fresh ${CMAKE_CURRENT_LIST_DIR}/test_engine_fresh.cpp)
target_link_libraries(test_kavlo_fresh PRIVATE kavlo_core kavlo_host GTest::gtest_main)
gtest_discover_tests(test_kavlo_fresh)

# The simulated board's flash file.
add_executable(test_kavlo_flash_file ${CMAKE_CURRENT_LIST_DIR}/test_flashdrv_file.cpp
               ${CMAKE_CURRENT_LIST_DIR}/kavlo_run.cpp)
target_link_libraries(test_kavlo_flash_file PRIVATE kavlo_core kavlo_host child_process GTest::gtest_main)
gtest_discover_tests(test_kavlo_flash_file)
