#pragma once

// Internals of the board. Board::Impl holds the board's state; each part of the hardware works on
// it from its own file:
//   Root.cpp         the root layout: directories, card ids, the property file
//   Driver.cpp       the board driver: command FIFO, state files, delayed changes
//   Sessions.cpp     the stream nodes' sockets: accepting, opening, refusing, claiming
//   CaptureNode.cpp  the capture card: clock, ring, overruns
//   OutputNode.cpp   the ALSA playback card and the platform audio output
//   Control.cpp      the control socket and its commands
//   Report.cpp       events, state and the JSON report
//   Board.cpp        start and stop, and the public facade

#include <hwproto/hwproto.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/board/Bitstream.h"
#include "tools/board/Board.h"
#include "tools/board/Content.h"
#include "tools/board/Json.h"
#include "tools/board/Wav.h"

namespace quenvar::board {

int64_t now_ns();  // CLOCK_MONOTONIC
const char* node_name(Node n);
constexpr int kNodeCount = 3;
inline int node_index(Node n) {
    return static_cast<int>(n);
}

// ---- root layout (Root.cpp)

constexpr const char* kFifoPath = "/proc/tevra_driver";
constexpr const char* kBuildPropPath = "/system/build.prop";
constexpr const char* kPlaybackNode = "/dev/snd/pcmC0D0p";
enum StateIndex { kSourceState, kPlaybackState, kAudioState, kStateCount };
extern const char* const kStatePaths[kStateCount];

std::string capture_node_path(int card);  // "/dev/snd/pcmC<card>D0c"
int mkdirs(const std::string& path);
int write_file_atomic(const std::string& path, const std::string& content);
// Resolves the root (cfg.root or $QUENVAR_ROOT), checks it holds only the board's own files and
// no other board, clears an earlier run's card ids and nodes, and creates the directories and
// the other cards' ids. 0, or a negative errno with *why set.
int prepare_root(const BoardConfig& cfg, std::string* root, std::string* why);
int write_card_id(const std::string& root, int card, const std::string& id);
int write_build_prop(const std::string& root, int feature);

// ---- sample formats (CaptureNode.cpp)

// pcm_format values of the platform's tinyalsa.
constexpr int32_t kPcmS16 = 0;
constexpr int32_t kPcmS32 = 1;
constexpr int32_t kPcmS24 = 3;
constexpr int32_t kPcmS24Packed = 4;
unsigned pcm_sample_bytes(int32_t format);
unsigned track_sample_bytes(int32_t format);  // audio_format_t values the platform output takes

// Limits of the stream nodes.
constexpr unsigned kMaxChannels = 8;
constexpr uint32_t kMinRate = 8000;
constexpr uint32_t kMaxRate = 768000;
constexpr uint32_t kMinPeriod = 16;
constexpr uint32_t kMaxPeriod = 16384;
constexpr uint32_t kMinPeriods = 2;
constexpr uint32_t kMaxPeriods = 32;
uint32_t clamp_u32(uint32_t v, uint32_t lo, uint32_t hi);

// Reads up to len bytes, waiting at most timeoutMs (< 0: for ever) for each piece. Returns the
// number of bytes read; fewer than len means EOF, an error or the timeout.
size_t read_some(int fd, void* buf, size_t len, int timeoutMs);

// ---- the capture card's clock (CaptureNode.cpp)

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

// ---- the board's state

struct Session {
    int fd = -1;
    Node node = Node::kCapture;
    bool control = false;
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> dropped{false};  // closed on purpose, as a crashed server would
};

struct SessionList {
    std::mutex lock;
    std::vector<std::unique_ptr<Session>> list;
};

struct OutputRecord {
    std::mutex lock;
    OutputStats stats;
    double latencySumMs = 0.0;
    uint64_t overrunBase = 0;
    LatencyStats window;  // since the last Board::takeLatencyWindows(); meanMs holds the sum
};

struct CaptureRecord {
    std::mutex lock;
    CaptureStats stats;
};

struct Source {
    SourceContent content;
    std::shared_ptr<const WavData> wav;
    bool signal = false;
    int64_t gapUntilNs = 0;
    std::vector<int64_t> corruptFrames;
};

// A state file as the driver keeps it: rewritten in place, its length remembered.
struct StateFile {
    int fd = -1;
    size_t length = 0;
    int value = 0;
};

// The driver and the receiver, under Impl::lock.
struct DriverState {
    bool muted = false;
    std::atomic<bool> mutedFlag{false};  // the same, for the outputs' hot path
    int active = 0;                      // the source the receiver delivers
    int shown = 0;                       // the source source_in_state shows
    int pendingSource = -1;              // a switch not yet due
    int64_t pendingDueNs = 0;
    int feature = 1;
    bool cardVisible = false;
    int64_t lastOutputNs = 0;
    std::array<StateFile, kStateCount> files;
    std::vector<Command> commands;
};

// Scripted faults of one stream node.
struct NodeFaults {
    int refuseOpens = 0;  // the next opens refused with EIO
    int failIo = 0;       // the next reads (capture) or writes (outputs) failed with EIO
};

// One stream node: its socket, its faults and, for the capture and playback cards, which
// session holds it (they take one stream at a time). Under Impl::lock but for listenFd.
struct NodeSlot {
    int listenFd = -1;
    NodeFaults faults;
    bool busy = false;
    int holderFd = -1;
};

// What the report shows, under Impl::lock.
struct Journal {
    std::vector<std::string> events;  // JSON objects
    std::vector<std::string> badInput;
    std::vector<std::shared_ptr<OutputRecord>> outputs;
    std::vector<std::shared_ptr<CaptureRecord>> captures;
    int nextStreamId = 1;
};

struct Workers {
    std::thread acceptor, fifoReader, timer;
    std::mutex timerLock;
    std::condition_variable timerCv;
    int wakeFd = -1;  // eventfd: wakes the acceptor and the FIFO reader
};

struct Board::Impl {
    explicit Impl(BoardConfig c) : cfg(std::move(c)), directOutputs(cfg.directOutputs) {}

