# Inputs with which the fuzz targets (fuzz/) found faults, kept as tests.
add_executable(test_fuzz_regressions_kavlo ${CMAKE_CURRENT_LIST_DIR}/test_fuzz_regressions_kavlo.cpp
               ${CMAKE_CURRENT_LIST_DIR}/kavlo_run.cpp)
target_link_libraries(test_fuzz_regressions_kavlo PRIVATE child_process GTest::gtest_main)
target_compile_definitions(test_fuzz_regressions_kavlo PRIVATE
    KAVLO_BIN="$<TARGET_FILE:kavlo>" KAVLO_EXAMPLES="${PROJECT_SOURCE_DIR}/examples")
add_dependencies(test_fuzz_regressions_kavlo kavlo)
gtest_discover_tests(test_fuzz_regressions_kavlo)

# miret's token reader, and the files through miret into miret-sim.
add_executable(test_fuzz_regressions_miret ${CMAKE_CURRENT_LIST_DIR}/test_fuzz_regressions_miret.cpp
               ${CMAKE_CURRENT_LIST_DIR}/miret_run.cpp)
target_link_libraries(test_fuzz_regressions_miret PRIVATE miret_cmdline miret_core miret_pc_test GTest::gtest_main)
target_compile_definitions(test_fuzz_regressions_miret PRIVATE
    MIRET_BIN="$<TARGET_FILE:miret>" MIRET_SIM_BIN="$<TARGET_FILE:miret-sim>")
add_dependencies(test_fuzz_regressions_miret miret miret-sim)
gtest_discover_tests(test_fuzz_regressions_miret)
