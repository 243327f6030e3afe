// The board: starting and stopping its parts on one root, and the public facade over them.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "tools/board/BoardImpl.h"

namespace quenvar::board {

// ---- start / stop

int Board::Impl::loadSources() {
    // Each source is rebuilt from cfg, so what setSignal, setRate or setContent changed during an
    // earlier run does not survive a new start.
    for (int i = 0; i < kSourceCount; ++i) {
        Source& s = sources[i];
        s = Source();
        s.content = cfg.sources[i].content;
        s.signal = cfg.sources[i].signal;
        if (s.content.kind == ContentKind::kWav) {
            auto wav = std::make_shared<WavData>();
            std::string why;
            if (wav_read(s.content.wavPath, wav.get(), &why) != 0) {
                errorText = "source " + std::to_string(i) + ": " + why;
                return -EINVAL;
            }
            // The file's rate replaces the configured one before the zero check below, which
            // therefore covers both.
            s.content.rate = wav->rate;
            s.wav = wav;
        }
        if (s.content.rate == 0) {
            errorText = "source " + std::to_string(i) + " has rate 0";
            return -EINVAL;
        }
        if (s.content.kind == ContentKind::kIec61937) {
            // One shape is kept for the whole board, not one per source: with bitstreams on
            // sources 1 and 4, that of source 4 stays until setContent sets another.
            lastIecShape = iec61937_shape(s.content);
            haveIecShape = true;
        }
    }
    return 0;
}

int Board::Impl::start() {
    if (running) return 0;
    // A negative boardCard passes, since it means no board card; only numbers above 99 are
    // refused.
    if (cfg.idleRate == 0 || cfg.boardCard > 99 || cfg.sourceSwitchDelayMs < 0 ||
        cfg.playbackHoldMs < 0 || cfg.rateGapMs < 0 || cfg.switchGapMs < 0 ||
        cfg.boardCardDelayMs < 0) {
        errorText = "impossible configuration (idle rate 0, card > 99 or a negative delay)";
        return -EINVAL;
    }
    for (const auto& c : cfg.otherCards) {
        // A card sharing the board's number is refused, because both would claim the same card
        // directory under the root.
        if (c.number < 0 || c.number > 99 || c.number == cfg.boardCard) {
            errorText = "other card number " + std::to_string(c.number) + " is invalid";
            return -EINVAL;
        }
    }
    int err = prepare_root(cfg, &rootDir, &errorText);
    if (err) return err;
    {
        std::lock_guard<std::mutex> l(lock);
        driver.feature = cfg.featureProperty;
    }
    err = write_build_prop(rootDir, cfg.featureProperty);
    if (err) {
        errorText = "cannot write " + path(kBuildPropPath) + ": " + strerror(-err);
        return err;
    }
    if ((err = openDriverFiles()) != 0) return err;

    // One reading of the clock serves the timeline's start and the first signal evaluation, so
    // both refer to the same instant.
    startNs = now_ns();
    {
        std::lock_guard<std::mutex> l(lock);
        if ((err = loadSources()) != 0) return err;
        driver.active = driver.shown = cfg.initialSource;
        driver.pendingSource = -1;
        timeline.reset(startNs, cfg.idleRate);
        // The state files get their first values before the sockets listen and the threads run, so
        // a client that manages to connect finds them filled in.
        writeStateLocked(kSourceState, driver.active);
        writeStateLocked(kPlaybackState, 0);
        addEvent("start", "\"root\":" + Json::quote(rootDir));
        writeStateLocked(kAudioState, effectiveSignalLocked(driver.active, startNs) ? 1 : 0);
        updateSignalLocked(startNs);
    }

    // On failure *fd holds the negative errno, which the message spells out; start() itself then
    // returns -EIO whatever the cause. A negative value also reads as "not open" in stop().
    auto listenAt = [&](const char* rel, int* fd, mode_t mode = 0) {
        *fd = hwproto::listenUnix(path(rel), 16, mode);
        if (*fd < 0) {
            errorText = std::string("cannot listen on ") + path(rel) + ": " + strerror(-*fd);
            return false;
        }
        return true;
    };
    if (!listenAt(kPlaybackNode, &nodes[node_index(Node::kPlayback)].listenFd) ||
        !listenAt(hwproto::kAudioOutPath, &nodes[node_index(Node::kAudioOut)].listenFd))
        return -EIO;
    if (cfg.controlSocket) {
        // It can make the board read files; only its owner may connect.
        if (!listenAt(hwproto::kBoardControlPath, &controlFd, 0600)) return -EIO;
    }
    // With a delay, or without a board card, start() succeeds and leaves the card and its capture
    // node uncreated at this point.
    if (cfg.boardCard >= 0 && cfg.boardCardDelayMs == 0) {
        std::lock_guard<std::mutex> l(lock);
        // The node first: a client that sees the card finds its node.
        err = createCaptureNode();
        if (!err) err = write_card_id(rootDir, cfg.boardCard, cfg.boardCardId);
        if (err) {
            errorText = "cannot create the board's card: " + std::string(strerror(-err));
            return err;
        }
        driver.cardVisible = true;
    }
    workers.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (workers.wakeFd < 0) {
        errorText = std::string("eventfd: ") + strerror(errno);
        return -errno;
    }
    // stop() leaves this flag true, so it has to be cleared before the threads start, or a second
    // run would begin with the order to end still standing.
    stopping = false;
    running = true;
    workers.acceptor = std::thread([this] { acceptLoop(); });
    workers.fifoReader = std::thread([this] { fifoLoop(); });
    workers.timer = std::thread([this] { timerLoop(); });
    return 0;
}

void Board::Impl::stop() {
    // Makes a repeated call harmless, such as the destructor's after an explicit stop().
    if (!running) return;
    // The flag is set before any of the wake-ups below, so that a thread woken by them finds it
    // set instead of going back to wait.
    stopping = true;
    uint64_t one = 1;
    ssize_t n = write(workers.wakeFd, &one, sizeof(one));
    (void)n;
    {
        // Notifying under the mutex closes a gap: a thread that has tested the flag while holding
        // timerLock is already waiting when the notification comes, so it cannot miss it. The same
        // holds for nodeFreed and lock below.
        std::lock_guard<std::mutex> l(workers.timerLock);
        workers.timerCv.notify_all();
    }
    {
        std::lock_guard<std::mutex> l(lock);
        nodeFreed.notify_all();
    }
    for (std::thread* t : {&workers.acceptor, &workers.fifoReader, &workers.timer})
        if (t->joinable()) t->join();
    // Sessions are reaped only once the acceptor has been joined, so it can no longer add one
    // behind this call.
    reapSessions(true);
    for (NodeSlot& slot : nodes) {
        if (slot.listenFd >= 0) close(slot.listenFd);
        // The slots go back to unopened and free, which is the state the next start() needs.
        slot.listenFd = -1;
        slot.busy = false;
        slot.holderFd = -1;
    }
    if (controlFd >= 0) close(controlFd);
    controlFd = -1;
    // The results of these unlinks are ignored: a path that does not exist, such as the node of a
    // delayed card that never appeared, is no error here.
    if (cfg.boardCard >= 0) unlink(path(capture_node_path(cfg.boardCard).c_str()).c_str());
    unlink(path(kPlaybackNode).c_str());
    unlink(path(hwproto::kAudioOutPath).c_str());
    if (cfg.controlSocket) unlink(path(hwproto::kBoardControlPath).c_str());
    {
        std::lock_guard<std::mutex> l(lock);
        addEvent("stop", "");
        driver.cardVisible = false;
    }
    closeDriverFiles();
    // Closed only after the joins. Closed earlier, the descriptor number could be reused while a
    // thread still waits on it.
    close(workers.wakeFd);
    workers.wakeFd = -1;
    running = false;
}

// ---- Board

Board::Board(BoardConfig config) : mImpl(std::make_unique<Impl>(std::move(config))) {
    mImpl->owner = this;
}

Board::~Board() {
    // The worker threads run on the Impl's own pointer, so they must be joined before mImpl is
    // destroyed.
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
    // Repeating the present state records no event and leaves the signal evaluation alone.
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
    // The gap is stored as an end time in nanoseconds: 100 ms puts it 100000000 after now. A
    // source without a signal gets none, and a change without a gap leaves one already running as
    // it is. The same now goes to updateSignalLocked, so the evaluation falls at the start of the
    // gap.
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
    // The file is read before the lock is taken, so a long read does not hold up the threads that
    // need the board's state.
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
    // Checked after the WAV's rate is taken over, so files obey the same limits. The source is
    // still untouched here, and refused content leaves the old one in place.
    if (c.rate == 0 || c.rate > 768000 || c.sineLevel < 0 || c.sineLevel > 1) return -EINVAL;
    // A player starts a bitstream with a burst: the first one begins with the next frame made.
    if (c.kind == ContentKind::kIec61937)
        c.iecOrigin = static_cast<int64_t>(std::ceil(mImpl->timeline.framesAt(now_ns())));
    std::lock_guard<std::mutex> l(mImpl->lock);
    auto& s = mImpl->sources[source];
    s.content = c;
    if (c.kind == ContentKind::kIec61937) {
        mImpl->lastIecShape = iec61937_shape(c);
        mImpl->haveIecShape = true;
    }
    // Empty for every kind but a WAV, which drops this source's share of the previous file. Anyone
    // holding another share keeps those samples alive.
    s.wav = wav;
    mImpl->addEvent("content", "\"source\":" + std::to_string(source) +
                                       ",\"content\":" + Json::quote(content_kind_name(c.kind)) +
                                       ",\"rate\":" + std::to_string(c.rate));
    mImpl->updateSignalLocked(now_ns());
    return 0;
}

int Board::refuseOpens(Node which, int count) {
    if (count < 0) return -EINVAL;
    std::lock_guard<std::mutex> l(mImpl->lock);
    // The count replaces what was left of an earlier one instead of adding to it, so 0 cancels the
    // refusals. failNext sets its count the same way.
    mImpl->nodes[node_index(which)].faults.refuseOpens = count;
    mImpl->addEvent("refuse_opens", "\"node\":" + Json::quote(node_name(which)) +
                                            ",\"count\":" + std::to_string(count));
    return 0;
}

int Board::setDirectOutput(int32_t format, const std::vector<uint32_t>& rates) {
    if (format != kFormatPcm8_24) return -EINVAL;
    for (uint32_t r : rates)
        if (r < kMinRate || r > kMaxRate) return -EINVAL;
    std::lock_guard<std::mutex> l(mImpl->lock);
    // An empty list is stored too, and differs from having no entry: it says the format has no
    // direct output, while a format that is not named opens at any rate.
    mImpl->directOutputs[format] = rates;
    mImpl->addEvent("direct_output",
                    "\"outputs\":" + Json::quote(direct_outputs_text(mImpl->directOutputs)));
    return 0;
}

DirectOutputs Board::directOutputs() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->directOutputs;
}

