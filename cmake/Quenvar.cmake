include(GoogleTest)

# quenvar_test(<name> SOURCES ... LIBS ... [REALTIME] [TIMEOUT s])
# REALTIME marks tests that run in real time against the simulated board: the sanitizer runs give
# them longer timeouts and set QUENVAR_RELAXED_TIMING so only their timing assertions are skipped.
function(quenvar_test name)
    cmake_parse_arguments(T "REALTIME" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/process/ignore_sigpipe.cpp)
    target_link_libraries(${name} PRIVATE ${T_LIBS} quenvar_testsupport GTest::gmock GTest::gtest_main)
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

# quenvar_bench(<name> SOURCES ... LIBS ...)
function(quenvar_bench name)
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# Components are split into fragments (<folder>/<piece>.cmake) so that pieces of one folder can be
# built on their own. QUENVAR_SKIP lists path prefixes (relative to the source root) to leave out.
set(QUENVAR_SKIP "" CACHE STRING "Source-relative path prefixes of fragments/folders to skip")

function(quenvar_skipped path out)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    set(${out} FALSE PARENT_SCOPE)
    foreach(prefix ${QUENVAR_SKIP})
        string(FIND "${rel}" "${prefix}" pos)
        if(pos EQUAL 0)
            set(${out} TRUE PARENT_SCOPE)
        endif()
    endforeach()
endfunction()

macro(quenvar_include_fragments)
    file(GLOB _fragments ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
    list(SORT _fragments)
    foreach(_fragment ${_fragments})
        quenvar_skipped(${_fragment} _skip)
        if(NOT _skip)
            include(${_fragment})
        endif()
    endforeach()
endmacro()

macro(quenvar_add_subdirs)
    file(GLOB _children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT _children)
    foreach(_child ${_children})
        quenvar_skipped(${_child} _skip)
        if(IS_DIRECTORY ${_child} AND EXISTS ${_child}/CMakeLists.txt AND NOT _skip)
            add_subdirectory(${_child})
        endif()
    endforeach()
endmacro()
