quenvar_test(TevCastRenderer_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/TevCastRenderer_test.cpp
        LIBS quenvar_renderer quenvar_frames)
quenvar_test(TevCastRendererBoard_test REALTIME
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/TevCastRendererBoard_test.cpp
        LIBS quenvar_renderer quenvar_frames quenvar_board)
