#pragma once

#include <stdint.h>
#include <system/audio.h>

namespace android {

// The platform's name of a PCM format without its AUDIO_FORMAT_ prefix, as integrators read it in
// the audio policy; nullptr for any other format.
inline const char* pcm_format_name(int64_t format) {
    switch (format) {
        case AUDIO_FORMAT_PCM_16_BIT:
            return "PCM_16_BIT";
        case AUDIO_FORMAT_PCM_8_BIT:
            return "PCM_8_BIT";
        case AUDIO_FORMAT_PCM_32_BIT:
            return "PCM_32_BIT";
        case AUDIO_FORMAT_PCM_8_24_BIT:
            return "PCM_8_24_BIT";
        case AUDIO_FORMAT_PCM_FLOAT:
            return "PCM_FLOAT";
        case AUDIO_FORMAT_PCM_24_BIT_PACKED:
            return "PCM_24_BIT_PACKED";
        default:
            return nullptr;
    }
}

}  // namespace android
