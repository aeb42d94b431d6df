add_library(kavlo_host STATIC ${CMAKE_CURRENT_LIST_DIR}/lpt.cpp)
target_include_directories(kavlo_host PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kavlo_host PUBLIC kavlo_flashdrv kavlo_simboard)
