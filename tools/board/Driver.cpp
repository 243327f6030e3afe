// The board driver: the command FIFO it reads, the three state files it rewrites in place, and
// the timer that applies its delayed changes (a source switch, the end of a signal gap, the fall
// of playback_state, a card that appears late).

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/board/BoardImpl.h"

namespace quenvar::board {

namespace {

// Delayed changes are applied by a timer of this resolution; the service polls them far more
// coarsely.
constexpr int64_t kTimerStepNs = 2000000;
constexpr size_t kMaxCommandChunk = 4096;
constexpr size_t kMuteCommandSize = 32;

// Parses a decimal integer as the driver's sscanf would: optional blanks, sign, digits.
bool parseInt(const char* s, int* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (end == s || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int Board::Impl::openDriverFiles() {
    std::string fifo = path(kFifoPath);
    struct stat st;
    if (lstat(fifo.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0622) != 0 && errno != EEXIST) {
        errorText = "cannot create " + fifo + ": " + strerror(errno);
        return -errno;
    }
    // Read-write, so a writer's open never blocks and the last writer's close gives no EOF.
    fifoFd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifoFd < 0) {
        errorText = "cannot open " + fifo + ": " + strerror(errno);
        return -errno;
    }
    // Never truncated: a reader that kept its descriptor from an earlier board reads on.
    for (int i = 0; i < kStateCount; ++i) {
        StateFile& f = driver.files[i];
        f.fd = open(path(kStatePaths[i]).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (f.fd < 0) {
            errorText = std::string("cannot open ") + path(kStatePaths[i]) + ": " + strerror(errno);
            return -errno;
        }
        struct stat fst;
        f.length = fstat(f.fd, &fst) == 0 ? static_cast<size_t>(fst.st_size) : 0;
    }
    return 0;
}

void Board::Impl::closeDriverFiles() {
    {
        std::lock_guard<std::mutex> l(lock);
        for (StateFile& f : driver.files) {
            if (f.fd >= 0) close(f.fd);
            f.fd = -1;
        }
    }
    std::lock_guard<std::mutex> f(fifoReadLock);
    if (fifoFd >= 0) close(fifoFd);
    fifoFd = -1;
}

// The reader reads at most 10 bytes from offset 0 and parses them with atoi, and may do so at any
// moment. A longer value first grows the file with newlines behind the old text (which still
// parses as the old value); a shorter one is written first and the file cut to it afterwards (the
// old bytes left behind follow the new newline, where the parse has stopped). Either way the
// file never reads empty, and a reader never sees part of the new text cut short by the file's
// old length. Values of one digit, all the service uses, change a single byte.
void Board::Impl::writeStateLocked(StateIndex which, int value) {
    StateFile& f = driver.files[which];
    f.value = value;
    int fd = f.fd;
    if (fd < 0) return;
    char buf[24];
    size_t n = static_cast<size_t>(snprintf(buf, sizeof(buf), "%d\n", value));
    size_t old = f.length;
    if (old > 0 && n > old) {
        std::string pad(n - old, '\n');
        if (pwrite(fd, pad.data(), pad.size(), static_cast<off_t>(old)) !=
            static_cast<ssize_t>(pad.size()))
            return;
    }
    if (pwrite(fd, buf, n, 0) != static_cast<ssize_t>(n)) return;
    if (old > n && ftruncate(fd, static_cast<off_t>(n)) != 0) return;
    f.length = n;
}

bool Board::Impl::effectiveSignalLocked(int src, int64_t now) const {
    if (src < 0 || src >= kSourceCount) return false;
    const Source& s = sources[src];
    return s.signal && now >= s.gapUntilNs;
}

void Board::Impl::updateSignalLocked(int64_t now) {
    bool sig = effectiveSignalLocked(driver.active, now);
    int audio = sig ? 1 : 0;
    if (audio != driver.files[kAudioState].value) {
        writeStateLocked(kAudioState, audio);
        addEvent("audio_state", "\"value\":" + std::to_string(audio));
    }
    double rate = sig ? sources[driver.active].content.rate : cfg.idleRate;
    if (timeline.setRate(now, rate)) {
        addEvent("capture_clock", "\"rate\":" + std::to_string(static_cast<long long>(rate)));
    }
}

void Board::Impl::noteOutputActivity(int64_t now) {
    std::lock_guard<std::mutex> l(lock);
    driver.lastOutputNs = now;
    if (driver.files[kPlaybackState].value != 1) {
        writeStateLocked(kPlaybackState, 1);
        addEvent("playback_state", "\"value\":1");
    }
}

void Board::Impl::timerLoop() {
    std::unique_lock<std::mutex> tl(workers.timerLock);
    while (!stopping) {
        workers.timerCv.wait_for(tl, std::chrono::nanoseconds(kTimerStepNs));
        if (stopping) break;
        bool wakeAcceptor = false;
        {
            std::lock_guard<std::mutex> l(lock);
            int64_t now = now_ns();
            if (!driver.cardVisible && cfg.boardCard >= 0 &&
                now >= startNs + cfg.boardCardDelayMs * 1000000) {
                int err = createCaptureNode();
                if (!err) err = write_card_id(rootDir, cfg.boardCard, cfg.boardCardId);
                driver.cardVisible = true;
                addEvent("card_appeared", "\"card\":" + std::to_string(cfg.boardCard) +
                                                  ",\"error\":" + std::to_string(-err));
                wakeAcceptor = true;
            }
            int& pendingSource = driver.pendingSource;
            if (pendingSource >= 0 && now >= driver.pendingDueNs) {
                // The receiver relocks on a new input: its audio shows only after a short gap.
                if (pendingSource != driver.active && pendingSource < kSourceCount &&
                    cfg.switchGapMs > 0 && sources[pendingSource].signal)
                    sources[pendingSource].gapUntilNs = now + cfg.switchGapMs * 1000000;
                driver.active = pendingSource;
                pendingSource = -1;
                // audio_state and the clock follow the new input before source_in_state shows
                // it, so a reader that sees the switch never reads the old input's signal after.
                updateSignalLocked(now);
                driver.shown = driver.active;
                writeStateLocked(kSourceState, driver.active);
                addEvent("source_switched", "\"source\":" + std::to_string(driver.active));
            }
            for (int i = 0; i < kSourceCount; ++i) {
                if (sources[i].gapUntilNs != 0 && now >= sources[i].gapUntilNs) {
                    sources[i].gapUntilNs = 0;
                    addEvent("signal_gap_end", "\"source\":" + std::to_string(i));
                    updateSignalLocked(now);
                }
            }
            if (driver.files[kPlaybackState].value == 1 &&
                now - driver.lastOutputNs >= cfg.playbackHoldMs * 1000000) {
                writeStateLocked(kPlaybackState, 0);
                addEvent("playback_state", "\"value\":0");
            }
        }
        if (wakeAcceptor) {
            uint64_t one = 1;
            ssize_t n = write(workers.wakeFd, &one, sizeof(one));
            (void)n;
        }
    }
}

void Board::Impl::fifoLoop() {
    while (!stopping) {
        pollfd fds[2] = {{fifoFd, POLLIN, 0}, {workers.wakeFd, POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (stopping) break;
        if (fds[0].revents & POLLIN) drainFifo();
    }
}

void Board::Impl::drainFifo() {
    std::lock_guard<std::mutex> f(fifoReadLock);
    uint8_t buf[kMaxCommandChunk];
    while (fifoFd >= 0) {
        ssize_t n = read(fifoFd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        handleCommandBytes(buf, static_cast<size_t>(n));
    }
}

// Writes to a FIFO keep no boundaries, so commands are told apart by content: "SET_SOURCE_IN"
// runs to its NUL, "CS_MUTE" to its NUL padding (at most 32 bytes), anything else to its next NUL.
void Board::Impl::handleCommandBytes(const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> l(lock);
    int64_t now = now_ns();
    size_t p = 0;
    auto startsWith = [&](const char* prefix) {
        size_t n = strlen(prefix);
        return len - p >= n && memcmp(data + p, prefix, n) == 0;
    };
    while (p < len) {
        size_t end;
        const void* nul = memchr(data + p, 0, len - p);
        size_t textEnd = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : len;
        if (startsWith("CS_MUTE")) {
            end = textEnd;
            while (end < len && data[end] == 0 && end - p < kMuteCommandSize) ++end;
            if (end == textEnd && end < len) ++end;
        } else if (textEnd == p) {
            end = p;  // a run of NUL bytes on its own
            while (end < len && data[end] == 0) ++end;
        } else {
            end = textEnd < len ? textEnd + 1 : len;
        }
        applyCommandLocked(std::string(reinterpret_cast<const char*>(data + p), end - p), now);
        p = end;
    }
}

void Board::Impl::applyCommandLocked(const std::string& bytes, int64_t now) {
    Command c;
    c.timeNs = now;
    c.bytes = bytes;
    std::string text = command_text(bytes);
    const char* kSet = "SET_SOURCE_IN";
    const char* kMute = "CS_MUTE";
    if (text.rfind(kSet, 0) == 0) {
        c.kind = kSet;
        int v;
        if (parseInt(text.c_str() + strlen(kSet), &v) &&
            ((v >= 0 && v < kSourceCount) || cfg.acceptAnySource)) {
            c.value = v;
            c.applied = true;
            driver.pendingSource = v;
            driver.pendingDueNs = now + cfg.sourceSwitchDelayMs * 1000000;
        }
    } else if (text.rfind(kMute, 0) == 0) {
        c.kind = kMute;
        int v;
        if (parseInt(text.c_str() + strlen(kMute), &v) && (v == 0 || v == 1)) {
            c.value = v;
            c.applied = true;
            if (driver.muted != (v == 1)) {
                driver.muted = v == 1;
                driver.mutedFlag = driver.muted;
                addEvent("mute", std::string("\"muted\":") + (driver.muted ? "true" : "false"));
            }
        }
    } else {
        c.kind = "unknown";
    }
    Json j;
    j.field("kind", c.kind).field("text", text).field("bytes_hex", hex_bytes(bytes));
    j.field("length", static_cast<unsigned long>(bytes.size())).field("applied", c.applied);
    std::string fields = j.str();
    addEvent("command", fields.empty() ? "" : fields);
    driver.commands.push_back(std::move(c));
}

}  // namespace quenvar::board
