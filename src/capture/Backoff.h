#pragma once

#include <stdint.h>

#include <algorithm>

namespace android {

// The wait before the next attempt at a stream setup that keeps failing: first firstUs, doubling
// with each further failure up to maxUs, so a card that is gone costs one attempt a second.
class OpenBackoff {
  public:
    OpenBackoff(int64_t firstUs, int64_t maxUs) : mFirstUs(firstUs), mMaxUs(maxUs) {}
    int64_t failed() {
        mRetryUs = mRetryUs == 0 ? mFirstUs : std::min(2 * mRetryUs, mMaxUs);
        return mRetryUs;
    }
    void succeeded() { mRetryUs = 0; }

  private:
    int64_t mFirstUs;
    int64_t mMaxUs;
    int64_t mRetryUs = 0;
};

// Failing reads of an open stream: each is retried after a wait that doubles from firstUs up to
// maxUs, and reads that have failed for giveUpUs without one good read in between give the stream
// up. Times are on a monotonic clock in microseconds.
class ReadBackoff {
  public:
    struct Outcome {
        int64_t retryUs;
        bool giveUp;  // the stream is likely dead: the caller closes it
    };

    ReadBackoff(int64_t firstUs, int64_t maxUs, int64_t giveUpUs)
        : mFirstUs(firstUs), mMaxUs(maxUs), mGiveUpUs(giveUpUs) {}

    Outcome failed(int64_t nowUs) {
        if (mSinceUs < 0) mSinceUs = nowUs;
        mRetryUs = mRetryUs == 0 ? mFirstUs : std::min(2 * mRetryUs, mMaxUs);
        Outcome out{mRetryUs, nowUs - mSinceUs >= mGiveUpUs};
        // The next stream gets a fresh back-off.
        if (out.giveUp) succeeded();
        return out;
    }
    // A good read ends the episode.
    void succeeded() {
        mSinceUs = -1;
        mRetryUs = 0;
    }

  private:
    int64_t mFirstUs;
    int64_t mMaxUs;
    int64_t mGiveUpUs;
    int64_t mSinceUs = -1;  // when the failures began, -1 while reads succeed
    int64_t mRetryUs = 0;
};

}  // namespace android
