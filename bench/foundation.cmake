quenvar_bench(looper_bench
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/looper_bench.cpp
        LIBS stagefright_foundation Threads::Threads)
