#pragma once

#include "frames/DataFrame.h"

// The only place where frames are made and released.
class DataFrameUtils {
  public:
    // A frame carrying a copy of size bytes from data (zero bytes when data is null). A size of 0
    // gives a frame without a buffer; data is then not looked at. Null when out of memory.
    static DataFrame* AllocateDataFrame(data_frame_type_e type, unsigned char* data,
                                        unsigned int size);
    // A frame carrying a stream description and no bytes. Null when out of memory.
    static DataFrame* AllocateDataFrame(data_frame_type_e type, int format, int sampleRate,
                                        int channels);
    // Releases the frame's buffer, if any, then the record. Null is ignored.
    static void FreeDataFrame(DataFrame* frame);

    DataFrameUtils() = delete;
};
