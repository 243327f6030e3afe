#pragma once

// What each stage counts for the service's dump. Every value has one writer, the stage's own
// thread (the manager's thread for the few it sets), and is read at any time by a dump on a binder
// thread. All of it is relaxed atomics or a sequence lock, so the audio path never waits for a
// dump and a dump never waits for the audio path.

#include <media/stagefright/foundation/ALooper.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>

namespace android {

class StatCounter {
  public:
    void add(uint64_t n = 1) { mValue.fetch_add(n, std::memory_order_relaxed); }
    uint64_t get() const { return mValue.load(std::memory_order_relaxed); }

  private:
    std::atomic<uint64_t> mValue{0};
};

class StatValue {
  public:
    void set(int64_t v) { mValue.store(v, std::memory_order_relaxed); }
    int64_t get() const { return mValue.load(std::memory_order_relaxed); }

  private:
    std::atomic<int64_t> mValue{0};
};

// The last error line a stage logged and when. One writer; a reader that races a write retries
// a few times and then reports the line as changing.
class StatError {
  public:
    void set(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char text[kMaxText];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof(text), fmt, ap);
        va_end(ap);
        const uint32_t seq = mSeq.load(std::memory_order_relaxed);
        mSeq.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        size_t i = 0;
        for (; i + 1 < kMaxText && text[i] != '\0' && text[i] != '\n'; ++i) {
            mText[i].store(text[i], std::memory_order_relaxed);
        }
        mText[i].store('\0', std::memory_order_relaxed);
        // The service's timebase, as system_clock() gives it.
        mTimeUs.store(ALooper::GetNowUs(), std::memory_order_relaxed);
        mSeq.store(seq + 2, std::memory_order_release);
    }

    // False while no error was recorded.
    bool get(std::string* text, int64_t* timeUs) const {
        for (int attempt = 0; attempt < 8; ++attempt) {
            const uint32_t before = mSeq.load(std::memory_order_acquire);
            if (before == 0) return false;
            if ((before & 1) != 0) continue;
            char copy[kMaxText];
            for (size_t i = 0; i < kMaxText; ++i) {
                copy[i] = mText[i].load(std::memory_order_relaxed);
                if (copy[i] == '\0') break;
            }
            copy[kMaxText - 1] = '\0';
            const int64_t t = mTimeUs.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (mSeq.load(std::memory_order_relaxed) == before) {
                *text = copy;
                *timeUs = t;
                return true;
            }
        }
        *text = "(being updated)";
        *timeUs = mTimeUs.load(std::memory_order_relaxed);
        return true;
    }

  private:
    static constexpr size_t kMaxText = 120;
    std::atomic<uint32_t> mSeq{0};
    std::atomic<int64_t> mTimeUs{0};
    std::atomic<char> mText[kMaxText] = {};
};

struct ReaderStats {
    StatCounter periodsRead;  // capture periods read from the card
    StatCounter framesOut;    // audio frames put into the input queue
    StatCounter streams;      // format frames queued: one per stream started
    StatValue lockedRate;     // Hz of the current stream, 0 while detecting
    StatValue format;         // audio_format_t of the current stream
    StatValue periodFrames;   // capture period of the current stream
    StatCounter redetectSignalLoss;
    StatCounter redetectQueueFull;
    StatCounter redetectRateChange;
    StatCounter readErrors;
    StatError lastError;
};

struct ProcessorStats {
    StatCounter framesIn;
    StatCounter framesOut;
    StatCounter framesDropped;  // audio the output format cannot take, or no memory
    StatError lastError;
};

struct RendererStats {
    StatCounter framesIn;
    StatCounter framesOut;  // audio frames written to the sink
    StatCounter sinkOpens;
    StatCounter sinkOpenFailures;
    StatCounter sinkReopens;  // opens after the first of a cast
    StatCounter underruns;    // the sink had played all it was given before the next frame
    StatCounter writeErrors;
    StatError lastError;
    StatError lastSinkError;         // why the sink last failed to open
    StatValue bitstreamType;         // IEC 61937 data type of the input plus 1; 0 while it is PCM
    StatValue bitstreamPassThrough;  // 1 while that bitstream goes to a pass-through output
    // The path's latency as the renderer last measured it, in microseconds (known is 0 while
    // nothing is measured), and what its drift control does about it.
    struct Latency {
        StatValue known;
        StatValue totalUs;  // queue plus sink
        StatValue queueUs;  // waiting for the sink, this period included
        StatValue sinkUs;   // held by the sink
        StatValue targetUs;
        StatValue floorUs;
        StatValue marginUs;
        StatValue delayUs;
        StatValue offsetPpmX10;  // output clock against the source; valid while offsetKnown
        StatValue offsetKnown;
        StatValue resampling;  // 1 while resampled, 0 while passing untouched
        StatValue sinceUs;     // when that last changed (monotonic)
    } latency;
};

}  // namespace android
