// Host tinyalsa: each PCM handle is one hwproto connection to the node's Unix socket.

#include <errno.h>
#include <hwproto/hwproto.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <tinyalsa/asoundlib.h>
#include <tinyalsa/host_test.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>

namespace {

constexpr size_t kErrorSize = 128;
// A server that keeps answering EPIPE is broken; give up rather than spin forever.
constexpr int kMaxXrunRetries = 16;

}  // namespace

struct pcm {
    int fd;
    unsigned int flags;
    bool prepared;
    bool running;
    unsigned int xruns;
    uint32_t serverXruns;  // last overrun/underrun total reported by the server
    unsigned int subdevice;
    struct pcm_config config;
    char error[kErrorSize];
    // The server reports its buffer with each write's answer: what it held and whether it played.
    bool positions;
    hwproto::OutputPosition position;
};

namespace {

// Shared by every failure that happens before a handle could be allocated. Never written after
// initialisation, so it is safe to hand out to any thread.
struct pcm bad_pcm = {-1, 0, false, false, 0, 0, 0, {}, {}, false, {}};

struct TestFaults {
    std::mutex lock;
    bool openNull = false;
    bool openFail = false;
    std::string openText;
    bool readFail = false;
    int readStatus = 0;
    int readErr = 0;
    bool writeFail = false;
    int writeStatus = 0;
    int writeErr = 0;
};

TestFaults& faults() {
    static TestFaults f;
    return f;
}

std::atomic<unsigned int> liveHandles{0};

void set_error(struct pcm* pcm, int err, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));

// Formats "<what>: <strerror>" into the handle; the static bad pcm keeps its empty text.
void set_error(struct pcm* pcm, int err, const char* fmt, ...) {
    if (pcm == &bad_pcm) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(pcm->error, kErrorSize, fmt, ap);
    va_end(ap);
    if (err != 0) {
        size_t used = strlen(pcm->error);
        snprintf(pcm->error + used, kErrorSize - used, ": %s", strerror(err));
    }
}

// After a protocol error the connection is in an unknown state; like the server, drop it.
int fail_connection(struct pcm* pcm, int err, const char* what) {
    set_error(pcm, err, "%s", what);
    if (pcm->fd >= 0) {
        ::close(pcm->fd);
        pcm->fd = -1;
    }
    pcm->prepared = pcm->running = false;
    errno = err;
    return -1;
}

// errno after a failed readFull: 0 means the peer closed mid-message.
int transport_errno() {
    return errno != 0 ? errno : EIO;
}

unsigned int frame_bytes(const struct pcm* pcm) {
    return pcm->config.channels * (pcm_format_to_bits(pcm->config.format) / 8);
}

// Largest whole-frame chunk that fits one message.
uint32_t chunk_limit(unsigned int frameBytes) {
    return hwproto::kMaxPayload - hwproto::kMaxPayload % frameBytes;
}

// The server reports running totals; count what is new since the last message.
void count_xruns(struct pcm* pcm, uint32_t total) {
    if (total > pcm->serverXruns) pcm->xruns += total - pcm->serverXruns;
    pcm->serverXruns = total;
}

void apply_sw_defaults(struct pcm* pcm) {
    struct pcm_config& c = pcm->config;
    unsigned int buffer = c.period_size * c.period_count;
    if (c.start_threshold == 0) c.start_threshold = (pcm->flags & PCM_IN) ? 1 : buffer / 2;
    if (c.stop_threshold == 0) {
        c.stop_threshold = (pcm->flags & PCM_IN) ? buffer * 10 : buffer;
    }
    if (c.avail_min == 0) {
        c.avail_min = (pcm->flags & PCM_MMAP) ? static_cast<int>(c.period_size) : 1;
    }
}

