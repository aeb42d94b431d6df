# miret: the driver and the line exchange against the tests' PC, the PC's 8259 and tty words,
# the settings; the program against miret-sim on a pseudo-terminal, and one run in a real
# terminal under tmux.
add_executable(test_miret_units
  ${CMAKE_CURRENT_LIST_DIR}/test_comport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_miret_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_pc_pic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_tty.cpp)
target_link_libraries(test_miret_units PRIVATE miret_core miret_pc_test miret_pc_tty miret_settings GTest::gtest_main)
gtest_discover_tests(test_miret_units PROPERTIES LABELS miret)

# The program against miret-sim, on a pseudo-terminal, in shell workflows, and in a real
# terminal under tmux.
foreach(name program workflow tmux)
  add_executable(test_miret_${name}
    ${CMAKE_CURRENT_LIST_DIR}/test_miret_${name}.cpp
    ${CMAKE_CURRENT_LIST_DIR}/miret_run.cpp)
  target_link_libraries(test_miret_${name} PRIVATE GTest::gtest_main)
  target_compile_definitions(test_miret_${name} PRIVATE
    MIRET_BIN="$<TARGET_FILE:miret>" MIRET_SIM_BIN="$<TARGET_FILE:miret-sim>")
  add_dependencies(test_miret_${name} miret miret-sim)
  gtest_discover_tests(test_miret_${name} PROPERTIES LABELS miret)
endforeach()

# An installed copy (cmake --install under a temporary prefix) with the user's own settings
# file. Not in the miret label: the ThreadSanitizer build builds only miret's targets and
# cannot be installed.
add_test(NAME MiretInstalled
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/installed_miret.sh ${CMAKE_BINARY_DIR} ${CMAKE_COMMAND})
set_tests_properties(MiretInstalled PROPERTIES LABELS install)
