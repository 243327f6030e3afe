quenvar_test(audioclient_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/audioclient/AudioSystem_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/audioclient/AudioTrack_test.cpp
        LIBS audioclient hwproto audio_system)

# Against the simulated board's platform audio output, in real time.
if(TARGET quenvar_board)
    quenvar_test(audioclient_board_test REALTIME
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/audioclient/AudioTrackBoard_test.cpp
            LIBS audioclient quenvar_board)
endif()
