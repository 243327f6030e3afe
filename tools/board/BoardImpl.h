#pragma once

// Internals shared by the board's translation units.

#include <hwproto/hwproto.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/board/Board.h"
#include "tools/board/Json.h"
#include "tools/board/Wav.h"

namespace quenvar::board {

int64_t now_ns();  // CLOCK_MONOTONIC

// The capture card's sample clock, piecewise linear: frames(t) changes slope when the signal's
// rate changes. It also remembers when each delivered period became available, for latency.
class CaptureTimeline {
  public:
    void reset(int64_t t, double rate);
    double framesAt(int64_t t) const;
    int64_t timeOf(double frames) const;
    // Returns true when the rate changed (and wakes the capture stream).
    bool setRate(int64_t t, double rate);
    double rate() const;

    void setWakeFd(int fd);
    void addPeriod(int64_t firstFrame, uint32_t frames, int64_t availableNs);
    int64_t newestFrame() const;  // -1 before any delivery
    // The delivered period that held frame index `frame`: its frames [first, end) and the time
    // it became available. False when it is not (or no longer) known.
    bool periodOf(int64_t frame, int64_t* first, int64_t* end, int64_t* availableNs) const;

  private:
    struct Segment {
        int64_t t;
        double frames;
        double rate;
    };
    struct Period {
        int64_t first;
        uint32_t frames;
        int64_t availableNs;
    };
    const Segment& segmentAtTime(int64_t t) const;

    mutable std::mutex mLock;
    std::deque<Segment> mSegments;
    std::deque<Period> mPeriods;
    int mWakeFd = -1;
};

struct Session {
    int fd = -1;
    Node node = Node::kCapture;
    bool control = false;
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> dropped{false};  // closed on purpose, as a crashed server would
};

struct OutputRecord {
    std::mutex lock;
    OutputStats stats;
    double latencySumMs = 0.0;
    uint64_t overrunBase = 0;
};

struct CaptureRecord {
    std::mutex lock;
    CaptureStats stats;
};

// What a capture period is generated from, copied out of the board state.
struct ContentSnapshot {
    bool signal = false;
    SourceContent content;
    std::shared_ptr<const WavData> wav;
    std::vector<int64_t> corruptFrames;  // capture frame indices delivered with a flipped bit
};

// Scripted faults of one stream node.
struct NodeFaults {
    int refuseOpens = 0;  // the next opens refused with EIO
    int failIo = 0;       // the next reads (capture) or writes (outputs) failed with EIO
};

struct Board::Impl {
    explicit Impl(BoardConfig c) : cfg(std::move(c)) {}

    // Board.cpp
    int start();
    void stop();
    std::string path(const char* rel) const;
    void addEvent(const std::string& type, const std::string& fieldsJson);  // lock held
    void addBadInput(const std::string& socket, const std::string& what);
    int64_t sinceStartMs(int64_t t) const { return (t - startNs) / 1000000; }
    void updateSignalLocked(int64_t now);  // audio_state and the capture clock
    bool effectiveSignalLocked(int src, int64_t now) const;
    void writeStateLocked(int which, int value);
    int writeBuildProp(int value);
    void noteOutputActivity(int64_t now);
    ContentSnapshot contentSnapshot();
    bool consumeRefusal(Node node);
    bool consumeIoFailure(Node node);
    // Applies every command waiting in the FIFO; called before each stream request is served so
    // that a command written before the request takes effect first.
    void drainFifo();
    int dropStreams(Node node);
    // The capture and playback nodes take one stream at a time: true when this session got it.
    bool claimNode(Node node, int fd);
    void releaseNode(Node node);
    std::string controlLine(const std::string& line);
    std::string stateJsonLocked() const;
    std::string reportJson() const;
    void outputStatsJson(Json& j, const OutputStats& s) const;

    void acceptLoop();
    void fifoLoop();
    void timerLoop();
    void handleCommandBytes(const uint8_t* data, size_t len);
    void applyCommandLocked(const std::string& bytes, int64_t now);
    int createCaptureNode();
    void spawnSession(int fd, Node node, bool control);
    void reapSessions(bool all);

    // Streams.cpp
    void serveSession(Session* s);
    bool readOpen(Session* s, const char* name, hwproto::OpenRequest* req);
    void serveCapture(Session* s, const hwproto::OpenRequest& req);
    void serveOutput(Session* s, const hwproto::OpenRequest& req);
    void serveControl(Session* s);
    void refuse(Session* s, const char* name, const hwproto::OpenRequest& req, int err,
                const std::string& text);
    void recordOpen(const char* name, const hwproto::OpenRequest& req,
                    const hwproto::OpenReply* refined, int err, const std::string& text, int id);

    Board* mOwner = nullptr;
    BoardConfig cfg;
    std::string rootDir;
    std::string errorText;
    int64_t startNs = 0;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> shutdownRequested{false};
    int wakeFd = -1;  // eventfd: wakes the acceptor and the FIFO reader
    int fifoFd = -1;
    std::mutex fifoReadLock;         // one reader at a time, so commands apply in the order written
    int stateFds[3] = {-1, -1, -1};  // source_in_state, playback_state, audio_state
    size_t stateLen[3] = {0, 0, 0};
    int listenFds[3] = {-1, -1, -1};  // indexed by Node
    int controlFd = -1;
    std::thread acceptThread, fifoThread, timerThread;
    std::mutex timerLock;
    std::condition_variable timerCv;

    // Board state, under `lock`. Lock order: lock, then a record's lock or the timeline's.
    mutable std::mutex lock;
    struct Source {
        SourceContent content;
        std::shared_ptr<const WavData> wav;
        bool signal = false;
        int64_t gapUntilNs = 0;
        std::vector<int64_t> corruptFrames;
    };
    std::array<Source, kSourceCount> sources;
    bool muted = false;
    std::atomic<bool> mutedFlag{false};
    int active = 0;
    int shown = 0;
    int pendingSource = -1;
    int64_t pendingDueNs = 0;
    int stateValues[3] = {0, 0, 0};
    int feature = 1;
    int64_t lastOutputNs = 0;
    bool outputSeen = false;
    bool cardVisible = false;
    std::array<NodeFaults, 3> faults;  // indexed by Node
    bool captureBusy = false;
    bool playbackBusy = false;
    int holderFds[2] = {-1, -1};  // sessions holding the capture and playback nodes
    std::condition_variable nodeFreed;
    unsigned captureChannels = 2;
    std::vector<Command> commands;
    std::vector<std::string> events;  // JSON objects
    std::vector<std::string> bad;
    std::vector<std::shared_ptr<OutputRecord>> outputRecords;
    std::vector<std::shared_ptr<CaptureRecord>> captureRecords;
    int nextStreamId = 1;
    std::atomic<uint64_t> totalOverruns{0};

    CaptureTimeline timeline;

    std::mutex sessionsLock;
    std::vector<std::unique_ptr<Session>> sessions;
};

const char* node_name(Node n);

}  // namespace quenvar::board