// Runs the open handshake on pcm->fd; 0 or -1 with the error text set and the socket closed.
int negotiate(struct pcm* pcm, unsigned int card, unsigned int device, const char* node) {
    const struct pcm_config& c = pcm->config;
    hwproto::OpenRequest req{};
    req.magic = hwproto::kMagic;
    req.version = hwproto::kVersion;
    req.kind = (pcm->flags & PCM_IN) ? hwproto::kPcmCapture : hwproto::kPcmPlayback;
    req.card = card;
    req.device = device;
    req.channels = c.channels;
    req.rate = c.rate;
    req.format = c.format;
    req.periodSize = c.period_size;
    req.periodCount = c.period_count;
    if (!hwproto::writeFull(pcm->fd, &req, sizeof(req))) {
        return fail_connection(pcm, transport_errno(), "cannot set hw params");
    }
    hwproto::OpenReply reply{};
    if (!hwproto::readFull(pcm->fd, &reply, sizeof(reply))) {
        return fail_connection(pcm, errno != 0 ? errno : EPROTO, "cannot set hw params");
    }
    if (!hwproto::validReply(reply)) {
        return fail_connection(pcm, EPROTO, "cannot set hw params");
    }
    if (reply.error != 0) {
        int err = reply.error;
        // The server's text says why; without one, report it as the device refusing the open.
        if (reply.text[0] != '\0') {
            fail_connection(pcm, 0, reply.text);
        } else {
            char what[kErrorSize];
            snprintf(what, sizeof(what), "cannot open device '%s'", node);
            fail_connection(pcm, err, what);
        }
        errno = err;
        return -1;
    }
    uint64_t buffer = uint64_t{reply.periodSize} * reply.periodCount;
    if (reply.periodSize == 0 || reply.periodCount == 0 || buffer > UINT_MAX / 10) {
        return fail_connection(pcm, EPROTO, "cannot set hw params");
    }
    pcm->config.period_size = reply.periodSize;
    pcm->config.period_count = reply.periodCount;
    pcm->positions = (reply.flags & hwproto::kReplyPositions) != 0;
    return 0;
}

}  // namespace

extern "C" {

struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags,
                     struct pcm_config* config) {
    if (config == nullptr) return &bad_pcm;

    bool failOpen = false;
    std::string failText;
    {
        TestFaults& f = faults();
        std::lock_guard<std::mutex> guard(f.lock);
        if (f.openNull) {
            f.openNull = false;
            return nullptr;
        }
        if (f.openFail) {
            f.openFail = false;
            failOpen = true;
            failText = f.openText;
        }
    }

    auto* pcm = static_cast<struct pcm*>(calloc(1, sizeof(struct pcm)));
    if (pcm == nullptr) return &bad_pcm;
    liveHandles.fetch_add(1, std::memory_order_relaxed);
    pcm->fd = -1;
    pcm->flags = flags;
    pcm->config = *config;

    if (failOpen) {
        snprintf(pcm->error, kErrorSize, "%s", failText.c_str());
        return pcm;
    }

    char node[64];
    snprintf(node, sizeof(node), "/dev/snd/pcmC%uD%u%c", card, device,
             (flags & PCM_IN) ? 'c' : 'p');

    if ((flags & PCM_NOIRQ) && !(flags & PCM_MMAP)) {
        set_error(pcm, 0, "noirq only currently supported with mmap()");
        return pcm;
    }

    int fd = hwproto::connectUnix(hwproto::rootPath(node));
    if (fd < 0) {
        set_error(pcm, -fd, "cannot open device '%s'", node);
        errno = -fd;
        return pcm;
    }
    pcm->fd = fd;

    // A frame must fit one message.
    uint64_t frameBytes =
            uint64_t{pcm->config.channels} * (pcm_format_to_bits(pcm->config.format) / 8);
    if (frameBytes == 0 || frameBytes > hwproto::kMaxPayload) {
        fail_connection(pcm, EINVAL, "cannot set hw params");
        return pcm;
    }
    if (negotiate(pcm, card, device, node) < 0) return pcm;

    config->period_size = pcm->config.period_size;
    config->period_count = pcm->config.period_count;
    apply_sw_defaults(pcm);
    return pcm;
}

int pcm_close(struct pcm* pcm) {
    if (pcm == &bad_pcm) return 0;
    if (pcm->fd >= 0) ::close(pcm->fd);
    free(pcm);
    liveHandles.fetch_sub(1, std::memory_order_relaxed);
    return 0;
}

int pcm_is_ready(struct pcm* pcm) {
    return pcm->fd >= 0;
}

const char* pcm_get_error(struct pcm* pcm) {
    return pcm->error;
}

unsigned int pcm_format_to_bits(enum pcm_format format) {
    switch (format) {
        case PCM_FORMAT_S32_LE:
        case PCM_FORMAT_S24_LE:
            return 32;
        case PCM_FORMAT_S24_3LE:
            return 24;
        default:
            // S8 included: the platform library counts it as 16 bits, and callers rely on it.
            return 16;
    }
}

unsigned int pcm_get_buffer_size(struct pcm* pcm) {
    return pcm->config.period_size * pcm->config.period_count;
}

unsigned int pcm_frames_to_bytes(struct pcm* pcm, unsigned int frames) {
    return frames * frame_bytes(pcm);
}

unsigned int pcm_bytes_to_frames(struct pcm* pcm, unsigned int bytes) {
    unsigned int fb = frame_bytes(pcm);
    return fb == 0 ? 0 : bytes / fb;
}

