find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(UNICORN QUIET IMPORTED_TARGET unicorn)
endif()
if(TARGET PkgConfig::UNICORN)
  set(KAVLO_UNICORN PkgConfig::UNICORN)
else()
  find_library(KAVLO_UNICORN unicorn)
  find_path(KAVLO_UNICORN_INCLUDE unicorn/unicorn.h)
  if(NOT KAVLO_UNICORN OR NOT KAVLO_UNICORN_INCLUDE)
    message(FATAL_ERROR "The simulated board needs the Unicorn CPU emulator: install libunicorn-dev (or run .ci/deps.sh)")
  endif()
endif()

add_library(kavlo_simboard STATIC
    ${CMAKE_CURRENT_LIST_DIR}/board.cpp          # pins and run state
    ${CMAKE_CURRENT_LIST_DIR}/board_bdm.cpp      # background debug serial interface and commands
    ${CMAKE_CURRENT_LIST_DIR}/board_bus.cpp      # memory map
    ${CMAKE_CURRENT_LIST_DIR}/board_cpu.cpp      # the CPU core on Unicorn, exceptions
    ${CMAKE_CURRENT_LIST_DIR}/flash_chip.cpp     # AM29F400B-class flash chip
    ${CMAKE_CURRENT_LIST_DIR}/flashdrv_file.cpp  # KAVLO_SIM_FLASH image file
    ${CMAKE_CURRENT_LIST_DIR}/faults.cpp)        # KAVLO_SIM_FAULT list
target_include_directories(kavlo_simboard PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kavlo_simboard PRIVATE ${KAVLO_UNICORN})
if(KAVLO_UNICORN_INCLUDE)
  target_include_directories(kavlo_simboard PRIVATE ${KAVLO_UNICORN_INCLUDE})
endif()
