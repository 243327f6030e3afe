quenvar_test(sign_fill_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/sign_fill_test.cpp
        LIBS quenvar_processor)
quenvar_test(TevCastProcessor_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/TevCastProcessor_test.cpp
        LIBS quenvar_processor quenvar_frames)
