// Turns the stages' settings into tinyalsa configurations and opens the card with them. Capture
// callers size their period with tinyalsa_get_period_size() and pass it in, while playback derives
// its own from the rate. Both directions share one open path, which hands the caller a ready
// handle or null.
#define LOG_TAG "tinyalsa_utils"
#include "capture/tinyalsa_utils.h"

#include <string.h>
#include <system/audio.h>
#include <utils/Log.h>

namespace {

constexpr unsigned int kPeriodAlignFrames = 16;
constexpr unsigned int kPlaybackPeriodCount = 4;
constexpr unsigned int kCaptureChannels = 2;

// Indexed by audio_format_t - 1. 8-bit PCM is unsigned and float has no ALSA counterpart here,
// so both are left invalid rather than mapped to a format with other sample semantics.
const enum pcm_format kFormatMap[] = {
        PCM_FORMAT_S16_LE,   // AUDIO_FORMAT_PCM_16_BIT
        PCM_FORMAT_INVALID,  // AUDIO_FORMAT_PCM_8_BIT
        PCM_FORMAT_S32_LE,   // AUDIO_FORMAT_PCM_32_BIT
        PCM_FORMAT_S24_LE,   // AUDIO_FORMAT_PCM_8_24_BIT
        PCM_FORMAT_INVALID,  // AUDIO_FORMAT_PCM_FLOAT
        PCM_FORMAT_S24_3LE,  // AUDIO_FORMAT_PCM_24_BIT_PACKED
};
static_assert(AUDIO_FORMAT_PCM_16_BIT == 1 && AUDIO_FORMAT_PCM_24_BIT_PACKED == 6,
              "table is indexed by the platform's format values");

enum pcm_format to_pcm_format(int format) {
    constexpr int kEntries = static_cast<int>(sizeof(kFormatMap) / sizeof(kFormatMap[0]));
    // The platform's values start at 1, so 0, negative numbers and the large codes of compressed
    // formats are turned away before the table is indexed. Format 6 reads entry 5, the packed
    // 24-bit one.
    if (format < 1 || format > kEntries) return PCM_FORMAT_INVALID;
    return kFormatMap[format - 1];
}

unsigned int align_up(unsigned int frames) {
    // Integer division drops the remainder after 15 is added: 441 becomes 456 / 16 = 28, then 448.
    // A multiple such as 480 is unchanged, and 0 stays 0.
    return (frames + kPeriodAlignFrames - 1) / kPeriodAlignFrames * kPeriodAlignFrames;
}

// Opens with the caller's configuration; the not-ready handle is closed here so that a null
// return never leaks one.
struct pcm* open_pcm(const char* who, unsigned int card, unsigned int device, unsigned int flags,
                     struct pcm_config* config) {
    struct pcm* pcm = pcm_open(card, device, flags, config);
    if (pcm == nullptr) {
        ALOGE("%s: Unable to open cap PCM card %u, device %u\n", who, card, device);
        return nullptr;
    }
    // tinyalsa can report a failed open through a non-null handle, so the null test alone is not
    // enough.
    if (!pcm_is_ready(pcm)) {
        // The error text lives in the handle, so it is logged before the close.
        ALOGE("%s: PCM card %u, device %u is not ready (%s)\n", who, card, device,
              pcm_get_error(pcm));
        pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}

}  // namespace

struct pcm* tinyalsa_config_input(unsigned int card, unsigned int device, int format,
                                  unsigned int rate, unsigned int period_size,
                                  unsigned int period_count) {
    struct pcm_config config;
    // Thresholds left at zero make tinyalsa choose its defaults.
    memset(&config, 0, sizeof(config));
    config.channels = kCaptureChannels;
    config.rate = rate;
    config.period_size = period_size;
    config.period_count = period_count;
    config.format = to_pcm_format(format);
    return open_pcm("tinyalsa_config_input", card, device, PCM_IN, &config);
}

struct pcm* tinyalsa_config_output(unsigned int card, unsigned int device, int format,
                                   unsigned int rate, unsigned int /*period_size*/, int channels) {
    struct pcm_config config;
    memset(&config, 0, sizeof(config));
    config.channels = static_cast<unsigned int>(channels);
    config.rate = rate;
    // At 44100 Hz, 882 frames round up to 896; four periods hold 3584 frames, about 81 ms.
    config.period_size = align_up(rate / 50);
    config.period_count = kPlaybackPeriodCount;
    config.format = to_pcm_format(format);
    return open_pcm("tinyalsa_config_output", card, device, PCM_OUT, &config);
}

unsigned int tinyalsa_get_period_size(unsigned int rate) {
    // The division truncates first: 11025 Hz gives 110, then 112 frames. A rate below 100 gives a
    // period of 0.
    return align_up(rate / 100);
}
