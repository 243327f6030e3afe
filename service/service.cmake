# The control service and the process entry.
add_library(quenvar_service STATIC
        ${CMAKE_CURRENT_LIST_DIR}/IQuenvar.cpp
        ${CMAKE_CURRENT_LIST_DIR}/QuenvarService.cpp
        ${CMAKE_CURRENT_LIST_DIR}/card_discovery.cpp)
target_include_directories(quenvar_service PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quenvar_service PUBLIC quenvar_cast quenvar_platform binder android_host)

add_executable(quenvar ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(quenvar PRIVATE quenvar_service cutils_host host_logconfig)
