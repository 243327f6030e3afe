quenvar_test(audioclient_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/audioclient/AudioSystem_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/audioclient/AudioTrack_test.cpp
        LIBS audioclient hwproto audio_system)