int Board::dropStreams(Node which) {
    return mImpl->dropStreams(which);
}

int Board::failNext(Node which, int count) {
    if (count < 0) return -EINVAL;
    std::lock_guard<std::mutex> l(mImpl->lock);
    mImpl->nodes[node_index(which)].faults.failIo = count;
    mImpl->addEvent("fail_io", "\"node\":" + Json::quote(node_name(which)) +
                                       ",\"count\":" + std::to_string(count));
    return 0;
}

void Board::delayOutputThread(int ms) {
    // A negative delay counts as none, and a later call replaces the earlier value.
    mImpl->outputThreadDelayMs = std::max(0, ms);
}

int64_t Board::corruptFrame(int source, int64_t framesFromNow) {
    if (source < 0 || source >= kSourceCount || framesFromNow < 0) return -EINVAL;
    std::lock_guard<std::mutex> l(mImpl->lock);
    // Rounded down to the frame now in progress: at 4800.7 frames, a framesFromNow of 100 marks
    // frame 4900. setContent rounds up instead, because a bitstream has to begin on a frame still
    // to come.
    int64_t now = static_cast<int64_t>(std::floor(mImpl->timeline.framesAt(now_ns())));
    int64_t frame = now + framesFromNow;
    auto& marks = mImpl->sources[source].corruptFrames;
    // Marks long delivered are of no more use.
    marks.erase(std::remove_if(marks.begin(), marks.end(),
                               [&](int64_t f) { return f < now - (int64_t{1} << 24); }),
                marks.end());
    // Only marks more than 2^24 frames old, about 5.8 minutes at 48000, were dropped above, so
    // 1024 corruptions within that span fill the list and further ones are refused.
    if (marks.size() >= 1024) return -ENOSPC;
    marks.push_back(frame);
    mImpl->addEvent("corrupt",
                    "\"source\":" + std::to_string(source) + ",\"frame\":" + std::to_string(frame));
    return frame;
}

