quenvar_test(board_ramp_test
        SOURCES board/Ramp_test.cpp
        LIBS quenvar_board)
quenvar_test(board_driver_test REALTIME
        SOURCES board/BoardDriver_test.cpp
        LIBS quenvar_board)
quenvar_test(board_streams_test REALTIME
        SOURCES board/BoardStreams_test.cpp
        LIBS quenvar_board)
