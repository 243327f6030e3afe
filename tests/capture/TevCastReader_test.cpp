// The reader's ticks driven on the test thread against a fake board: a temporary root with the
// audio_state file, the command file as a FIFO, and a capture node that accepts opens and answers
// reads at once. Detection gets its timings and read results from a script, so every window and
// band rule runs without waiting for real time.

#define LOG_TAG "TevCastReader_test"
#include "capture/TevCastReader.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hwproto/hwproto.h>
#include <media/stagefright/foundation/AMessage.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <testing/HwprotoServer.h>
#include <testing/LogCapture.h>
#include <testing/TempRoot.h>
#include <testing/timing.h>
#include <tinyalsa/asoundlib.h>
#include <tinyalsa/host_test.h>
#include <unistd.h>
#include <utils/Log.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frames/DataFrameQueue.h"
#include "frames/DataFrameUtils.h"
#include "platform/settings.h"

using quenvar::testing::LogCapture;
using quenvar::testing::LogLine;

namespace android {

// Reaches into the reader so the tests can deliver its messages on their own thread (no looper:
// the reader's own re-posts go nowhere), give it a scripted clock, and look at the state it keeps
// between ticks.
struct TevCastReaderPeer {
    using Io = TevCastReader::ReadIo;

    static void deliver(const sp<TevCastReader>& r, uint32_t what) {
        sp<AMessage> msg = new AMessage(what, r.get());
        msg->setInt32("generation", r->mGeneration);
        r->onMessageReceived(msg);
    }
    static void start(const sp<TevCastReader>& r) { deliver(r, TevCastReader::kWhatStart); }
    static void stop(const sp<TevCastReader>& r) { deliver(r, TevCastReader::kWhatStop); }
    static void detect(const sp<TevCastReader>& r) { deliver(r, TevCastReader::kWhatDetect); }
    static void capture(const sp<TevCastReader>& r) { deliver(r, TevCastReader::kWhatCapture); }
    static void sinkReady(const sp<TevCastReader>& r) {
        deliver(r, TevCastReader::kWhatAudioSinkReady);
    }
    static void deliverWithGeneration(const sp<TevCastReader>& r, uint32_t what, int32_t gen) {
        sp<AMessage> msg = new AMessage(what, r.get());
        msg->setInt32("generation", gen);
        r->onMessageReceived(msg);
    }
    static void deliverBare(const sp<TevCastReader>& r, uint32_t what) {
        r->onMessageReceived(new AMessage(what, r.get()));
    }
    static uint32_t detectWhat() { return TevCastReader::kWhatDetect; }
    static uint32_t captureWhat() { return TevCastReader::kWhatCapture; }
    static void bumpGeneration(const sp<TevCastReader>& r) { ++r->mGeneration; }
    static int32_t generation(const sp<TevCastReader>& r) { return r->mGeneration; }

    static void setIo(const sp<TevCastReader>& r, const Io* io) { r->mIo = io; }
    static void setDetectBufferSize(const sp<TevCastReader>& r, uint32_t size) {
        r->mDetectBufferSize = size;
    }

    static bool started(const sp<TevCastReader>& r) { return r->mStarted; }
    static int audioStateFd(const sp<TevCastReader>& r) { return r->mAudioStateFd; }
    static struct pcm* detectPcm(const sp<TevCastReader>& r) { return r->mDetectPcm; }
    static struct pcm* measuringPcm(const TevCastReader* r) { return r->mDetectPcm; }
    static const unsigned char* detectBuffer(const sp<TevCastReader>& r) {
        return r->mDetectBuffer;
    }
    static uint32_t detectBufferSize(const sp<TevCastReader>& r) { return r->mDetectBufferSize; }
    static struct pcm* capturePcm(const sp<TevCastReader>& r) { return r->mCapturePcm; }
    static uint32_t captureBufferSize(const sp<TevCastReader>& r) { return r->mCaptureBufferSize; }
    static uint32_t sampleRate(const sp<TevCastReader>& r) { return r->mSampleRate; }
    static uint32_t detectCount(const sp<TevCastReader>& r) { return r->mDetectCount; }
    static bool rateLocked(const sp<TevCastReader>& r) { return r->mRateLocked; }
    static uint32_t lockedRate(const sp<TevCastReader>& r) { return r->mLockedRate; }
    static bool audioSinkReady(const sp<TevCastReader>& r) { return r->mAudioSinkReady; }
};

}  // namespace android

namespace {

using android::AMessage;
using android::sp;
using android::TevCastReader;
using Peer = android::TevCastReaderPeer;
using quenvar::testing::HwprotoServer;
using quenvar::testing::TempRoot;

const char* kTag = "TevCastReader";

// ---- scripted clock and reads for the measurement path ----

struct DetectScript {
    std::deque<int64_t> times;   // successive clock readings, microseconds
    std::deque<int> results;     // successive read results; 0 once empty
    bool failMeasuring = false;  // every measurement read fails
    int reads = 0;
    int clockCalls = 0;
    int64_t nowUs = 1000000000;
};
DetectScript gScript;

int64_t scriptedNow() {
    gScript.clockCalls++;
    int64_t t = gScript.nowUs;
    if (!gScript.times.empty()) {
        t = gScript.times.front();
        gScript.times.pop_front();
    }
    return t;
}

// The reader under test: measurement reads are scripted (their size may be set to any estimate),
// capture reads go to the fake node unless a result is scripted.
TevCastReader* gReader = nullptr;

int scriptedRead(struct pcm* pcm, void* data, unsigned int count) {
    gScript.reads++;
    bool measuring = gReader != nullptr && pcm == Peer::measuringPcm(gReader);
    if (measuring && gScript.failMeasuring) return -1;
    if (gScript.results.empty()) return measuring ? 0 : pcm_read(pcm, data, count);
    int r = gScript.results.front();
    gScript.results.pop_front();
    return r;
}

const Peer::Io kScriptedIo = {scriptedNow, scriptedRead};

// The clock reading at the completion of a new stream's first read, which starts the timeline.
void firstCompletion() {
    gScript.times.push_back(gScript.nowUs);
}

// The next read is issued as the previous one completed and completes intervalUs later: a read
// paced by the card.
void timedRead(int64_t intervalUs) {
    gScript.times.push_back(gScript.nowUs);
    gScript.times.push_back(gScript.nowUs + intervalUs);
    gScript.nowUs += intervalUs;
}

// The next read is issued lateUs after the previous completion and takes readUs.
void lateRead(int64_t lateUs, int64_t readUs) {
    gScript.times.push_back(gScript.nowUs + lateUs);
    gScript.times.push_back(gScript.nowUs + lateUs + readUs);
    gScript.nowUs += lateUs + readUs;
}

// A read that fails at once: the clock is read before and after it.
void failedRead() {
    gScript.times.push_back(gScript.nowUs);
    gScript.times.push_back(gScript.nowUs);
    gScript.results.push_back(-1);
}

// ---- fake capture node ----

// Accepts every open (unless told to refuse) and answers each read at once with words that name
// the read: (read index << 16) | word index, counted per connection.
class FakeCaptureNode : public HwprotoServer {
  public:
    struct Open {
        uint32_t rate, channels, periodSize, periodCount;
        int32_t format;
    };

