quenvar_test(audio_utils_format_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_utils/format_test.cpp
        LIBS audioutils)
