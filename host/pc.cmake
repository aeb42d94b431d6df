# The platform header of the emulated PC alone (pc.h), for the modules that run on it; a program
# links one machine behind it: the shipped one (miret_pc) or the tests' (miret_pc_test).
add_library(miret_pc_api INTERFACE)
target_include_directories(miret_pc_api INTERFACE ${CMAKE_CURRENT_LIST_DIR})

# The parts of the PC that every machine is built of: 8259, UART, bus and interrupt delivery,
# BIOS data.
add_library(miret_pc_parts STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pc_pic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pc_uart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pc_bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pc_bios.cpp)
target_link_libraries(miret_pc_parts PUBLIC miret_pc_api Threads::Threads)

# A Linux tty as the line behind a UART.
add_library(miret_pc_tty STATIC ${CMAKE_CURRENT_LIST_DIR}/pc_tty.cpp)
target_link_libraries(miret_pc_tty PUBLIC miret_pc_parts)

# The shipped machine: ttys, receive thread, clock, keyboard, signals.
add_library(miret_pc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pc_machine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pc_receive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pc_keyboard.cpp)
target_link_libraries(miret_pc PUBLIC miret_pc_api PRIVATE miret_pc_parts miret_pc_tty Threads::Threads)
