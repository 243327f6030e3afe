# The system's side of the platform contracts, built for both targets.
add_library(quenvar_platform STATIC
        ${CMAKE_CURRENT_LIST_DIR}/board_driver.cpp
        ${CMAKE_CURRENT_LIST_DIR}/handler_frame.cpp
        ${CMAKE_CURRENT_LIST_DIR}/paths.cpp
        ${CMAKE_CURRENT_LIST_DIR}/settings.cpp)
target_include_directories(quenvar_platform PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quenvar_platform PUBLIC stagefright_foundation android_host)
