# The audio sinks: the AudioOut interface with its factory, the AudioTrack sink and the ALSA
# playback sink.
add_library(quenvar_sinks STATIC
        ${CMAKE_CURRENT_LIST_DIR}/AudioOut.cpp
        ${CMAKE_CURRENT_LIST_DIR}/AudioOutAudioTrack.cpp
        ${CMAKE_CURRENT_LIST_DIR}/AudioOutTinyalsa.cpp)
target_include_directories(quenvar_sinks PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quenvar_sinks PUBLIC audioclient audio_system quenvar_platform
        quenvar_tinyalsa_utils tinyalsa android_host)
