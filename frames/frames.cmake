add_library(quenvar_frames STATIC
        ${CMAKE_CURRENT_LIST_DIR}/DataFrameUtils.cpp
        ${CMAKE_CURRENT_LIST_DIR}/DataFrameQueue.cpp
        ${CMAKE_CURRENT_LIST_DIR}/list.cpp
        ${CMAKE_CURRENT_LIST_DIR}/alloc_hooks.cpp)
target_include_directories(quenvar_frames PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quenvar_frames PUBLIC android_host Threads::Threads)