int Board::setFeatureProperty(int value) {
    std::lock_guard<std::mutex> l(mImpl->lock);
    mImpl->driver.feature = value;
    mImpl->addEvent("feature", "\"value\":" + std::to_string(value));
    if (!mImpl->running) return 0;
    // The lock is still held during the write, so two concurrent calls cannot leave build.prop
    // with one value and driver.feature with the other.
    return write_build_prop(mImpl->rootDir, value);
}

std::string Board::control(const std::string& line) {
    return mImpl->controlLine(line);
}

// The getters that show driver state first apply what the FIFO holds, as a stream request does.
bool Board::muted() const {
    mImpl->drainFifo();
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->driver.muted;
}
int Board::activeSource() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->driver.active;
}
int Board::sourceInState() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    // Answered from the value kept in memory; the state file itself is not read back.
    return mImpl->driver.files[kSourceState].value;
}
int Board::playbackState() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->driver.files[kPlaybackState].value;
}
int Board::audioState() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->driver.files[kAudioState].value;
}
bool Board::signalPresent(int source) const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->effectiveSignalLocked(source, now_ns());
}
std::vector<Command> Board::commands() const {
    mImpl->drainFifo();
    std::lock_guard<std::mutex> l(mImpl->lock);
    // The copy is made before the lock is released, so the caller can go through the list while
    // new commands arrive.
    return mImpl->driver.commands;
}
std::vector<std::string> Board::badInput() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    return mImpl->journal.badInput;
}

std::vector<OutputStats> Board::outputs() const {
    return mImpl->outputStats();
}

std::vector<LatencyStats> Board::takeLatencyWindows() {
    return mImpl->takeLatencyWindows();
}

std::vector<CaptureStats> Board::captures() const {
    return mImpl->captureStats();
}

std::string Board::stateJson() const {
    std::lock_guard<std::mutex> l(mImpl->lock);
    // Helpers whose names end in Locked expect the caller to hold the lock. It is not recursive,
    // so they must not take it again; reportJson() below is entered without it.
    return mImpl->stateJsonLocked();
}

std::string Board::reportJson() const {
    return mImpl->reportJson();
}

}  // namespace quenvar::board
