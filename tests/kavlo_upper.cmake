# Tests of the flash programming engine, the kavlo program and the board's flash driver.
add_executable(test_kavlo_engine
    ${CMAKE_CURRENT_LIST_DIR}/test_srec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_status.cpp)
target_link_libraries(test_kavlo_engine PRIVATE kavlo_core GTest::gtest_main)
gtest_discover_tests(test_kavlo_engine)

add_executable(test_kavlo_cmdline ${CMAKE_CURRENT_LIST_DIR}/test_cmdline.cpp)
target_link_libraries(test_kavlo_cmdline PRIVATE kavlo_cmdline GTest::gtest_main)
gtest_discover_tests(test_kavlo_cmdline)
