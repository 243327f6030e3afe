quenvar_bench(reader_lock_bench
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/reader_lock_bench.cpp
        LIBS quenvar_reader quenvar_frames quenvar_platform quenvar_board)
