add_library(quenvar_renderer STATIC ${CMAKE_CURRENT_LIST_DIR}/TevCastRenderer.cpp)
target_include_directories(quenvar_renderer PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quenvar_renderer PUBLIC quenvar_sinks quenvar_frames quenvar_platform
        stagefright_foundation audio_system android_host)
