add_library(kavlo_simboard STATIC
    ${CMAKE_CURRENT_LIST_DIR}/board.cpp       # pins and run state
    ${CMAKE_CURRENT_LIST_DIR}/board_bdm.cpp   # background debug serial interface and commands
    ${CMAKE_CURRENT_LIST_DIR}/board_bus.cpp   # memory map
    ${CMAKE_CURRENT_LIST_DIR}/faults.cpp)     # KAVLO_SIM_FAULT list
target_include_directories(kavlo_simboard PUBLIC ${CMAKE_CURRENT_LIST_DIR})
