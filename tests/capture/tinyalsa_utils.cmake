quenvar_test(tinyalsa_utils_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tinyalsa_utils_test.cpp
        LIBS quenvar_tinyalsa_utils tinyalsa hwproto audio_system)
