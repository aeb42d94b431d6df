add_library(kavlo_host STATIC
    ${CMAKE_CURRENT_LIST_DIR}/lpt.cpp          # register operations, backend choice, release
    ${CMAKE_CURRENT_LIST_DIR}/lpt_ppdev.cpp    # ppdev device
    ${CMAKE_CURRENT_LIST_DIR}/lpt_io.cpp       # direct I/O (ioperm)
    ${CMAKE_CURRENT_LIST_DIR}/lpt_sim.cpp      # the simulated board
    ${CMAKE_CURRENT_LIST_DIR}/lpt_sys.cpp)     # system call seam
target_include_directories(kavlo_host PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kavlo_host PUBLIC kavlo_simboard)
