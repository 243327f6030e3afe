// Builds a frame as a zeroed record plus, when it carries bytes, a separate buffer, and releases
// the two together. Both forms return either a complete frame or null, with nothing left allocated
// on failure.
#define LOG_TAG "DataFrameUtils"
#include "frames/DataFrameUtils.h"

#include <stdlib.h>
#include <string.h>
#include <utils/Log.h>

#include "frames/alloc_internal.h"

using frames_internal::allocate;
using frames_internal::allocateZeroed;

DataFrame* DataFrameUtils::AllocateDataFrame(data_frame_type_e type, unsigned char* data,
                                             unsigned int size) {
    auto* frame = static_cast<DataFrame*>(allocateZeroed(FRAMES_ALLOC_RECORD, sizeof(DataFrame)));
    if (frame == nullptr) return nullptr;
    frame->format = -1;
    frame->sampleRate = -1;
    frame->channels = -1;
    frame->type = type;
    if (size == 0) return frame;

    auto* buffer = static_cast<unsigned char*>(allocate(FRAMES_ALLOC_BUFFER, size));
    if (buffer == nullptr) {
        // Plain free, because the frame was never handed out and a free observer is not told of
        // it.
        free(frame);
        return nullptr;
    }
    if (data != nullptr) {
        memcpy(buffer, data, size);
    } else {
        memset(buffer, 0, size);
    }
    frame->data = buffer;
    frame->size = size;
    return frame;
}

DataFrame* DataFrameUtils::AllocateDataFrame(data_frame_type_e type, int format, int sampleRate,
                                             int channels) {
    auto* frame = static_cast<DataFrame*>(allocateZeroed(FRAMES_ALLOC_RECORD, sizeof(DataFrame)));
    if (frame == nullptr) return nullptr;
    frame->type = type;
    frame->format = format;
    frame->sampleRate = sampleRate;
    frame->channels = channels;
    return frame;
}

void DataFrameUtils::FreeDataFrame(DataFrame* frame) {
    if (frame == nullptr) return;
    // Comes first so that an observer can still read the frame and its bytes.
    frames_internal::notifyFree(frame);
    // A frame without bytes has null data, which free ignores.
    free(frame->data);
    free(frame);
}