    // Board.cpp
    int start();
    void stop();
    std::string path(const char* rel) const { return rootDir + rel; }
    int64_t sinceStartMs(int64_t t) const { return (t - startNs) / 1000000; }
    int loadSources();

    // Driver.cpp
    int openDriverFiles();
    void closeDriverFiles();
    void fifoLoop();
    void timerLoop();
    // Applies every command waiting in the FIFO; called before each stream request is served so
    // that a command written before the request takes effect first.
    void drainFifo();
    void handleCommandBytes(const uint8_t* data, size_t len);
    void applyCommandLocked(const std::string& bytes, int64_t now);
    void writeStateLocked(StateIndex which, int value);
    void updateSignalLocked(int64_t now);  // audio_state and the capture clock
    bool effectiveSignalLocked(int src, int64_t now) const;
    void noteOutputActivity(int64_t now);

    // Sessions.cpp
    int createCaptureNode();
    void acceptLoop();
    void spawnSession(int fd, Node node, bool control);
    void reapSessions(bool all);
    void serveSession(Session* s);
    bool readOpen(Session* s, const char* name, hwproto::OpenRequest* req);
    void refuse(Session* s, const char* name, const hwproto::OpenRequest& req, int err,
                const std::string& text);
    void recordOpen(const char* name, const hwproto::OpenRequest& req,
                    const hwproto::OpenReply* refined, int err, const std::string& text, int id);
    bool consumeRefusal(Node node);
    bool consumeIoFailure(Node node);
    // The capture and playback nodes take one stream at a time: true when this session got it.
    bool claimNode(Node node, int fd);
    void releaseNode(Node node);
    int dropStreams(Node node);
    void closeSession(Session* s, const char* name, int id, const std::string& reason);

    // CaptureNode.cpp
    class CaptureStream;
    void serveCapture(Session* s, const hwproto::OpenRequest& req);
    ContentSnapshot contentSnapshot();
    // The latest IEC 61937 content any source was given; false while none was.
    bool iecShape(IecBurstShape* shape) const;

    // OutputNode.cpp
    class OutputStream;
    void serveOutput(Session* s, const hwproto::OpenRequest& req);
    // Whether the platform audio output can play a stream of this format and rate (lock held).
    bool audioOutCanPlayLocked(int32_t format, uint32_t rate) const;

    // Control.cpp
    void serveControl(Session* s);
    std::string controlLine(const std::string& line);

    // Report.cpp
    void addEvent(const std::string& type, const std::string& fieldsJson);  // lock held
    void addBadInput(const std::string& socket, const std::string& what);
    std::string stateJsonLocked() const;
    std::string reportJson() const;
    std::vector<OutputStats> outputStats() const;
    std::vector<LatencyStats> takeLatencyWindows();
    std::vector<CaptureStats> captureStats() const;
    static std::string hex_bytes(const std::string& bytes);
    static std::string command_text(const std::string& bytes);  // up to its first NUL

    Board* owner = nullptr;
    const BoardConfig cfg;
    std::string rootDir;
    std::string errorText;
    int64_t startNs = 0;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> shutdownRequested{false};
    Workers workers;
    int fifoFd = -1;
    std::mutex fifoReadLock;  // one reader at a time, so commands apply in the order written
    int controlFd = -1;

    // Lock order: lock, then a record's lock or the timeline's.
    mutable std::mutex lock;
    std::array<Source, kSourceCount> sources;
    DriverState driver;
    std::array<NodeSlot, kNodeCount> nodes;  // indexed by Node
    DirectOutputs directOutputs;             // the platform audio output's, changeable live
    std::condition_variable nodeFreed;
    unsigned captureChannels = 2;
    IecBurstShape lastIecShape;  // see iecShape()
    bool haveIecShape = false;
    Journal journal;
    std::atomic<uint64_t> totalOverruns{0};
    std::atomic<int> outputThreadDelayMs{0};

    CaptureTimeline timeline;
    SessionList sessions;
};

}  // namespace quenvar::board
