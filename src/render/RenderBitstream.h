#pragma once

#include <stddef.h>
#include <stdint.h>
#include <utils/StrongPointer.h>

#include <vector>

#include "render/AudioOut.h"
#include "render/Iec61937Detector.h"

struct DataFrame;

namespace android {
struct RendererStats;
}

// The renderer's side of bitstream handling: runs the IEC 61937 detector over every audio frame
// before it is played and keeps a bitstream from being played as PCM. Frames held as bitstream
// are muted in place, so the PCM sink (and drift control before it) only ever sees silence for
// them; with pass-through on, a confirmed bitstream's 16-bit data words also go, exactly as they
// came, to a direct IEC 61937 output at the stream's rate. Logs on the renderer's behalf.
class RenderBitstream {
  public:
    ~RenderBitstream() { stop(); }

    // The stream ended: the pass-through output is closed and detection starts over.
    void stop();
    // For an audio frame just dequeued, of the stream described: mutes what is bitstream in it
    // and passes it through when asked. True when no part of the frame is left for the PCM sink
    // (it went to the pass-through output whole).
    bool filter(DataFrame* frame, int sampleRate, int format, int channels,
                android::RendererStats* stats);
    // A bitstream (confirmed or suspected) is being held from the PCM sink.
    bool holding() const { return mDetector.held(); }

    // Replaces what makes the pass-through output; null restores the AudioTrack. For tests.
    static void setPassThroughFactoryForTest(AudioOutFactory f);

  private:
    void onSpan(int32_t* samples, size_t frames, bool atStart, Iec61937Detector::State state,
                bool* forPcmSink);
    void announce();
    void endBitstream();
    int openPassThroughStatus();
    void closePassThrough();
    bool writePassThrough(const int32_t* samples, size_t frames, bool withPreamble);

    Iec61937Detector mDetector;
    Iec61937Detector::State mState = Iec61937Detector::kPcm;  // at the end of the last frame
    bool mConfigured = false;
    int mRate = 0;
    bool mAnnounced = false;          // the confirmed bitstream was logged
    bool mEndedOnPreamble = false;    // the last frame handled held Pa and Pb
    bool mAfterPreamble = false;      // the same for the frame before the current one
    bool mPassThroughFailed = false;  // muted instead for the rest of this bitstream
    android::sp<AudioOut> mPassThrough;
    android::RendererStats* mStats = nullptr;
    std::vector<int16_t> mWords;
};
