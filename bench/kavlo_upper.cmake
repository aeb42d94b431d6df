# mkapp writes application S-record files; the benchmark's 256 KiB application is written
# with it at build time (records of 32 bytes: 16 to a 512-byte block).
add_executable(mkapp ${CMAKE_CURRENT_LIST_DIR}/mkapp.cpp)
target_include_directories(mkapp PRIVATE ${PROJECT_SOURCE_DIR}/sim)

set(KAVLO_BENCH_APP ${CMAKE_BINARY_DIR}/bench/app256k.s19)
add_custom_command(OUTPUT ${KAVLO_BENCH_APP}
    COMMAND mkapp --base 0x10000 --size 262144 --record 32 --type 3 --seed 42 -o ${KAVLO_BENCH_APP}
    DEPENDS mkapp)
add_custom_target(kavlo_bench_app ALL DEPENDS ${KAVLO_BENCH_APP})

# Programming the 256 KiB application on the simulated board, with and without /V.
add_executable(bench_kavlo_program ${CMAKE_CURRENT_LIST_DIR}/bench_kavlo_program.cpp)
target_link_libraries(bench_kavlo_program PRIVATE kavlo_core kavlo_host)
add_dependencies(bench_kavlo_program kavlo_bench_app)