    explicit FakeCaptureNode(const std::string& path) { listen(path); }
    ~FakeCaptureNode() { stop(); }

    bool ok() const { return listening(); }
    std::vector<Open> opens() const {
        std::lock_guard<std::mutex> g(mLock);
        return mOpens;
    }
    int connected() const { return mConnected; }
    void refuseNext(int n) { mRefuse = n; }

  private:
    void serve(int fd, int) override {
        hwproto::OpenRequest req{};
        if (!hwproto::readFull(fd, &req, sizeof(req))) return;
        hwproto::OpenReply reply = acceptReply(req);
        if (mRefuse > 0) {
            mRefuse--;
            reply.error = EBUSY;
            hwproto::setText(reply, "device busy");
            hwproto::writeFull(fd, &reply, sizeof(reply));
            return;
        }
        {
            std::lock_guard<std::mutex> g(mLock);
            mOpens.push_back({req.rate, req.channels, req.periodSize, req.periodCount, req.format});
        }
        hwproto::writeFull(fd, &reply, sizeof(reply));
        mConnected++;
        std::vector<uint32_t> words;
        uint32_t readIndex = 0;
        hwproto::MsgHeader h{};
        while (hwproto::readFull(fd, &h, sizeof(h))) {
            if (h.type != hwproto::kRead) break;
            words.assign(h.bytes / 4, 0);
            for (uint32_t i = 0; i < words.size(); i++) words[i] = (readIndex << 16) | i;
            readIndex++;
            hwproto::MsgHeader ans{hwproto::kData, h.bytes, 0, 0};
            if (!hwproto::writeFull(fd, &ans, sizeof(ans)) ||
                !hwproto::writeFull(fd, words.data(), h.bytes)) {
                break;
            }
        }
        mConnected--;
    }

    std::atomic<int> mRefuse{0};
    std::atomic<int> mConnected{0};
    mutable std::mutex mLock;
    std::vector<Open> mOpens;
};

// ---- fixture ----

class TevCastReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mRoot.ok());
        std::filesystem::create_directories(mRoot.path() + "/proc");
        std::filesystem::create_directories(mRoot.path() + "/sys/devices/platform/tevra-driver");
        std::filesystem::create_directories(mRoot.path() + "/dev/snd");
        std::string cmd = mRoot.path() + "/proc/tevra_driver";
        ASSERT_EQ(mkfifo(cmd.c_str(), 0600), 0);
        // Held open read-write: the reader's write-only opens never block and we drain it.
        mCommandFd = open(cmd.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(mCommandFd, 0);
        setSignal(true);
        capture_card = 0;
        capture_device = 0;
        pcm_test_reset();
        mNode = std::make_unique<FakeCaptureNode>(mRoot.path() + "/dev/snd/pcmC0D0c");
        ASSERT_TRUE(mNode->ok());
        gScript = DetectScript{};
        mInput = new DataFrameQueue("input", 65536, 10485760);
        mOutput = new DataFrameQueue("output", 65536, 10485760);
        mLiveHandles = pcm_test_live_handles();
    }

    void TearDown() override {
        mReader.clear();
        gReader = nullptr;
        delete mInput;
        delete mOutput;
        mNode.reset();
        pcm_test_reset();
        if (mCommandFd >= 0) close(mCommandFd);
    }

    sp<TevCastReader> makeReader() {
        mNotify = new AMessage(5, nullptr);
        mReader = new TevCastReader(mInput, mOutput, mNotify);
        Peer::setIo(mReader, &kScriptedIo);
        gReader = mReader.get();
        return mReader;
    }

    // A started reader in signal mode, before its first detection tick.
    sp<TevCastReader> startedReader() {
        sp<TevCastReader> r = makeReader();
        Peer::start(r);
        EXPECT_TRUE(Peer::started(r));
        return r;
    }

    void setSignal(bool on) {
        std::string path = mRoot.path() + "/sys/devices/platform/tevra-driver/audio_state";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const char* text = on ? "1\n" : "0\n";
        ASSERT_EQ(write(fd, text, 2), 2);
        close(fd);
    }

    void removeAudioState() {
        std::filesystem::remove(mRoot.path() + "/sys/devices/platform/tevra-driver/audio_state");
    }

    // Commands written since the last call, each checked to be exactly 32 bytes.
    std::vector<std::string> commands() {
        unsigned char buf[4096];
        for (;;) {
            ssize_t n = read(mCommandFd, buf, sizeof(buf));
            if (n <= 0) break;
            mPending.insert(mPending.end(), buf, buf + n);
        }
        std::vector<std::string> out;
        while (mPending.size() >= 32) {
            std::string text(reinterpret_cast<const char*>(mPending.data()),
                             strnlen(reinterpret_cast<const char*>(mPending.data()), 32));
            for (size_t i = text.size(); i < 32; i++) {
                EXPECT_EQ(mPending[i], 0) << "mute command not zero-padded: " << text;
            }
            out.push_back(text);
            mPending.erase(mPending.begin(), mPending.begin() + 32);
        }
        EXPECT_TRUE(mPending.empty()) << "a command of other than 32 bytes";
        return out;
    }

    // Takes every frame out of the input queue (the caller frees them).
    std::vector<DataFrame*> drainInput() {
        std::vector<DataFrame*> out;
        DataFrame* f = nullptr;
        while (mInput->dequeue(&f) == 0 && f != nullptr) out.push_back(f);
        return out;
    }

    static void freeAll(std::vector<DataFrame*>& frames) {
        for (DataFrame* f : frames) DataFrameUtils::FreeDataFrame(f);
        frames.clear();
    }

    // Opens the measurement stream with a tick whose read is out of the window, so the sequence
    // proper starts at the next tick.
    void openDetection(const sp<TevCastReader>& r) {
        if (Peer::detectPcm(r) != nullptr) return;
        firstCompletion();
        timedRead(0);
        Peer::detect(r);
        ASSERT_NE(Peer::detectPcm(r), nullptr);
    }

    // One detection tick whose read completes intervalUs after the one before, with the real
    // read size (7680 bytes, 960 frames: 20000 us is 48000 Hz).
    void tickWithInterval(const sp<TevCastReader>& r, int64_t intervalUs) {
        openDetection(r);
        timedRead(intervalUs);
        Peer::detect(r);
    }

    // One detection tick whose interval gives exactly this estimate: the read size is set to the
    // estimate and the interval is 125000 us, so size * 1000000 / (125000 * 8) == size.
    void tickWithEstimate(const sp<TevCastReader>& r, uint32_t estimate) {
        openDetection(r);
        Peer::setDetectBufferSize(r, estimate);
        timedRead(125000);
        Peer::detect(r);
    }

    // Drives a started reader to a lock at the rate whose band holds estimate.
    void lockWith(const sp<TevCastReader>& r, uint32_t estimate) {
        for (int i = 0; i < 3; i++) tickWithEstimate(r, estimate);
    }

    TempRoot mRoot{"quenvar-reader"};
    int mCommandFd = -1;
    std::vector<unsigned char> mPending;
    std::unique_ptr<FakeCaptureNode> mNode;
    DataFrameQueue* mInput = nullptr;
    DataFrameQueue* mOutput = nullptr;
    sp<AMessage> mNotify;
    sp<TevCastReader> mReader;
    unsigned int mLiveHandles = 0;
};

