# mkapp writes application S-record files (the 256 KiB application of the benchmark).
add_executable(mkapp ${CMAKE_CURRENT_LIST_DIR}/mkapp.cpp)
