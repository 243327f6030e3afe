#define LOG_TAG "TevCastReader"
#include <stdlib.h>
#include <sys/time.h>
#include <utils/Log.h>

#include "capture/TevCastReader.h"
#include "capture/tinyalsa_utils.h"
#include "platform/board_driver.h"
#include "platform/settings.h"

namespace android {

namespace {

// The measurement stream runs at the card's highest rate; the signal's own clock paces the reads.
constexpr unsigned int kDetectRate = 192000;
constexpr unsigned int kDetectPeriodFrames = 960;
constexpr unsigned int kDetectPeriodCount = 2;
// Without a signal the state file is polled at this pace.
constexpr int64_t kNoSignalPollUs = 1000;
// A failed stream setup is retried at this pace.
// One estimate is plausible only inside this window (frames per second, inclusive).
constexpr long long kMinEstimate = 42601;
constexpr long long kMaxEstimate = 211999;
// Consecutive plausible estimates averaged per decision.
constexpr uint32_t kEstimatesPerDecision = 3;
// Bytes per measured frame: 4-byte samples, 2 channels.
constexpr long long kBytesPerFrame = 8;

int wall_clock(struct timeval* tv) {
    return gettimeofday(tv, nullptr);
}

struct RateBand {
    long long low;   // inclusive
    long long high;  // inclusive
    unsigned int rate;
};

// Averages between bands (45600 to 46500, for one) match no rate on purpose.
constexpr RateBand kRateBands[] = {
        {42601, 45599, 44100},  {46501, 49999, 48000},    {80001, 89999, 88200},
        {94001, 119999, 96000}, {172401, 186399, 176400}, {187001, 211999, 192000},
};

int64_t elapsed_us(const struct timeval& t1, const struct timeval& t2) {
    return (static_cast<int64_t>(t2.tv_sec) - t1.tv_sec) * 1000000 +
           (static_cast<int64_t>(t2.tv_usec) - t1.tv_usec);
}

// Frames per second for one read of bufferSize bytes that took elapsedUs; 64 bits, since
// 7680 * 1000000 does not fit in 32.
int64_t estimate_rate(uint32_t bufferSize, int64_t elapsedUs) {
    if (elapsedUs == 0) return 0;
    return (static_cast<int64_t>(bufferSize) * 1000000) / (elapsedUs * kBytesPerFrame);
}

}  // namespace

static unsigned int guess_samplerate(long long average) {
    unsigned int rate = 0;
    for (const RateBand& band : kRateBands) {
        if (average >= band.low && average <= band.high) {
            rate = band.rate;
            break;
        }
    }
    ALOGI("guess: %lld -> %u\n", average, rate);
    return rate;
}

const TevCastReader::DetectIo TevCastReader::kRealDetectIo = {wall_clock, pcm_read};

int TevCastReader::detectConfig() {
    uint32_t sizePerChannel =
            static_cast<uint32_t>(audio_bytes_per_sample(mFormat)) * kDetectPeriodFrames;
    board_send_mute(1);

    struct pcm* pcm = tinyalsa_config_input(static_cast<unsigned int>(capture_card),
                                            static_cast<unsigned int>(capture_device), mFormat,
                                            kDetectRate, kDetectPeriodFrames, kDetectPeriodCount);
    if (pcm == nullptr) return -2;

    uint32_t size = sizePerChannel * mChannels;
    auto* buffer = static_cast<unsigned char*>(malloc(size));
    if (buffer == nullptr) {
        ALOGE("failed to malloc detect buffer\n");
        mStats.lastError.set("failed to malloc detect buffer");
        pcm_close(pcm);
        return -3;
    }
    mDetectPcm = pcm;
    mDetectBuffer = buffer;
    mDetectBufferSize = size;
    return 0;
}

void TevCastReader::onDetecting(const sp<AMessage>& msg) {
    if (!mStarted) return;

    if (!hasSignal()) {
        mDetectCount = 0;
        mDetectSum = 0;
        mRateLocked = false;
        mLockedRate = 0;
        // Keep draining the open stream so it does not sit in overrun while the signal is away.
        if (mDetectPcm != nullptr) mDetectIo->read(mDetectPcm, mDetectBuffer, mDetectBufferSize);
        msg->post(kNoSignalPollUs);
        return;
    }

    if (mDetectPcm == nullptr) {
        int ret = detectConfig();
        if (ret != 0) {
            ALOGE("onDetecting: detect config failed, ret = %d\n", ret);
            mStats.lastError.set("onDetecting: detect config failed, ret = %d", ret);
            msg->post(kSetupRetryUs);
            return;
        }
        // The first read includes the stream's start-up; it is never timed.
        mDetectIo->read(mDetectPcm, mDetectBuffer, mDetectBufferSize);
    }

    struct timeval t1 {};
    struct timeval t2 {};
    mDetectIo->now(&t1);
    if (mDetectIo->read(mDetectPcm, mDetectBuffer, mDetectBufferSize) != 0) {
        ALOGE("onDetecting: Error capturing sample, %s\n", pcm_get_error(mDetectPcm));
        mStats.lastError.set("onDetecting: Error capturing sample, %s", pcm_get_error(mDetectPcm));
        msg->post();
        return;
    }
    mDetectIo->now(&t2);

    if (mRateLocked) {
        msg->post();
        return;
    }

    int64_t estimate = estimate_rate(mDetectBufferSize, elapsed_us(t1, t2));
    if (estimate < kMinEstimate || estimate > kMaxEstimate) {
        mDetectCount = 0;
        mDetectSum = 0;
        msg->post();
        return;
    }

    mDetectCount++;
    mDetectSum += estimate;
    if (mDetectCount != kEstimatesPerDecision) {
        msg->post();
        return;
    }

    unsigned int rate =
            guess_samplerate(static_cast<long long>(mDetectSum / kEstimatesPerDecision));
    if (rate == 0) {
        mDetectCount = 0;
        mDetectSum = 0;
        msg->post();
        return;
    }

    mRateLocked = true;
    mLockedRate = rate;
    ALOGI("samplerate locked: %u\n", rate);
    mSampleRate = rate;
    detectRelease();

    // Hand-over to capture; the sink handshake state is left as it is.
    queueFormatFrame();
    postCapture();
}

void TevCastReader::detectRelease() {
    if (mDetectPcm != nullptr) {
        pcm_close(mDetectPcm);
        mDetectPcm = nullptr;
    }
    if (mDetectBuffer != nullptr) {
        free(mDetectBuffer);
        mDetectBuffer = nullptr;
    }
    mDetectBufferSize = 0;
    mDetectSum = 0;
    mDetectCount = 0;
    mLockedRate = 0;
    mRateLocked = false;
}

}  // namespace android
