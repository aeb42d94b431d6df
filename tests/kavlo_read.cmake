# kavlo-read: the pipelined block read, its S-record files, the program; the board's pipeline.
add_executable(test_board_pipeline ${CMAKE_CURRENT_LIST_DIR}/test_board_pipeline.cpp)
target_link_libraries(test_board_pipeline PRIVATE kavlo_core kavlo_host GTest::gtest_main)
gtest_discover_tests(test_board_pipeline)

add_executable(test_kavlo_read_units ${CMAKE_CURRENT_LIST_DIR}/test_kavlo_read_block.cpp
               ${CMAKE_CURRENT_LIST_DIR}/test_kavlo_read_srec.cpp ${CMAKE_CURRENT_LIST_DIR}/kavlo_run.cpp)
target_link_libraries(test_kavlo_read_units PRIVATE kavlo_read_core kavlo_host child_process GTest::gtest_main)
gtest_discover_tests(test_kavlo_read_units)

add_executable(test_kavlo_read_cli ${CMAKE_CURRENT_LIST_DIR}/test_kavlo_read_cli.cpp
               ${CMAKE_CURRENT_LIST_DIR}/kavlo_run.cpp)
target_link_libraries(test_kavlo_read_cli PRIVATE child_process GTest::gtest_main)
target_compile_definitions(test_kavlo_read_cli PRIVATE
    KAVLO_BIN="$<TARGET_FILE:kavlo>" KAVLO_READ_BIN="$<TARGET_FILE:kavlo-read>"
    KAVLO_EXAMPLES="${PROJECT_SOURCE_DIR}/examples")
add_dependencies(test_kavlo_read_cli kavlo kavlo-read)
gtest_discover_tests(test_kavlo_read_cli)

# The benchmark's own check: at most 0.51 frames per byte read (a count, not a time).
add_test(NAME bench_kavlo_read_frames COMMAND bench_kavlo_read WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
