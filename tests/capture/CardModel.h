#pragma once

// A capture card in simulated time, for the pure classes that judge read timings: a source at
// `rate` fills periods of `periodFrames`; the driver buffers `periodCount` of them and, when the
// reader falls further behind, overruns and drops what it held. A read returns at once from the
// backlog (after a round trip), or when the next period is complete.

#include <stdint.h>

#include <algorithm>

namespace quenvar::testing {

struct CardModel {
    double rate;
    int64_t periodFrames;
    int64_t periodCount = 3;
    int64_t roundTripUs = 50;
    int64_t taken = 0;  // periods handed out or lost
    int64_t overruns = 0;

    int64_t completeUs(int64_t period) const {
        return static_cast<int64_t>(static_cast<double>(period * periodFrames) * 1e6 / rate);
    }
    int64_t producedBy(int64_t us) const {
        return static_cast<int64_t>(static_cast<double>(us) * rate /
                                    (1e6 * static_cast<double>(periodFrames)));
    }
    // A read issued at issuedUs; returns its completion.
    int64_t read(int64_t issuedUs) {
        const int64_t produced = producedBy(issuedUs);
        if (produced - taken > periodCount) {
            overruns++;
            taken = produced;
        }
        taken++;
        return std::max(issuedUs + roundTripUs, completeUs(taken));
    }
};

}  // namespace quenvar::testing
