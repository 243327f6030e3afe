quenvar_test(foundation_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/foundation/ALooper_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/foundation/AMessage_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/foundation/AReplyToken_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/foundation/AString_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/foundation/ADebug_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/foundation/StaleTick_test.cpp
        LIBS stagefright_foundation)
