#define LOG_TAG "AudioOut"
#include "render/AudioOut.h"

#include <utils/Log.h>

#include <atomic>

#include "platform/settings.h"
#include "render/AudioOutAudioTrack.h"
#include "render/AudioOutTinyalsa.h"

namespace {

// Set only by tests; the renderer's thread reads it while a test thread may change it.
std::atomic<AudioOutFactory> gFactoryForTest{nullptr};

}  // namespace

AudioOut* AudioOut::getAudioOut() {
    AudioOutFactory factory = gFactoryForTest.load();
    if (factory != nullptr) return factory();
    if (playback_card < 0 || playback_device < 0) return new AudioOutAudioTrack();
    return new AudioOutTinyalsa();
}

void AudioOut::setFactoryForTest(AudioOutFactory f) {
    gFactoryForTest.store(f);
}

audio_format_t AudioOut::getAudioInFormat() {
    return AUDIO_FORMAT_PCM_8_24_BIT;
}

audio_format_t AudioOut::getAudioOutFormat(int /*inFormat*/) {
    return AUDIO_FORMAT_PCM_8_24_BIT;
}
