#pragma once

#include <stdint.h>

// Kind of a frame; stored in 32 bits.
enum data_frame_type_e : int32_t {
    DATA_FRAME_TYPE_AUDIO = 0,   // data holds size bytes of interleaved samples
    DATA_FRAME_TYPE_FORMAT = 1,  // format, sampleRate and channels describe the audio that follows
};

// The unit passed between the pipeline stages. Whoever holds the pointer owns the frame and its
// buffer; frames are made and released only by DataFrameUtils.
struct DataFrame {
    data_frame_type_e type;
    unsigned char* data;  // owned by the frame; null when the frame has no bytes
    uint32_t size;        // bytes in data; 0 when data is null
    int32_t format;       // audio_format_t of the stream (format frames); -1 in audio frames
    int32_t sampleRate;   // Hz (format frames); -1 in audio frames
    int32_t channels;     // interleaved channels (format frames); -1 in audio frames
};

static_assert(sizeof(data_frame_type_e) == 4, "frame type must be 32 bits");
