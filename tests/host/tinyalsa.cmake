quenvar_test(tinyalsa_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tinyalsa/pcm_test.cpp
        LIBS tinyalsa hwproto)