int pcm_prepare(struct pcm* pcm) {
    if (pcm->fd < 0) {
        set_error(pcm, EBADF, "cannot prepare channel");
        errno = EBADF;
        return -1;
    }
    pcm->prepared = true;
    return 0;
}

int pcm_start(struct pcm* pcm) {
    if (!pcm->prepared && pcm_prepare(pcm) < 0) return -1;
    // The server streams from the open on; starting is local bookkeeping.
    pcm->running = true;
    return 0;
}

int pcm_stop(struct pcm* pcm) {
    if (pcm->fd < 0) {
        set_error(pcm, EBADF, "cannot stop channel");
        errno = EBADF;
        return -1;
    }
    pcm->prepared = false;
    pcm->running = false;
    return 0;
}

int pcm_read(struct pcm* pcm, void* data, unsigned int count) {
    if (!(pcm->flags & PCM_IN)) return -EINVAL;
    {
        TestFaults& f = faults();
        std::lock_guard<std::mutex> guard(f.lock);
        if (f.readFail) {
            f.readFail = false;
            errno = f.readErr;
            return f.readStatus;
        }
    }
    if (!pcm->running && pcm_start(pcm) < 0) return -errno;

    unsigned int fb = frame_bytes(pcm);
    uint32_t total = count - count % fb;
    uint32_t limit = chunk_limit(fb);
    auto* out = static_cast<uint8_t*>(data);
    uint32_t done = 0;
    int xrunRetries = 0;
    while (done < total) {
        uint32_t want = total - done < limit ? total - done : limit;
        hwproto::MsgHeader req{hwproto::kRead, want, 0, 0};
        if (!hwproto::writeFull(pcm->fd, &req, sizeof(req))) {
            return fail_connection(pcm, transport_errno(), "cannot read stream data");
        }
        // Waiting in poll rather than in read: the server taking the request frees send space,
        // which would wake a blocked read() for nothing. The answer comes as one message.
        hwproto::MsgHeader ans{};
        if (!hwproto::waitReadable(pcm->fd) || !hwproto::readFull(pcm->fd, &ans, sizeof(ans))) {
            return fail_connection(pcm, transport_errno(), "cannot read stream data");
        }
        if (!hwproto::validHeader(ans) || ans.type != hwproto::kData || ans.status < 0) {
            return fail_connection(pcm, EPROTO, "cannot read stream data");
        }
        count_xruns(pcm, ans.overruns);
        if (ans.status == EPIPE) {
            // Overrun without data: the stream restarts on the server, read again.
            pcm->xruns++;
            if (++xrunRetries > kMaxXrunRetries) {
                set_error(pcm, EPIPE, "cannot read stream data");
                errno = EPIPE;
                return -1;
            }
            continue;
        }
        if (ans.status != 0) {
            if (ans.bytes != 0) return fail_connection(pcm, EPROTO, "cannot read stream data");
            set_error(pcm, ans.status, "cannot read stream data");
            errno = ans.status;
            return -1;
        }
        if (ans.bytes == 0 || ans.bytes > want) {
            return fail_connection(pcm, EPROTO, "cannot read stream data");
        }
        if (!hwproto::readFull(pcm->fd, out + done, ans.bytes)) {
            return fail_connection(pcm, errno != 0 ? errno : EPROTO, "cannot read stream data");
        }
        done += ans.bytes;
        xrunRetries = 0;
    }
    return 0;
}

