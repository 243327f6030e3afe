quenvar_test(platform_board_driver_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/board_driver_test.cpp
        LIBS quenvar_platform)
quenvar_test(platform_handler_frame_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/handler_frame_test.cpp
        LIBS quenvar_platform)
