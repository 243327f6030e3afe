quenvar_test(TevCastManager_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/TevCastManager_test.cpp
        LIBS quenvar_cast quenvar_board)
quenvar_test(pipeline_test REALTIME TIMEOUT 300
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_test.cpp
        LIBS quenvar_cast quenvar_board)
