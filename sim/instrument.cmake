add_executable(miret-sim
  ${CMAKE_CURRENT_LIST_DIR}/instrument_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instrument.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instrument_pty.cpp)
target_include_directories(miret-sim PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(miret-sim PRIVATE miret_settings)
install(TARGETS miret-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/miret-sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
