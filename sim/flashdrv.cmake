add_library(kavlo_flashdrv STATIC ${CMAKE_CURRENT_LIST_DIR}/flashdrv.cpp)
target_include_directories(kavlo_flashdrv PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kavlo_flashdrv PUBLIC kavlo_simboard)
