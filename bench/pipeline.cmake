# A plain program, not a Google Benchmark: it casts in real time on the simulated board.
add_executable(pipeline_bench ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.cpp)
target_link_libraries(pipeline_bench PRIVATE quenvar_cast quenvar_board)
