// The position tone and the matcher that places its frames at the outputs.

#include <cmath>

#include "tools/board/Board.h"

namespace quenvar::board {

namespace {

constexpr double kPeriod = Board::kPositionFrames;

// The difference a - b of two positions on the circle, in (-kPeriod/2, kPeriod/2].
double wrapped(double a, double b) {
    return std::fmod(a - b + 1.5 * kPeriod, kPeriod) - 0.5 * kPeriod;
}

}  // namespace

int32_t Board::positionValue(int64_t frame, unsigned channel, double level) {
    double turn = static_cast<double>(frame % kPositionFrames) / kPositionFrames;
    double a = 2.0 * M_PI * turn;
    return static_cast<int32_t>(
            std::lround(level * 8388607.0 * (channel % 2 ? std::cos(a) : std::sin(a))));
}

uint32_t PositionMatcher::toneWord(int64_t frame, unsigned channel, double level) {
    return static_cast<uint32_t>(Board::positionValue(frame, channel, level));
}

PositionMatcher::PositionMatcher(double level) : mLevel(level) {}

PositionMatcher::Result PositionMatcher::feed(const uint32_t* words, unsigned channels,
                                              int64_t newestFrame) {
    Result r;
    if (channels < 2) return r;
    double s = static_cast<int32_t>(words[0]), c = static_cast<int32_t>(words[1]);
    if (s == 0 && c == 0) {
        r.silent = true;
        return r;
    }
    double pos = std::atan2(s, c) / (2.0 * M_PI) * kPeriod;
    if (pos < 0) pos += kPeriod;

    // A damaged sample moves the frame along the circle (its position) or across it (its level),
    // depending on the phase; both are judged on the same scale, the arc of a frame.
    const double radius = std::hypot(s, c);
    const double arc = radius * 2.0 * M_PI / kPeriod;
    if (!mHaveTrack) {
        mHaveTrack = true;
        mLast = pos;
        mRadius = radius;
        mAway = 0;
    } else {
        double k = mAway + 1;
        bool onTime = std::fabs(wrapped(pos, mLast) - k) <= kTolerance + kRateSlack * k;
        bool onLevel = std::fabs(radius - mRadius) <= kTolerance * arc;
        if (onTime && onLevel) {
            r.glitch = mAway > 0;
            mLast = pos;
            mRadius = radius;
            mAway = 0;
        } else if (++mAway > kExcursionFrames) {
            // A position that moved for good is a break in time; a level that moved for good
            // (a resampler's gain) is only a new level.
            r.discontinuity = !onTime;
            mLast = pos;
            mRadius = radius;
            mAway = 0;
        }
    }

    int64_t whole = static_cast<int64_t>(std::llround(pos)) % Board::kPositionFrames;
    bool exact = true;
    for (unsigned ch = 0; ch < channels && exact; ++ch)
        exact = words[ch] == toneWord(whole, ch, mLevel);
    r.exact = exact;
    if (newestFrame >= 0) {
        r.frame = newestFrame -
                  ((newestFrame - whole) % Board::kPositionFrames + Board::kPositionFrames) %
                          Board::kPositionFrames;
    } else {
        r.frame = whole;
    }
    return r;
}

bool PositionMatcher::finish() {
    bool open = mAway > 0;
    mAway = 0;
    mHaveTrack = false;
    return open;
}

}  // namespace quenvar::board
