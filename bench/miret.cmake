# miret: 20,000 tokens through miret into miret-sim on a pty, beside a minimal client.
add_executable(bench_miret ${CMAKE_CURRENT_LIST_DIR}/miret_bench.cpp)
target_link_libraries(bench_miret PRIVATE miret_settings)
target_compile_definitions(bench_miret PRIVATE
  MIRET_BIN="$<TARGET_FILE:miret>" MIRET_SIM_BIN="$<TARGET_FILE:miret-sim>")
add_dependencies(bench_miret miret miret-sim)
