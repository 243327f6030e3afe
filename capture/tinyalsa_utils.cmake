# Opening and configuring ALSA PCM streams with the system's fixed parameters.
add_library(quenvar_tinyalsa_utils STATIC ${CMAKE_CURRENT_LIST_DIR}/tinyalsa_utils.cpp)
target_include_directories(quenvar_tinyalsa_utils PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quenvar_tinyalsa_utils PUBLIC tinyalsa audio_system android_host)