bool isFormatFrame(const DataFrame* f, int rate) {
    return f != nullptr && f->type == DATA_FRAME_TYPE_FORMAT && f->format == 4 &&
           f->sampleRate == rate && f->channels == 2 && f->data == nullptr && f->size == 0;
}

bool isEmptyAudioFrame(const DataFrame* f) {
    return f != nullptr && f->type == DATA_FRAME_TYPE_AUDIO && f->data == nullptr && f->size == 0;
}

// ---- construction ----

TEST_F(TevCastReaderTest, ConstructionOpensNothing) {
    sp<TevCastReader> r = makeReader();
    EXPECT_FALSE(Peer::started(r));
    EXPECT_TRUE(commands().empty()) << "construction writes nothing to the board";
    EXPECT_TRUE(mNode->opens().empty());
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles);
    EXPECT_TRUE(drainInput().empty());
}

TEST_F(TevCastReaderTest, DestroyingNeverStartedReaderMutes) {
    makeReader();
    mReader.clear();
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"});
}

// ---- start and stop ----

TEST_F(TevCastReaderTest, StartWithoutAudioStateStaysIdle) {
    LogCapture log;
    removeAudioState();
    sp<TevCastReader> r = makeReader();
    Peer::start(r);
    EXPECT_FALSE(Peer::started(r));
    EXPECT_EQ(Peer::audioStateFd(r), -1);
    EXPECT_EQ(log.count(kTag, "TevCastReader::onStart: config failed\n", ANDROID_LOG_ERROR), 1u);
    Peer::detect(r);
    EXPECT_TRUE(mNode->opens().empty()) << "an idle reader must not detect";
    EXPECT_TRUE(commands().empty());

    // A later start tries again.
    setSignal(true);
    Peer::start(r);
    EXPECT_TRUE(Peer::started(r));
    EXPECT_GE(Peer::audioStateFd(r), 0);
}

TEST_F(TevCastReaderTest, SecondStartChangesNothing) {
    sp<TevCastReader> r = startedReader();
    int fd = Peer::audioStateFd(r);
    Peer::start(r);
    EXPECT_EQ(Peer::audioStateFd(r), fd) << "second start reopened audio_state";
    EXPECT_TRUE(commands().empty());
}

TEST_F(TevCastReaderTest, StopOnIdleReaderWritesNothing) {
    sp<TevCastReader> r = makeReader();
    Peer::stop(r);
    EXPECT_FALSE(Peer::started(r));
    EXPECT_TRUE(commands().empty()) << "stop on an idle reader must not touch the board";
}

TEST_F(TevCastReaderTest, StopWhileDetectingReleasesAndMutes) {
    sp<TevCastReader> r = startedReader();
    firstCompletion();
    timedRead(20000);
    Peer::detect(r);
    ASSERT_NE(Peer::detectPcm(r), nullptr);
    commands();
    Peer::stop(r);
    EXPECT_FALSE(Peer::started(r));
    EXPECT_EQ(Peer::audioStateFd(r), -1);
    EXPECT_EQ(Peer::detectPcm(r), nullptr);
    EXPECT_EQ(Peer::detectBuffer(r), nullptr);
    EXPECT_EQ(Peer::detectCount(r), 0u);
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles) << "measurement stream not closed";
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"});
    EXPECT_EQ(Peer::generation(r), 0) << "onStop must not touch the generation";
}

TEST_F(TevCastReaderTest, StaleTicksAreDropped) {
    sp<TevCastReader> r = startedReader();
    int32_t old = Peer::generation(r);
    Peer::bumpGeneration(r);
    for (uint32_t what : {Peer::detectWhat(), Peer::captureWhat()}) {
        Peer::deliverWithGeneration(r, what, old);
    }
    // A tick without a generation counts as generation 0, which is now stale too.
    Peer::deliverBare(r, Peer::detectWhat());
    EXPECT_EQ(gScript.reads, 0);
    EXPECT_TRUE(mNode->opens().empty());
    EXPECT_TRUE(commands().empty());

    // The current generation gets through.
    firstCompletion();
    timedRead(20000);
    Peer::detect(r);
    EXPECT_EQ(mNode->opens().size(), 1u);
}

TEST_F(TevCastReaderTest, AudioSinkReadyOnIdleReaderOnlyLogs) {
    LogCapture log;
    sp<TevCastReader> r = makeReader();
    Peer::sinkReady(r);
    EXPECT_EQ(log.count(kTag, "TevCastReader::onAudioSinkReady\n", ANDROID_LOG_INFO), 1u);
    EXPECT_FALSE(Peer::audioSinkReady(r));
    EXPECT_TRUE(commands().empty()) << "no unmute while idle";
}

// ---- detection ----

TEST_F(TevCastReaderTest, FirstDetectTickMutesOpensAndStartsTheTimelineUntimed) {
    sp<TevCastReader> r = startedReader();
    firstCompletion();
    timedRead(20000);
    Peer::detect(r);
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"});
    auto opens = mNode->opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].rate, 192000u);
    EXPECT_EQ(opens[0].periodSize, 960u);
    EXPECT_EQ(opens[0].periodCount, 2u);
    EXPECT_EQ(opens[0].channels, 2u);
    EXPECT_EQ(opens[0].format, PCM_FORMAT_S24_LE);
    EXPECT_EQ(Peer::detectBufferSize(r), 7680u);
    EXPECT_EQ(gScript.reads, 2) << "the stream's first read, then the measured one";
    EXPECT_EQ(gScript.clockCalls, 3) << "the first read's completion, then issue and completion";
    EXPECT_EQ(Peer::detectCount(r), 1u) << "the interval between the two completions counts";

    // Later ticks neither reopen nor mute again.
    timedRead(20000);
    Peer::detect(r);
    EXPECT_EQ(mNode->opens().size(), 1u);
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(gScript.reads, 3);
    EXPECT_EQ(Peer::detectCount(r), 2u);
}

