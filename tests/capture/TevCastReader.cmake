quenvar_test(TevCastReader_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/TevCastReader_test.cpp
        LIBS quenvar_reader quenvar_frames quenvar_platform tinyalsa hwproto)

quenvar_test(TevCastReaderBoard_test REALTIME TIMEOUT 300
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/TevCastReaderBoard_test.cpp
        LIBS quenvar_reader quenvar_frames quenvar_platform quenvar_board tinyalsa)
