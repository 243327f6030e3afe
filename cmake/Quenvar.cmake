include(GoogleTest)

# quenvar_test(<name> SOURCES ... LIBS ... [PROGRAMS ...] [REALTIME] [TIMEOUT s])
# REALTIME marks tests that run in real time against the simulated board: the sanitizer runs give
# them longer timeouts and set QUENVAR_RELAXED_TIMING so only their timing assertions are skipped.
# PROGRAMS names program targets the test runs; each is built first and its path is given to the
# test as <NAME>_BIN (quenvar-board: QUENVAR_BOARD_BIN).
function(quenvar_test name)
    cmake_parse_arguments(T "REALTIME" "TIMEOUT" "SOURCES;LIBS;PROGRAMS" ${ARGN})
    add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/process/ignore_sigpipe.cpp)
    target_link_libraries(${name} PRIVATE ${T_LIBS} quenvar_testsupport GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    foreach(program ${T_PROGRAMS})
        string(TOUPPER "${program}" macro)
        string(REPLACE "-" "_" macro "${macro}")
        add_dependencies(${name} ${program})
        target_compile_definitions(${name} PRIVATE ${macro}_BIN="$<TARGET_FILE:${program}>")
    endforeach()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    if(QUENVAR_SANITIZE)
        math(EXPR T_TIMEOUT "${T_TIMEOUT} * 4")
    endif()
    set(labels unit)
    if(T_REALTIME)
        set(labels realtime)
    endif()
    gtest_discover_tests(${name}
            DISCOVERY_MODE PRE_TEST
            DISCOVERY_TIMEOUT 60
            PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
endfunction()

# quenvar_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program with the tree's main.
function(quenvar_bench name)
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${B_SOURCES} ${PROJECT_SOURCE_DIR}/bench/benchmark_main.cpp)
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
