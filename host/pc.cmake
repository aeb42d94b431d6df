add_library(miret_host STATIC ${CMAKE_CURRENT_LIST_DIR}/pc.cpp)
target_include_directories(miret_host PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(miret_host PUBLIC Threads::Threads)
