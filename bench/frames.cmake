quenvar_bench(frames_bench
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/frames_bench.cpp
        LIBS quenvar_frames Threads::Threads)
