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
    }
    return 0;
}

// ---- CaptureTimeline

void CaptureTimeline::reset(int64_t t, double rate) {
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

double CaptureTimeline::framesAt(int64_t t) const {
    std::lock_guard<std::mutex> l(mLock);
    const Segment& s = segmentAtTime(t);
    double f = s.frames + static_cast<double>(t - s.t) * s.rate / 1e9;
    return f > s.frames ? f : s.frames;
}

int64_t CaptureTimeline::timeOf(double frames) const {
    std::lock_guard<std::mutex> l(mLock);
    for (auto it = mSegments.rbegin(); it != mSegments.rend(); ++it) {
        if (it->frames <= frames || std::next(it) == mSegments.rend())
            return it->t + static_cast<int64_t>(std::ceil((frames - it->frames) * 1e9 / it->rate));
    }
    return 0;
}

bool CaptureTimeline::setRate(int64_t t, double rate) {
    std::lock_guard<std::mutex> l(mLock);
    Segment& last = mSegments.back();
    if (last.rate == rate) return false;
    double f = last.frames + static_cast<double>(t - last.t) * last.rate / 1e9;
    mSegments.push_back({t, f, rate});
    while (mSegments.size() > 1024) mSegments.pop_front();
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
    std::string closeReason = "client closed";
    if (!hwproto::writeFull(s->fd, &reply, sizeof(reply))) closeReason = "client vanished";

    const unsigned frameBytes = sampleBytes * req.channels;
    const int64_t P = reply.periodSize;
    const int64_t ring = P * reply.periodCount;
    bool streamStarted = false;
    double S = 0.0;       // capture clock position of the stream's start
    int64_t base = 0;     // frame index of the stream's first frame
    int64_t readPos = 0;  // frames since the start, read or lost
    int64_t lastRecordedPeriod = -1;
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
        drainFifo();
        if (consumeIoFailure(Node::kCapture)) {
            hwproto::MsgHeader f{hwproto::kData, 0, EIO,
                                 static_cast<uint32_t>(record->stats.overruns)};
            if (!hwproto::writeFull(s->fd, &f, sizeof(f))) {
                closeReason = "client vanished";
                break;
            }
            continue;
        }
        const uint32_t frames = h.bytes / frameBytes;
        if (!streamStarted) {  // like pcm_start at the first read
            S = timeline.framesAt(now_ns());
            base = static_cast<int64_t>(std::floor(S));
            streamStarted = true;
        }
        out.assign(static_cast<size_t>(frames) * frameBytes, 0);
        uint32_t done = 0;
        while (done < frames) {
            int64_t now = now_ns();
            int64_t producedPeriods =
                    static_cast<int64_t>(std::floor((timeline.framesAt(now) - S) / P));
            int64_t produced = producedPeriods * P;
            if (produced - readPos > ring) {
                int64_t lost = produced - ring - readPos;
                readPos += lost;
                ++totalOverruns;
                std::lock_guard<std::mutex> l(record->lock);
                record->stats.overruns++;
                record->stats.lostPeriods += static_cast<uint64_t>((lost + P - 1) / P);
            }
            int64_t avail = produced - readPos;
            if (avail > 0) {
                uint32_t n = static_cast<uint32_t>(std::min<int64_t>(avail, frames - done));
                ContentSnapshot c = contentSnapshot();
                uint8_t* p = out.data() + static_cast<size_t>(done) * frameBytes;
                for (uint32_t i = 0; i < n; ++i) {
                    int64_t idx = base + readPos + i;
                    for (unsigned ch = 0; ch < req.channels; ++ch, p += sampleBytes)
                        encodeSample(content_sample(c, idx, ch), req.format, p);
                }
                for (int64_t k = readPos / P; k <= (readPos + n - 1) / P; ++k) {
                    if (k <= lastRecordedPeriod) continue;
                    timeline.addPeriod(base + k * P, static_cast<uint32_t>(P),
                                       timeline.timeOf(S + static_cast<double>((k + 1) * P)));
                    lastRecordedPeriod = k;
                }
                readPos += n;
                done += n;
                continue;
            }
            int64_t deadline = timeline.timeOf(S + static_cast<double>((producedPeriods + 1) * P));
            int64_t waitNs = std::max<int64_t>(deadline - now, 1000);
            timespec ts{static_cast<time_t>(waitNs / 1000000000),
                        static_cast<long>(waitNs % 1000000000)};
            pollfd fds[2] = {{s->fd, POLLRDHUP, 0}, {efd, POLLIN, 0}};
            int r = ppoll(fds, 2, &ts, nullptr);
            if (stopping) break;
            if (r > 0 && (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                closeReason = "client vanished mid-read";
                if (!s->dropped) addBadInput(name, closeReason);
                break;
            }
            if (r > 0 && (fds[1].revents & POLLIN)) {
                uint64_t v;
                ssize_t rn = read(efd, &v, sizeof(v));
                (void)rn;
            }
        }
        if (done < frames) break;
        {
            std::lock_guard<std::mutex> l(record->lock);
            record->stats.framesDelivered += frames;
        }
        hwproto::MsgHeader d{hwproto::kData, static_cast<uint32_t>(out.size()), 0,
                             static_cast<uint32_t>(record->stats.overruns)};
        // One message per period, so the reader wakes once for it.
        if (!hwproto::writeMessage(s->fd, d, out.data(), out.size())) {
            closeReason = "client vanished";
            break;
        }
    }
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
