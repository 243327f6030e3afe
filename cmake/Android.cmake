# Debian's android-libutils-dev / android-liblog-dev ship no pkg-config files.
set(ANDROID_HOST_INCLUDE /usr/include/android CACHE PATH "Debian's Android headers")
set(ANDROID_HOST_LIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android CACHE PATH "Debian's Android libraries")
if(NOT EXISTS ${ANDROID_HOST_LIBDIR}/libutils.so)
    set(ANDROID_HOST_LIBDIR /usr/lib/x86_64-linux-gnu/android CACHE PATH "" FORCE)
endif()

foreach(lib utils log)
    add_library(android::${lib} SHARED IMPORTED GLOBAL)
    set_target_properties(android::${lib} PROPERTIES
            IMPORTED_LOCATION ${ANDROID_HOST_LIBDIR}/lib${lib}.so)
endforeach()

# Our stand-in include dirs must come before /usr/include/android (its cutils/properties.h needs
# bionic), so the Debian headers are added last, as system headers, by this interface target.
add_library(android_host INTERFACE)
target_include_directories(android_host SYSTEM INTERFACE ${ANDROID_HOST_INCLUDE})
target_link_libraries(android_host INTERFACE android::utils android::log)
target_link_options(android_host INTERFACE -Wl,-rpath,${ANDROID_HOST_LIBDIR})
