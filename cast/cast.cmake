add_library(quenvar_cast STATIC ${CMAKE_CURRENT_LIST_DIR}/TevCastManager.cpp)
target_include_directories(quenvar_cast PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quenvar_cast PUBLIC quenvar_reader quenvar_processor quenvar_renderer
        quenvar_frames quenvar_platform stagefright_foundation android_host)
