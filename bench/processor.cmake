quenvar_bench(sign_fill_bench
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/sign_fill_bench.cpp
        LIBS quenvar_processor)
