# libFuzzer target for the binder stub and the parcel reader (clang only).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # The binder sources are built into the target so that the fuzzer sees their coverage.
    file(GLOB _binder_sources ${PROJECT_SOURCE_DIR}/host/binder/src/*.cpp)
    add_executable(quenvar_binder_fuzzer
            ${CMAKE_CURRENT_LIST_DIR}/binder_fuzzer.cpp
            ${PROJECT_SOURCE_DIR}/service/IQuenvar.cpp
            ${_binder_sources})
    target_include_directories(quenvar_binder_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}
            ${PROJECT_SOURCE_DIR}/host/binder/include)
    target_compile_options(quenvar_binder_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(quenvar_binder_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_libraries(quenvar_binder_fuzzer PRIVATE android_host Threads::Threads)
endif()
