# bgndio, bgndcom, the port backends and the simulated board.
foreach(test test_bgndio test_bgndcom test_board test_board_cpu test_flash_chip test_lpt_backends test_bgndio_noport)
  add_executable(${test} ${CMAKE_CURRENT_LIST_DIR}/${test}.cpp)
  target_include_directories(${test} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${test} PRIVATE kavlo_core kavlo_host GTest::gtest_main)
  gtest_discover_tests(${test} DISCOVERY_TIMEOUT 30)
endforeach()
target_link_libraries(test_lpt_backends PRIVATE child_process)

# The benchmark's own check of the port accesses per frame (a count, not a time).
add_test(NAME bench_bdm_frames_minimum COMMAND bench_bdm_frames 2000)