int pcm_write(struct pcm* pcm, const void* data, unsigned int count) {
    if (pcm->flags & PCM_IN) return -EINVAL;
    {
        TestFaults& f = faults();
        std::lock_guard<std::mutex> guard(f.lock);
        if (f.writeFail) {
            f.writeFail = false;
            errno = f.writeErr;
            return f.writeStatus;
        }
    }
    if (pcm->fd < 0) {
        set_error(pcm, EBADF, "cannot write stream data");
        errno = EBADF;
        return -1;
    }
    if (!pcm->prepared && pcm_prepare(pcm) < 0) return -1;

    unsigned int fb = frame_bytes(pcm);
    uint32_t total = count - count % fb;
    uint32_t limit = chunk_limit(fb);
    const auto* in = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    int xrunRetries = 0;
    while (done < total) {
        uint32_t len = total - done < limit ? total - done : limit;
        hwproto::MsgHeader req = hwproto::writeHeader(len, hwproto::monotonicNs());
        if (!hwproto::writeMessage(pcm->fd, req, in + done, len)) {
            return fail_connection(pcm, transport_errno(), "cannot write stream data");
        }
        hwproto::MsgHeader ack{};
        if (!hwproto::waitReadable(pcm->fd) || !hwproto::readFull(pcm->fd, &ack, sizeof(ack))) {
            return fail_connection(pcm, transport_errno(), "cannot write stream data");
        }
        if (pcm->positions && ack.type == hwproto::kPosition) {
            // The buffer's level comes just before the answer, in the same send.
            if (ack.bytes != sizeof(pcm->position) ||
                !hwproto::readFull(pcm->fd, &pcm->position, sizeof(pcm->position)) ||
                !hwproto::readFull(pcm->fd, &ack, sizeof(ack))) {
                return fail_connection(pcm, EPROTO, "cannot write stream data");
            }
        }
        if (!hwproto::validHeader(ack) || ack.type != hwproto::kWriteAck || ack.status < 0 ||
            ack.bytes > len) {
            return fail_connection(pcm, EPROTO, "cannot write stream data");
        }
        count_xruns(pcm, ack.overruns);
        done += ack.bytes;
        if (ack.status == EPIPE) {
            pcm->xruns++;
            if (pcm->flags & PCM_NORESTART) {
                // Reported once; the next call restarts the stream.
                pcm->prepared = pcm->running = false;
                set_error(pcm, EPIPE, "cannot write stream data");
                return -EPIPE;
            }
            if (++xrunRetries > kMaxXrunRetries) {
                set_error(pcm, EPIPE, "cannot write stream data");
                errno = EPIPE;
                return -1;
            }
            continue;
        }
        if (ack.status != 0) {
            set_error(pcm, ack.status, "cannot write stream data");
            errno = ack.status;
            return -1;
        }
        if (ack.bytes == 0) {
            // Nothing taken and nothing wrong: resending would loop for ever.
            return fail_connection(pcm, EPROTO, "cannot write stream data");
        }
        xrunRetries = 0;
        pcm->running = true;
    }
    return 0;
}

int pcm_get_htimestamp(struct pcm* pcm, unsigned int* avail, struct timespec* tstamp) {
    if (pcm->fd < 0 || !pcm->running) return -1;
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const unsigned int size = pcm_get_buffer_size(pcm);
    if (pcm->flags & PCM_IN) {
        *avail = 0;  // capture: a read takes what has arrived
    } else if (!pcm->positions || pcm->position.timeNs == 0) {
        *avail = size;  // a server that does not report its buffer: taken as free
    } else {
        // What the buffer held at the last answer, less what it has played since.
        const hwproto::OutputPosition& p = pcm->position;
        const unsigned int fb = frame_bytes(pcm);
        double held = fb > 0 ? static_cast<double>(p.bufferedBytes / fb) : 0;
        if (p.playing != 0 && p.framesPerSecond > 0) {
            const int64_t nowNs = static_cast<int64_t>(mono.tv_sec) * 1000000000 + mono.tv_nsec;
            held -= std::floor(static_cast<double>(nowNs - p.timeNs) * p.framesPerSecond / 1e9);
        }
        if (held < 0) held = 0;
        if (held > size) held = size;
        *avail = size - static_cast<unsigned int>(held);
    }
    if (pcm->flags & PCM_MONOTONIC) {
        *tstamp = mono;
    } else {
        clock_gettime(CLOCK_REALTIME, tstamp);
    }
    return 0;
}

unsigned int pcm_get_subdevice(struct pcm* pcm) {
    return pcm->subdevice;
}

int pcm_wait(struct pcm* pcm, int timeout) {
    (void)timeout;
    if (pcm->fd < 0) {
        errno = EBADF;
        return -EBADF;
    }
    // Reads and writes block on the server until the data is there; the stream is always ready.
    return 1;
}

int pcm_get_poll_fd(struct pcm* pcm) {
    return pcm->fd;
}

int pcm_ioctl(struct pcm* pcm, int request, ...) {
    (void)request;
    errno = pcm->fd < 0 ? EBADF : ENOTTY;
    return -1;
}

void pcm_test_fail_next_open_null(void) {
    TestFaults& f = faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.openNull = true;
}

void pcm_test_fail_next_open(const char* error_text) {
    TestFaults& f = faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.openFail = true;
    f.openText = error_text != nullptr ? error_text : "";
}

void pcm_test_fail_next_read(int status, int err) {
    TestFaults& f = faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.readFail = true;
    f.readStatus = status;
    f.readErr = err;
}

void pcm_test_fail_next_write(int status, int err) {
    TestFaults& f = faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.writeFail = true;
    f.writeStatus = status;
    f.writeErr = err;
}

void pcm_test_reset(void) {
    TestFaults& f = faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.openNull = f.openFail = f.readFail = f.writeFail = false;
    f.openText.clear();
}

unsigned int pcm_test_live_handles(void) {
    return liveHandles.load(std::memory_order_relaxed);
}

}  // extern "C"
