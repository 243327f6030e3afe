foreach(_t list DataFrameUtils DataFrameQueue)
    quenvar_test(${_t}_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_t}_test.cpp
            LIBS quenvar_frames)
endforeach()
