# The service against a recording stand-in for the cast manager (linked in place of quenvar_cast).
quenvar_test(quenvar_service_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/QuenvarService_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/FakeTevCastManager.cpp
                ${PROJECT_SOURCE_DIR}/service/IQuenvar.cpp
                ${PROJECT_SOURCE_DIR}/service/QuenvarService.cpp
        LIBS binder stagefright_foundation quenvar_reader quenvar_processor quenvar_renderer)
target_include_directories(quenvar_service_test PRIVATE ${PROJECT_SOURCE_DIR})

quenvar_test(card_discovery_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/card_discovery_test.cpp
        LIBS quenvar_service)
