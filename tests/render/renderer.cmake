quenvar_test(TevCastRenderer_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/TevCastRenderer_test.cpp
        LIBS quenvar_renderer quenvar_frames)
