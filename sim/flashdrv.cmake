add_library(kavlo_flashdrv STATIC ${CMAKE_CURRENT_LIST_DIR}/flashdrv.cpp
            ${CMAKE_CURRENT_LIST_DIR}/flashdrv_file.cpp)
target_include_directories(kavlo_flashdrv PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kavlo_flashdrv PUBLIC kavlo_simboard)

# mkflashdrv writes the S-record of a driver image for the board (examples/flashdrv.s19).
add_executable(mkflashdrv ${CMAKE_CURRENT_LIST_DIR}/mkflashdrv.cpp)
