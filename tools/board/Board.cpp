// The board: root directory, card ids, property file, driver FIFO and state files, the timer that
// applies delayed changes, and the report.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "tools/board/BoardImpl.h"

namespace quenvar::board {

namespace {

constexpr const char* kStatePaths[3] = {
        "/sys/devices/platform/tevra-driver/source_in_state",
        "/sys/devices/platform/tevra-driver/playback_state",
        "/sys/devices/platform/tevra-driver/audio_state",
};
enum { kSourceState = 0, kPlaybackState = 1, kAudioState = 2 };

constexpr const char* kFifoPath = "/proc/tevra_driver";
constexpr const char* kBuildPropPath = "/system/build.prop";
constexpr const char* kPlaybackNode = "/dev/snd/pcmC0D0p";
// Delayed changes (source switch, end of a signal gap, playback_state falling) are applied by a
// timer of this resolution; the service polls them far more coarsely.
constexpr int64_t kTimerStepNs = 2000000;
constexpr size_t kMaxCommandChunk = 4096;
constexpr size_t kMuteCommandSize = 32;
constexpr size_t kMaxEvents = 100000;

const char* const kKnownDirs[] = {
        "proc",
        "proc/asound",
        "proc/asound/card[0-9]*",
        "sys",
        "sys/devices",
        "sys/devices/platform",
        "sys/devices/platform/tevra-driver",
        "dev",
        "dev/snd",
        "dev/socket",
        "dev/binder",
        "system",
};
const char* const kKnownFiles[] = {
        "proc/asound/card[0-9]*/id",
        "proc/tevra_driver",
        "sys/devices/platform/tevra-driver/source_in_state",
        "sys/devices/platform/tevra-driver/playback_state",
        "sys/devices/platform/tevra-driver/audio_state",
        "dev/snd/pcmC[0-9]*D[0-9]*[cp]",
        "dev/socket/*",
        "system/build.prop",
        "system/build.prop.tmp",
};

bool matchesAny(const std::string& rel, const char* const* patterns, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (fnmatch(patterns[i], rel.c_str(), FNM_PATHNAME) == 0) return true;
    return false;
}

// Finds the first entry under dir that the board did not create; "" when there is none.
std::string findForeign(const std::string& root, const std::string& rel) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(dir.c_str());
    if (!d) return rel.empty() ? "" : rel;
    std::string found;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat((root + "/" + child).c_str(), &st) != 0) continue;
        if (child.rfind("dev/binder/", 0) == 0) continue;  // the host binder's own sockets
        if (S_ISDIR(st.st_mode)) {
            if (!matchesAny(child, kKnownDirs, std::size(kKnownDirs))) {
                found = child;
            } else if (child != "dev/binder") {
                found = findForeign(root, child);
            }
        } else if (!matchesAny(child, kKnownFiles, std::size(kKnownFiles))) {
            found = child;
        }
        if (!found.empty()) break;
    }
    closedir(d);
    return found;
}

int mkdirs(const std::string& path) {
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        pos = next + 1;
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
        struct stat st;
        if (stat(cur.c_str(), &st) != 0) return -errno;
        if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    }
    return 0;
}

int writeFileAtomic(const std::string& path, const std::string& content) {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    ssize_t n = write(fd, content.data(), content.size());
    int err = n == static_cast<ssize_t>(content.size()) ? 0 : (n < 0 ? errno : EIO);
    close(fd);
    if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) unlink(tmp.c_str());
    return -err;
}

