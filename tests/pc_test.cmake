# The tests' machine behind pc.h (pc_test.h): linked by the tests and fuzz targets of the serial
# port driver and the line exchange instead of the shipped machine.
add_library(miret_pc_test STATIC ${CMAKE_CURRENT_LIST_DIR}/pc_test_machine.cpp)
target_include_directories(miret_pc_test PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(miret_pc_test PUBLIC miret_pc_parts)
