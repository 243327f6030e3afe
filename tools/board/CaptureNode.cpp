// The capture card: the sample clock set by the signal, periods delivered on an absolute
// schedule like DMA into a ring of period_count periods, and the overruns of a reader that falls
// behind.

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "tools/board/BoardImpl.h"

namespace quenvar::board {

namespace {

// Writes one sample in little-endian order, taking v as a 24-bit value. For v = 0x123456 the bytes
// are 34 12 for kPcmS16, 00 56 34 12 for kPcmS32, 56 34 12 00 for kPcmS24 and 56 34 12 for
// kPcmS24Packed. Another format writes nothing; serveCapture refuses those at open.
void encodeSample(int32_t v, int32_t format, uint8_t* out) {
    uint32_t u = static_cast<uint32_t>(v);
    switch (format) {
        case kPcmS16: {
            uint16_t s = static_cast<uint16_t>(static_cast<int16_t>(v >> 8));
            out[0] = static_cast<uint8_t>(s);
            out[1] = static_cast<uint8_t>(s >> 8);
            break;
        }
        case kPcmS32:
            u <<= 8;
            for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(u >> (8 * i));
            break;
        case kPcmS24:  // as the hardware delivers it: low three bytes, top byte 0
            for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(u >> (8 * i));
            // Not a sign extension: -1 becomes FF FF FF 00, so a reader has to extend bit 23
            // itself.
            out[3] = 0;
            break;
        case kPcmS24Packed:
            for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(u >> (8 * i));
            break;
    }
}

}  // namespace

unsigned pcm_sample_bytes(int32_t format) {
    switch (format) {
        case kPcmS16:
            return 2;
        case kPcmS32:
            return 4;
        case kPcmS24:
            return 4;
        case kPcmS24Packed:
            return 3;
    }
    return 0;
}

unsigned track_sample_bytes(int32_t format) {
    switch (format) {
        case 0x1:
            return 2;  // PCM_16_BIT
        case 0x3:
            return 4;  // PCM_32_BIT
        case 0x4:
            return 4;  // PCM_8_24_BIT
        case 0x5:
            return 4;  // PCM_FLOAT
        case 0x6:
            return 3;  // PCM_24_BIT_PACKED
        case 0x0D000000:
            return 2;  // IEC61937: 16-bit data words
    }
    return 0;
}

// ---- CaptureTimeline

void CaptureTimeline::reset(int64_t t, double rate) {
    // Leaves one segment in place, which segmentAtTime and setRate rely on when they take front()
    // or back(). The periods go too, because their frame indexes belong to the old count.
    std::lock_guard<std::mutex> l(mLock);
    mSegments.clear();
    mSegments.push_back({t, 0.0, rate});
    mPeriods.clear();
}

const CaptureTimeline::Segment& CaptureTimeline::segmentAtTime(int64_t t) const {
    for (auto it = mSegments.rbegin(); it != mSegments.rend(); ++it)
        if (it->t <= t) return *it;
    return mSegments.front();
}

// Extends the segment's line to t: with a segment that starts at 1 s with 48000 frames and a rate
// of 96000, 1.5 s gives 96000. A time before the first segment gives that segment's starting
// count.
double CaptureTimeline::framesAt(int64_t t) const {
    std::lock_guard<std::mutex> l(mLock);
    const Segment& s = segmentAtTime(t);
    double f = s.frames + static_cast<double>(t - s.t) * s.rate / 1e9;
    return f > s.frames ? f : s.frames;
}

// The inverse of framesAt, also for frames not yet made, where the newest rate is assumed to last.
// Rounds up so that framesAt has reached the count at the returned time: 1000 frames at 48000 Hz
// take 20833333.3 ns and give 20833334.
int64_t CaptureTimeline::timeOf(double frames) const {
    std::lock_guard<std::mutex> l(mLock);
    for (auto it = mSegments.rbegin(); it != mSegments.rend(); ++it) {
        if (it->frames <= frames || std::next(it) == mSegments.rend())
            return it->t + static_cast<int64_t>(std::ceil((frames - it->frames) * 1e9 / it->rate));
    }
    return 0;
}

// Starts a new segment at the count the old rate reached at t, so the slope changes but the count
// doesn't jump. Calls have to come in time order, since the lookups take the segments as sorted.
bool CaptureTimeline::setRate(int64_t t, double rate) {
    std::lock_guard<std::mutex> l(mLock);
    Segment& last = mSegments.back();
    if (last.rate == rate) return false;
    double f = last.frames + static_cast<double>(t - last.t) * last.rate / 1e9;
    mSegments.push_back({t, f, rate});
    while (mSegments.size() > 1024) mSegments.pop_front();
    // A capture stream may be asleep until a deadline worked out from the old rate; this makes it
    // compute a new one.
    if (mWakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(mWakeFd, &one, sizeof(one));
        (void)n;
    }
    return true;
}

double CaptureTimeline::rate() const {
    std::lock_guard<std::mutex> l(mLock);
    return mSegments.back().rate;
}

// Because setRate writes to the descriptor under the same lock, no write to the old one can follow
// once this returns.
void CaptureTimeline::setWakeFd(int fd) {
    std::lock_guard<std::mutex> l(mLock);
    mWakeFd = fd;
}

void CaptureTimeline::addPeriod(int64_t firstFrame, uint32_t frames, int64_t availableNs) {
    std::lock_guard<std::mutex> l(mLock);
    mPeriods.push_back({firstFrame, frames, availableNs});
    // Some seconds of periods at any rate; an output far behind that has no latency to report.
    while (mPeriods.size() > 16384) mPeriods.pop_front();
}

int64_t CaptureTimeline::newestFrame() const {
    std::lock_guard<std::mutex> l(mLock);
    if (mPeriods.empty()) return -1;
    return mPeriods.back().first + mPeriods.back().frames - 1;
}

// Finds the last period that starts at or before frame, then checks that it reaches that far. Lost
// periods leave holes: with periods of 480 frames at 0 and 960, frame 500 lands on the first, lies
// past its end at 480 and gives false.
bool CaptureTimeline::periodOf(int64_t frame, int64_t* first, int64_t* end,
                               int64_t* availableNs) const {
    std::lock_guard<std::mutex> l(mLock);
    auto it = std::upper_bound(mPeriods.begin(), mPeriods.end(), frame,
                               [](int64_t f, const Period& p) { return f < p.first; });
    if (it == mPeriods.begin()) return false;
    --it;
    if (frame >= it->first + it->frames) return false;
    *first = it->first;
    *end = it->first + it->frames;
    *availableNs = it->availableNs;
    return true;
}

bool Board::Impl::iecShape(IecBurstShape* shape) const {
    std::lock_guard<std::mutex> l(lock);
    if (!haveIecShape) return false;
    *shape = lastIecShape;
    return true;
}

// Copies what the samples depend on under the lock, so that deliver can produce them without
// holding it. The shared_ptr keeps the WAV data alive even if the source is changed meanwhile.
ContentSnapshot Board::Impl::contentSnapshot() {
    std::lock_guard<std::mutex> l(lock);
    ContentSnapshot c;
    int64_t now = now_ns();
    const int active = driver.active;
    c.signal = effectiveSignalLocked(active, now);
    if (active >= 0 && active < kSourceCount) {
        c.content = sources[active].content;
        c.wav = sources[active].wav;
        c.corruptFrames = sources[active].corruptFrames;
    }
    return c;
}

// One open capture stream: where it started on the clock and how far its reader has got.
class Board::Impl::CaptureStream {
  public:
    CaptureStream(Board::Impl& board, Session* s, const hwproto::OpenRequest& req,
                  const hwproto::OpenReply& reply, std::shared_ptr<CaptureRecord> record,
                  unsigned sampleBytes, int wakeFd)
        : mBoard(board),
          mSession(s),
          mFormat(req.format),
          mChannels(req.channels),
          mSampleBytes(sampleBytes),
          mPeriod(reply.periodSize),
          mRing(static_cast<int64_t>(reply.periodSize) * reply.periodCount),
          mRecord(std::move(record)),
          mWakeFd(wakeFd) {}

