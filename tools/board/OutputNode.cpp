// The outputs: the ALSA playback card pcmC0D0p and the platform audio output. Each consumes at
// its stream's rate (plus a configured clock offset) from a small buffer, answers a write only
// once the buffer has taken all of it, records what it receives, and judges what it plays
// against the ramp. The platform audio output tells the client, with each answer, what its buffer
// holds and whether it plays, so that the client need not wait for answers while there is room;
// the playback card does the same, for the client's pcm_get_htimestamp.

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "tools/board/BoardImpl.h"

namespace quenvar::board {

namespace {

constexpr int64_t kOutputStepNs = 10000000;  // outputs look at their clock at least this often

struct FormatName {
    int32_t format;
    const char* name;
};
// The formats whose direct outputs are modelled: those the platform's mixer does not take.
const FormatName kDirectFormats[] = {{kFormatPcm8_24, "PCM_8_24_BIT"}};

const char* direct_format_name(int32_t format) {
    for (const FormatName& f : kDirectFormats)
        if (f.format == format) return f.name;
    return nullptr;
}

}  // namespace

DirectOutputs default_direct_outputs() {
    return {{kFormatPcm8_24, {44100, 48000, 88200, 96000, 176400, 192000}}};
}

bool parse_direct_output(const std::string& text, int32_t* format, std::vector<uint32_t>* rates,
                         std::string* why) {
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const FormatName* found = nullptr;
    for (const FormatName& f : kDirectFormats)
        if (strcasecmp(f.name, name.c_str()) == 0) found = &f;
    if (found == nullptr) {
        *why = "direct outputs are modelled for PCM_8_24_BIT only (the mixer takes the other "
               "PCM formats): " +
               name;
        return false;
    }
    if (colon == std::string::npos || colon + 1 == text.size()) {
        *why = "usage: FORMAT:RATE,RATE... or FORMAT:none";
        return false;
    }
    std::vector<uint32_t> out;
    const std::string list = text.substr(colon + 1);
    if (strcasecmp(list.c_str(), "none") != 0) {
        size_t p = 0;
        while (p <= list.size()) {
            size_t q = list.find(',', p);
            if (q == std::string::npos) q = list.size();
            const std::string item = list.substr(p, q - p);
            char* end = nullptr;
            const unsigned long rate = strtoul(item.c_str(), &end, 10);
            if (item.empty() || *end != '\0' || item[0] == '-' || rate < kMinRate ||
                rate > kMaxRate) {
                *why = "not a rate in " + std::to_string(kMinRate) + ".." +
                       std::to_string(kMaxRate) + ": " + item;
                return false;
            }
            if (std::find(out.begin(), out.end(), rate) == out.end())
                out.push_back(static_cast<uint32_t>(rate));
            p = q + 1;
        }
    }
    *format = found->format;
    *rates = out;
    return true;
}

std::string direct_outputs_text(const DirectOutputs& outputs) {
    std::string out;
    for (const auto& [format, rates] : outputs) {
        const char* name = direct_format_name(format);
        if (!out.empty()) out += ' ';
        out += name != nullptr ? name : std::to_string(format);
        out += ':';
        if (rates.empty()) out += "none";
        for (size_t i = 0; i < rates.size(); ++i) out += (i ? "," : "") + std::to_string(rates[i]);
    }
    return out;
}

bool Board::Impl::audioOutCanPlayLocked(int32_t format, uint32_t rate) const {
    auto it = directOutputs.find(format);
    if (it == directOutputs.end()) return true;
    return std::find(it->second.begin(), it->second.end(), rate) != it->second.end();
}

// One open output stream, served by its session's thread.
class Board::Impl::OutputStream {
  public:
    OutputStream(Board::Impl& board, Session* s, const hwproto::OpenRequest& req,
                 std::shared_ptr<OutputRecord> record, unsigned sampleBytes, uint32_t capacity,
                 unsigned sourceChannels)
        : mBoard(board),
          mSession(s),
          mPcm(s->node == Node::kPlayback),
          mName(node_name(s->node)),
          mChannels(req.channels),
          mFrameBytes(sampleBytes * req.channels),
          mCapacity(capacity),
          mRatio(req.rate * (1.0 + (mPcm ? board.cfg.playbackPpm : board.cfg.audioOutPpm) * 1e-6)),
          mStartThreshold(mPcm ? std::max(1u, capacity / 2) : 1),
          mRecord(std::move(record)),
          mMatcher(sourceChannels),
          mAnalyse(sampleBytes == 4),
          mIec(!mPcm && req.format == kIecTrackFormat && req.channels == 2),
          mPosition(mAnalyse && req.channels >= 2 &&
                    board.contentSnapshot().content.kind == ContentKind::kPosition),
          mTone(board.contentSnapshot().content.sineLevel),
          mWords(req.channels) {
        std::lock_guard<std::mutex> l(mRecord->lock);
        mRecord->stats.positionTone = mPosition;
    }