TEST_F(TevCastReaderTest, EstimateFromRealReadSize) {
    // 7680 bytes per read; 7680 * 1000000 overflows 32 bits, so a 32-bit product would turn the
    // 20000 us of the first case into 21156 and reject it.
    struct Case {
        const char* name;
        int64_t intervalUs;
        long long estimate;  // as the guess line shows it; 0: rejected
        unsigned int rate;
    };
    const std::vector<Case> cases{
            {"48000 Hz period", 20000, 48000, 48000},
            {"just under 42601", 22535, 0, 0},  // 42600
            {"just over 42601", 22534, 42602, 44100},
            {"just over 211999", 4528, 0, 0},  // 212014
            {"just under 211999", 4529, 211967, 192000},
            {"192000 Hz period", 5000, 192000, 192000},
            {"44100 Hz period", 21769, 44099, 44100},
            {"no time at all", 0, 0, 0},
            {"clock went back", -20000, 0, 0},
    };
    for (const auto& c : cases) {
        LogCapture log;
        sp<TevCastReader> r = startedReader();
        for (int i = 0; i < 3; i++) tickWithInterval(r, c.intervalUs);
        if (c.estimate != 0) {
            std::string guess =
                    "guess: " + std::to_string(c.estimate) + " -> " + std::to_string(c.rate) + "\n";
            EXPECT_EQ(log.count(kTag, guess), 1u) << "case " << c.name;
            EXPECT_EQ(Peer::sampleRate(r), c.rate) << "case " << c.name;
        } else {
            EXPECT_EQ(Peer::detectCount(r), 0u) << "case " << c.name;
            EXPECT_EQ(log.countContaining(kTag, "guess:"), 0u) << "case " << c.name;
            EXPECT_NE(Peer::detectPcm(r), nullptr) << "case " << c.name;
        }
        auto frames = drainInput();
        freeAll(frames);
        mReader.clear();
    }
}

TEST_F(TevCastReaderTest, AcceptanceWindowEdges) {
    struct Case {
        uint32_t estimate;
        bool accepted;
    };
    const std::vector<Case> cases{
            {42600, false},
            {42601, true},
            {211999, true},
            {212000, false},
    };
    for (const auto& c : cases) {
        sp<TevCastReader> r = startedReader();
        tickWithEstimate(r, 48000);
        ASSERT_EQ(Peer::detectCount(r), 1u);
        tickWithEstimate(r, c.estimate);
        EXPECT_EQ(Peer::detectCount(r), c.accepted ? 2u : 0u)
                << "a rejection must reset, case " << c.estimate;
        mReader.clear();
    }
}

TEST_F(TevCastReaderTest, ThreeEstimatesLock48000) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    tickWithInterval(r, 20000);  // 48000
    tickWithInterval(r, 19996);  // 48009
    EXPECT_EQ(Peer::detectCount(r), 2u);
    EXPECT_EQ(log.countContaining(kTag, "guess:"), 0u) << "no guess before the third estimate";
    tickWithInterval(r, 20004);  // 47990

    std::vector<std::string> texts;
    for (const LogLine& l : log.lines()) {
        if (l.tag == kTag && l.prio == ANDROID_LOG_INFO) texts.push_back(l.text);
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"guess: 48000 -> 48000\n", "samplerate locked: 48000\n"}));
    EXPECT_EQ(Peer::sampleRate(r), 48000u);
    EXPECT_EQ(Peer::detectPcm(r), nullptr);
    EXPECT_EQ(Peer::detectBufferSize(r), 0u);
    EXPECT_EQ(Peer::detectCount(r), 0u);
    EXPECT_FALSE(Peer::rateLocked(r));
    EXPECT_EQ(Peer::lockedRate(r), 0u);
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles) << "measurement stream not closed";

    auto frames = drainInput();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(isFormatFrame(frames[0], 48000));
    freeAll(frames);
    EXPECT_FALSE(Peer::audioSinkReady(r)) << "a lock leaves the sink state alone";
}

TEST_F(TevCastReaderTest, AverageSnapsToStandardRates) {
    struct Case {
        uint32_t average;
        unsigned int rate;
    };
    const std::vector<Case> cases{
            {42601, 44100},   {45599, 44100},   {45600, 0},       {46000, 0},     {46500, 0},
            {46501, 48000},   {49999, 48000},   {50000, 0},       {80000, 0},     {80001, 88200},
            {89999, 88200},   {90000, 0},       {94000, 0},       {94001, 96000}, {119999, 96000},
            {120000, 0},      {172400, 0},      {172401, 176400}, {186400, 0},    {187000, 0},
            {187001, 192000}, {211999, 192000},
    };
    for (const auto& c : cases) {
        LogCapture log;
        sp<TevCastReader> r = startedReader();
        lockWith(r, c.average);
        std::string guess =
                "guess: " + std::to_string(c.average) + " -> " + std::to_string(c.rate) + "\n";
        EXPECT_EQ(log.count(kTag, guess, ANDROID_LOG_INFO), 1u) << "case " << c.average;
        auto frames = drainInput();
        if (c.rate != 0) {
            EXPECT_EQ(Peer::sampleRate(r), c.rate) << "case " << c.average;
            ASSERT_EQ(frames.size(), 1u) << "case " << c.average;
            EXPECT_TRUE(isFormatFrame(frames[0], static_cast<int>(c.rate))) << "case " << c.average;
        } else {
            EXPECT_TRUE(frames.empty()) << "case " << c.average;
            EXPECT_EQ(log.countContaining(kTag, "samplerate locked"), 0u) << "case " << c.average;
            EXPECT_EQ(Peer::detectCount(r), 0u) << "case " << c.average;
            EXPECT_NE(Peer::detectPcm(r), nullptr) << "stream stays open, case " << c.average;
            // The sequence starts again at the next tick.
            tickWithEstimate(r, 48000);
            EXPECT_EQ(Peer::detectCount(r), 1u) << "case " << c.average;
        }
        freeAll(frames);
        mReader.clear();
    }
}

TEST_F(TevCastReaderTest, AverageIsFramesOverTheWholeSpanAndTruncates) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    // 2880 frames in 63158 us: 45599.9 frames per second.
    tickWithInterval(r, 21053);
    tickWithInterval(r, 21053);
    tickWithInterval(r, 21052);
    EXPECT_EQ(log.count(kTag, "guess: 45599 -> 44100\n"), 1u);
    EXPECT_EQ(Peer::sampleRate(r), 44100u);
}

TEST_F(TevCastReaderTest, OnlyConsecutiveEstimatesLock) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    tickWithEstimate(r, 96000);
    tickWithEstimate(r, 96000);
    tickWithEstimate(r, 30000);  // implausible: the sequence restarts
    EXPECT_EQ(Peer::detectCount(r), 0u);
    tickWithEstimate(r, 96000);
    tickWithEstimate(r, 96000);
    EXPECT_EQ(log.countContaining(kTag, "samplerate locked"), 0u);
    tickWithEstimate(r, 96000);
    EXPECT_EQ(log.count(kTag, "samplerate locked: 96000\n"), 1u);
}

TEST_F(TevCastReaderTest, ATickThatRunsLateStillMeasuresTheSignalsPace) {
    // At 44100 Hz a read of 960 frames completes every 21769 us. The middle tick runs 5 ms late;
    // its read then waits only 16769 us. Timing the read alone would make that 57248 Hz and pull
    // the average into the 48000 band.
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    tickWithInterval(r, 21769);
    openDetection(r);
    lateRead(5000, 16769);
    Peer::detect(r);
    EXPECT_EQ(Peer::detectCount(r), 2u) << "a late tick whose read still waited counts";
    tickWithInterval(r, 21769);
    EXPECT_EQ(log.count(kTag, "guess: 44099 -> 44100\n"), 1u);
    EXPECT_EQ(Peer::sampleRate(r), 44100u);
}

