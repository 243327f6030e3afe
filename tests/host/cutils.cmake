quenvar_test(cutils_properties_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/cutils/properties_test.cpp
        LIBS cutils_host)
