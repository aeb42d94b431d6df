# Reading 512 KiB with kavlo-read's pipelined block read, beside kavlo's byte-wise verify.
add_executable(bench_kavlo_read ${CMAKE_CURRENT_LIST_DIR}/bench_kavlo_read.cpp)
target_link_libraries(bench_kavlo_read PRIVATE kavlo_read_core kavlo_host)