TEST_F(TevCastReaderTest, AReadFromABacklogNeitherEndsNorStartsAnEstimate) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    tickWithInterval(r, 20000);
    tickWithInterval(r, 20000);
    ASSERT_EQ(Peer::detectCount(r), 2u);
    // The tick runs 25 ms late and the read returns at once from what piled up meanwhile.
    lateRead(25000, 200);
    Peer::detect(r);
    EXPECT_EQ(Peer::detectCount(r), 0u) << "a backlog read must restart the sequence";
    // The next read waits again, but its interval began at the backlog read: no estimate yet.
    tickWithInterval(r, 14800);
    EXPECT_EQ(Peer::detectCount(r), 0u);
    EXPECT_EQ(log.countContaining(kTag, "guess:"), 0u);
    for (int i = 0; i < 3; i++) tickWithInterval(r, 20000);
    EXPECT_EQ(log.count(kTag, "guess: 48000 -> 48000\n"), 1u);
    EXPECT_EQ(log.countContaining(kTag, "guess:"), 1u);
}

TEST_F(TevCastReaderTest, IntervalsThatDisagreeDecideNothingUntilSteady) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    // One completion 3 ms late: a long interval, then a short one.
    for (int64_t us : {20000, 23000, 17000, 20000, 20000}) {
        tickWithInterval(r, us);
        EXPECT_EQ(log.countContaining(kTag, "guess:"), 0u) << "interval " << us;
    }
    EXPECT_EQ(Peer::detectCount(r), 3u) << "the three newest accepted intervals are kept";
    tickWithInterval(r, 20000);
    EXPECT_EQ(log.count(kTag, "guess: 48000 -> 48000\n"), 1u);
    EXPECT_EQ(Peer::sampleRate(r), 48000u);
}

TEST_F(TevCastReaderTest, ALateCompletionAndTheShortIntervalAfterItMakeOneEstimate) {
    // 192000 Hz: 5000 us per read. The second completion comes 3 ms late, so the interval after
    // it is 2000 us, far too fast on its own; over both intervals the two reads are 10000 us.
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    for (int64_t us : {5000, 8000, 2000}) tickWithInterval(r, us);
    EXPECT_EQ(Peer::detectCount(r), 2u) << "the short interval joins the one before";
    tickWithInterval(r, 5000);
    EXPECT_EQ(log.count(kTag, "guess: 192000 -> 192000\n"), 1u);
    EXPECT_EQ(Peer::sampleRate(r), 192000u);

    // Two short intervals in a row are no late completion: the sequence restarts.
    sp<TevCastReader> r2 = startedReader();
    for (int64_t us : {5000, 8000, 2000, 2000}) tickWithInterval(r2, us);
    EXPECT_EQ(Peer::detectCount(r2), 0u);
}

TEST_F(TevCastReaderTest, CompletionsThatDriftLateDoNotLockTheNeighbour) {
    // A 192000 Hz signal (5000 us per read) whose completions come 56, 255 and 451 us late:
    // 2880 frames in 15451 us is 186395, inside the 176400 band. A 176400 Hz stream would need
    // completions up to 875 us late to look like this; the band's rate does not explain them
    // best, so a fresh set of intervals must confirm the band first.
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    for (int64_t us : {5056, 5199, 5196}) tickWithInterval(r, us);
    EXPECT_EQ(log.countContaining(kTag, "guess:"), 0u);
    EXPECT_EQ(log.countContaining(kTag, "samplerate locked"), 0u);
    EXPECT_EQ(Peer::detectCount(r), 0u) << "a fresh set of intervals is needed";
    for (int i = 0; i < 3; i++) tickWithInterval(r, 5000);
    EXPECT_EQ(log.count(kTag, "guess: 192000 -> 192000\n"), 1u);
    EXPECT_EQ(log.countContaining(kTag, "guess:"), 1u);
    EXPECT_EQ(Peer::sampleRate(r), 192000u);
}

TEST_F(TevCastReaderTest, ASteadyMeanNearerTheNeighbourLocksItsBandWhenConfirmed) {
    // 186399 is in the 176400 band but nearer 192000: one set of intervals is not enough.
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    lockWith(r, 186399);
    EXPECT_EQ(log.countContaining(kTag, "guess:"), 0u);
    lockWith(r, 186399);
    EXPECT_EQ(log.count(kTag, "guess: 186399 -> 176400\n"), 1u);
    EXPECT_EQ(Peer::sampleRate(r), 176400u);
}

TEST_F(TevCastReaderTest, FailedReadKeepsTheSequenceAndRestartsTheTimeline) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    tickWithInterval(r, 11338);  // 84670: 88200 band
    tickWithInterval(r, 11338);
    std::string expected = std::string("onDetecting: Error capturing sample, ") +
                           pcm_get_error(Peer::detectPcm(r)) + "\n";
    failedRead();
    Peer::detect(r);
    EXPECT_EQ(log.count(kTag, expected, ANDROID_LOG_ERROR), 1u);
    EXPECT_EQ(Peer::detectCount(r), 2u);
    EXPECT_NE(Peer::detectPcm(r), nullptr);
    // The read after the failure only starts the timeline again, and whether it waited for the
    // card is unknown, so the interval after it does not count either; the next one locks.
    tickWithInterval(r, 11338);
    tickWithInterval(r, 11338);
    EXPECT_EQ(Peer::detectCount(r), 2u);
    tickWithInterval(r, 11338);
    EXPECT_EQ(log.count(kTag, "samplerate locked: 88200\n"), 1u);
}

TEST_F(TevCastReaderTest, LostSignalResetsButKeepsTheStream) {
    sp<TevCastReader> r = startedReader();
    tickWithEstimate(r, 176400);
    tickWithEstimate(r, 176400);
    ASSERT_EQ(Peer::detectCount(r), 2u);
    commands();
    int reads = gScript.reads;
    int clock = gScript.clockCalls;

    setSignal(false);
    Peer::detect(r);
    EXPECT_EQ(Peer::detectCount(r), 0u);
    EXPECT_FALSE(Peer::rateLocked(r));
    EXPECT_EQ(Peer::lockedRate(r), 0u);
    EXPECT_NE(Peer::detectPcm(r), nullptr) << "the stream stays open without a signal";
    EXPECT_EQ(gScript.reads, reads + 1) << "an open stream is read once without a signal";
    EXPECT_EQ(gScript.clockCalls, clock) << "nothing is timed without a signal";

    // When the signal returns the next tick measures at once, without a new stream; the idle
    // clock's completions are no timeline for the signal, so that read starts a new one.
    setSignal(true);
    reads = gScript.reads;
    tickWithEstimate(r, 176400);
    EXPECT_EQ(gScript.reads, reads + 1) << "no first-read of a new stream when the signal returns";
    tickWithEstimate(r, 176400);
    EXPECT_EQ(Peer::detectCount(r), 0u);
    tickWithEstimate(r, 176400);
    EXPECT_EQ(Peer::detectCount(r), 1u);
    EXPECT_EQ(mNode->opens().size(), 1u) << "no new detectConfig when the signal returns";
    EXPECT_TRUE(commands().empty());
}

