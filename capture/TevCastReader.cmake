# The capture stage: sample-rate detection and capture into the input queue.
add_library(quenvar_reader STATIC
        ${CMAKE_CURRENT_LIST_DIR}/TevCastReader.cpp
        ${CMAKE_CURRENT_LIST_DIR}/TevCastReaderDetect.cpp)
target_include_directories(quenvar_reader PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quenvar_reader PUBLIC stagefright_foundation quenvar_frames quenvar_platform
        quenvar_tinyalsa_utils quenvar_sinks tinyalsa audio_system android_host)