    // Fills out with the next `frames` frames, waiting for the clock to make them. False (with
    // *why set, or on a stop) when the stream ends first.
    bool fill(uint8_t* out, uint32_t frames, std::string* why);

  private:
    // Drops what the ring no longer holds: an overrun.
    void dropLost(int64_t produced);
    void deliver(uint8_t* out, uint32_t n);
    // Sleeps until the next period is due or the clock changes. False when the client is gone.
    bool waitForPeriod(int64_t now, int64_t producedPeriods, std::string* why);

    Board::Impl& mBoard;
    Session* const mSession;
    const int32_t mFormat;
    const unsigned mChannels;
    const unsigned mSampleBytes;
    const int64_t mPeriod;
    const int64_t mRing;
    std::shared_ptr<CaptureRecord> mRecord;
    const int mWakeFd;

    bool mStarted = false;
    double mStart = 0.0;   // capture clock position of the stream's start
    int64_t mBase = 0;     // frame index of the stream's first frame
    int64_t mReadPos = 0;  // frames since the start, read or lost
    // Keeps a period read in pieces from being added to the timeline twice.
    int64_t mLastRecordedPeriod = -1;
};

// Moves the reader to the oldest frame the ring still holds. With periods of 480, a ring of 1920,
// nothing read and 2880 produced, 960 frames or 2 periods are lost and reading resumes at 960. An
// exactly full ring loses nothing.
void Board::Impl::CaptureStream::dropLost(int64_t produced) {
    if (produced - mReadPos <= mRing) return;
    int64_t lost = produced - mRing - mReadPos;
    mReadPos += lost;
    ++mBoard.totalOverruns;
    const uint64_t periods = static_cast<uint64_t>((lost + mPeriod - 1) / mPeriod);
    int id;
    {
        std::lock_guard<std::mutex> l(mRecord->lock);
        mRecord->stats.overruns++;
        mRecord->stats.lostPeriods += periods;
        id = mRecord->stats.id;
    }
    // When it happened, for whoever has to explain the jump it leaves in the output.
    std::lock_guard<std::mutex> l(mBoard.lock);
    mBoard.addEvent("overrun", "\"node\":\"capture\",\"id\":" + std::to_string(id) +
                                       ",\"lost_periods\":" + std::to_string(periods));
}

// Makes n frames that the clock has already produced; n is at least 1. One snapshot serves them
// all, so a source change shows from the next call on.
void Board::Impl::CaptureStream::deliver(uint8_t* p, uint32_t n) {
    ContentSnapshot c = mBoard.contentSnapshot();
    for (uint32_t i = 0; i < n; ++i) {
        // The index follows the clock and not the number of frames sent, so an overrun shows as a
        // jump in the content.
        int64_t idx = mBase + mReadPos + i;
        for (unsigned ch = 0; ch < mChannels; ++ch, p += mSampleBytes)
            encodeSample(content_sample(c, idx, ch), mFormat, p);
    }
    // When each period became available, for the outputs' latency.
    CaptureTimeline& clock = mBoard.timeline;
    // Visits each period these frames touch: 480 frames from position 240, with a period of 480,
    // touch periods 0 and 1. Periods lost whole are not visited and stay unknown to the timeline.
    for (int64_t k = mReadPos / mPeriod; k <= (mReadPos + n - 1) / mPeriod; ++k) {
        if (k <= mLastRecordedPeriod) continue;
        clock.addPeriod(mBase + k * mPeriod, static_cast<uint32_t>(mPeriod),
                        clock.timeOf(mStart + static_cast<double>((k + 1) * mPeriod)));
        mLastRecordedPeriod = k;
    }
    mReadPos += n;
}

// True means only that something may have changed: the deadline passed, the rate changed or a
// signal arrived. The caller has to look at the clock again.
bool Board::Impl::CaptureStream::waitForPeriod(int64_t now, int64_t producedPeriods,
                                               std::string* why) {
    int64_t deadline =
            mBoard.timeline.timeOf(mStart + static_cast<double>((producedPeriods + 1) * mPeriod));
    // At least 1 microsecond, since a deadline already past would give ppoll a negative timeout,
    // which it rejects.
    int64_t waitNs = std::max<int64_t>(deadline - now, 1000);
    timespec ts{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
    pollfd fds[2] = {{mSession->fd, POLLRDHUP, 0}, {mWakeFd, POLLIN, 0}};
    int r = ppoll(fds, 2, &ts, nullptr);
    if (r > 0 && (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        *why = "client vanished mid-read";
        if (!mSession->dropped) mBoard.addBadInput("capture", *why);
        return false;
    }
    if (r > 0 && (fds[1].revents & POLLIN)) {
        // Empties the eventfd; left readable, it would end the next ppoll at once.
        uint64_t v;
        ssize_t rn = read(mWakeFd, &v, sizeof(v));
        (void)rn;
    }
    return true;
}

// Alternates between taking what is ready and waiting. A read of 720 frames with a period of 480
// takes one period, waits, then takes 240 frames of the next; the other 240 are left for the
// following read.
bool Board::Impl::CaptureStream::fill(uint8_t* out, uint32_t frames, std::string* why) {
    CaptureTimeline& clock = mBoard.timeline;
    if (!mStarted) {  // like pcm_start at the first read
        mStart = clock.framesAt(now_ns());
        mBase = static_cast<int64_t>(std::floor(mStart));
        mStarted = true;
    }
    const unsigned frameBytes = mSampleBytes * mChannels;
    uint32_t done = 0;
    while (done < frames) {
        if (mBoard.stopping) return false;
        int64_t now = now_ns();
        // Whole periods only, as DMA delivers them.
        int64_t producedPeriods =
                static_cast<int64_t>(std::floor((clock.framesAt(now) - mStart) / mPeriod));
        // Has to precede avail, which would otherwise count frames the ring has already
        // overwritten.
        dropLost(producedPeriods * mPeriod);
        int64_t avail = producedPeriods * mPeriod - mReadPos;
        if (avail > 0) {
            uint32_t n = static_cast<uint32_t>(std::min<int64_t>(avail, frames - done));
            deliver(out + static_cast<size_t>(done) * frameBytes, n);
            done += n;
        } else if (!waitForPeriod(now, producedPeriods, why)) {
            return false;
        }
    }
    return true;
}

// Checks the request, claims the node, then answers read messages until the client or the board
// ends the stream. The claim comes after the other checks, so a refusal holds nothing to give
// back; from there on no path returns before releaseNode.
void Board::Impl::serveCapture(Session* s, const hwproto::OpenRequest& req) {
    const char* name = "capture";
    char text[hwproto::kTextSize];
    if (req.kind != hwproto::kPcmCapture) {
        addBadInput(name, "open of a non-capture stream on the capture node");
        return refuse(s, name, req, EINVAL, "not a capture stream");
    }
    if (static_cast<int>(req.card) != cfg.boardCard || req.device != 0) {
        snprintf(text, sizeof(text), "no capture device card %u device %u", req.card, req.device);
        addBadInput(name, text);
        return refuse(s, name, req, ENODEV, text);
    }
    if (consumeRefusal(Node::kCapture)) return refuse(s, name, req, EIO, "open refused (scripted)");
    unsigned sampleBytes = pcm_sample_bytes(req.format);
    // Refusing 0 channels and unknown formats here also keeps frameBytes, the divisor further
    // down, above 0.
    if (req.channels == 0 || req.channels > kMaxChannels || req.rate < kMinRate ||
        req.rate > kMaxRate || sampleBytes == 0 || req.periodSize == 0 || req.periodCount == 0) {
        snprintf(text, sizeof(text),
                 "impossible configuration: channels %u rate %u format %d period %u x %u",
                 req.channels, req.rate, req.format, req.periodSize, req.periodCount);
        addBadInput(name, text);
        return refuse(s, name, req, EINVAL, text);
    }
    if (!claimNode(Node::kCapture, s->fd))
        return refuse(s, name, req, EBUSY, "device busy: one capture stream at a time");
    hwproto::OpenReply reply{};
    reply.magic = hwproto::kMagic;
    reply.channels = req.channels;
    reply.rate = req.rate;
    reply.format = req.format;
    // Only the period shape may differ from the request: 8 frames x 64 is granted as 16 x 32.
    reply.periodSize = clamp_u32(req.periodSize, kMinPeriod, kMaxPeriod);
    reply.periodCount = clamp_u32(req.periodCount, kMinPeriods, kMaxPeriods);
    auto record = std::make_shared<CaptureRecord>();
    // Filled in before it is published: readers of the list lock the record, not these fields.
    record->stats.open = true;
    record->stats.rate = req.rate;
    record->stats.channels = req.channels;
    record->stats.format = req.format;
    record->stats.periodSize = reply.periodSize;
    record->stats.periodCount = reply.periodCount;
    {
        std::lock_guard<std::mutex> l(lock);
        record->stats.id = journal.nextStreamId++;
        captureChannels = req.channels;
        journal.captures.push_back(record);
    }
    recordOpen(name, req, &reply, 0, "", record->stats.id);

    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timeline.setWakeFd(efd);
    CaptureStream stream(*this, s, req, reply, record, sampleBytes, efd);
    std::string closeReason = "client closed";
    if (!hwproto::writeFull(s->fd, &reply, sizeof(reply))) closeReason = "client vanished";
    const unsigned frameBytes = sampleBytes * req.channels;
    std::vector<uint8_t> out;
    while (closeReason == "client closed" && !stopping) {
        hwproto::MsgHeader h;
        size_t got = read_some(s->fd, &h, sizeof(h), -1);
        if (got == 0) break;
        if (got < sizeof(h)) {
            closeReason = "truncated message";
            addBadInput(name, closeReason);
            break;
        }
        if (!hwproto::validHeader(h) || h.type != hwproto::kRead) {
            snprintf(text, sizeof(text), "unexpected message type %u (%u bytes)", h.type, h.bytes);
            closeReason = text;
            addBadInput(name, text);
            break;
        }
        // Commands written before this read apply to it.
        drainFifo();
        uint32_t overruns;
        {
            std::lock_guard<std::mutex> l(record->lock);
            overruns = static_cast<uint32_t>(record->stats.overruns);
        }
        // A failed read takes no frames, yet the clock runs on for a started stream, so repeated
        // failures can lead to an overrun.
        if (consumeIoFailure(Node::kCapture)) {
            hwproto::MsgHeader f{hwproto::kData, 0, EIO, overruns};
            if (!hwproto::writeFull(s->fd, &f, sizeof(f))) closeReason = "client vanished";
            continue;
        }
        const uint32_t frames = h.bytes / frameBytes;
        out.assign(static_cast<size_t>(frames) * frameBytes, 0);
        if (!stream.fill(out.data(), frames, &closeReason)) break;
        {
            std::lock_guard<std::mutex> l(record->lock);
            record->stats.framesDelivered += frames;
            // Read again because fill may have added an overrun, which then arrives with the data
            // that has the jump.
            overruns = static_cast<uint32_t>(record->stats.overruns);
        }
        hwproto::MsgHeader d{hwproto::kData, static_cast<uint32_t>(out.size()), 0, overruns};
        // One message per period, so the reader wakes once for it.
        if (!hwproto::writeMessage(s->fd, d, out.data(), out.size()))
            closeReason = "client vanished";
    }
    // Detached before the close, so that setRate can't write to a closed or reused descriptor.
    timeline.setWakeFd(-1);
    close(efd);
    {
        std::lock_guard<std::mutex> r(record->lock);
        record->stats.open = false;
    }
    releaseNode(Node::kCapture);
    closeSession(s, name, record->stats.id, closeReason);
}

}  // namespace quenvar::board