std::string hexBytes(const std::string& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Printable text of a command up to its first NUL.
std::string commandText(const std::string& b) {
    return std::string(b.c_str());
}

// Parses a decimal integer as the driver's sscanf would: optional blanks, sign, digits.
bool parseInt(const char* s, int* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (end == s || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

const char* kindName(ContentKind k) {
    switch (k) {
        case ContentKind::kNone:
            return "none";
        case ContentKind::kRamp:
            return "ramp";
        case ContentKind::kSine:
            return "sine";
        case ContentKind::kWav:
            return "wav";
    }
    return "?";
}

}  // namespace

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const char* node_name(Node n) {
    switch (n) {
        case Node::kCapture:
            return "capture";
        case Node::kPlayback:
            return "playback";
        case Node::kAudioOut:
            return "audio_out";
    }
    return "?";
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

// ---- start / stop

std::string Board::Impl::path(const char* rel) const {
    return rootDir + rel;
}

int Board::Impl::start() {
    if (running) return 0;
    rootDir = cfg.root;
    if (rootDir.empty()) {
        const char* env = getenv("QUENVAR_ROOT");
        if (env) rootDir = env;
    }
    while (rootDir.size() > 1 && rootDir.back() == '/') rootDir.pop_back();
    if (rootDir.empty() || rootDir == "/") {
        errorText = "no root directory: give --root or set QUENVAR_ROOT (not /)";
        return -EINVAL;
    }
    if (cfg.idleRate == 0 || cfg.boardCard > 99 || cfg.sourceSwitchDelayMs < 0 ||
        cfg.playbackHoldMs < 0 || cfg.rateGapMs < 0 || cfg.switchGapMs < 0 ||
        cfg.boardCardDelayMs < 0) {
        errorText = "impossible configuration (idle rate 0, card > 99 or a negative delay)";
        return -EINVAL;
    }
    for (const auto& c : cfg.otherCards) {
        if (c.number < 0 || c.number > 99 || c.number == cfg.boardCard) {
            errorText = "other card number " + std::to_string(c.number) + " is invalid";
            return -EINVAL;
        }
    }
    int err = mkdirs(rootDir);
    if (err) {
        errorText = "cannot create root " + rootDir + ": " + strerror(-err);
        return err;
    }
    if (!cfg.recordDir.empty() && (err = mkdirs(cfg.recordDir)) != 0) {
        errorText = "cannot create record directory " + cfg.recordDir + ": " + strerror(-err);
        return err;
    }
    std::string foreign = findForeign(rootDir, "");
    if (!foreign.empty()) {
        errorText = "root " + rootDir + " holds a file the board did not create: " + foreign;
        return -EEXIST;
    }
    int probe = hwproto::connectUnix(path(hwproto::kBoardControlPath));
    if (probe >= 0) {
        close(probe);
        errorText = "another board is serving " + rootDir;
        return -EADDRINUSE;
    }

    // Leftovers of an earlier run: card ids and nodes may differ this time.
    for (int n = 0; n < 100; ++n) {
        std::string dir = rootDir + "/proc/asound/card" + std::to_string(n);
        unlink((dir + "/id").c_str());
        rmdir(dir.c_str());
    }
    if (DIR* d = opendir((rootDir + "/dev/snd").c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "pcm", 3) == 0)
                unlink((rootDir + "/dev/snd/" + e->d_name).c_str());
        closedir(d);
    }

    for (const char* dir : {"/proc/asound", "/sys/devices/platform/tevra-driver", "/dev/snd",
                            "/dev/socket", "/system"}) {
        err = mkdirs(path(dir));
        if (err) {
            errorText = std::string("cannot create ") + path(dir) + ": " + strerror(-err);
            return err;
        }
    }
    auto writeCardId = [&](int n, const std::string& id) {
        std::string dir = rootDir + "/proc/asound/card" + std::to_string(n);
        int e = mkdirs(dir);
        if (!e) e = writeFileAtomic(dir + "/id", id + "\n");
        return e;
    };
    for (const auto& c : cfg.otherCards) {
        err = writeCardId(c.number, c.id);
        if (err) {
            errorText = "cannot write card id: " + std::string(strerror(-err));
            return err;
        }
    }
    feature = cfg.featureProperty;
    err = writeBuildProp(feature);
    if (err) {
        errorText = "cannot write " + path(kBuildPropPath) + ": " + strerror(-err);
        return err;
    }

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

    startNs = now_ns();
    {
        std::lock_guard<std::mutex> l(lock);
        for (int i = 0; i < kSourceCount; ++i) {
            sources[i].content = cfg.sources[i].content;
            sources[i].signal = cfg.sources[i].signal;
            if (sources[i].content.kind == ContentKind::kWav) {
                auto wav = std::make_shared<WavData>();
                std::string why;
                if (wav_read(sources[i].content.wavPath, wav.get(), &why) != 0) {
                    errorText = "source " + std::to_string(i) + ": " + why;
                    return -EINVAL;
                }
                sources[i].content.rate = wav->rate;
                sources[i].wav = wav;
            }
            if (sources[i].content.rate == 0) {
                errorText = "source " + std::to_string(i) + " has rate 0";
                return -EINVAL;
            }
        }
        active = shown = cfg.initialSource;
        timeline.reset(startNs, cfg.idleRate);
        for (int i = 0; i < 3; ++i) {
            stateFds[i] = open(path(kStatePaths[i]).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (stateFds[i] < 0) {
                errorText =
                        std::string("cannot open ") + path(kStatePaths[i]) + ": " + strerror(errno);
                return -errno;
            }
            struct stat fst;
            stateLen[i] = fstat(stateFds[i], &fst) == 0 ? static_cast<size_t>(fst.st_size) : 0;
        }
        writeStateLocked(kSourceState, active);
        writeStateLocked(kPlaybackState, 0);
        addEvent("start", "\"root\":" + Json::quote(rootDir));
        writeStateLocked(kAudioState, effectiveSignalLocked(active, startNs) ? 1 : 0);
        updateSignalLocked(startNs);
    }

    auto listenAt = [&](const char* rel, int* fd) {
        *fd = hwproto::listenUnix(path(rel));
        if (*fd < 0) {
            errorText = std::string("cannot listen on ") + path(rel) + ": " + strerror(-*fd);
            return false;
        }
        return true;
    };
    if (!listenAt(kPlaybackNode, &listenFds[static_cast<int>(Node::kPlayback)]) ||
        !listenAt(hwproto::kAudioOutPath, &listenFds[static_cast<int>(Node::kAudioOut)]))
        return -EIO;
    if (cfg.controlSocket) {
        if (!listenAt(hwproto::kBoardControlPath, &controlFd)) return -EIO;
        // It can make the board read files; only its owner may connect.
        chmod(path(hwproto::kBoardControlPath).c_str(), 0600);
    }
    if (cfg.boardCard >= 0 && cfg.boardCardDelayMs == 0) {
        std::lock_guard<std::mutex> l(lock);
        err = writeCardId(cfg.boardCard, cfg.boardCardId);
        if (!err) err = createCaptureNode();
        if (err) {
            errorText = "cannot create the board's card: " + std::string(strerror(-err));
            return err;
        }
        cardVisible = true;
    }
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        errorText = std::string("eventfd: ") + strerror(errno);
        return -errno;
    }
    stopping = false;
    running = true;
    acceptThread = std::thread([this] { acceptLoop(); });
    fifoThread = std::thread([this] { fifoLoop(); });
    timerThread = std::thread([this] { timerLoop(); });
    return 0;
}

int Board::Impl::createCaptureNode() {
    char rel[64];
    snprintf(rel, sizeof(rel), "/dev/snd/pcmC%dD0c", cfg.boardCard);
    int fd = hwproto::listenUnix(path(rel));
    if (fd < 0) return fd;
    listenFds[static_cast<int>(Node::kCapture)] = fd;
    return 0;
}

void Board::Impl::stop() {
    if (!running) return;
    stopping = true;
    uint64_t one = 1;
    ssize_t n = write(wakeFd, &one, sizeof(one));
    (void)n;
    {
        std::lock_guard<std::mutex> l(timerLock);
        timerCv.notify_all();
    }
    {
        std::lock_guard<std::mutex> l(lock);
        nodeFreed.notify_all();
    }
    if (acceptThread.joinable()) acceptThread.join();
    if (fifoThread.joinable()) fifoThread.join();
    if (timerThread.joinable()) timerThread.join();
    reapSessions(true);
    for (int i = 0; i < 3; ++i) {
        if (listenFds[i] >= 0) close(listenFds[i]);
        listenFds[i] = -1;
    }
    if (controlFd >= 0) close(controlFd);
    controlFd = -1;
    char rel[64];
    snprintf(rel, sizeof(rel), "/dev/snd/pcmC%dD0c", cfg.boardCard);
    if (cfg.boardCard >= 0) unlink(path(rel).c_str());
    unlink(path(kPlaybackNode).c_str());
    unlink(path(hwproto::kAudioOutPath).c_str());
    if (cfg.controlSocket) unlink(path(hwproto::kBoardControlPath).c_str());
    {
        std::lock_guard<std::mutex> l(lock);
        addEvent("stop", "");
        for (int i = 0; i < 3; ++i) {
            if (stateFds[i] >= 0) close(stateFds[i]);
            stateFds[i] = -1;
        }
    }
    {
        std::lock_guard<std::mutex> f(fifoReadLock);
        if (fifoFd >= 0) close(fifoFd);
        fifoFd = -1;
    }
    close(wakeFd);
    wakeFd = -1;
    running = false;
}

// ---- state

void Board::Impl::addEvent(const std::string& type, const std::string& fieldsJson) {
    if (events.size() >= kMaxEvents) return;
    int64_t t = now_ns();
    std::string e = "{\"t_ms\":" + std::to_string(sinceStartMs(t)) +
                    ",\"mono_ns\":" + std::to_string(t) + ",\"type\":" + Json::quote(type);
    if (!fieldsJson.empty()) e += "," + fieldsJson;
    e += "}";
    events.push_back(std::move(e));
}

void Board::Impl::addBadInput(const std::string& socket, const std::string& what) {
    std::lock_guard<std::mutex> l(lock);
    bad.push_back(socket + ": " + what);
    addEvent("bad_input", "\"socket\":" + Json::quote(socket) + ",\"what\":" + Json::quote(what));
}

// The reader reads at most 10 bytes from offset 0 and parses them with atoi, and may do so at any
// moment. A longer value first grows the file with newlines behind the old text (which still
// parses as the old value); a shorter one is written first and the file cut to it afterwards (the
// old bytes left behind follow the new newline, where the parse has stopped). Either way the
// file never reads empty, and a reader never sees part of the new text cut short by the file's
// old length. Values of one digit, all the service uses, change a single byte.
void Board::Impl::writeStateLocked(int which, int value) {
    stateValues[which] = value;
    int fd = stateFds[which];
    if (fd < 0) return;
    char buf[24];
    size_t n = static_cast<size_t>(snprintf(buf, sizeof(buf), "%d\n", value));
    size_t old = stateLen[which];
    if (old > 0 && n > old) {
        std::string pad(n - old, '\n');
        if (pwrite(fd, pad.data(), pad.size(), static_cast<off_t>(old)) !=
            static_cast<ssize_t>(pad.size()))
            return;
    }
    if (pwrite(fd, buf, n, 0) != static_cast<ssize_t>(n)) return;
    if (old > n && ftruncate(fd, static_cast<off_t>(n)) != 0) return;
    stateLen[which] = n;
}

int Board::Impl::writeBuildProp(int value) {
    std::string content = "ro.build.version.sdk=30\nro.product.board=tevra\n";
    if (value != kFeatureAbsent)
        content += "ro.tevra.feature.quenvar=" + std::to_string(value) + "\n";
    return writeFileAtomic(path(kBuildPropPath), content);
}

bool Board::Impl::effectiveSignalLocked(int src, int64_t now) const {
    if (src < 0 || src >= kSourceCount) return false;
    const Source& s = sources[src];
    return s.signal && now >= s.gapUntilNs;
}

void Board::Impl::updateSignalLocked(int64_t now) {
    bool sig = effectiveSignalLocked(active, now);
    int audio = sig ? 1 : 0;
    if (audio != stateValues[kAudioState]) {
        writeStateLocked(kAudioState, audio);
        addEvent("audio_state", "\"value\":" + std::to_string(audio));
    }
    double rate = sig ? sources[active].content.rate : cfg.idleRate;
    if (timeline.setRate(now, rate)) {
        addEvent("capture_clock", "\"rate\":" + std::to_string(static_cast<long long>(rate)));
    }
}

void Board::Impl::noteOutputActivity(int64_t now) {
    std::lock_guard<std::mutex> l(lock);
    lastOutputNs = now;
    outputSeen = true;
    if (stateValues[kPlaybackState] != 1) {
        writeStateLocked(kPlaybackState, 1);
        addEvent("playback_state", "\"value\":1");
    }
}

ContentSnapshot Board::Impl::contentSnapshot() {
    std::lock_guard<std::mutex> l(lock);
    ContentSnapshot c;
    int64_t now = now_ns();
    c.signal = effectiveSignalLocked(active, now);
    if (active >= 0 && active < kSourceCount) {
        c.content = sources[active].content;
        c.wav = sources[active].wav;
        c.corruptFrames = sources[active].corruptFrames;
    }
    return c;
}

bool Board::Impl::consumeRefusal(Node node) {
    std::lock_guard<std::mutex> l(lock);
    int& n = faults[static_cast<int>(node)].refuseOpens;
    if (n <= 0) return false;
    --n;
    return true;
}

bool Board::Impl::consumeIoFailure(Node node) {
    std::lock_guard<std::mutex> l(lock);
    int& n = faults[static_cast<int>(node)].failIo;
    if (n <= 0) return false;
    --n;
    addEvent("io_failed", "\"node\":" + Json::quote(node_name(node)));
    return true;
}

int Board::Impl::dropStreams(Node node) {
    int dropped = 0;
    {
        std::lock_guard<std::mutex> l(sessionsLock);
        for (auto& s : sessions) {
            if (s->control || s->node != node || s->done) continue;
            // The session still owns the descriptor: shut down, never closed, from here.
            s->dropped = true;
            shutdown(s->fd, SHUT_RDWR);
            ++dropped;
        }
    }
    std::lock_guard<std::mutex> l(lock);
    addEvent("drop", "\"node\":" + Json::quote(node_name(node)) +
                             ",\"streams\":" + std::to_string(dropped));
    return dropped;
}

bool Board::Impl::claimNode(Node node, int fd) {
    std::unique_lock<std::mutex> l(lock);
    bool& busy = node == Node::kCapture ? captureBusy : playbackBusy;
    int holder = holderFds[node == Node::kCapture ? 0 : 1];
    if (busy && holder >= 0) {
        // A device closed by its client is free at once, as with ALSA; the holder's session
        // may just not have seen the close yet.
        pollfd p{holder, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            nodeFreed.wait_for(l, std::chrono::seconds(2), [&] { return !busy || stopping; });
    }
    if (busy) {
        addEvent("busy", "\"node\":" + Json::quote(node_name(node)));
        return false;
    }
    busy = true;
    holderFds[node == Node::kCapture ? 0 : 1] = fd;
    return true;
}

void Board::Impl::releaseNode(Node node) {
    std::lock_guard<std::mutex> l(lock);
    (node == Node::kCapture ? captureBusy : playbackBusy) = false;
    holderFds[node == Node::kCapture ? 0 : 1] = -1;
    nodeFreed.notify_all();
}

// ---- threads

void Board::Impl::timerLoop() {
    std::unique_lock<std::mutex> tl(timerLock);
    while (!stopping) {
        timerCv.wait_for(tl, std::chrono::nanoseconds(kTimerStepNs));
        if (stopping) break;
        bool wakeAcceptor = false;
        {
            std::lock_guard<std::mutex> l(lock);
            int64_t now = now_ns();
            if (!cardVisible && cfg.boardCard >= 0 &&
                now >= startNs + cfg.boardCardDelayMs * 1000000) {
                std::string dir = rootDir + "/proc/asound/card" + std::to_string(cfg.boardCard);
                int err = mkdirs(dir);
                if (!err) err = writeFileAtomic(dir + "/id", cfg.boardCardId + "\n");
                if (!err) err = createCaptureNode();
                cardVisible = true;
                addEvent("card_appeared", "\"card\":" + std::to_string(cfg.boardCard) +
                                                  ",\"error\":" + std::to_string(-err));
                wakeAcceptor = true;
            }
            if (pendingSource >= 0 && now >= pendingDueNs) {
                // The receiver relocks on a new input: its audio shows only after a short gap.
                if (pendingSource != active && pendingSource < kSourceCount &&
                    cfg.switchGapMs > 0 && sources[pendingSource].signal)
                    sources[pendingSource].gapUntilNs = now + cfg.switchGapMs * 1000000;
                active = shown = pendingSource;
                pendingSource = -1;
                writeStateLocked(kSourceState, active);
                addEvent("source_switched", "\"source\":" + std::to_string(active));
                updateSignalLocked(now);
            }
            for (int i = 0; i < kSourceCount; ++i) {
                if (sources[i].gapUntilNs != 0 && now >= sources[i].gapUntilNs) {
                    sources[i].gapUntilNs = 0;
                    addEvent("signal_gap_end", "\"source\":" + std::to_string(i));
                    updateSignalLocked(now);
                }
            }
            if (stateValues[kPlaybackState] == 1 &&
                now - lastOutputNs >= cfg.playbackHoldMs * 1000000) {
                writeStateLocked(kPlaybackState, 0);
                addEvent("playback_state", "\"value\":0");
            }
        }
        if (wakeAcceptor) {
            uint64_t one = 1;
            ssize_t n = write(wakeFd, &one, sizeof(one));
            (void)n;
        }
    }
}

void Board::Impl::fifoLoop() {
    while (!stopping) {
        pollfd fds[2] = {{fifoFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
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
    std::string text = commandText(bytes);
    const char* kSet = "SET_SOURCE_IN";
    const char* kMute = "CS_MUTE";
    if (text.rfind(kSet, 0) == 0) {
        c.kind = kSet;
        int v;
        if (parseInt(text.c_str() + strlen(kSet), &v) &&
            ((v >= 0 && v < kSourceCount) || cfg.acceptAnySource)) {
            c.value = v;
            c.applied = true;
            pendingSource = v;
            pendingDueNs = now + cfg.sourceSwitchDelayMs * 1000000;
        }
    } else if (text.rfind(kMute, 0) == 0) {
        c.kind = kMute;
        int v;
        if (parseInt(text.c_str() + strlen(kMute), &v) && (v == 0 || v == 1)) {
            c.value = v;
            c.applied = true;
            if (muted != (v == 1)) {
                muted = v == 1;
                mutedFlag = muted;
                addEvent("mute", std::string("\"muted\":") + (muted ? "true" : "false"));
            }
        }
    } else {
        c.kind = "unknown";
    }
    Json j;
    j.field("kind", c.kind).field("text", text).field("bytes_hex", hexBytes(bytes));
    j.field("length", static_cast<unsigned long>(bytes.size())).field("applied", c.applied);
    std::string fields = j.str();
    addEvent("command", fields.empty() ? "" : fields);
    commands.push_back(std::move(c));
}

void Board::Impl::acceptLoop() {
    while (!stopping) {
        std::vector<pollfd> fds;
        std::vector<int> which;  // Node index, or 3 for control
        fds.push_back({wakeFd, POLLIN, 0});
        which.push_back(-1);
        {
            std::lock_guard<std::mutex> l(lock);
            for (int i = 0; i < 3; ++i) {
                if (listenFds[i] >= 0) {
                    fds.push_back({listenFds[i], POLLIN, 0});
                    which.push_back(i);
                }
            }
        }
        if (controlFd >= 0) {
            fds.push_back({controlFd, POLLIN, 0});
            which.push_back(3);
        }
        int r = poll(fds.data(), fds.size(), 100);
        if (stopping) break;
        reapSessions(false);
        if (r <= 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            ssize_t n = read(wakeFd, &v, sizeof(v));
            (void)n;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (which[i] == 3) {
                spawnSession(c, Node::kCapture, true);
            } else {
                spawnSession(c, static_cast<Node>(which[i]), false);
            }
        }
    }
}

void Board::Impl::spawnSession(int fd, Node node, bool control) {
    auto s = std::make_unique<Session>();
    s->fd = fd;
    s->node = node;
    s->control = control;
    Session* raw = s.get();
    std::lock_guard<std::mutex> l(sessionsLock);
    raw->thread = std::thread([this, raw] {
        serveSession(raw);
        shutdown(raw->fd, SHUT_RDWR);  // the peer sees the end now; the reaper closes it
        raw->done = true;
    });
    sessions.push_back(std::move(s));
}

// Only here is a session's descriptor closed, after its thread has ended, so stop() can never
// shut down a descriptor number that was reused.
void Board::Impl::reapSessions(bool all) {
    std::vector<std::unique_ptr<Session>> finished;
    {
        std::lock_guard<std::mutex> l(sessionsLock);
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (all && !(*it)->done) shutdown((*it)->fd, SHUT_RDWR);
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : finished) {
        if (s->thread.joinable()) s->thread.join();
        close(s->fd);
    }
}

// ---- control lines

std::string Board::Impl::controlLine(const std::string& line) {
    std::vector<std::string> w;
    size_t p = 0;
    while (p < line.size()) {
        while (p < line.size() && isspace(static_cast<unsigned char>(line[p]))) ++p;
        size_t q = p;
        while (q < line.size() && !isspace(static_cast<unsigned char>(line[q]))) ++q;
        if (q > p) w.push_back(line.substr(p, q - p));
        p = q;
    }
    auto fail = [&](const std::string& why) {
        addBadInput("control", why + ": " + line.substr(0, 80));
        return "error: " + why;
    };
    auto number = [](const std::string& s, long long* out) {
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0' || errno) return false;
        *out = v;
        return true;
    };
    auto source = [&](size_t i, int* src) {
        long long v;
        if (w.size() <= i || !number(w[i], &v) || v < 0 || v >= kSourceCount) return false;
        *src = static_cast<int>(v);
        return true;
    };
    if (w.empty()) return fail("empty command");
    const std::string& cmd = w[0];
    int src;
    long long v;
    if (cmd == "help") {
        return "commands: signal SRC on|off; rate SRC HZ [gap|nogap]; content SRC ramp|sine|wav|"
               "none [rate=HZ] [freq=HZ] [level=X] [file=PATH]; refuse capture|playback|"
               "audio_out N; drop capture|playback|audio_out; fail capture|playback|audio_out N; "
               "corrupt SRC FRAMES; feature 0|1|2|absent; state; report; shutdown";
    }
    if (cmd == "signal") {
        if (!source(1, &src) || w.size() != 3 || (w[2] != "on" && w[2] != "off"))
            return fail("usage: signal SRC on|off");
        return mOwner->setSignal(src, w[2] == "on") == 0 ? "ok" : fail("signal refused");
    }
    if (cmd == "rate") {
        if (!source(1, &src) || w.size() < 3 || w.size() > 4 || !number(w[2], &v) || v <= 0 ||
            v > 768000 || (w.size() == 4 && w[3] != "gap" && w[3] != "nogap"))
            return fail("usage: rate SRC HZ [gap|nogap]");
        bool gap = w.size() < 4 || w[3] == "gap";
        return mOwner->setRate(src, static_cast<uint32_t>(v), gap) == 0 ? "ok"
                                                                        : fail("rate refused");
    }
    if (cmd == "content") {
        if (!source(1, &src) || w.size() < 3) return fail("usage: content SRC KIND [key=value]");
        SourceContent c;
        {
            std::lock_guard<std::mutex> l(lock);
            c = sources[src].content;
        }
        if (w[2] == "ramp")
            c.kind = ContentKind::kRamp;
        else if (w[2] == "sine")
            c.kind = ContentKind::kSine;
        else if (w[2] == "wav")
            c.kind = ContentKind::kWav;
        else if (w[2] == "none")
            c.kind = ContentKind::kNone;
        else
            return fail("unknown content " + w[2]);
        for (size_t i = 3; i < w.size(); ++i) {
            size_t eq = w[i].find('=');
            if (eq == std::string::npos) return fail("expected key=value: " + w[i]);
            std::string k = w[i].substr(0, eq), val = w[i].substr(eq + 1);
            char* end = nullptr;
            double d = strtod(val.c_str(), &end);
            bool isNum = !val.empty() && *end == '\0';
            if (k == "rate" && isNum && d >= 1 && d <= 768000)
                c.rate = static_cast<uint32_t>(d);
            else if (k == "freq" && isNum && d > 0)
                c.sineHz = d;
            else if (k == "level" && isNum && d >= 0 && d <= 1)
                c.sineLevel = d;
            else if (k == "file")
                c.wavPath = val;
            else
                return fail("bad setting " + w[i]);
        }
        return mOwner->setContent(src, c) == 0 ? "ok" : fail("content refused");
    }
    if (cmd == "refuse") {
        Node n;
        if (w.size() != 3 || !number(w[2], &v) || v < 0 || v > 1000000)
            return fail("usage: refuse capture|playback|audio_out N");
        if (w[1] == "capture")
            n = Node::kCapture;
        else if (w[1] == "playback")
            n = Node::kPlayback;
        else if (w[1] == "audio_out")
            n = Node::kAudioOut;
        else
            return fail("usage: refuse capture|playback|audio_out N");
        mOwner->refuseOpens(n, static_cast<int>(v));
        return "ok";
    }
    auto node = [](const std::string& word, Node* n) {
        if (word == "capture")
            *n = Node::kCapture;
        else if (word == "playback")
            *n = Node::kPlayback;
        else if (word == "audio_out")
            *n = Node::kAudioOut;
        else
            return false;
        return true;
    };
    if (cmd == "drop") {
        Node n;
        if (w.size() != 2 || !node(w[1], &n)) return fail("usage: drop capture|playback|audio_out");
        return "ok dropped=" + std::to_string(mOwner->dropStreams(n));
    }
    if (cmd == "fail") {
        Node n;
        if (w.size() != 3 || !node(w[1], &n) || !number(w[2], &v) || v < 0 || v > 1000000)
            return fail("usage: fail capture|playback|audio_out N");
        mOwner->failNext(n, static_cast<int>(v));
        return "ok";
    }
    if (cmd == "corrupt") {
        if (!source(1, &src) || w.size() != 3 || !number(w[2], &v) || v < 0 ||
            v > (int64_t{1} << 40))
            return fail("usage: corrupt SRC FRAMES");
        int64_t frame = mOwner->corruptFrame(src, v);
        if (frame < 0) return fail("corrupt refused");
        return "ok frame=" + std::to_string(frame);
    }
    if (cmd == "feature") {
        if (w.size() != 2) return fail("usage: feature 0|1|2|absent");
        int value;
        if (w[1] == "absent")
            value = kFeatureAbsent;
        else if (number(w[1], &v) && v >= 0 && v <= 1000)
            value = static_cast<int>(v);
        else
            return fail("usage: feature 0|1|2|absent");
        return mOwner->setFeatureProperty(value) == 0 ? "ok" : fail("feature refused");
    }
    if (cmd == "state" && w.size() == 1) {
        std::lock_guard<std::mutex> l(lock);
        return stateJsonLocked();
    }
    if (cmd == "report" && w.size() == 1) return reportJson();
    if (cmd == "shutdown" && w.size() == 1) {
        shutdownRequested = true;
        return "ok";
    }
    return fail("unknown command");
}

// ---- report

std::string Board::Impl::stateJsonLocked() const {
    Json j;
    int64_t now = now_ns();
    j.beginObject();
    j.field("root", rootDir).field("t_ms", static_cast<long long>(sinceStartMs(now)));
    j.field("muted", muted).field("active_source", active).field("source_in_state", shown);
    j.field("pending_source", pendingSource).field("playback_state", stateValues[kPlaybackState]);
    j.field("audio_state", stateValues[kAudioState]);
    j.key("feature");
    if (feature == kFeatureAbsent)
        j.raw("null");
    else
        j.value(feature);
    j.field("card", cfg.boardCard).field("card_visible", cardVisible);
    j.field("capture_clock_hz", timeline.rate()).field("capture_busy", captureBusy);
    j.key("refuse").beginObject();
    j.field("capture", faults[0].refuseOpens).field("playback", faults[1].refuseOpens);
    j.field("audio_out", faults[2].refuseOpens).endObject();
    j.key("fail_io").beginObject();
    j.field("capture", faults[0].failIo).field("playback", faults[1].failIo);
    j.field("audio_out", faults[2].failIo).endObject();
    j.key("sources").beginArray();
    for (int i = 0; i < kSourceCount; ++i) {
        const Source& s = sources[i];
        j.beginObject().field("source", i).field("content", kindName(s.content.kind));
        j.field("rate", s.content.rate).field("signal", s.signal);
        j.field("present", effectiveSignalLocked(i, now));
        if (s.content.kind == ContentKind::kSine)
            j.field("freq", s.content.sineHz).field("level", s.content.sineLevel);
        if (s.content.kind == ContentKind::kWav) j.field("file", s.content.wavPath);
        j.endObject();
    }
    j.endArray().endObject();
    return j.str();
}

void Board::Impl::outputStatsJson(Json& j, const OutputStats& s) const {
    j.beginObject().field("id", s.id).field("node", node_name(s.node)).field("open", s.open);
    j.field("rate", s.rate).field("channels", s.channels).field("format", s.format);
    j.field("buffer_frames", s.bufferFrames);
    j.field("frames_received", static_cast<unsigned long long>(s.framesReceived));
    j.field("frames_played", static_cast<unsigned long long>(s.framesPlayed));
    j.field("bit_exact_frames", static_cast<unsigned long long>(s.bitExactFrames));
    j.field("mismatched_frames", static_cast<unsigned long long>(s.mismatchedFrames));
    j.field("silent_frames", static_cast<unsigned long long>(s.silentFrames));
    j.field("discontinuities", static_cast<unsigned long long>(s.discontinuities));
    j.field("frames_while_muted", static_cast<unsigned long long>(s.framesWhileMuted));
    j.field("underruns", static_cast<unsigned long long>(s.underruns));
    j.field("capture_overruns", static_cast<unsigned long long>(s.captureOverruns));
    j.key("latency_ms").beginObject();
    j.field("frames", static_cast<unsigned long long>(s.latency.count));
    j.field("min", s.latency.minMs).field("mean", s.latency.meanMs).field("max", s.latency.maxMs);
    j.endObject();
    if (!s.wavPath.empty()) j.field("wav", s.wavPath);
    j.endObject();
}

std::string Board::Impl::reportJson() const {
    std::vector<std::shared_ptr<OutputRecord>> outs;
    std::vector<std::shared_ptr<CaptureRecord>> caps;
    Json j;
    j.beginObject();
    {
        std::lock_guard<std::mutex> l(lock);
        j.key("state").raw(stateJsonLocked());
        j.key("commands").beginArray();
        for (const auto& c : commands) {
            j.beginObject().field("mono_ns", static_cast<long long>(c.timeNs));
            j.field("t_ms", static_cast<long long>(sinceStartMs(c.timeNs)));
            j.field("kind", c.kind).field("text", commandText(c.bytes));
            j.field("bytes_hex", hexBytes(c.bytes));
            j.field("length", static_cast<unsigned long>(c.bytes.size()));
            j.field("value", c.value).field("applied", c.applied).endObject();
        }
        j.endArray();
        j.key("events").beginArray();
        for (const auto& e : events) j.raw(e);
        j.endArray();
        j.key("bad_input").beginArray();
        for (const auto& b : bad) j.value(b);
        j.endArray();
        outs = outputRecords;
        caps = captureRecords;
    }
    j.key("captures").beginArray();
    for (const auto& c : caps) {
        CaptureStats s;
        {
            std::lock_guard<std::mutex> l(c->lock);
            s = c->stats;
        }
        j.beginObject().field("id", s.id).field("open", s.open).field("rate", s.rate);
        j.field("channels", s.channels).field("format", s.format);
        j.field("period_size", s.periodSize).field("period_count", s.periodCount);
        j.field("frames_delivered", static_cast<unsigned long long>(s.framesDelivered));
        j.field("overruns", static_cast<unsigned long long>(s.overruns));
        j.field("lost_periods", static_cast<unsigned long long>(s.lostPeriods)).endObject();
    }
    j.endArray();
    j.key("outputs").beginArray();
    for (const auto& o : outs) {
        OutputStats s;
        {
            std::lock_guard<std::mutex> l(o->lock);
            s = o->stats;
            if (s.open) s.captureOverruns = totalOverruns - o->overrunBase;
        }
        outputStatsJson(j, s);
    }
    j.endArray().endObject();
    return j.str();
}

// ---- Board

Board::Board(BoardConfig config) : mImpl(std::make_unique<Impl>(std::move(config))) {
    mImpl->mOwner = this;
}

Board::~Board() {
    stop();
}

int Board::start() {
    return mImpl->start();
}
void Board::stop() {
    mImpl->stop();
}
const std::string& Board::error() const {
    return mImpl->errorText;
}
std::string Board::root() const {
    return mImpl->rootDir;
}
bool Board::shutdownRequested() const {
    return mImpl->shutdownRequested;
}

int Board::setSignal(int source, bool present) {
    if (source < 0 || source >= kSourceCount) return -EINVAL;
    std::lock_guard<std::mutex> l(mImpl->lock);
    auto& s = mImpl->sources[source];
    if (s.signal == present) return 0;
    s.signal = present;
    mImpl->addEvent("signal", "\"source\":" + std::to_string(source) +
                                      ",\"present\":" + (present ? "true" : "false"));
    mImpl->updateSignalLocked(now_ns());
    return 0;
}

int Board::setRate(int source, uint32_t rate, bool withGap) {
    if (source < 0 || source >= kSourceCount || rate == 0 || rate > 768000) return -EINVAL;
    std::lock_guard<std::mutex> l(mImpl->lock);
    auto& s = mImpl->sources[source];
    if (s.content.kind == ContentKind::kWav) return -EINVAL;  // a file keeps its own rate
    int64_t now = now_ns();
    s.content.rate = rate;
    if (withGap && s.signal) s.gapUntilNs = now + mImpl->cfg.rateGapMs * 1000000;
    mImpl->addEvent("rate", "\"source\":" + std::to_string(source) +
                                    ",\"rate\":" + std::to_string(rate) +
                                    ",\"gap\":" + (withGap ? "true" : "false"));
    mImpl->updateSignalLocked(now);
    return 0;
}

int Board::setContent(int source, const SourceContent& content) {
    if (source < 0 || source >= kSourceCount) return -EINVAL;
    SourceContent c = content;
    std::shared_ptr<const WavData> wav;
    if (c.kind == ContentKind::kWav) {
        auto w = std::make_shared<WavData>();
        std::string why;
        if (wav_read(c.wavPath, w.get(), &why) != 0) {
            mImpl->addBadInput("content", why);
            return -EINVAL;
        }
        c.rate = w->rate;
        wav = w;
    }
    if (c.rate == 0 || c.rate > 768000 || c.sineLevel < 0 || c.sineLevel > 1) return -EINVAL;
    std::lock_guard<std::mutex> l(mImpl->lock);
    auto& s = mImpl->sources[source];
    s.content = c;
    s.wav = wav;
    mImpl->addEvent("content", "\"source\":" + std::to_string(source) +
                                       ",\"content\":" + Json::quote(kindName(c.kind)) +
                                       ",\"rate\":" + std::to_string(c.rate));
    mImpl->updateSignalLocked(now_ns());
    return 0;
}

int Board::refuseOpens(Node which, int count) {
    if (count < 0) return -EINVAL;
    std::lock_guard<std::mutex> l(mImpl->lock);
    mImpl->faults[static_cast<int>(which)].refuseOpens = count;
    mImpl->addEvent("refuse_opens", "\"node\":" + Json::quote(node_name(which)) +
                                            ",\"count\":" + std::to_string(count));
    return 0;
}

int Board::dropStreams(Node which) {
    return mImpl->dropStreams(which);
}

int Board::failNext(Node which, int count) {
    if (count < 0) return -EINVAL;
    std::lock_guard<std::mutex> l(mImpl->lock);
    mImpl->faults[static_cast<int>(which)].failIo = count;
    mImpl->addEvent("fail_io", "\"node\":" + Json::quote(node_name(which)) +
                                       ",\"count\":" + std::to_string(count));
    return 0;
}

int64_t Board::corruptFrame(int source, int64_t framesFromNow) {
    if (source < 0 || source >= kSourceCount || framesFromNow < 0) return -EINVAL;
    std::lock_guard<std::mutex> l(mImpl->lock);
    int64_t now = static_cast<int64_t>(std::floor(mImpl->timeline.framesAt(now_ns())));
    int64_t frame = now + framesFromNow;
    auto& marks = mImpl->sources[source].corruptFrames;
    // Marks long delivered are of no more use.
    marks.erase(std::remove_if(marks.begin(), marks.end(),
                               [&](int64_t f) { return f < now - (int64_t{1} << 24); }),
                marks.end());
    if (marks.size() >= 1024) return -ENOSPC;
    marks.push_back(frame);
    mImpl->addEvent("corrupt",
                    "\"source\":" + std::to_string(source) + ",\"frame\":" + std::to_string(frame));
    return frame;
}

int Board::setFeatureProperty(int value) {
    std::lock_guard<std::mutex> l(mImpl->lock);
    mImpl->feature = value;
    mImpl->addEvent("feature", "\"value\":" + std::to_string(value));
    if (!mImpl->running) return 0;
    return mImpl->writeBuildProp(value);
}

std::string Board::control(const std::string& line) {
    return mImpl->controlLine(line);
}

// The getters that show driver state first apply what the FIFO holds, as a stream request does.
bool Board::muted() const {
    mImpl->drainFifo();
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->muted;
}
int Board::activeSource() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->active;
}
int Board::sourceInState() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->stateValues[kSourceState];
}
int Board::playbackState() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->stateValues[kPlaybackState];
}
int Board::audioState() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->stateValues[kAudioState];
}
bool Board::signalPresent(int source) const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->effectiveSignalLocked(source, now_ns());
}
std::vector<Command> Board::commands() const {
    mImpl->drainFifo();
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->commands;
}
std::vector<std::string> Board::badInput() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->bad;
}

std::vector<OutputStats> Board::outputs() const {
    std::vector<std::shared_ptr<OutputRecord>> outs;
    {
        std::lock_guard<std::mutex> l(mImpl->lock);
        outs = mImpl->outputRecords;
    }
    std::vector<OutputStats> result;
    for (const auto& o : outs) {
        std::lock_guard<std::mutex> l(o->lock);
        result.push_back(o->stats);
        if (o->stats.open) result.back().captureOverruns = mImpl->totalOverruns - o->overrunBase;
    }
    return result;
}

std::vector<CaptureStats> Board::captures() const {
    std::vector<std::shared_ptr<CaptureRecord>> caps;
    {
        std::lock_guard<std::mutex> l(mImpl->lock);
        caps = mImpl->captureRecords;
    }
    std::vector<CaptureStats> result;
    for (const auto& c : caps) {
        std::lock_guard<std::mutex> l(c->lock);
        result.push_back(c->stats);
    }
    return result;
}

std::string Board::stateJson() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->stateJsonLocked();
}

std::string Board::reportJson() const {
    return mImpl->reportJson();
}

}  // namespace quenvar::board