TEST_F(TevCastReaderTest, NoSignalBeforeTheStreamOpensNothing) {
    setSignal(false);
    sp<TevCastReader> r = startedReader();
    Peer::detect(r);
    EXPECT_EQ(gScript.reads, 0);
    EXPECT_TRUE(mNode->opens().empty());
    EXPECT_TRUE(commands().empty());
}

TEST_F(TevCastReaderTest, DetectConfigFailureMutesLogsAndRetries) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    pcm_test_fail_next_open("device busy");
    Peer::detect(r);
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"}) << "mute even when open fails";
    EXPECT_EQ(log.count("tinyalsa_utils",
                        "tinyalsa_config_input: PCM card 0, device 0 is not ready (device busy)\n",
                        ANDROID_LOG_ERROR),
              1u);
    EXPECT_EQ(log.count(kTag, "onDetecting: detect config failed, ret = -2\n", ANDROID_LOG_ERROR),
              1u);
    EXPECT_EQ(Peer::detectPcm(r), nullptr);
    EXPECT_EQ(gScript.reads, 0);
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles);

    firstCompletion();
    timedRead(20000);
    Peer::detect(r);
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"}) << "each retry mutes again";
    EXPECT_NE(Peer::detectPcm(r), nullptr);
    EXPECT_EQ(Peer::detectCount(r), 1u);
    EXPECT_EQ(log.countContaining(kTag, "detect config failed"), 1u) << "one failure, one line";
}

TEST_F(TevCastReaderTest, MissingCommandFileIsSkippedSilently) {
    LogCapture log;
    std::filesystem::remove(mRoot.path() + "/proc/tevra_driver");
    sp<TevCastReader> r = startedReader();
    lockWith(r, 48000);
    EXPECT_EQ(Peer::sampleRate(r), 48000u) << "detection goes on without the command file";
    for (const LogLine& l : log.lines()) {
        EXPECT_EQ(l.text.find("CS_MUTE"), std::string::npos) << l.text;
        EXPECT_NE(l.prio, ANDROID_LOG_ERROR) << l.tag << ": " << l.text;
    }
    mReader.clear();
}

TEST_F(TevCastReaderTest, TickAfterStopDoesNothing) {
    sp<TevCastReader> r = startedReader();
    Peer::stop(r);
    Peer::detect(r);
    Peer::capture(r);
    EXPECT_EQ(gScript.reads, 0);
    EXPECT_TRUE(mNode->opens().empty());
}

// ---- capture ----

TEST_F(TevCastReaderTest, CaptureStreamAndReadSizePerRate) {
    struct Case {
        uint32_t estimate;
        unsigned int rate;
        unsigned int period;
        unsigned int bytes;
    };
    const std::vector<Case> cases{
            {44100, 44100, 448, 3584}, {48000, 48000, 480, 3840},     {88200, 88200, 896, 7168},
            {96000, 96000, 960, 7680}, {176400, 176400, 1776, 14208}, {192000, 192000, 1920, 15360},
    };
    for (const auto& c : cases) {
        sp<TevCastReader> r = startedReader();
        lockWith(r, c.estimate);
        ASSERT_EQ(Peer::sampleRate(r), c.rate) << "case " << c.rate;
        size_t before = mNode->opens().size();
        Peer::capture(r);
        auto opens = mNode->opens();
        ASSERT_EQ(opens.size(), before + 1) << "case " << c.rate;
        EXPECT_EQ(opens.back().rate, c.rate) << "case " << c.rate;
        EXPECT_EQ(opens.back().periodSize, c.period) << "case " << c.rate;
        EXPECT_EQ(opens.back().periodCount, 3u) << "case " << c.rate;
        EXPECT_EQ(opens.back().channels, 2u) << "case " << c.rate;
        EXPECT_EQ(opens.back().format, PCM_FORMAT_S24_LE) << "case " << c.rate;
        EXPECT_EQ(Peer::captureBufferSize(r), c.bytes) << "case " << c.rate;

        Peer::sinkReady(r);
        Peer::capture(r);
        auto frames = drainInput();
        ASSERT_EQ(frames.size(), 2u) << "case " << c.rate;
        EXPECT_TRUE(isFormatFrame(frames[0], static_cast<int>(c.rate))) << "case " << c.rate;
        EXPECT_EQ(frames[1]->type, DATA_FRAME_TYPE_AUDIO) << "case " << c.rate;
        EXPECT_EQ(frames[1]->size, c.bytes) << "case " << c.rate;
        freeAll(frames);
        mReader.clear();
    }
}

TEST_F(TevCastReaderTest, BlocksBeforeSinkReadyAreDroppedThenQueuedAfterUnmute) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    lockWith(r, 48000);
    commands();
    Peer::capture(r);  // read 0
    Peer::capture(r);  // read 1
    auto frames = drainInput();
    ASSERT_EQ(frames.size(), 1u) << "blocks before the sink is ready must be dropped";
    EXPECT_TRUE(isFormatFrame(frames[0], 48000));
    freeAll(frames);
    EXPECT_TRUE(commands().empty()) << "captureConfig sends no command";

    Peer::sinkReady(r);
    EXPECT_EQ(log.count(kTag, "TevCastReader::onAudioSinkReady\n", ANDROID_LOG_INFO), 1u);
    EXPECT_TRUE(Peer::audioSinkReady(r));
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 0"});

    Peer::capture(r);  // read 2
    Peer::capture(r);  // read 3
    frames = drainInput();
    ASSERT_EQ(frames.size(), 2u);
    for (size_t n = 0; n < frames.size(); n++) {
        ASSERT_EQ(frames[n]->size, 3840u);
        EXPECT_EQ(frames[n]->format, -1);
        const auto* words = reinterpret_cast<const uint32_t*>(frames[n]->data);
        uint32_t readIndex = static_cast<uint32_t>(2 + n);
        for (uint32_t i = 0; i < 3840 / 4; i++) {
            ASSERT_EQ(words[i], (readIndex << 16) | i) << "frame " << n << " word " << i;
        }
    }
    freeAll(frames);
}

