quenvar_test(TevCastReader_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/TevCastReader_test.cpp
        LIBS quenvar_reader quenvar_frames quenvar_platform tinyalsa hwproto)
