/*
 * Checks which sink AudioOut::getAudioOut() makes from the global playback_card and
 * playback_device, and the sample formats it reports. A dynamic_cast on the returned sink tells
 * the two real kinds apart. The settings and the test factory outlive a test, so a test that
 * changes them puts them back; the test of the defaults relies on that.
 */
#include "render/AudioOut.h"

#include <gtest/gtest.h>
#include <utils/StrongPointer.h>

#include "platform/settings.h"
#include "render/AudioOutAudioTrack.h"
#include "render/AudioOutTinyalsa.h"

using android::sp;

namespace {

// Restores the playback settings a test changes.
struct PlaybackSettings {
    // Read at construction, so the object must exist before the first setting is changed.
    int card = playback_card;
    int device = playback_device;
    int channels = playback_channels;
    ~PlaybackSettings() {
        playback_card = card;
        playback_device = device;
        playback_channels = channels;
    }
};

// getAudioOut() cannot make this type by itself, so a successful cast to it proves the test
// factory ran.
class ScriptedSink : public AudioOut {
  public:
    int open(int, int, int) override { return 0; }
    void close() override {}
    ssize_t write(const void*, size_t bytes) override { return static_cast<ssize_t>(bytes); }
};

AudioOut* makeScripted() {
    return new ScriptedSink;
}

}  // namespace

TEST(AudioOut, DefaultSettingsChooseTheAudioTrackSink) {
    EXPECT_EQ(-1, playback_card);
    EXPECT_EQ(0, playback_device);
    EXPECT_EQ(2, playback_channels);
    sp<AudioOut> sink = AudioOut::getAudioOut();
    EXPECT_NE(nullptr, dynamic_cast<AudioOutAudioTrack*>(sink.get()));
}

TEST(AudioOut, FactoryChoosesBySettings) {
    struct Case {
        const char* name;
        int card;
        int device;
        bool alsa;
    };
    // Tinyalsa takes both numbers at 0 or above: card 3, device 2 passes, while card 0, device -1
    // falls back to AudioTrack.
    const std::vector<Case> cases{
            {"defaults", -1, 0, false},
            {"card 0, device 0", 0, 0, true},
            {"card 1, device -1", 1, -1, false},
            {"card 0, device -1", 0, -1, false},
            {"card -1, device -1", -1, -1, false},
            {"card 3, device 2", 3, 2, true},
    };
    PlaybackSettings saved;
    for (auto& c : cases) {
        playback_card = c.card;
        playback_device = c.device;
        sp<AudioOut> sink = AudioOut::getAudioOut();
        ASSERT_NE(nullptr, sink.get()) << "case " << c.name;
        EXPECT_EQ(c.alsa, dynamic_cast<AudioOutTinyalsa*>(sink.get()) != nullptr)
                << "case " << c.name;
        EXPECT_EQ(!c.alsa, dynamic_cast<AudioOutAudioTrack*>(sink.get()) != nullptr)
                << "case " << c.name;
    }
}

TEST(AudioOut, EveryCallMakesAFreshSink) {
    sp<AudioOut> a = AudioOut::getAudioOut();
    // Holding both keeps the first one's address from being reused for the second.
    sp<AudioOut> b = AudioOut::getAudioOut();
    EXPECT_NE(a.get(), b.get());
}

TEST(AudioOut, FormatsAreEight24WhateverTheInput) {
    EXPECT_EQ(AUDIO_FORMAT_PCM_8_24_BIT, AudioOut::getAudioInFormat());
    EXPECT_EQ(4, AudioOut::getAudioInFormat());
    for (int in : {1, 4, 0, -1, 5, 0x0D000000}) {
        EXPECT_EQ(4, AudioOut::getAudioOutFormat(in)) << "input format " << in;
    }
}

TEST(AudioOut, TestFactoryReplacesTheChoiceUntilCleared) {
    AudioOut::setFactoryForTest(makeScripted);
    sp<AudioOut> scripted = AudioOut::getAudioOut();
    // Left set, the factory would also serve the tests that run later.
    AudioOut::setFactoryForTest(nullptr);
    sp<AudioOut> real = AudioOut::getAudioOut();
    EXPECT_NE(nullptr, dynamic_cast<ScriptedSink*>(scripted.get()));
    EXPECT_NE(nullptr, dynamic_cast<AudioOutAudioTrack*>(real.get()));
}