TEST_F(TevCastReaderTest, SignalLostWhileCapturing) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    lockWith(r, 48000);
    Peer::sinkReady(r);
    Peer::capture(r);
    Peer::capture(r);
    ASSERT_NE(Peer::capturePcm(r), nullptr);
    for (int i = 0; i < 3; i++) {
        mOutput->enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, nullptr, 16));
    }
    commands();

    setSignal(false);
    Peer::capture(r);
    EXPECT_EQ(log.count(kTag, "onCapturing no signal\n", ANDROID_LOG_INFO), 1u);
    EXPECT_FALSE(mOutput->isReadable()) << "output queue not emptied";
    auto frames = drainInput();
    ASSERT_EQ(frames.size(), 1u) << "input must hold only the break";
    EXPECT_TRUE(isEmptyAudioFrame(frames[0]));
    freeAll(frames);
    EXPECT_FALSE(Peer::audioSinkReady(r));
    EXPECT_EQ(Peer::capturePcm(r), nullptr);
    EXPECT_EQ(Peer::captureBufferSize(r), 0u);
    EXPECT_EQ(Peer::sampleRate(r), 0u) << "no rate until the next lock";
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"});
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles);

    // Detection again from scratch; the next frame is the format frame of the new lock.
    setSignal(true);
    size_t opens = mNode->opens().size();
    lockWith(r, 96000);
    EXPECT_EQ(mNode->opens().size(), opens + 1);
    EXPECT_EQ(mNode->opens()[opens].rate, 192000u);
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"});
    Peer::capture(r);  // sink not ready again: dropped
    frames = drainInput();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(isFormatFrame(frames[0], 96000));
    freeAll(frames);
}

TEST_F(TevCastReaderTest, FullOutputQueueRedetects) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    lockWith(r, 48000);
    Peer::sinkReady(r);
    Peer::capture(r);
    auto first = drainInput();
    ASSERT_EQ(first.size(), 2u) << "format frame and one block";
    freeAll(first);
    // A single frame at the byte bound makes the output queue full.
    mOutput->enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, nullptr, 10485760));
    ASSERT_TRUE(mOutput->isFull());
    commands();

    Peer::capture(r);
    EXPECT_EQ(log.count(kTag, "Output Queue is full, samplerate detect wrong? re-detect\n",
                        ANDROID_LOG_INFO),
              1u);
    EXPECT_FALSE(mOutput->isReadable());
    auto frames = drainInput();
    ASSERT_EQ(frames.size(), 1u) << "the block just read must not be queued";
    EXPECT_TRUE(isEmptyAudioFrame(frames[0]));
    freeAll(frames);
    EXPECT_FALSE(Peer::audioSinkReady(r));
    EXPECT_EQ(Peer::capturePcm(r), nullptr);
    EXPECT_EQ(Peer::sampleRate(r), 0u);
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"});

    lockWith(r, 44100);
    frames = drainInput();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(isFormatFrame(frames[0], 44100));
    freeAll(frames);
}

TEST_F(TevCastReaderTest, CaptureConfigFailureRetriesWithTheHelpersLine) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    lockWith(r, 48000);
    auto format = drainInput();
    freeAll(format);
    mNode->refuseNext(1);
    Peer::capture(r);
    EXPECT_EQ(log.count("tinyalsa_utils",
                        "tinyalsa_config_input: PCM card 0, device 0 is not ready (device busy)\n",
                        ANDROID_LOG_ERROR),
              1u);
    EXPECT_EQ(log.count(kTag, "onCapturing: capture config failed, ret = -2\n", ANDROID_LOG_ERROR),
              1u);
    EXPECT_EQ(Peer::capturePcm(r), nullptr);
    EXPECT_EQ(Peer::sampleRate(r), 48000u) << "a failed setup keeps the locked rate";

    Peer::capture(r);
    EXPECT_NE(Peer::capturePcm(r), nullptr);
    EXPECT_EQ(log.countContaining(kTag, "capture config failed"), 1u);
}

TEST_F(TevCastReaderTest, CaptureReadErrorKeepsTheStream) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    lockWith(r, 48000);
    Peer::sinkReady(r);
    Peer::capture(r);
    auto frames = drainInput();
    freeAll(frames);
    struct pcm* pcm = Peer::capturePcm(r);
    size_t opens = mNode->opens().size();

    pcm_test_fail_next_read(-1, EIO);
    Peer::capture(r);
    EXPECT_EQ(log.count(kTag, "onCapturing: Error capturing sample\n", ANDROID_LOG_ERROR), 1u);
    frames = drainInput();
    EXPECT_TRUE(frames.empty()) << "a failed read queues nothing";
    freeAll(frames);
    EXPECT_EQ(Peer::capturePcm(r), pcm);

    Peer::capture(r);
    EXPECT_EQ(mNode->opens().size(), opens) << "the stream stays open after a read error";
    frames = drainInput();
    EXPECT_EQ(frames.size(), 1u);
    freeAll(frames);
}

TEST_F(TevCastReaderTest, RateWatchJudgesTheDeliveredRate) {
    // Locked at 48000 Hz: one read is 480 frames, 10000 us at the locked rate. Each step is a
    // tick that runs lateUs after the previous completion and whose read takes readUs.
    struct Step {
        int64_t lateUs;
        int64_t readUs;
    };
    struct Case {
        const char* name;
        std::vector<Step> prefix;
        std::vector<Step> pattern;
        unsigned int measured;  // 0: the watch must stay quiet
    };
    std::vector<Step> stalls(20, Step{0, 10000});
    // 40 ms without a read, then reads from the backlog: the card's buffer overran meanwhile.
    stalls.push_back({40000, 100});
    // One completion 9 ms late, right where a window ends: that window looks slow and the next
    // one fast.
    std::vector<Step> lateEdge(20, Step{0, 10000});
    lateEdge.push_back({0, 19000});
    lateEdge.push_back({0, 1000});
    const std::vector<Case> cases{
            {"on pace", {}, {{0, 10000}}, 0},
            {"jitter", {}, {{0, 4000}, {0, 16000}}, 0},
            {"late ticks whose reads still wait", {}, {{3000, 7000}}, 0},
            {"clock 300 ppm slow", {}, {{0, 10003}}, 0},
            {"slow first reads after the lock", {{0, 60000}, {0, 30000}}, {{0, 10000}}, 0},
            {"overruns that lose frames", {}, stalls, 0},
            {"a late completion at a window's end", lateEdge, {{0, 10000}}, 0},
            {"44100 Hz signal", {}, {{0, 10884}}, 44101},
            {"192000 Hz signal", {}, {{0, 2500}}, 192000},
    };
    for (const auto& c : cases) {
        LogCapture log;
        sp<TevCastReader> r = startedReader();
        lockWith(r, 48000);
        Peer::sinkReady(r);
        commands();
        std::vector<Step> steps = c.prefix;
        while (steps.size() < 600) steps.insert(steps.end(), c.pattern.begin(), c.pattern.end());
        size_t ticks = 0;
        for (const Step& step : steps) {
            if (log.countContaining(kTag, "rate changed") > 0) break;
            lateRead(step.lateUs, step.readUs);
            Peer::capture(r);
            ticks++;
        }
        auto frames = drainInput();
        if (c.measured == 0) {
            EXPECT_EQ(log.countContaining(kTag, "rate changed"), 0u) << "case " << c.name;
            EXPECT_NE(Peer::capturePcm(r), nullptr) << "case " << c.name;
            EXPECT_TRUE(commands().empty()) << "case " << c.name;
        } else {
            std::string line =
                    "rate changed: locked 48000, measured " + std::to_string(c.measured) + "\n";
            EXPECT_EQ(log.count(kTag, line, ANDROID_LOG_INFO), 1u) << "case " << c.name;
            // Two windows of the new rate, less than half a second.
            EXPECT_GE(ticks * 480 * 1000 / c.measured, 400u) << "case " << c.name;
            EXPECT_LE(ticks * 480 * 1000 / c.measured, 500u) << "case " << c.name;
            // Back to detection exactly as on a lost signal.
            ASSERT_FALSE(frames.empty()) << "case " << c.name;
            EXPECT_TRUE(isEmptyAudioFrame(frames.back())) << "case " << c.name;
            EXPECT_FALSE(Peer::audioSinkReady(r)) << "case " << c.name;
            EXPECT_EQ(Peer::capturePcm(r), nullptr) << "case " << c.name;
            EXPECT_EQ(Peer::sampleRate(r), 0u) << "case " << c.name;
            EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"}) << "case " << c.name;
            size_t opens = mNode->opens().size();
            tickWithInterval(r, 960000000 / c.measured);
            ASSERT_EQ(mNode->opens().size(), opens + 1) << "case " << c.name;
            EXPECT_EQ(mNode->opens().back().rate, 192000u) << "detection again, case " << c.name;
        }
        freeAll(frames);
        mReader.clear();
    }
}

