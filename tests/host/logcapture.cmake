# The log capture itself, with one static and one shared library that log.
add_library(logcapture_test_static STATIC ${CMAKE_CURRENT_LIST_DIR}/logcapture/logcapture_lib.cpp)
target_link_libraries(logcapture_test_static PUBLIC android_host)
add_library(logcapture_test_shared SHARED
        ${CMAKE_CURRENT_LIST_DIR}/logcapture/logcapture_shared.cpp)
target_link_libraries(logcapture_test_shared PRIVATE android_host)
quenvar_test(logcapture_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/logcapture/LogCapture_test.cpp
        LIBS logcapture_test_static logcapture_test_shared)

quenvar_test(logconfig_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/logcapture/logconfig_test.cpp
        LIBS host_logconfig)
