add_library(miret_host STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pc_machine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pc_uart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pc_tty.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pc_keyboard.cpp)
target_include_directories(miret_host PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(miret_host PUBLIC Threads::Threads)
