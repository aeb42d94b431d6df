add_library(kavlo_simboard STATIC ${CMAKE_CURRENT_LIST_DIR}/board.cpp)
target_include_directories(kavlo_simboard PUBLIC ${CMAKE_CURRENT_LIST_DIR})
