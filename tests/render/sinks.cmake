quenvar_test(sinks_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioOut_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/AudioOutAudioTrack_test.cpp
        LIBS quenvar_sinks audioclient hwproto)
