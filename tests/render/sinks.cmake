quenvar_test(sinks_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioOut_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/AudioOutAudioTrack_test.cpp
        LIBS quenvar_sinks audioclient hwproto)

# Against the simulated board, in real time.
if(TARGET quenvar_board)
    quenvar_test(sinks_board_test REALTIME
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioOutTinyalsa_test.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/AudioOutAudioTrackBoard_test.cpp
            LIBS quenvar_sinks quenvar_board tinyalsa audioclient)
endif()