    WavWriter& wav() { return mWav; }
    // Serves the stream until it ends; returns why it ended.
    std::string run();
    // The stream has ended: settles what the tone's matcher still holds.
    void finish();

  private:
    bool sendAck(uint32_t taken, int32_t status = 0);
    // Whether the buffer loses frames at mRatio from mPositionNs on.
    bool playing() const { return mRunning && !mStarved; }
    int64_t bufferedFrames() const { return static_cast<int64_t>(mBuffer.size() / mFrameBytes); }
    int64_t pendingFrames() const {
        return static_cast<int64_t>((mPending.size() - mPendingOff) / mFrameBytes);
    }
    void restartClock(int64_t now) {
        mAnchorNs = now;
        mConsumedSinceAnchor = 0;
    }
    // Plays what is due by now; the buffer runs dry only if no write sent in time is waiting.
    void consume(int64_t now);
    void play(int64_t n);  // the oldest n frames, as of mPositionNs
    void movePending();    // as much of the pending write as there is room for
    void judge(const uint8_t* frames, int64_t n, OutputStats* local, double* latencySum);
    void takePending(int64_t now);
    int64_t wakeTime(int64_t now) const;
    // Handles one client message; false (with *why set) ends the stream.
    bool onMessage(const hwproto::MsgHeader& h, std::string* why);

    Board::Impl& mBoard;
    Session* const mSession;
    const bool mPcm;
    const char* const mName;
    const unsigned mChannels;
    const unsigned mFrameBytes;
    const uint32_t mCapacity;
    const double mRatio;  // frames per second consumed
    const uint32_t mStartThreshold;
    std::shared_ptr<OutputRecord> mRecord;
    WavWriter mWav;

    std::vector<uint8_t> mBuffer;   // whole frames, oldest first
    std::vector<uint8_t> mPending;  // a write not yet taken in full
    size_t mPendingOff = 0;
    bool mHavePending = false;
    int64_t mPendingSentNs = 0;  // when the client sent it
    bool mRunning = false, mStarved = false, mDraining = false, mPlayed = false;
    int64_t mAnchorNs = 0, mConsumedSinceAnchor = 0;
    int64_t mPositionNs = 0;  // when consume() last brought the buffer up to date

