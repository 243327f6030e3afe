#include "render/Iec61937Detector.h"

#include <algorithm>

namespace {

// The data types of IEC 61937-2 this detector knows, with their repetition periods in frames
// (several where the standard allows several) and whether Pd counts bytes or bits.
struct DataTypeInfo {
    int type;
    const char* name;
    int periods[7];  // 0 ends the list; the last one is the longest
    bool pdInBytes;
    bool keepAlive;  // null data and pause: part of a bitstream, never the start of one
};

constexpr DataTypeInfo kTypes[] = {
        {0, "null data", {0}, false, true},
        {1, "AC-3", {1536}, false, false},
        {3, "pause", {0}, false, true},
        {4, "MPEG-1 layer 1", {384}, false, false},
        {5, "MPEG-1 layer 2/3", {1152}, false, false},
        {6, "MPEG-2 with extension", {1152}, false, false},
        {7, "MPEG-2 AAC", {1024}, false, false},
        {8, "MPEG-2 layer 1 LSF", {768}, false, false},
        {9, "MPEG-2 layer 2 LSF", {2304}, false, false},
        {10, "MPEG-2 layer 3 LSF", {1152}, false, false},
        {11, "DTS type I", {512}, false, false},
        {12, "DTS type II", {1024}, false, false},
        {13, "DTS type III", {2048}, false, false},
        {14, "ATRAC", {512}, false, false},
        {15, "ATRAC 2/3", {1024}, false, false},
        {16, "ATRAC-X", {2048}, false, false},
        {17, "DTS type IV", {512, 1024, 2048, 4096, 8192, 16384, 32768}, true, false},
        {18, "WMA Pro", {512, 1024, 2048, 4096, 8192}, true, false},
        {19, "MPEG-2 AAC LSF", {2048, 4096}, false, false},
        {20, "MPEG-4 AAC", {1024, 2048, 4096}, false, false},
        {21, "E-AC-3", {6144}, true, false},
        {22, "MAT", {15360}, true, false},
};

const DataTypeInfo* find_type(int type) {
    for (const auto& t : kTypes)
        if (t.type == type) return &t;
    return nullptr;
}

int longest_of(const DataTypeInfo& t) {
    int longest = 0;
    for (int p : t.periods) longest = std::max(longest, p);
    return longest;
}

bool has_period(const DataTypeInfo& t, int64_t distance) {
    for (int p : t.periods)
        if (p != 0 && p == distance) return true;
    return false;
}

constexpr int kMaxPeriod = 32768;

// Pa and Pb in the top 16 of the 24 sample bits, the low 8 bits zero; the top byte is free.
constexpr uint32_t kSampleMask = 0x00FFFFFF;
constexpr uint32_t kPaSample = static_cast<uint32_t>(Iec61937Detector::kPa) << 8;
constexpr uint32_t kPbSample = static_cast<uint32_t>(Iec61937Detector::kPb) << 8;

}  // namespace

const char* Iec61937Detector::typeName(int dataType) {
    const DataTypeInfo* t = find_type(dataType);
    return t == nullptr ? nullptr : t->name;
}

int Iec61937Detector::longestPeriod(int dataType) {
    const DataTypeInfo* t = find_type(dataType);
    return t == nullptr || t->keepAlive ? 0 : longest_of(*t);
}

void Iec61937Detector::reset(int64_t startGuardFrames) {
    *this = Iec61937Detector();
    if (startGuardFrames <= 0) return;
    // Held as a suspicion of no type that ends when the guard does.
    mGuard = true;
    mState = kSuspect;
    mLastBurst = 0;
    mLongest = static_cast<int>((startGuardFrames + 1) / 2);
}

int64_t Iec61937Detector::deadline() const {
    return mLastBurst + 2 * static_cast<int64_t>(mLongest);
}

void Iec61937Detector::setState(State s, int64_t at) {
    mGuard = false;
    if (s == mState) return;
    mState = s;
    if (s == kPcm) {
        mType = -1;
        mLongest = 0;
        mLastBurst = -1;
    }
    const size_t frame = at > mBlockStart ? static_cast<size_t>(at - mBlockStart) : 0;
    if (mChangeCount == kMaxChanges) --mChangeCount;  // fold into the last one
    mChanges[mChangeCount++] = Change{frame, s};
}

bool Iec61937Detector::onBurst(int64_t at, int pc, int pd) {
    const int type = pc & 0x1F;
    const DataTypeInfo* t = find_type(type);
    if (t == nullptr) return false;
    if (t->keepAlive) {
        if (mState == kBitstream) mLastBurst = at;
        return mState == kBitstream;
    }
    const int longest = longest_of(*t);
    // A burst and its payload fit in the repetition period.
    const int64_t payloadBytes = t->pdInBytes ? pd : (static_cast<int64_t>(pd) + 7) / 8;
    if (pd == 0 || payloadBytes > static_cast<int64_t>(longest) * 4 - 8) return false;
    // A payload may happen to hold the preamble's words; only the next burst's count.
    mSkipUntil = at + 2 + (payloadBytes + 3) / 4;

    if (mState == kBitstream) {
        mLastBurst = at;
        mType = type;
        mLongest = std::max(mLongest, longest);
        return true;
    }
    if (mState == kSuspect && type == mType && has_period(*t, at - mLastBurst)) {
        mLastBurst = at;
        mLongest = std::max(mLongest, longest);
        setState(kBitstream, at);
        return true;
    }
    // The first burst, or one that does not follow the suspected one: the new reference.
    mType = type;
    mLastBurst = at;
    mLongest = longest;
    setState(kSuspect, at);
    return true;
}

void Iec61937Detector::feed(const int32_t* samples, size_t frames) {
    mChangeCount = 0;
    mBlockStart = mPos;
    const uint32_t* s = reinterpret_cast<const uint32_t*>(samples);
    size_t i = 0;
    if (mPendingPaPb && frames > 0) {
        mPendingPaPb = false;
        const int pc = dataWord(s[0]);
        const int pd = dataWord(s[1]);
        const bool burst = pc >= 0 && pd >= 0 && onBurst(mPendingAt, pc, pd);
        if (mProvisional && !burst) setState(kPcm, mBlockStart);
        mProvisional = false;
    }
    for (; i < frames; ++i) {
        const int64_t at = mBlockStart + static_cast<int64_t>(i);
        if (at >= mSkipUntil && (s[2 * i] & kSampleMask) == kPaSample &&
            (s[2 * i + 1] & kSampleMask) == kPbSample) {
            if (i + 1 == frames) {
                // Pc and Pd come with the next block; held meanwhile, so no preamble is played.
                mPendingPaPb = true;
                mPendingAt = at;
                if (mState == kPcm) {
                    mProvisional = true;
                    mType = -1;
                    mLastBurst = at;
                    mLongest = kMaxPeriod;
                    setState(kSuspect, at);
                }
            } else {
                const int pc = dataWord(s[2 * i + 2]);
                const int pd = dataWord(s[2 * i + 3]);
                if (pc >= 0 && pd >= 0) onBurst(at, pc, pd);
            }
        }
        // Low bits no data word has: PCM from a 24-bit source.
        if (mGuard && ((s[2 * i] | s[2 * i + 1]) & 0xFF) != 0) setState(kPcm, at);
        if (mState != kPcm && at >= deadline()) setState(kPcm, at);
    }
    mPos = mBlockStart + static_cast<int64_t>(frames);
}
