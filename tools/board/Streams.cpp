// The stream nodes: the capture card, the ALSA playback card, the platform audio output, and the
// control socket.

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "tools/board/BoardImpl.h"

namespace quenvar::board {

namespace {

// pcm_format values of the platform's tinyalsa.
constexpr int32_t kPcmS16 = 0;
// A format missing from these four gets size 0 from pcmSampleBytes, and the open is then refused;
// encodeSample needs a matching case for each one listed.
constexpr int32_t kPcmS32 = 1;
constexpr int32_t kPcmS24 = 3;
constexpr int32_t kPcmS24Packed = 4;

constexpr unsigned kMaxChannels = 8;
constexpr uint32_t kMinRate = 8000;
constexpr uint32_t kMaxRate = 768000;
// Period sizes and counts outside these bounds are pulled to the nearest bound and reported in the
// reply, whereas a bad channel count or rate refuses the open. A zero size or count is refused too
// on the PCM nodes.
constexpr uint32_t kMinPeriod = 16;
constexpr uint32_t kMaxPeriod = 16384;
constexpr uint32_t kMinPeriods = 2;
constexpr uint32_t kMaxPeriods = 32;
constexpr int kOpenTimeoutMs = 5000;         // a client that connects and says nothing is dropped
constexpr int64_t kOutputStepNs = 10000000;  // outputs look at their clock at least this often
constexpr size_t kMaxControlLine = 4096;

// Bytes one sample takes in the stream, padding included, so S24 counts 4 and the packed form 3.
// The 0 for an unknown format is the signal on which both open paths refuse, which also keeps
// frameBytes from being zero in later divisions.
unsigned pcmSampleBytes(int32_t format) {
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

// audio_format_t values the platform output takes.
unsigned trackSampleBytes(int32_t format) {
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

// Reads up to len bytes, waiting at most timeoutMs (< 0: for ever) for each piece. Returns the
// number of bytes read; fewer than len means EOF, an error or the timeout. It waits in poll, not
// in read: a reader blocked in read() is also woken each time the peer frees send space.
size_t readSome(int fd, void* buf, size_t len, int timeoutMs) {
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < len) {
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = read(fd, p + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

uint32_t clampU(uint32_t v, uint32_t lo, uint32_t hi) {
    return std::min(std::max(v, lo), hi);
}

// Takes v on a 24 bit scale and writes it least significant byte first on any host. For 0x123456
// the bytes are 34 12 for S16, 00 56 34 12 for S32, 56 34 12 00 for S24 and 56 34 12 for S24
// packed. out must have room for pcmSampleBytes(format) bytes.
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

// A marked frame carries one flipped bit, so a checker of the stream must report it.
constexpr int32_t kCorruptBit = 0x100;

// Computes the sample from the frame index alone, with no running state, so the same index gives
// the same value however the client splits its reads, and frames lost in an overrun leave a
// visible gap in the content.
int32_t contentSample(const ContentSnapshot& c, int64_t frame, unsigned channel) {
    if (!c.signal) return 0;
    switch (c.content.kind) {
        case ContentKind::kNone:
            return 0;
        case ContentKind::kRamp:
            return Board::rampValue(static_cast<uint64_t>(frame), channel);
        case ContentKind::kSine: {
            // Taking the fraction of a cycle first keeps the argument of sin small even at very
            // large frame numbers. With 1000 Hz at rate 48000, frame 12 gives phase 0.25, the
            // peak, which is 8388607 at level 1.0.
            double phase = std::fmod(static_cast<double>(frame) * c.content.sineHz /
                                             static_cast<double>(c.content.rate),
                                     1.0);
            return static_cast<int32_t>(
                    std::lround(c.content.sineLevel * 8388607.0 * std::sin(2.0 * M_PI * phase)));
        }
        case ContentKind::kWav: {
            // Without this check an empty file would lead to a modulo by zero below.
            if (!c.wav || c.wav->frames() == 0) return 0;
            // The file repeats end to end: frame 100 of a 48 frame file reads frame 4. Channels
            // wrap the same way, so a mono file feeds each capture channel and channel 2 of a
            // stereo file is its channel 0.
            size_t f = static_cast<size_t>(frame % static_cast<int64_t>(c.wav->frames()));
            return c.wav->samples[f * c.wav->channels + channel % c.wav->channels];
        }
    }
    return 0;
}

int32_t sampleOf(const ContentSnapshot& c, int64_t frame, unsigned channel) {
    int32_t v = contentSample(c, frame, channel);
    // The mark goes on channel 0 only, and not into a stream without signal. Bit 8 is the lowest
    // bit that survives the shift down to 16 bit samples, so the flip shows in each capture
    // format.
    if (channel == 0 && c.signal && !c.corruptFrames.empty() &&
        std::find(c.corruptFrames.begin(), c.corruptFrames.end(), frame) != c.corruptFrames.end())
        v ^= kCorruptBit;
    return v;
}

std::string requestJson(const hwproto::OpenRequest& r) {
    Json j;
    j.beginObject().field("kind", r.kind).field("card", r.card).field("device", r.device);
    j.field("channels", r.channels).field("rate", r.rate).field("format", r.format);
    j.field("period_size", r.periodSize).field("period_count", r.periodCount);
    j.field("channel_mask", r.channelMask).field("flags", r.flags).field("session", r.session);
    j.endObject();
    return j.str();
}

}  // namespace

// Logs one open attempt with what was asked for and what was granted; refined is null for a
// refusal. It takes the board lock itself, so a caller must not hold it.
void Board::Impl::recordOpen(const char* name, const hwproto::OpenRequest& req,
                             const hwproto::OpenReply* refined, int err, const std::string& text,
                             int id) {
    // No outer object is begun, so the result is a bare run of members, the same shape as the
    // close events put together by hand further down.
    Json j;
    j.field("node", name).field("id", id).key("requested").raw(requestJson(req));
    j.key("refined");
    if (refined) {
        j.beginObject().field("channels", refined->channels).field("rate", refined->rate);
        j.field("format", refined->format).field("period_size", refined->periodSize);
        j.field("period_count", refined->periodCount).endObject();
    } else {
        j.raw("null");
    }
    j.field("error", err).field("text", text);
    std::lock_guard<std::mutex> l(lock);
    addEvent("open", j.str());
}

// Answers with the error and its text, then logs the attempt under id 0, as no stream id is drawn
// for a refusal. It neither closes the socket nor releases a node, so it belongs before or at a
// failed claimNode.
void Board::Impl::refuse(Session* s, const char* name, const hwproto::OpenRequest& req, int err,
                         const std::string& text) {
    hwproto::OpenReply reply{};
    reply.magic = hwproto::kMagic;
    reply.error = err;
    hwproto::setText(reply, text.c_str());
    hwproto::writeFull(s->fd, &reply, sizeof(reply));
    recordOpen(name, req, nullptr, err, text, 0);
}

// False means the session is over and there is nothing left to answer: a malformed request has
// already been refused here, and a truncated one gets no reply.
bool Board::Impl::readOpen(Session* s, const char* name, hwproto::OpenRequest* req) {
    size_t got = readSome(s->fd, req, sizeof(*req), kOpenTimeoutMs);
    if (got < sizeof(*req)) {
        // While the board is stopping, a cut-off request is not held against the client.
        if (!stopping)
            addBadInput(name, "truncated open request (" + std::to_string(got) + " of " +
                                      std::to_string(sizeof(*req)) + " bytes)");
        return false;
    }
    if (!hwproto::validRequest(*req)) {
        addBadInput(name, "malformed open request");
        refuse(s, name, *req, EPROTO, "malformed open request");
        return false;
    }
    return true;
}

void Board::Impl::serveSession(Session* s) {
    // A control session starts with command lines and not with an open request, so it must branch
    // off before readOpen.
    if (s->control) {
        serveControl(s);
        return;
    }
    // Period boundaries are slept to; the default 50 us timer slack would show in the rates.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    hwproto::OpenRequest req{};
    const char* name = node_name(s->node);
    if (!readOpen(s, name, &req)) return;
    if (s->node == Node::kCapture) {
        serveCapture(s, req);
    } else {
        serveOutput(s, req);
    }
}

// ---- capture

void Board::Impl::serveCapture(Session* s, const hwproto::OpenRequest& req) {
    const char* name = "capture";
    char text[hwproto::kTextSize];
    if (req.kind != hwproto::kPcmCapture) {
        addBadInput(name, "open of a non-capture stream on the capture node");
        return refuse(s, name, req, EINVAL, "not a capture stream");
    }
    // These checks come before consumeRefusal, so an open for the wrong kind or device does not
    // use up a scripted refusal.
    if (static_cast<int>(req.card) != cfg.boardCard || req.device != 0) {
        snprintf(text, sizeof(text), "no capture device card %u device %u", req.card, req.device);
        addBadInput(name, text);
        return refuse(s, name, req, ENODEV, text);
    }
    if (consumeRefusal(Node::kCapture)) return refuse(s, name, req, EIO, "open refused (scripted)");
    unsigned sampleBytes = pcmSampleBytes(req.format);
    if (req.channels == 0 || req.channels > kMaxChannels || req.rate < kMinRate ||
        req.rate > kMaxRate || sampleBytes == 0 || req.periodSize == 0 || req.periodCount == 0) {
        snprintf(text, sizeof(text),
                 "impossible configuration: channels %u rate %u format %d period %u x %u",
                 req.channels, req.rate, req.format, req.periodSize, req.periodCount);
        addBadInput(name, text);
        return refuse(s, name, req, EINVAL, text);
    }
    // The claim is the last check that can refuse. Past it there is no early return, so control
    // reaches releaseNode at the end; a new return in between would leave the node busy.
    if (!claimNode(Node::kCapture, s->fd))
        return refuse(s, name, req, EBUSY, "device busy: one capture stream at a time");
    hwproto::OpenReply reply{};
    reply.magic = hwproto::kMagic;
    reply.channels = req.channels;
    reply.rate = req.rate;
    reply.format = req.format;
    reply.periodSize = clampU(req.periodSize, kMinPeriod, kMaxPeriod);
    reply.periodCount = clampU(req.periodCount, kMinPeriods, kMaxPeriods);
    auto record = std::make_shared<CaptureRecord>();
    // Filled in before it is published: readers of the list lock the record, not these fields.
    record->stats.open = true;
    record->stats.rate = req.rate;
    record->stats.channels = req.channels;
    record->stats.format = req.format;
    record->stats.periodSize = reply.periodSize;
    record->stats.periodCount = reply.periodCount;
    {
        // The id, the channel count and the list entry change under one lock. captureChannels
        // outlives this stream: an output opened later takes it as the channel count for its
        // matcher.
        std::lock_guard<std::mutex> l(lock);
        record->stats.id = nextStreamId++;
        captureChannels = req.channels;
        captureRecords.push_back(record);
    }
    recordOpen(name, req, &reply, 0, "", record->stats.id);

    // Once handed to the timeline, this descriptor can cut short the wait for the next period. It
    // is non-blocking so that the read that clears it cannot hang.
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timeline.setWakeFd(efd);
    std::string closeReason = "client closed";
    if (!hwproto::writeFull(s->fd, &reply, sizeof(reply))) closeReason = "client vanished";

    const unsigned frameBytes = sampleBytes * req.channels;
    // Signed 64 bit, so that the differences with readPos below do not wrap. Both produced and
    // ring are multiples of P.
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
        size_t got = readSome(s->fd, &h, sizeof(h), -1);
        // The end of the connection between two messages is the normal way to close, so the reason
        // stays "client closed".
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
            // A scripted failure answers this one read with EIO and no data. The stream stays open
            // and the client may read again.
            hwproto::MsgHeader f{hwproto::kData, 0, EIO,
                                 static_cast<uint32_t>(record->stats.overruns)};
            if (!hwproto::writeFull(s->fd, &f, sizeof(f))) {
                closeReason = "client vanished";
                break;
            }
            continue;
        }
        // Rounds down to whole frames: a request for 1000 bytes with 32 byte frames is answered
        // with 31 frames, 992 bytes.
        const uint32_t frames = h.bytes / frameBytes;
        // The capture clock runs on its own, so the stream remembers where it joined. S keeps the
        // fraction for timing and base is the whole frame number for content: joining at 1000.4
        // gives base 1000, and with P = 480 the first period is complete at 1480.4.
        if (!streamStarted) {  // like pcm_start at the first read
            S = timeline.framesAt(now_ns());
            base = static_cast<int64_t>(std::floor(S));
            streamStarted = true;
        }
        out.assign(static_cast<size_t>(frames) * frameBytes, 0);
        uint32_t done = 0;
        // Each turn works out afresh what the clock has produced, then either copies what is there
        // or sleeps until the next period ends. A read larger than one period is thus filled over
        // several turns.
        while (done < frames) {
            int64_t now = now_ns();
            // Frames become readable in whole periods, as from a card that reports once per
            // period: with P = 480, 959 elapsed frames count as one period.
            int64_t producedPeriods =
                    static_cast<int64_t>(std::floor((timeline.framesAt(now) - S) / P));
            int64_t produced = producedPeriods * P;
            // The reader has fallen more than a full ring behind, so the oldest frames are gone
            // and readPos jumps to the oldest one still held. With a ring of 4 x 480 = 1920,
            // produced 2880 and readPos 480, 480 frames are lost and readPos becomes 960.
            if (produced - readPos > ring) {
                int64_t lost = produced - ring - readPos;
                readPos += lost;
                ++totalOverruns;
                std::lock_guard<std::mutex> l(record->lock);
                record->stats.overruns++;
                // Rounded up, so a partly lost period counts as one: 100 lost frames with P = 480
                // add 1.
                record->stats.lostPeriods += static_cast<uint64_t>((lost + P - 1) / P);
            }
            int64_t avail = produced - readPos;
            if (avail > 0) {
                uint32_t n = static_cast<uint32_t>(std::min<int64_t>(avail, frames - done));
                // One snapshot serves the whole run, so a change of content takes effect between
                // runs and not inside one.
                ContentSnapshot c = contentSnapshot();
                uint8_t* p = out.data() + static_cast<size_t>(done) * frameBytes;
                for (uint32_t i = 0; i < n; ++i) {
                    int64_t idx = base + readPos + i;
                    for (unsigned ch = 0; ch < req.channels; ++ch, p += sampleBytes)
                        encodeSample(sampleOf(c, idx, ch), req.format, p);
                }
                // Records each period this run touches, once, with the time at which its last
                // frame was captured; outputs look this up to work out latency. With P = 480,
                // readPos 240 and n 480, k goes over 0 and 1, and lastRecordedPeriod skips period
                // 0 if an earlier run recorded it. Periods lost whole are never recorded.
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
            // At least 1 us, since the deadline may already have passed and a negative timespec
            // makes ppoll fail.
            int64_t waitNs = std::max<int64_t>(deadline - now, 1000);
            timespec ts{static_cast<time_t>(waitNs / 1000000000),
                        static_cast<long>(waitNs % 1000000000)};
            // The client owes nothing during a read, so the socket is watched for a hang-up and
            // not for input.
            pollfd fds[2] = {{s->fd, POLLRDHUP, 0}, {efd, POLLIN, 0}};
            int r = ppoll(fds, 2, &ts, nullptr);
            if (stopping) break;
            if (r > 0 && (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                closeReason = "client vanished mid-read";
                // A session marked as dropped did not misbehave, so its broken connection is not
                // logged as bad input.
                if (!s->dropped) addBadInput(name, closeReason);
                break;
            }
            // The counter must be read back to zero, or ppoll would return at once on each later
            // turn.
            if (r > 0 && (fds[1].revents & POLLIN)) {
                uint64_t v;
                ssize_t rn = read(efd, &v, sizeof(v));
                (void)rn;
            }
        }
        // The loop ended early because the board is stopping or the client is gone, so the partly
        // filled buffer is not sent.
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
    // The timeline has to let go of the descriptor before it is closed, as the number may soon be
    // reused for another file.
    timeline.setWakeFd(-1);
    close(efd);
    {
        // The record is marked closed before the node is released, so the next client to claim the
        // card does not find this stream still shown as open.
        std::lock_guard<std::mutex> r(record->lock);
        record->stats.open = false;
    }
    releaseNode(Node::kCapture);
    std::lock_guard<std::mutex> l(lock);
    if (s->dropped) closeReason = "dropped";
    addEvent("close",
             "\"node\":\"capture\",\"id\":" + std::to_string(record->stats.id) +
                     ",\"reason\":" + Json::quote(stopping ? "board stopped" : closeReason));
}

// ---- playback card and platform audio output

void Board::Impl::serveOutput(Session* s, const hwproto::OpenRequest& req) {
    const bool pcm = s->node == Node::kPlayback;
    const char* name = node_name(s->node);
    char text[hwproto::kTextSize];
    if (req.kind != (pcm ? hwproto::kPcmPlayback : hwproto::kAudioTrack)) {
        addBadInput(name, "open of another kind of stream on this node");
        return refuse(s, name, req, EINVAL, "wrong stream kind for this node");
    }
    // The playback card is always card 0, device 0, whereas the capture card number comes from the
    // configuration.
    if (pcm && (req.card != 0 || req.device != 0)) {
        snprintf(text, sizeof(text), "no playback device card %u device %u", req.card, req.device);
        addBadInput(name, text);
        return refuse(s, name, req, ENODEV, text);
    }
    if (consumeRefusal(s->node)) return refuse(s, name, req, EIO, "open refused (scripted)");
    unsigned sampleBytes = pcm ? pcmSampleBytes(req.format) : trackSampleBytes(req.format);
    if (req.channels == 0 || req.channels > kMaxChannels || req.rate < kMinRate ||
        req.rate > kMaxRate || sampleBytes == 0 ||
        (pcm && (req.periodSize == 0 || req.periodCount == 0))) {
        snprintf(text, sizeof(text),
                 "impossible configuration: channels %u rate %u format %d period %u x %u",
                 req.channels, req.rate, req.format, req.periodSize, req.periodCount);
        addBadInput(name, text);
        return refuse(s, name, req, EINVAL, text);
    }
    // Only the PCM card is exclusive. Platform output streams claim nothing, and the release at
    // the end is conditional in the same way.
    if (pcm && !claimNode(Node::kPlayback, s->fd))
        return refuse(s, name, req, EBUSY, "device busy: one playback stream at a time");
    const unsigned frameBytes = sampleBytes * req.channels;
    hwproto::OpenReply reply{};
    reply.magic = hwproto::kMagic;
    reply.channels = req.channels;
    reply.rate = req.rate;
    reply.format = req.format;
    // Frames the simulated device buffer holds. For PCM it is the whole ring, at most 16384 x 32;
    // for the platform output it is the single size granted as periodSize.
    uint32_t capacity;
    if (pcm) {
        reply.periodSize = clampU(req.periodSize, kMinPeriod, kMaxPeriod);
        reply.periodCount = clampU(req.periodCount, kMinPeriods, kMaxPeriods);
        capacity = reply.periodSize * reply.periodCount;
    } else {
        // With no size asked for, the buffer is a fiftieth of a second, 960 frames at 48000. The
        // upper bound keeps a full buffer within one message payload.
        uint32_t fc = req.periodSize ? req.periodSize : req.rate / 50;
        reply.periodSize = clampU(fc, kMinPeriod, hwproto::kMaxPayload / frameBytes);
        reply.periodCount = 0;
        capacity = reply.periodSize;
    }
    auto record = std::make_shared<OutputRecord>();
    // Remembers the board-wide overrun count, so that the close can report just the overruns that
    // happened during this stream's life.
    record->overrunBase = totalOverruns;
    unsigned sourceChannels;
    {
        std::lock_guard<std::mutex> l(lock);
        record->stats.id = nextStreamId++;
        sourceChannels = captureChannels;
        outputRecords.push_back(record);
    }
    OutputStats& st = record->stats;
    {
        // Already published: readers take the record's lock.
        std::lock_guard<std::mutex> l(record->lock);
        st.node = s->node;
        st.open = true;
        st.rate = req.rate;
        st.channels = req.channels;
        st.format = req.format;
        st.bufferFrames = capacity;
    }
    WavWriter wav;
    if (!cfg.recordDir.empty()) {
        std::string file =
                cfg.recordDir + "/" + name + "-" + std::to_string(record->stats.id) + ".wav";
        if (wav.open(file, req.rate, req.channels, sampleBytes * 8) == 0) {
            // The path is published only once the file has opened; a failed open leaves it unset
            // and the stream carries on.
            std::lock_guard<std::mutex> l(record->lock);
            st.wavPath = file;
        }
    }
    recordOpen(name, req, &reply, 0, "", record->stats.id);
    std::string closeReason = "client closed";
    if (!hwproto::writeFull(s->fd, &reply, sizeof(reply))) closeReason = "client vanished";

    const double ppm = pcm ? cfg.playbackPpm : cfg.audioOutPpm;
    // The output has its own clock error: 48000 with 100 ppm consumes 48004.8 frames per second.
    // Against the capture clock this makes the buffer slowly fill or drain.
    const double ratio = req.rate * (1.0 + ppm * 1e-6);  // frames per second consumed
    // PCM playback starts by itself once half the ring is full, 960 frames for 4 x 480. The
    // platform output waits for a start message instead.
    const uint32_t startThreshold = pcm ? std::max(1u, capacity / 2) : 1;
    std::vector<uint8_t> buffer;  // whole frames, oldest first
    // The one write not yet acknowledged. pendingOff is how many of its bytes have moved into
    // buffer, and the contents count only while havePending is true.
    std::vector<uint8_t> pending;
    size_t pendingOff = 0;
    bool havePending = false;
    // running means the output clock is consuming; starved means it is running with nothing to
    // play; draining means a stop came and the rest is being played out; played means frames have
    // been consumed, so running dry is an underrun and not a slow start.
    bool running = false, starved = false, draining = false, played = false;
    // Frames consumed are counted from the anchor time, so these two must be reset together
    // whenever playback starts or resumes.
    int64_t anchorNs = 0, consumedSinceAnchor = 0;
    RampMatcher matcher(sourceChannels);
    // A frame is copied into one 32 bit word per channel for the matcher, so only formats with 4
    // byte samples are checked. Others are played and counted without analysis.
    bool analyse = sampleBytes == 4;
    // The empty range makes the first matched frame look up its period; later frames of that
    // period reuse the result.
    int64_t cachedFirst = 0, cachedEnd = 0, cachedAvail = 0;
    std::vector<uint32_t> words(req.channels);

    // Copies the count under the record's lock and lets go before writing, so a slow client cannot
    // block readers of the statistics. False means the client is gone.
    auto sendAck = [&](uint32_t taken, int32_t status = 0) {
        uint64_t underruns;
        {
            std::lock_guard<std::mutex> l(record->lock);
            underruns = st.underruns;
        }
        hwproto::MsgHeader a{hwproto::kWriteAck, taken, status, static_cast<uint32_t>(underruns)};
        return hwproto::writeFull(s->fd, &a, sizeof(a));
    };
    auto bufferedFrames = [&] { return static_cast<int64_t>(buffer.size() / frameBytes); };

    // Plays what the output clock has made due by now. The count comes from the total time since
    // the anchor and not from the last step, so rounding never adds up: at 48000, 10 ms after the
    // anchor, 480 frames are due in total, and if 300 are already consumed, 180 are due now.
    auto consume = [&](int64_t now) {
        if (!running || starved) return;
        int64_t due = static_cast<int64_t>(
                              std::floor(static_cast<double>(now - anchorNs) * ratio / 1e9)) -
                      consumedSinceAnchor;
        if (due <= 0) return;
        int64_t n = std::min(due, bufferedFrames());
        if (n > 0) {
            // Results are gathered here without the lock and merged in one short step after the
            // loop, so matching does not hold up readers of the record.
            OutputStats local;
            double latencySum = 0;
            bool muted = mutedFlag;
            int64_t newest = analyse ? timeline.newestFrame() : -1;
            const uint8_t* p = buffer.data();
            for (int64_t i = 0; i < n; ++i, p += frameBytes) {
                if (muted) local.framesWhileMuted++;
                if (!analyse) continue;
                memcpy(words.data(), p, frameBytes);
                RampMatcher::Result r = matcher.feed(words.data(), req.channels, newest);
                if (r.silent) {
                    local.silentFrames++;
                    continue;
                }
                if (r.exact)
                    local.bitExactFrames++;
                else
                    local.mismatchedFrames++;
                if (r.discontinuity) local.discontinuities++;
                // A frame whose period the timeline cannot supply still counts as exact or
                // mismatched, but adds no latency sample.
                if (!(r.frame >= cachedFirst && r.frame < cachedEnd) &&
                    !timeline.periodOf(r.frame, &cachedFirst, &cachedEnd, &cachedAvail))
                    continue;
                // The moment this frame was due and not the moment the loop ran, so a late wake-up
                // does not distort the latency. At 48000 with 480 frames already consumed, frame i
                // = 0 was played 10 ms after the anchor.
                int64_t playedNs =
                        anchorNs + static_cast<int64_t>((consumedSinceAnchor + i) * 1e9 / ratio);
                double ms = static_cast<double>(playedNs - cachedAvail) / 1e6;
                if (local.latency.count == 0 || ms < local.latency.minMs) local.latency.minMs = ms;
                if (local.latency.count == 0 || ms > local.latency.maxMs) local.latency.maxMs = ms;
                local.latency.count++;
                latencySum += ms;
            }
            buffer.erase(buffer.begin(), buffer.begin() + n * frameBytes);
            consumedSinceAnchor += n;
            played = true;
            {
                std::lock_guard<std::mutex> l(record->lock);
                st.framesPlayed += static_cast<uint64_t>(n);
                st.bitExactFrames += local.bitExactFrames;
                st.mismatchedFrames += local.mismatchedFrames;
                st.silentFrames += local.silentFrames;
                st.discontinuities += local.discontinuities;
                st.framesWhileMuted += local.framesWhileMuted;
                if (local.latency.count) {
                    LatencyStats& L = st.latency;
                    if (L.count == 0 || local.latency.minMs < L.minMs)
                        L.minMs = local.latency.minMs;
                    if (L.count == 0 || local.latency.maxMs > L.maxMs)
                        L.maxMs = local.latency.maxMs;
                    L.count += local.latency.count;
                    // The running sum is kept so the mean weighs each frame equally: 2 frames
                    // summing to 10 ms, then 3 summing to 30 ms, give 40 / 5 = 8 ms.
                    record->latencySumMs += latencySum;
                    L.meanMs = record->latencySumMs / static_cast<double>(L.count);
                }
            }
            noteOutputActivity(now);
        }
        // The clock wanted more than the buffer held. A draining stream simply ends; otherwise it
        // is an underrun if anything has played. PCM then stops until the threshold is reached
        // again, while the platform output stays running but starved, so one gap counts once.
        if (due > n) {  // ran dry
            if (draining) {
                running = draining = false;
            } else if (played) {
                std::lock_guard<std::mutex> l(record->lock);
                st.underruns++;
            }
            if (running && pcm) running = false;  // an xrun: restarts at the threshold
            if (running) starved = true;
        }
    };

    // Moves as much of the waiting write as fits. A write larger than the free space goes in piece
    // by piece as consume makes room.
    auto takePending = [&](int64_t now) {
        if (!havePending) return;
        int64_t space = static_cast<int64_t>(capacity) - bufferedFrames();
        int64_t left = static_cast<int64_t>((pending.size() - pendingOff) / frameBytes);
        int64_t n = std::min(space, left);
        if (n > 0) {
            buffer.insert(buffer.end(), pending.begin() + pendingOff,
                          pending.begin() + pendingOff + n * frameBytes);
            pendingOff += n * frameBytes;
        }
        // The clock restarts from now. With the old anchor, the silent time would count as due and
        // the new frames would be swallowed at once.
        if (running && starved && bufferedFrames() > 0) {
            starved = false;
            anchorNs = now;
            consumedSinceAnchor = 0;
        }
        if (pcm && !running && bufferedFrames() >= startThreshold) {
            running = true;
            starved = false;
            anchorNs = now;
            consumedSinceAnchor = 0;
        }
    };

    while (closeReason == "client closed" && !stopping) {
        int64_t now = now_ns();
        // consume must come first: it frees the room that takePending fills, and it notices a dry
        // buffer before new data can hide it.
        consume(now);
        takePending(now);
        // The answer waits until the whole write is in the buffer, and this is what paces the
        // client to the output clock. The amount acknowledged is in bytes.
        if (havePending && pending.size() - pendingOff < frameBytes) {
            havePending = false;
            if (!sendAck(static_cast<uint32_t>(pendingOff))) {
                closeReason = "client vanished";
                break;
            }
        }
        int64_t wakeAt = now + kOutputStepNs;
        if (running && !starved) {
            int64_t b = bufferedFrames();
            auto timeAtConsumed = [&](int64_t frames) {
                return anchorNs + static_cast<int64_t>(std::ceil(frames * 1e9 / ratio));
            };
            // Wakes one frame past the end of the buffer, as running dry shows only when more is
            // due than is held. With 480 frames left at 48000 that is the time of frame 481, about
            // 10.02 ms on; rounding up ensures the frame is due by then.
            wakeAt = std::min(wakeAt, timeAtConsumed(consumedSinceAnchor + b + 1));
            if (havePending) {
                int64_t left = static_cast<int64_t>((pending.size() - pendingOff) / frameBytes);
                // Frames that must be played before the rest of the write fits, or a full buffer's
                // worth if it is larger. With capacity 1920, 1920 buffered and 480 left over, need
                // is 480.
                int64_t need = std::min<int64_t>(left, capacity) - (capacity - b);
                if (need > 0) wakeAt = std::min(wakeAt, timeAtConsumed(consumedSinceAnchor + need));
            }
        }
        int64_t waitNs = std::max<int64_t>(wakeAt - now, 1000);
        timespec ts{static_cast<time_t>(waitNs / 1000000000),
                    static_cast<long>(waitNs % 1000000000)};
        pollfd pfd{s->fd, POLLIN, 0};
        int r = ppoll(&pfd, 1, &ts, nullptr);
        if (r <= 0 || stopping) continue;
        hwproto::MsgHeader h;
        size_t got = readSome(s->fd, &h, sizeof(h), -1);
        if (got == 0) break;
        if (got < sizeof(h)) {
            closeReason = "truncated message";
            addBadInput(name, closeReason);
            break;
        }
        bool ok = hwproto::validHeader(h);
        // One write at a time: a second one before the first is acknowledged falls through to the
        // protocol error at the bottom.
        if (ok && h.type == hwproto::kWrite && !havePending) {
            pending.resize(h.bytes);
            if (readSome(s->fd, pending.data(), h.bytes, -1) < h.bytes) {
                closeReason = "client vanished mid-write";
                addBadInput(name, closeReason);
                break;
            }
            drainFifo();
            // Tested after the payload has been read, because otherwise the next header would be
            // read from the middle of it. The failed write reaches neither the buffer nor the
            // recording, and the stream goes on.
            if (consumeIoFailure(s->node)) {
                if (!sendAck(0, EIO)) {
                    closeReason = "client vanished";
                    break;
                }
                continue;
            }
            // A trailing part of a frame is dropped and not acknowledged: 1000 bytes with 32 byte
            // frames are taken as 992.
            size_t whole = (h.bytes / frameBytes) * frameBytes;
            pending.resize(whole);
            pendingOff = 0;
            havePending = true;
            // Recorded on arrival and not on playback, so the file also holds frames that a stop
            // or flush later discards.
            wav.write(pending.data(), whole);
            std::lock_guard<std::mutex> l(record->lock);
            st.framesReceived += whole / frameBytes;
            continue;
        }
        if (ok && !pcm && h.bytes == 0 && h.type == hwproto::kStart) {
            // A start on a stream already playing changes nothing, while one that arrives during a
            // drain resumes playback with what is left. If the buffer is empty the stream begins
            // starved, so its clock waits for the first data.
            if (!running || draining) {
                running = true;
                draining = false;
                played = false;
                starved = buffer.empty();
                anchorNs = now_ns();
                consumedSinceAnchor = 0;
            }
            continue;
        }
        if (ok && !pcm && h.bytes == 0 && h.type == hwproto::kStop) {
            // A write still waiting is cut short and answered with the bytes that did get in. Left
            // pending, it would keep refilling the buffer during the drain.
            if (havePending) {
                havePending = false;
                if (!sendAck(static_cast<uint32_t>(pendingOff))) {
                    closeReason = "client vanished";
                    break;
                }
            }
            // With nothing buffered the stop takes effect at once; otherwise consume ends the
            // stream when the buffer runs out.
            if (running && (starved || buffer.empty()))
                running = false;
            else if (running)
                draining = true;
            continue;
        }
        if (ok && !pcm && h.bytes == 0 && h.type == hwproto::kFlush) {
            // A flush during normal playback is ignored; it takes effect on a stopped stream or
            // cuts a drain short.
            if (!running || draining) {
                buffer.clear();
                running = draining = false;
            }
            continue;
        }
        snprintf(text, sizeof(text), "unexpected message type %u (%u bytes)%s", h.type, h.bytes,
                 havePending ? " while a write is pending" : "");
        closeReason = text;
        addBadInput(name, text);
        break;
    }
    wav.close();
    {
        std::lock_guard<std::mutex> r(record->lock);
        st.open = false;
        // Overruns of the capture side since this output opened: a count of 5 at the open and 7
        // now gives 2.
        st.captureOverruns = totalOverruns - record->overrunBase;
    }
    if (pcm) releaseNode(Node::kPlayback);
    if (s->dropped) closeReason = "dropped";
    std::lock_guard<std::mutex> l(lock);
    addEvent("close",
             "\"node\":" + Json::quote(name) + ",\"id\":" + std::to_string(record->stats.id) +
                     ",\"reason\":" + Json::quote(stopping ? "board stopped" : closeReason));
}

// ---- control socket: one command per line, one answer line each

void Board::Impl::serveControl(Session* s) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // Commands are accepted only from a process whose user id matches the board's effective one. A
    // failed lookup is treated like a foreign user.
    if (getsockopt(s->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        addBadInput("control", "peer of another user refused");
        hwproto::writeFull(s->fd, "error: permission denied\n", 25);
        return;
    }
    std::string buf;
    char chunk[1024];
    while (!stopping) {
        ssize_t n = read(s->fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // A read may end inside a line or bring several, so each complete line is answered in
        // order and the remainder waits in buf.
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string answer = controlLine(line) + "\n";
            if (!hwproto::writeFull(s->fd, answer.data(), answer.size())) return;
        }
        // Checked after the complete lines are taken out, so the limit applies to a line still
        // without its newline and keeps buf from growing without end.
        if (buf.size() > kMaxControlLine) {
            addBadInput("control", "line too long");
            hwproto::writeFull(s->fd, "error: line too long\n", 21);
            return;
        }
    }
    // A client may send one command and shut down its sending side without a newline; it still
    // gets its answer.
    if (!buf.empty() && !stopping) {  // a last line without its newline
        std::string answer = controlLine(buf) + "\n";
        hwproto::writeFull(s->fd, answer.data(), answer.size());
    }
}

}  // namespace quenvar::board
