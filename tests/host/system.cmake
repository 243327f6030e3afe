quenvar_test(system_audio_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/system/audio_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/system/audio_c_test.c
        LIBS audio_system)
