quenvar_test(binder_parcel_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/binder/Parcel_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/binder/Status_test.cpp
        LIBS binder)
quenvar_test(binder_transport_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/binder/Transport_test.cpp
        LIBS binder)