    RampMatcher mMatcher;
    const bool mAnalyse;
    // An IEC 61937 stream: its bursts are judged against the source's, not its samples.
    const bool mIec;
    IecBurstChecker mChecker;
    IecBurstShape mShape;  // of the latest bitstream source, to tell its frames at a PCM output
    bool mHaveShape = false;
    // The source plays the position tone: frames are placed by its phase, not by the ramp.
    const bool mPosition;
    PositionMatcher mTone;
    int64_t mCachedFirst = 0, mCachedEnd = 0, mCachedAvail = 0;
    std::vector<uint32_t> mWords;
};

bool Board::Impl::OutputStream::sendAck(uint32_t taken, int32_t status) {
    uint64_t underruns;
    {
        std::lock_guard<std::mutex> l(mRecord->lock);
        underruns = mRecord->stats.underruns;
    }
    hwproto::MsgHeader a{hwproto::kWriteAck, taken, status, static_cast<uint32_t>(underruns)};
    // The position goes first and in the same send, so the client has it when the answer wakes it.
    struct {
        hwproto::MsgHeader header;
        hwproto::OutputPosition position;
        hwproto::MsgHeader ack;
    } m;
    static_assert(sizeof(m) == 2 * sizeof(hwproto::MsgHeader) + sizeof(hwproto::OutputPosition),
                  "no padding on the wire");
    m.header = hwproto::MsgHeader{hwproto::kPosition, sizeof(m.position), 0, 0};
    m.position.timeNs = mPositionNs;
    m.position.bufferedBytes = static_cast<uint32_t>(mBuffer.size());
    m.position.playing = playing() ? 1 : 0;
    m.position.framesPerSecond = mRatio;
    m.ack = a;
    return hwproto::writeFull(mSession->fd, &m, sizeof(m));
}

// Compares played frames with the ramp and measures their latency, into local counters.
void Board::Impl::OutputStream::judge(const uint8_t* p, int64_t n, OutputStats* local,
                                      double* latencySum) {
    bool muted = mBoard.driver.mutedFlag;
    int64_t newest = mAnalyse ? mBoard.timeline.newestFrame() : -1;
    const bool bitstreamSeen = mHaveShape && mAnalyse && mChannels >= 2;
    const int64_t burstNow =
            bitstreamSeen && newest >= mShape.origin ? (newest - mShape.origin) / mShape.period : 0;
    for (int64_t i = 0; i < n; ++i, p += mFrameBytes) {
        if (muted) local->framesWhileMuted++;
        if (mIec) {
            uint16_t w[2];
            memcpy(w, p, sizeof(w));
            mChecker.feed(w[0], w[1]);
            continue;
        }
        if (!mAnalyse) continue;
        memcpy(mWords.data(), p, mFrameBytes);
        if (bitstreamSeen && !muted &&
            iec61937_is_bitstream_frame(mShape, mWords[0], mWords[1], burstNow))
            local->bitstreamFramesUnmuted++;
        RampMatcher::Result r;
        if (mPosition) {
            PositionMatcher::Result t = mTone.feed(mWords.data(), mChannels, newest);
            r.silent = t.silent;
            r.frame = t.frame;
            r.discontinuity = t.discontinuity;
            if (t.glitch) local->glitches++;
            // A resampled frame lies between the tone's positions; it is no mismatch.
            if (!t.silent && !t.exact) local->betweenFrames++;
            r.exact = t.exact;
        } else {
            r = mMatcher.feed(mWords.data(), mChannels, newest);
        }
        if (r.silent) {
            local->silentFrames++;
            continue;
        }
        if (r.exact) {
            local->bitExactFrames++;
        } else if (!mPosition) {
            local->mismatchedFrames++;
        }
        if (r.discontinuity) local->discontinuities++;
        if (!(r.frame >= mCachedFirst && r.frame < mCachedEnd) &&
            !mBoard.timeline.periodOf(r.frame, &mCachedFirst, &mCachedEnd, &mCachedAvail))
            continue;
        int64_t playedNs =
                mAnchorNs + static_cast<int64_t>((mConsumedSinceAnchor + i) * 1e9 / mRatio);
        double ms = static_cast<double>(playedNs - mCachedAvail) / 1e6;
        LatencyStats& L = local->latency;
        if (L.count == 0 || ms < L.minMs) L.minMs = ms;
        if (L.count == 0 || ms > L.maxMs) L.maxMs = ms;
        L.count++;
        *latencySum += ms;
    }
}

void Board::Impl::OutputStream::consume(int64_t now) {
    mPositionNs = now;
    if (!mRunning || mStarved) return;
    for (;;) {
        int64_t due = static_cast<int64_t>(
                              std::floor(static_cast<double>(now - mAnchorNs) * mRatio / 1e9)) -
                      mConsumedSinceAnchor;
        if (due <= 0) return;
        int64_t n = std::min(due, bufferedFrames());
        if (n > 0) play(n);
        if (due == n) return;
        // Dry now, but a write sent before the buffer ran out had its frames there in time: only
        // this thread was late to take them.
        const int64_t dryNs = mAnchorNs + static_cast<int64_t>(mConsumedSinceAnchor * 1e9 / mRatio);
        if (mHavePending && pendingFrames() > 0 && mPendingSentNs <= dryNs) {
            movePending();
            continue;
        }
        if (mDraining) {
            mRunning = mDraining = false;
        } else if (mPlayed) {
            std::lock_guard<std::mutex> l(mRecord->lock);
            OutputStats& st = mRecord->stats;
            st.underruns++;
            if (st.underrunNs.size() < OutputStats::kUnderrunTimes) st.underrunNs.push_back(dryNs);
        }
        if (mRunning && mPcm) mRunning = false;  // an xrun: restarts at the threshold
        if (mRunning) mStarved = true;
        return;
    }
}

void Board::Impl::OutputStream::play(int64_t n) {
    OutputStats local;
    double latencySum = 0;
    mHaveShape = mBoard.iecShape(&mShape);
    if (mIec && mHaveShape) mChecker.setShape(mShape);
    judge(mBuffer.data(), n, &local, &latencySum);
    mBuffer.erase(mBuffer.begin(), mBuffer.begin() + n * mFrameBytes);
    mConsumedSinceAnchor += n;
    mPlayed = true;
    {
        std::lock_guard<std::mutex> l(mRecord->lock);
        OutputStats& st = mRecord->stats;
        st.framesPlayed += static_cast<uint64_t>(n);
        st.bitExactFrames += local.bitExactFrames;
        st.mismatchedFrames += local.mismatchedFrames;
        st.silentFrames += local.silentFrames;
        st.discontinuities += local.discontinuities;
        st.glitches += local.glitches;
        st.betweenFrames += local.betweenFrames;
        st.framesWhileMuted += local.framesWhileMuted;
        st.bitstreamFramesUnmuted += local.bitstreamFramesUnmuted;
        if (mIec) {
            st.bitstreamBurstsExact = mChecker.exactBursts();
            st.bitstreamBurstsAltered = mChecker.alteredBursts();
            st.bitstreamStrayFrames = mChecker.strayFrames();
        }
        if (local.latency.count) {
            LatencyStats& L = st.latency;
            if (L.count == 0 || local.latency.minMs < L.minMs) L.minMs = local.latency.minMs;
            if (L.count == 0 || local.latency.maxMs > L.maxMs) L.maxMs = local.latency.maxMs;
            L.count += local.latency.count;
            mRecord->latencySumMs += latencySum;
            L.meanMs = mRecord->latencySumMs / static_cast<double>(L.count);
            LatencyStats& w = mRecord->window;
            if (w.count == 0 || local.latency.minMs < w.minMs) w.minMs = local.latency.minMs;
            if (w.count == 0 || local.latency.maxMs > w.maxMs) w.maxMs = local.latency.maxMs;
            w.count += local.latency.count;
            w.meanMs += latencySum;
        }
    }
    mBoard.noteOutputActivity(mPositionNs);
}

void Board::Impl::OutputStream::finish() {
    if (!mPosition || !mTone.finish()) return;
    std::lock_guard<std::mutex> l(mRecord->lock);
    mRecord->stats.glitches++;
}

void Board::Impl::OutputStream::movePending() {
    int64_t space = static_cast<int64_t>(mCapacity) - bufferedFrames();
    int64_t n = std::min(space, pendingFrames());
    if (n <= 0) return;
    mBuffer.insert(mBuffer.end(), mPending.begin() + mPendingOff,
                   mPending.begin() + mPendingOff + n * mFrameBytes);
    mPendingOff += n * mFrameBytes;
}

void Board::Impl::OutputStream::takePending(int64_t now) {
    if (!mHavePending) return;
    movePending();
    if (mRunning && mStarved && bufferedFrames() > 0) {
        mStarved = false;
        restartClock(now);
    }
    if (mPcm && !mRunning && bufferedFrames() >= mStartThreshold) {
        mRunning = true;
        mStarved = false;
        restartClock(now);
    }
}

// When the clock next frees room or runs the buffer dry.
int64_t Board::Impl::OutputStream::wakeTime(int64_t now) const {
    int64_t wakeAt = now + kOutputStepNs;
    if (!mRunning || mStarved) return wakeAt;
    auto timeAtConsumed = [&](int64_t frames) {
        return mAnchorNs + static_cast<int64_t>(std::ceil(frames * 1e9 / mRatio));
    };
    int64_t b = bufferedFrames();
    wakeAt = std::min(wakeAt, timeAtConsumed(mConsumedSinceAnchor + b + 1));
    if (mHavePending) {
        int64_t need = std::min<int64_t>(pendingFrames(), mCapacity) - (mCapacity - b);
        if (need > 0) wakeAt = std::min(wakeAt, timeAtConsumed(mConsumedSinceAnchor + need));
    }
    return wakeAt;
}

bool Board::Impl::OutputStream::onMessage(const hwproto::MsgHeader& h, std::string* why) {
    const int fd = mSession->fd;
    bool ok = hwproto::validHeader(h);
    if (ok && h.type == hwproto::kWrite && !mHavePending) {
        const int64_t sentNs = hwproto::writeSentNs(h), readNs = now_ns();
        mPendingSentNs = sentNs > 0 && sentNs <= readNs ? sentNs : readNs;
        mPending.resize(h.bytes);
        if (read_some(fd, mPending.data(), h.bytes, -1) < h.bytes) {
            *why = "client vanished mid-write";
            if (!mSession->dropped) mBoard.addBadInput(mName, *why);
            return false;
        }
        // Commands written before this write apply to its frames.
        mBoard.drainFifo();
        if (mBoard.consumeIoFailure(mSession->node)) {
            if (sendAck(0, EIO)) return true;
            *why = "client vanished";
            return false;
        }
        size_t whole = (h.bytes / mFrameBytes) * mFrameBytes;
        mPending.resize(whole);
        mPendingOff = 0;
        mHavePending = true;
        mWav.write(mPending.data(), whole);
        std::lock_guard<std::mutex> l(mRecord->lock);
        mRecord->stats.framesReceived += whole / mFrameBytes;
        return true;
    }
    bool control = ok && !mPcm && h.bytes == 0;
    if (control && h.type == hwproto::kStart) {
        if (!mRunning || mDraining) {
            mRunning = true;
            mDraining = false;
            mPlayed = false;
            mStarved = mBuffer.empty();
            restartClock(now_ns());
        }
        return true;
    }
    if (control && h.type == hwproto::kStop) {
        if (mRunning && (mStarved || mBuffer.empty()))
            mRunning = false;
        else if (mRunning)
            mDraining = true;
        if (mHavePending) {  // answered at once with what was taken
            mHavePending = false;
            if (!sendAck(static_cast<uint32_t>(mPendingOff))) {
                *why = "client vanished";
                return false;
            }
        }
        return true;
    }
    if (control && h.type == hwproto::kFlush) {
        if (!mRunning || mDraining) {
            mBuffer.clear();
            mRunning = mDraining = false;
        }
        return true;
    }
    char text[hwproto::kTextSize];
    snprintf(text, sizeof(text), "unexpected message type %u (%u bytes)%s", h.type, h.bytes,
             mHavePending ? " while a write is pending" : "");
    *why = text;
    mBoard.addBadInput(mName, text);
    return false;
}

std::string Board::Impl::OutputStream::run() {
    const int fd = mSession->fd;
    std::string why;
    auto readMessage = [&] {
        hwproto::MsgHeader h;
        size_t got = read_some(fd, &h, sizeof(h), -1);
        if (got == 0) {
            why = "client closed";
            return false;
        }
        if (got < sizeof(h)) {
            mBoard.addBadInput(mName, "truncated message");
            why = "truncated message";
            return false;
        }
        return onMessage(h, &why);
    };
    while (!mBoard.stopping) {
        if (const int ms = mBoard.outputThreadDelayMs.exchange(0); ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        // A write that came while this thread was away is taken before the buffer is judged
        // dry: its frames count from when it was sent. The time is taken first, so one that
        // comes after the look is not missed by it.
        const int64_t now = now_ns();
        hwproto::MsgHeader peek;
        if (!mHavePending &&
            recv(fd, &peek, sizeof(peek), MSG_PEEK | MSG_DONTWAIT) ==
                    static_cast<ssize_t>(sizeof(peek)) &&
            peek.type == hwproto::kWrite && !readMessage()) {
            return why;
        }
        consume(now);
        takePending(now);
        if (mHavePending && mPending.size() - mPendingOff < mFrameBytes) {
            mHavePending = false;
            if (!sendAck(static_cast<uint32_t>(mPendingOff))) return "client vanished";
        }
        int64_t waitNs = std::max<int64_t>(wakeTime(now) - now, 1000);
        timespec ts{static_cast<time_t>(waitNs / 1000000000),
                    static_cast<long>(waitNs % 1000000000)};
        pollfd pfd{fd, POLLIN, 0};
        int r = ppoll(&pfd, 1, &ts, nullptr);
        if (r <= 0 || mBoard.stopping) continue;
        if (!readMessage()) return why;
    }
    return "client closed";
}

void Board::Impl::serveOutput(Session* s, const hwproto::OpenRequest& req) {
    const bool pcm = s->node == Node::kPlayback;
    const char* name = node_name(s->node);
    char text[hwproto::kTextSize];
    if (req.kind != (pcm ? hwproto::kPcmPlayback : hwproto::kAudioTrack)) {
        addBadInput(name, "open of another kind of stream on this node");
        return refuse(s, name, req, EINVAL, "wrong stream kind for this node");
    }
    if (pcm && (req.card != 0 || req.device != 0)) {
        snprintf(text, sizeof(text), "no playback device card %u device %u", req.card, req.device);
        addBadInput(name, text);
        return refuse(s, name, req, ENODEV, text);
    }
    if (consumeRefusal(s->node)) return refuse(s, name, req, EIO, "open refused (scripted)");
    unsigned sampleBytes = pcm ? pcm_sample_bytes(req.format) : track_sample_bytes(req.format);
    if (req.channels == 0 || req.channels > kMaxChannels || req.rate < kMinRate ||
        req.rate > kMaxRate || sampleBytes == 0 ||
        (pcm && (req.periodSize == 0 || req.periodCount == 0))) {
        snprintf(text, sizeof(text),
                 "impossible configuration: channels %u rate %u format %d period %u x %u",
                 req.channels, req.rate, req.format, req.periodSize, req.periodCount);
        addBadInput(name, text);
        return refuse(s, name, req, EINVAL, text);
    }
    bool playable;
    {
        std::lock_guard<std::mutex> l(lock);
        playable = pcm || audioOutCanPlayLocked(req.format, req.rate);
    }
    if (!playable) {
        // What the platform does: no direct output, so the mixer gets it and refuses the format.
        snprintf(text, sizeof(text), "no direct output for format %#x at %u Hz", req.format,
                 req.rate);
        return refuse(s, name, req, ENOMEM, text);
    }
    if (pcm && !claimNode(Node::kPlayback, s->fd))
        return refuse(s, name, req, EBUSY, "device busy: one playback stream at a time");
    const unsigned frameBytes = sampleBytes * req.channels;
    hwproto::OpenReply reply{};
    reply.magic = hwproto::kMagic;
    reply.channels = req.channels;
    reply.rate = req.rate;
    reply.format = req.format;
    uint32_t capacity;
    if (pcm) {
        reply.periodSize = clamp_u32(req.periodSize, kMinPeriod, kMaxPeriod);
        reply.periodCount = clamp_u32(req.periodCount, kMinPeriods, kMaxPeriods);
        reply.flags = hwproto::kReplyPositions;  // what the card holds, for pcm_get_htimestamp
        capacity = reply.periodSize * reply.periodCount;
    } else {
        uint32_t fc = req.periodSize ? req.periodSize : req.rate / 50;
        reply.periodSize = clamp_u32(fc, kMinPeriod, hwproto::kMaxPayload / frameBytes);
        reply.periodCount = 0;
        reply.flags = hwproto::kReplyPositions;
        capacity = reply.periodSize;
    }
    auto record = std::make_shared<OutputRecord>();
    record->overrunBase = totalOverruns;
    unsigned sourceChannels;
    {
        std::lock_guard<std::mutex> l(lock);
        record->stats.id = journal.nextStreamId++;
        sourceChannels = captureChannels;
        journal.outputs.push_back(record);
    }
    const int id = record->stats.id;
    {
        // Already published: readers take the record's lock.
        std::lock_guard<std::mutex> l(record->lock);
        OutputStats& st = record->stats;
        st.node = s->node;
        st.open = true;
        st.rate = req.rate;
        st.channels = req.channels;
        st.format = req.format;
        st.bufferFrames = capacity;
    }
    OutputStream stream(*this, s, req, record, sampleBytes, capacity, sourceChannels);
    if (!cfg.recordDir.empty()) {
        std::string file = cfg.recordDir + "/" + name + "-" + std::to_string(id) + ".wav";
        if (stream.wav().open(file, req.rate, req.channels, sampleBytes * 8) == 0) {
            std::lock_guard<std::mutex> l(record->lock);
            record->stats.wavPath = file;
        }
    }
    recordOpen(name, req, &reply, 0, "", id);
    std::string closeReason = "client vanished";
    if (hwproto::writeFull(s->fd, &reply, sizeof(reply))) closeReason = stream.run();
    stream.finish();
    stream.wav().close();
    {
        std::lock_guard<std::mutex> r(record->lock);
        record->stats.open = false;
        record->stats.captureOverruns = totalOverruns - record->overrunBase;
    }
    if (pcm) releaseNode(Node::kPlayback);
    closeSession(s, name, id, closeReason);
}

}  // namespace quenvar::board
