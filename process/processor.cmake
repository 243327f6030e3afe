add_library(quenvar_processor STATIC
        ${CMAKE_CURRENT_LIST_DIR}/TevCastProcessor.cpp
        ${CMAKE_CURRENT_LIST_DIR}/sign_fill.cpp)
target_include_directories(quenvar_processor PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quenvar_processor PUBLIC
        quenvar_frames
        quenvar_platform
        quenvar_sinks
        stagefright_foundation
        audioutils
        audio_system
        android_host)
