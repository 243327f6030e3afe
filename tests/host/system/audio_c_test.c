/* The header must stay usable from C. */
#include <system/audio.h>

int system_audio_c_bytes_per_frame(void) {
    return (int)audio_bytes_per_frame(audio_channel_count_from_out_mask(AUDIO_CHANNEL_OUT_STEREO),
                                      AUDIO_FORMAT_PCM_8_24_BIT);
}
