# Frames through bgndio on the simulated board: port accesses and host time per frame.
add_executable(bench_bdm_frames ${CMAKE_CURRENT_LIST_DIR}/bench_bdm_frames.cpp)
target_link_libraries(bench_bdm_frames PRIVATE kavlo_core kavlo_host)