TEST_F(TevCastReaderTest, CaptureReadFailuresLogOnceThenGiveTheStreamUp) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    lockWith(r, 48000);
    Peer::sinkReady(r);
    timedRead(10000);
    Peer::capture(r);
    struct pcm* pcm = Peer::capturePcm(r);
    ASSERT_NE(pcm, nullptr);
    auto frames = drainInput();
    freeAll(frames);
    commands();

    // Failures 50 ms apart: the stream is kept while they last less than 200 ms.
    for (int i = 0; i < 4; i++) {
        failedRead();
        Peer::capture(r);
        gScript.nowUs += 50000;
        EXPECT_EQ(Peer::capturePcm(r), pcm) << "failure " << i;
    }
    EXPECT_EQ(log.count(kTag, "onCapturing: Error capturing sample\n", ANDROID_LOG_ERROR), 1u)
            << "only the first failure of an episode is logged as it is";
    EXPECT_TRUE(drainInput().empty());
    EXPECT_TRUE(commands().empty());

    failedRead();
    Peer::capture(r);
    EXPECT_EQ(log.count(kTag, "onCapturing: reads keep failing, releasing the capture stream\n",
                        ANDROID_LOG_WARN),
              1u);
    EXPECT_EQ(Peer::capturePcm(r), nullptr);
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles);
    frames = drainInput();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(isEmptyAudioFrame(frames[0]));
    freeAll(frames);
    EXPECT_FALSE(Peer::audioSinkReady(r));
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"});
    EXPECT_EQ(log.countContaining(kTag, "repeated"), 0u);

    // Detection opens a new stream; its first good read ends the episode with the count.
    size_t opens = mNode->opens().size();
    tickWithInterval(r, 20000);
    EXPECT_EQ(mNode->opens().size(), opens + 1);
    EXPECT_EQ(log.count(kTag, "onCapturing: Error capturing sample repeated 4 times\n",
                        ANDROID_LOG_ERROR),
              1u);
    EXPECT_EQ(log.countContaining(kTag, "Error capturing sample"), 2u);
}

TEST_F(TevCastReaderTest, RepeatedFailuresAreSummedUpEveryFewSeconds) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    openDetection(r);
    // A measurement read that fails every 100 ms for 12 s, the stream given up and reopened
    // every 200 ms meanwhile.
    gScript.failMeasuring = true;
    for (int i = 0; i < 120; i++) {
        gScript.times.push_back(gScript.nowUs);
        gScript.times.push_back(gScript.nowUs);
        Peer::detect(r);
        gScript.nowUs += 100000;
    }
    size_t first = log.count(kTag, std::string("onDetecting: Error capturing sample, ") + "\n");
    size_t lines = log.countContaining(kTag, "onDetecting: Error capturing sample");
    EXPECT_LE(first, 1u);
    EXPECT_GE(lines, 3u) << "a summary every 5 s";
    EXPECT_LE(lines, 4u) << "a summary at most every 5 s";
    EXPECT_GE(mNode->opens().size(), 20u) << "the failing stream is given up and reopened";
}

TEST_F(TevCastReaderTest, StopWhileCapturingReleasesAndMutes) {
    sp<TevCastReader> r = startedReader();
    lockWith(r, 48000);
    Peer::sinkReady(r);
    Peer::capture(r);
    commands();
    Peer::stop(r);
    EXPECT_FALSE(Peer::started(r));
    EXPECT_FALSE(Peer::audioSinkReady(r));
    EXPECT_EQ(Peer::capturePcm(r), nullptr);
    EXPECT_EQ(Peer::audioStateFd(r), -1);
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles);
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"});
    auto frames = drainInput();
    freeAll(frames);
}

// ---- fixed-rate mode ----

TEST_F(TevCastReaderTest, FixedRateModeCapturesAt44100WithoutAudioState) {
    removeAudioState();
    sp<TevCastReader> r = makeReader();
    r->setIsExistSignal(false);
    Peer::start(r);
    EXPECT_TRUE(Peer::started(r));
    EXPECT_EQ(Peer::audioStateFd(r), -1);
    EXPECT_TRUE(Peer::rateLocked(r));
    EXPECT_EQ(Peer::lockedRate(r), 44100u);
    EXPECT_EQ(Peer::sampleRate(r), 44100u);
    Peer::capture(r);
    auto opens = mNode->opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].rate, 44100u);
    EXPECT_EQ(opens[0].periodSize, 448u);
    Peer::sinkReady(r);
    Peer::capture(r);
    auto frames = drainInput();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(isFormatFrame(frames[0], 44100));
    EXPECT_EQ(frames[1]->size, 3584u);
    freeAll(frames);
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 0"}) << "no detection, no mute";
}

TEST_F(TevCastReaderTest, FixedRateModeStartsOverOnFullOutputQueue) {
    LogCapture log;
    sp<TevCastReader> r = makeReader();
    r->setIsExistSignal(false);
    Peer::start(r);
    Peer::sinkReady(r);
    Peer::capture(r);
    auto frames = drainInput();
    freeAll(frames);
    mOutput->enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, nullptr, 10485760));
    commands();

    Peer::capture(r);
    EXPECT_EQ(log.count(kTag, "Output Queue is full, samplerate detect wrong? re-detect\n"), 1u);
    EXPECT_FALSE(mOutput->isReadable());
    EXPECT_FALSE(Peer::audioSinkReady(r));
    frames = drainInput();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(isEmptyAudioFrame(frames[0]));
    EXPECT_TRUE(isFormatFrame(frames[1], 44100)) << "the renderer needs a format frame to reopen";
    freeAll(frames);
    EXPECT_EQ(Peer::sampleRate(r), 44100u);
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"});

    // Capture goes on after the next handshake.
    Peer::capture(r);
    Peer::sinkReady(r);
    Peer::capture(r);
    frames = drainInput();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->size, 3584u);
    freeAll(frames);
    EXPECT_EQ(mNode->opens().size(), 2u);
}

}  // namespace
