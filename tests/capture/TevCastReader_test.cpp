// The reader's handlers driven on the test thread against a fake board: a temporary root with the
// audio_state file, the command file as a FIFO, and a capture node that plays a source at a chosen
// rate on a fake clock (each read moves the clock by the time its frames take) or fails reads when
// told. The rules of detection and of the rate watch are the pure classes' (RateDetector_test,
// RateWatch_test); here is what the handlers do around them: streams, commands, frames and logs.

#define LOG_TAG "TevCastReader_test"
#include "capture/TevCastReader.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hwproto/hwproto.h>
#include <media/stagefright/foundation/AMessage.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <testing/FakeClock.h>
#include <testing/HwprotoServer.h>
#include <testing/LogCapture.h>
#include <testing/TempRoot.h>
#include <testing/timing.h>
#include <tinyalsa/asoundlib.h>
#include <tinyalsa/host_test.h>
#include <unistd.h>
#include <utils/Log.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "frames/DataFrameQueue.h"
#include "frames/DataFrameUtils.h"
#include "platform/settings.h"

using quenvar::testing::LogCapture;
using quenvar::testing::LogLine;

namespace android {

// Delivers the reader's messages on the test thread: there is no looper, so the reader's own
// re-posts go nowhere and each tick runs exactly when a test says.
struct TevCastReaderPeer {
    // Calls the handler synchronously, so when this returns the tick is over and a test can check
    // its effects. The generation is the caller's, which lets a test pass one the reader has
    // already left behind.
    static void deliver(const sp<TevCastReader>& r, uint32_t what, int32_t generation) {
        sp<AMessage> msg = new AMessage(what, r.get());
        msg->setInt32("generation", generation);
        r->onMessageReceived(msg);
    }
    // Stamps the message with the reader's generation at the moment of the call, so it gets past
    // the stale check even after stop() has moved the generation on.
    static void deliver(const sp<TevCastReader>& r, uint32_t what) {
        deliver(r, what, r->mGeneration);
    }
    // Leaves the generation field out of the message altogether, for the test that such a message
    // is treated like one of generation 0.
    static void deliverBare(const sp<TevCastReader>& r, uint32_t what) {
        r->onMessageReceived(new AMessage(what, r.get()));
    }
    static void start(const sp<TevCastReader>& r) { deliver(r, TevCastReader::kWhatStart); }
    // Runs the stop handler itself. TevCastReader::stop() is a different thing here: it moves the
    // generation on, but with no looper its message never reaches the handler.
    static void stop(const sp<TevCastReader>& r) { deliver(r, TevCastReader::kWhatStop); }
    static void detect(const sp<TevCastReader>& r) { deliver(r, TevCastReader::kWhatDetect); }
    static void capture(const sp<TevCastReader>& r) { deliver(r, TevCastReader::kWhatCapture); }
    static void sinkReady(const sp<TevCastReader>& r) {
        deliver(r, TevCastReader::kWhatAudioSinkReady);
    }
    // Message ids for tests that choose the generation themselves through deliver() or
    // deliverBare().
    static constexpr uint32_t kDetect = TevCastReader::kWhatDetect;
    static constexpr uint32_t kCapture = TevCastReader::kWhatCapture;
};

}  // namespace android

namespace {

using android::AMessage;
using android::FakeClock;
using android::sp;
using android::TevCastReader;
using Peer = android::TevCastReaderPeer;
using quenvar::testing::HwprotoServer;
using quenvar::testing::TempRoot;
using quenvar::testing::waitUntil;
using namespace std::chrono_literals;

// Tag of the reader's own log lines. This file logs under another LOG_TAG, so counting by kTag
// leaves the test's lines and those of tinyalsa_utils out.
const char* kTag = "TevCastReader";

// Accepts every open (unless told to refuse) and answers each read with words that name it:
// (read index << 16) | word index, counted per connection. Each read moves the clock by the time a
// source at rate() takes to fill it; a read told to fail answers EIO at once.
class FakeCaptureNode : public HwprotoServer {
  public:
    struct Open {
        uint32_t rate, channels, periodSize, periodCount;
        int32_t format;
    };

    FakeCaptureNode(const std::string& path, FakeClock* clock) : mClock(clock) { listen(path); }
    // Stopping belongs here and not in the base destructor, because serve() uses members of this
    // class that are already gone by the time the base is destroyed.
    ~FakeCaptureNode() { stop(); }

    bool ok() const { return listening(); }
    // Returns a copy taken under the lock, so a test can keep and index the list while the serving
    // side goes on adding to it. Refused opens are not in it.
    std::vector<Open> opens() const {
        std::lock_guard<std::mutex> g(mLock);
        return mOpens;
    }
    // The next n opens get EBUSY. Set it after a lock if the capture stream is meant: otherwise
    // the measurement stream's open uses the refusal up.
    void refuseNext(int n) { mRefuse = n; }
    void setRate(double rate) { mRate = rate; }
    // Replaces the number of failures still due and does not add to it, so failReads(0) ends a
    // failing phase early.
    void failReads(int n) { mFail = n; }
    int reads() const { return mReads; }
    uint32_t lastReadBytes() const { return mLastBytes; }

  private:
    // Handles one connection from its open request to its end. A refused open ends the connection
    // after the reply; an accepted one is followed by a loop that answers reads until the peer
    // closes, sends something other than a read, or a write fails.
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
            // Recorded before the reply goes out, so a test whose open has just returned already
            // finds the entry in opens().
            mOpens.push_back({req.rate, req.channels, req.periodSize, req.periodCount, req.format});
        }
        hwproto::writeFull(fd, &reply, sizeof(reply));
        std::vector<uint32_t> words;
        // Lives as long as the connection, so the capture stream counts from 0 again although the
        // measurement stream was read before it.
        uint32_t readIndex = 0;
        hwproto::MsgHeader h{};
        while (hwproto::readFull(fd, &h, sizeof(h))) {
            if (h.type != hwproto::kRead) break;
            // Counted before the answer is sent and before the failure check: reads() includes
            // failed reads and is up to date once the reader has its answer.
            mReads++;
            mLastBytes = h.bytes;
            if (mFail > 0) {
                mFail--;
                // A failed read carries no data, leaves the clock where it is and does not use up
                // a read index. Tests that need time to pass during failures advance the clock
                // themselves.
                hwproto::MsgHeader ans{hwproto::kData, 0, EIO, 0};
                if (!hwproto::writeFull(fd, &ans, sizeof(ans))) break;
                continue;
            }
            // A frame is 8 bytes, two channels of 4 bytes each. A read of 7680 bytes is 960
            // frames, which at 48000 take 20000 us. The clock moves before the answer is written,
            // so the reader sees the later time as soon as its read returns.
            mClock->advance(static_cast<int64_t>(h.bytes / 8 * 1e6 / mRate.load()));
            words.assign(h.bytes / 4, 0);
            // The largest block, 15360 bytes, has 3840 words, so the word index stays clear of the
            // upper 16 bits. Word 5 of read 2 is 0x20005, which shows up lost, repeated or shifted
            // data.
            for (uint32_t i = 0; i < words.size(); i++) words[i] = (readIndex << 16) | i;
            readIndex++;
            hwproto::MsgHeader ans{hwproto::kData, h.bytes, 0, 0};
            if (!hwproto::writeFull(fd, &ans, sizeof(ans)) ||
                !hwproto::writeFull(fd, words.data(), h.bytes)) {
                break;
            }
        }
    }

    // Not owned. The fixture drops the node in TearDown, while its clock member still exists.
    FakeClock* mClock;
    // The knobs and counters are atomic because the test thread sets and reads them while serve()
    // runs on the node's side. The list of opens needs the mutex instead.
    std::atomic<double> mRate{48000};
    std::atomic<int> mRefuse{0};
    std::atomic<int> mFail{0};
    std::atomic<int> mReads{0};
    std::atomic<uint32_t> mLastBytes{0};
    mutable std::mutex mLock;
    std::vector<Open> mOpens;
};

// Counts directory entries, so the result includes "." and "..", and the descriptor opendir itself
// uses. The surplus is the same in each call, so compare two results and do not take one as a true
// count. Returns 0 if the directory cannot be opened.
size_t openFds() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) n++;
        closedir(d);
    }
    return n;
}

// A format frame announces a rate and carries no payload, so the null data and zero size are
// checked as strictly as the rate itself.
bool isFormatFrame(const DataFrame* f, int rate) {
    return f != nullptr && f->type == DATA_FRAME_TYPE_FORMAT && f->format == 4 &&
           f->sampleRate == rate && f->channels == 2 && f->data == nullptr && f->size == 0;
}

// The marker the reader queues when it breaks off capture: typed as audio but without a single
// byte. A real block fails this check by its size.
bool isEmptyAudioFrame(const DataFrame* f) {
    return f != nullptr && f->type == DATA_FRAME_TYPE_AUDIO && f->data == nullptr && f->size == 0;
}

// Holds the fake board and both queues for one test. Helpers such as capturing() and setSignal()
// use ASSERT, which returns from the helper and not from the test, so a test goes on after a
// failure inside them.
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
        // Signal is present by default, which also creates audio_state; tests of its absence
        // remove the file afterwards.
        setSignal(true);
        // Card 0 and device 0 have to agree with the node's file name pcmC0D0c below, or the
        // reader's opens would not reach the fake.
        capture_card = 0;
        capture_device = 0;
        pcm_test_reset();
        mNode = std::make_unique<FakeCaptureNode>(mRoot.path() + "/dev/snd/pcmC0D0c", &mClock);
        ASSERT_TRUE(mNode->ok());
        // The reader gets these as plain pointers and the fixture deletes them, so they have to
        // outlive it. The last argument, 10485760, is the byte bound that tests use to fill the
        // output queue with a single frame.
        mInput = new DataFrameQueue("input", 65536, 10485760);
        mOutput = new DataFrameQueue("output", 65536, 10485760);
        // Baseline for the checks on open streams: tests expect this value or this value plus one,
        // not an absolute 0 or 1.
        mLiveHandles = pcm_test_live_handles();
    }

    void TearDown() override {
        // The reader goes first: its destructor still writes a mute command, and it was given the
        // queues and the clock. Queues, node and command descriptor follow once nothing uses them.
        mReader.clear();
        delete mInput;
        delete mOutput;
        mNode.reset();
        pcm_test_reset();
        // Closed last, so that the FIFO still has a reading side when the reader's destructor
        // opens it to mute.
        if (mCommandFd >= 0) close(mCommandFd);
    }

    // The fixture keeps one reference and hands out another. The reader is destroyed when both are
    // gone, so clearing mReader alone does not destroy it while a test still holds r.
    sp<TevCastReader> makeReader() {
        mReader = new TevCastReader(mInput, mOutput, new AMessage(5, nullptr), mClock);
        return mReader;
    }

    // A started reader in signal mode, before its first detection tick.
    sp<TevCastReader> startedReader() {
        sp<TevCastReader> r = makeReader();
        Peer::start(r);
        return r;
    }

    void setSignal(bool on) {
        std::string path = mRoot.path() + "/sys/devices/platform/tevra-driver/audio_state";
        // Truncates the existing file and does not replace it, so a descriptor the reader already
        // holds refers to the same file and can see the new state.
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
            // The descriptor is non-blocking, so an empty FIFO makes read() return -1 and ends the
            // loop instead of hanging the test.
            ssize_t n = read(mCommandFd, buf, sizeof(buf));
            if (n <= 0) break;
            mPending.insert(mPending.end(), buf, buf + n);
        }
        std::vector<std::string> out;
        while (mPending.size() >= 32) {
            // strnlen stops at 32, so a command that fills its whole record without a terminator
            // is still read within bounds. For "CS_MUTE 1", 9 characters, the loop below then
            // wants bytes 9 to 31 to be zero.
            std::string text(reinterpret_cast<const char*>(mPending.data()),
                             strnlen(reinterpret_cast<const char*>(mPending.data()), 32));
            for (size_t i = text.size(); i < 32; i++) {
                EXPECT_EQ(mPending[i], 0) << "mute command not zero-padded: " << text;
            }
            out.push_back(text);
            mPending.erase(mPending.begin(), mPending.begin() + 32);
        }
        // Whatever is left is shorter than a record, so some write was not a multiple of 32 bytes.
        // The rest stays in mPending and would shift the commands of the next call too.
        EXPECT_TRUE(mPending.empty()) << "a command of other than 32 bytes";
        return out;
    }

    // Takes every frame out of the input queue (the caller frees them).
    std::vector<DataFrame*> drainInput() {
        // Ownership passes to the caller with each dequeue; pair it with freeAll(), also where the
        // frames themselves are of no interest.
        std::vector<DataFrame*> out;
        DataFrame* f = nullptr;
        while (mInput->dequeue(&f) == 0 && f != nullptr) out.push_back(f);
        return out;
    }

    static void freeAll(std::vector<DataFrame*>& frames) {
        for (DataFrame* f : frames) DataFrameUtils::FreeDataFrame(f);
        frames.clear();
    }

    // Detection ticks against a source at rate until the reader locks (the format frame's rate,
    // left in the queue), or 0 after 20 ticks.
    int lockWith(const sp<TevCastReader>& r, double rate) {
        // The rate stays set after the lock, so a following capture sees a source at the same
        // speed unless the test changes it.
        mNode->setRate(rate);
        // A steady source locks on the third tick of a new stream; the bound of 20 leaves room for
        // a detector that has to get over earlier values and still ends a test that never locks.
        for (int i = 0; i < 20; i++) {
            Peer::detect(r);
            if (r->stats().lockedRate.get() != 0)
                return static_cast<int>(r->stats().lockedRate.get());
        }
        return 0;
    }

    // Locked at rate with the sink ready and the first block read; the queue and commands drained.
    void capturing(const sp<TevCastReader>& r, int rate) {
        // rate has to be one the detector reports as it is, since the same number is used for the
        // source and for the expected lock.
        ASSERT_EQ(lockWith(r, rate), rate);
        // Ready before the first capture tick, so that block is queued and not dropped. The
        // commands thrown away at the end are the mute from detection and the unmute sent here.
        Peer::sinkReady(r);
        Peer::capture(r);
        auto frames = drainInput();
        freeAll(frames);
        commands();
    }

    TempRoot mRoot{"quenvar-reader"};
    FakeClock mClock;
    int mCommandFd = -1;
    // Bytes read from the FIFO but not yet split into commands; empty between calls as long as
    // each write was a whole record.
    std::vector<unsigned char> mPending;
    std::unique_ptr<FakeCaptureNode> mNode;
    DataFrameQueue* mInput = nullptr;
    DataFrameQueue* mOutput = nullptr;
    sp<TevCastReader> mReader;
    // Number of open tinyalsa handles when the test began.
    unsigned int mLiveHandles = 0;
};

// ---- construction, start and stop ----

TEST_F(TevCastReaderTest, ConstructionOpensNothing) {
    size_t fds = openFds();
    sp<TevCastReader> r = makeReader();
    EXPECT_TRUE(commands().empty()) << "construction writes nothing to the board";
    EXPECT_TRUE(mNode->opens().empty());
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles);
    // At most as many: the fixture's own threads may close one meanwhile.
    EXPECT_LE(openFds(), fds);
    EXPECT_TRUE(drainInput().empty());
}

TEST_F(TevCastReaderTest, DestroyingNeverStartedReaderMutes) {
    makeReader();
    // makeReader()'s returned reference was a temporary and is already gone, so this drops the
    // last one and runs the destructor.
    mReader.clear();
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"});
}

TEST_F(TevCastReaderTest, StartWithoutAudioStateStaysIdle) {
    LogCapture log;
    removeAudioState();
    sp<TevCastReader> r = makeReader();
    // Taken after construction and before start, so the comparison shows that the failed start
    // kept no descriptor.
    size_t fds = openFds();
    Peer::start(r);
    EXPECT_EQ(log.count(kTag, "TevCastReader::onStart: config failed\n", ANDROID_LOG_ERROR), 1u);
    EXPECT_EQ(openFds(), fds);
    Peer::detect(r);
    EXPECT_TRUE(mNode->opens().empty()) << "an idle reader must not detect";
    EXPECT_TRUE(commands().empty());

    // A later start tries again.
    setSignal(true);
    Peer::start(r);
    EXPECT_EQ(openFds(), fds + 1) << "audio_state open";
    Peer::detect(r);
    EXPECT_EQ(mNode->opens().size(), 1u);
}

TEST_F(TevCastReaderTest, SecondStartChangesNothing) {
    sp<TevCastReader> r = startedReader();
    size_t fds = openFds();
    Peer::start(r);
    // The count would also rise if audio_state were opened again without closing the first
    // descriptor.
    EXPECT_EQ(openFds(), fds) << "second start reopened audio_state";
    EXPECT_TRUE(commands().empty());
}

TEST_F(TevCastReaderTest, StopOnIdleReaderWritesNothing) {
    sp<TevCastReader> r = makeReader();
    Peer::stop(r);
    EXPECT_TRUE(commands().empty()) << "stop on an idle reader must not touch the board";
}

TEST_F(TevCastReaderTest, StopReleasesAndMutes) {
    struct Case {
        const char* name;
        bool capturing;
    };
    for (const Case& c : {Case{"detecting", false}, Case{"capturing", true}}) {
        // Measured before the reader starts, so the later wait for the same number covers both
        // audio_state and the stream's connection.
        size_t fds = openFds();
        sp<TevCastReader> r = startedReader();
        if (c.capturing) {
            capturing(r, 48000);
        } else {
            Peer::detect(r);
            commands();
        }
        // One stream is open in either phase: the measurement stream while detecting, the capture
        // stream while capturing. Without this check the test of closing could pass with nothing
        // to close.
        ASSERT_EQ(pcm_test_live_handles(), mLiveHandles + 1) << c.name;
        Peer::stop(r);
        EXPECT_EQ(pcm_test_live_handles(), mLiveHandles) << "stream not closed, " << c.name;
        // The fake node closes its side of the stream on its own thread.
        EXPECT_TRUE(waitUntil([&] { return openFds() == fds; }, 5000ms))
                << "audio_state not closed, " << c.name;
        // One mute exactly: the commands from detection and from the sink handshake were drained
        // before the stop.
        EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"}) << c.name;
        EXPECT_EQ(r->stats().lockedRate.get(), 0) << c.name;
        // Stopped: ticks do nothing.
        size_t opens = mNode->opens().size();
        Peer::detect(r);
        Peer::capture(r);
        EXPECT_EQ(mNode->opens().size(), opens) << c.name;
        auto frames = drainInput();
        freeAll(frames);
        mReader.clear();
        commands();
    }
}

TEST_F(TevCastReaderTest, StaleTicksAreDropped) {
    sp<TevCastReader> r = startedReader();
    // Without a looper stop() only moves the generation on: the stop message goes nowhere.
    r->stop();
    // Generation 0 was current until the stop() above, so these are the ticks that would still be
    // in flight after a real stop.
    for (uint32_t what : {Peer::kDetect, Peer::kCapture}) Peer::deliver(r, what, 0);
    // A tick without a generation counts as generation 0, which is now stale too.
    Peer::deliverBare(r, Peer::kDetect);
    EXPECT_EQ(mNode->reads(), 0);
    EXPECT_TRUE(mNode->opens().empty());
    EXPECT_TRUE(commands().empty());

    // The current generation gets through.
    Peer::detect(r);
    // The stop message never ran, so the reader is still started and a tick of the new generation
    // opens the stream as usual.
    EXPECT_EQ(mNode->opens().size(), 1u);
}

TEST_F(TevCastReaderTest, AudioSinkReadyOnIdleReaderOnlyLogs) {
    LogCapture log;
    sp<TevCastReader> r = makeReader();
    Peer::sinkReady(r);
    EXPECT_EQ(log.count(kTag, "TevCastReader::onAudioSinkReady\n", ANDROID_LOG_INFO), 1u);
    EXPECT_TRUE(commands().empty()) << "no unmute while idle";
    // Nor is the sink taken as ready by a later start.
    Peer::start(r);
    ASSERT_EQ(lockWith(r, 48000), 48000);
    Peer::capture(r);
    auto frames = drainInput();
    // The block read by the capture tick was dropped. Had the early sink message been remembered,
    // a second frame would be here.
    EXPECT_EQ(frames.size(), 1u) << "only the format frame";
    freeAll(frames);
}

// ---- detection ----

TEST_F(TevCastReaderTest, DetectionMutesOpensAtTheTopRateAndLocks) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    mNode->setRate(48000);
    Peer::detect(r);
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"});
    auto opens = mNode->opens();
    ASSERT_EQ(opens.size(), 1u);
    // The measurement stream asks for 192000 whatever the source does; the real rate comes from
    // how long the reads take. 960 frames of 8 bytes give the 7680 bytes checked below.
    EXPECT_EQ(opens[0].rate, 192000u);
    EXPECT_EQ(opens[0].periodSize, 960u);
    EXPECT_EQ(opens[0].periodCount, 2u);
    EXPECT_EQ(opens[0].channels, 2u);
    EXPECT_EQ(opens[0].format, PCM_FORMAT_S24_LE);
    EXPECT_EQ(mNode->lastReadBytes(), 7680u);
    EXPECT_EQ(mNode->reads(), 2) << "the stream's untimed first read, then the measured one";

    // Later ticks neither reopen nor mute again; the third measured read locks.
    Peer::detect(r);
    EXPECT_TRUE(drainInput().empty());
    Peer::detect(r);
    EXPECT_EQ(mNode->opens().size(), 1u);
    // Two reads on the first tick and one on each of the next two make 4, of which 3 were
    // measured.
    EXPECT_EQ(mNode->reads(), 4);

    std::vector<std::string> texts;
    for (const LogLine& l : log.lines()) {
        if (l.tag == kTag && l.prio == ANDROID_LOG_INFO) texts.push_back(l.text);
    }
    // Three measured reads give one guess line, since the guess waits for the third. Each read is
    // 960 frames in 20000 us, that is 48000.
    EXPECT_EQ(texts,
              (std::vector<std::string>{"guess: 48000 -> 48000\n", "samplerate locked: 48000\n"}));
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles) << "measurement stream not closed";
    EXPECT_TRUE(commands().empty());
    auto frames = drainInput();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(isFormatFrame(frames[0], 48000));
    freeAll(frames);
}

TEST_F(TevCastReaderTest, AMeanBetweenBandsIsLoggedAndDetectionGoesOn) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    // The fake clock counts whole microseconds: 960 frames at 46000 take 20869.6 us, cut to 20869,
    // and 960 frames in 20869 us come out as 46001. That is why the line below does not say 46000.
    mNode->setRate(46000);
    for (int i = 0; i < 3; i++) Peer::detect(r);
    EXPECT_EQ(log.count(kTag, "guess: 46001 -> 0\n", ANDROID_LOG_INFO), 1u);
    EXPECT_EQ(log.countContaining(kTag, "samplerate locked"), 0u);
    EXPECT_TRUE(drainInput().empty());
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles + 1) << "the stream stays open";
    // The source moves into a band: the same stream locks it.
    EXPECT_EQ(lockWith(r, 96000), 96000);
    EXPECT_EQ(mNode->opens().size(), 1u);
}

TEST_F(TevCastReaderTest, FailedReadIsLoggedWithTheLibrarysTextAndKeepsTheStream) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    mNode->setRate(88200);
    Peer::detect(r);
    Peer::detect(r);
    // Two measured reads are in by now, so the failure hits the one that would have completed the
    // lock.
    mNode->failReads(1);
    Peer::detect(r);
    EXPECT_EQ(log.count(kTag,
                        "onDetecting: Error capturing sample, cannot read stream data: "
                        "Input/output error\n",
                        ANDROID_LOG_ERROR),
              1u);
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles + 1);
    // The timeline starts again: two more reads before the third estimate.
    Peer::detect(r);
    Peer::detect(r);
    // Two good reads after the failure do not lock although two were measured before it: the
    // earlier ones no longer count. The third one does it.
    EXPECT_EQ(r->stats().lockedRate.get(), 0);
    Peer::detect(r);
    EXPECT_EQ(r->stats().lockedRate.get(), 88200);
    EXPECT_EQ(mNode->opens().size(), 1u);
}

TEST_F(TevCastReaderTest, LostSignalResetsButKeepsTheStream) {
    sp<TevCastReader> r = startedReader();
    mNode->setRate(176400);
    Peer::detect(r);
    Peer::detect(r);
    commands();
    int reads = mNode->reads();

    setSignal(false);
    Peer::detect(r);
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles + 1) << "the stream stays open without signal";
    // The tick without signal still reads the open stream once, but that read must not count
    // towards a rate.
    EXPECT_EQ(mNode->reads(), reads + 1) << "an open stream is read once without a signal";

    // When the signal returns the next tick measures at once, without a new stream or mute; the
    // sequence starts again.
    setSignal(true);
    reads = mNode->reads();
    Peer::detect(r);
    EXPECT_EQ(mNode->reads(), reads + 1) << "no first read of a new stream";
    Peer::detect(r);
    Peer::detect(r);
    Peer::detect(r);
    // Four ticks since the signal came back, and still no lock; the fifth brings it. A detector
    // that kept the two estimates from before the loss would have locked sooner.
    EXPECT_EQ(r->stats().lockedRate.get(), 0) << "two estimates before the loss must not count";
    Peer::detect(r);
    EXPECT_EQ(r->stats().lockedRate.get(), 176400);
    EXPECT_EQ(mNode->opens().size(), 1u) << "no new detectConfig when the signal returns";
    EXPECT_TRUE(commands().empty());
}

TEST_F(TevCastReaderTest, NoSignalBeforeTheStreamOpensNothing) {
    setSignal(false);
    sp<TevCastReader> r = startedReader();
    Peer::detect(r);
    EXPECT_EQ(mNode->reads(), 0);
    EXPECT_TRUE(mNode->opens().empty());
    EXPECT_TRUE(commands().empty());
}

TEST_F(TevCastReaderTest, DetectConfigFailureMutesLogsAndRetries) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    // Fails the open inside tinyalsa's test layer, so the request does not depend on the node
    // refusing it. refuseNext() covers the refusal by the device.
    pcm_test_fail_next_open("device busy");
    Peer::detect(r);
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"}) << "mute even when open fails";
    EXPECT_EQ(log.count("tinyalsa_utils",
                        "tinyalsa_config_input: PCM card 0, device 0 is not ready (device busy)\n",
                        ANDROID_LOG_ERROR),
              1u);
    EXPECT_EQ(log.count(kTag, "onDetecting: detect config failed, ret = -2\n", ANDROID_LOG_ERROR),
              1u);
    EXPECT_EQ(mNode->reads(), 0);
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles);

    Peer::detect(r);
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"}) << "each retry mutes again";
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles + 1);
    EXPECT_EQ(log.countContaining(kTag, "detect config failed"), 1u) << "one failure, one line";
}

TEST_F(TevCastReaderTest, MissingCommandFileIsSkippedSilently) {
    LogCapture log;
    // Removes only the name. The fixture's descriptor stays open, but the reader's own open by
    // path now finds nothing.
    std::filesystem::remove(mRoot.path() + "/proc/tevra_driver");
    sp<TevCastReader> r = startedReader();
    EXPECT_EQ(lockWith(r, 48000), 48000) << "detection goes on without the command file";
    for (const LogLine& l : log.lines()) {
        EXPECT_EQ(l.text.find("CS_MUTE"), std::string::npos) << l.text;
        EXPECT_NE(l.prio, ANDROID_LOG_ERROR) << l.tag << ": " << l.text;
    }
    auto frames = drainInput();
    freeAll(frames);
    mReader.clear();
}

TEST_F(TevCastReaderTest, RepeatedFailuresAreSummedUpEveryFewSeconds) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    // Opens the stream and reads it while reads still work, so the failures start on a stream in
    // use.
    Peer::detect(r);
    // A measurement read that fails every 100 ms for 12 s, the stream given up and reopened
    // every 200 ms meanwhile.
    mNode->failReads(1000000);
    // 120 ticks 100 ms apart make 12 s. Failed reads do not move the clock, so the advance here is
    // the only time that passes.
    for (int i = 0; i < 120; i++) {
        Peer::detect(r);
        mClock.advance(100000);
    }
    size_t lines = log.countContaining(kTag, "onDetecting: Error capturing sample");
    EXPECT_EQ(log.count(kTag,
                        "onDetecting: Error capturing sample, cannot read stream data: "
                        "Input/output error\n"),
              1u);
    // One line for the first failure and summaries after about 5 s and 10 s make 3; the fourth is
    // slack for how reopening shifts them. Both kinds share the text counted here, while the exact
    // count below matches the first line alone.
    EXPECT_GE(lines, 3u) << "a summary every 5 s";
    EXPECT_LE(lines, 4u) << "a summary at most every 5 s";
    EXPECT_GE(mNode->opens().size(), 20u) << "the failing stream is given up and reopened";
    mNode->failReads(0);
}

// ---- capture ----

TEST_F(TevCastReaderTest, CaptureStreamAndReadSizePerRate) {
    struct Case {
        int rate;
        unsigned int period;
        unsigned int bytes;
    };
    // Each period is a hundredth of a second of frames rounded up to a multiple of 16: 44100 gives
    // 441, rounded to 448, and 176400 gives 1764, rounded to 1776. Bytes are frames times 8, so
    // 448 frames are 3584 bytes.
    const std::vector<Case> cases{
            {44100, 448, 3584}, {48000, 480, 3840},    {88200, 896, 7168},
            {96000, 960, 7680}, {176400, 1776, 14208}, {192000, 1920, 15360},
    };
    for (const auto& c : cases) {
        sp<TevCastReader> r = startedReader();
        ASSERT_EQ(lockWith(r, c.rate), c.rate);
        // The lock has already opened a measurement stream, so the capture stream is counted from
        // here.
        size_t before = mNode->opens().size();
        Peer::capture(r);
        auto opens = mNode->opens();
        ASSERT_EQ(opens.size(), before + 1) << "case " << c.rate;
        EXPECT_EQ(opens.back().rate, static_cast<uint32_t>(c.rate)) << "case " << c.rate;
        EXPECT_EQ(opens.back().periodSize, c.period) << "case " << c.rate;
        EXPECT_EQ(opens.back().periodCount, 3u) << "case " << c.rate;
        EXPECT_EQ(opens.back().channels, 2u) << "case " << c.rate;
        EXPECT_EQ(opens.back().format, PCM_FORMAT_S24_LE) << "case " << c.rate;
        EXPECT_EQ(mNode->lastReadBytes(), c.bytes) << "case " << c.rate;
        EXPECT_EQ(r->stats().periodFrames.get(), c.period) << "case " << c.rate;

        Peer::sinkReady(r);
        Peer::capture(r);
        auto frames = drainInput();
        // The format frame from the lock and the block of the second tick; the block of the first
        // tick came before the sink was ready.
        ASSERT_EQ(frames.size(), 2u) << "case " << c.rate;
        EXPECT_TRUE(isFormatFrame(frames[0], c.rate)) << "case " << c.rate;
        EXPECT_EQ(frames[1]->type, DATA_FRAME_TYPE_AUDIO) << "case " << c.rate;
        EXPECT_EQ(frames[1]->size, c.bytes) << "case " << c.rate;
        freeAll(frames);
        mReader.clear();
    }
}

TEST_F(TevCastReaderTest, BlocksBeforeSinkReadyAreDroppedThenQueuedAfterUnmute) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    ASSERT_EQ(lockWith(r, 48000), 48000);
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
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 0"});

    Peer::capture(r);  // read 2
    Peer::capture(r);  // read 3
    frames = drainInput();
    ASSERT_EQ(frames.size(), 2u);
    for (size_t n = 0; n < frames.size(); n++) {
        ASSERT_EQ(frames[n]->size, 3840u);
        // Audio frames do not repeat the format; the reader sets it on the format frame alone.
        EXPECT_EQ(frames[n]->format, -1);
        const auto* words = reinterpret_cast<const uint32_t*>(frames[n]->data);
        // Reads 0 and 1 were dropped before the handshake, so the first queued block has to be
        // read 2. An older block here would mean that the reader held data back while the board
        // was muted.
        uint32_t readIndex = static_cast<uint32_t>(2 + n);
        for (uint32_t i = 0; i < 3840 / 4; i++) {
            ASSERT_EQ(words[i], (readIndex << 16) | i) << "frame " << n << " word " << i;
        }
    }
    freeAll(frames);
}

// Every way back from capture to detection: the queues emptied, one empty audio frame, the sink
// handshake undone, the stream closed and the board muted, no rate until the next lock, and the
// next frame the format frame of that lock.
TEST_F(TevCastReaderTest, BreaksGoBackToDetection) {
    struct Case {
        const char* name;
        const char* line;
        android_LogPriority prio;
        std::function<void(const sp<TevCastReader>&)> cause;
    };
    const std::vector<Case> cases{
            {"signal lost", "onCapturing no signal\n", ANDROID_LOG_INFO,
             [this](const sp<TevCastReader>& r) {
                 // The signal is gone for the one tick that has to notice it and then restored,
                 // because the detection checked afterwards needs it.
                 this->setSignal(false);
                 Peer::capture(r);
                 this->setSignal(true);
             }},
            {"output queue full", "Output Queue is full, samplerate detect wrong? re-detect\n",
             ANDROID_LOG_INFO,
             [this](const sp<TevCastReader>& r) {
                 // A single frame at the byte bound makes the output queue full.
                 this->mOutput->enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO,
                                                                          nullptr, 10485760));
                 Peer::capture(r);
             }},
            {"rate moved", "rate changed: locked 48000, measured 44101\n", ANDROID_LOG_INFO,
             [this](const sp<TevCastReader>& r) {
                 // The stream still reads 480 frames at a time. At 44100 that takes 10884 us after
                 // cutting to whole microseconds, which measures as 44101, the number in the
                 // expected line.
                 this->mNode->setRate(44100);
                 // The watch needs several blocks before it decides, so ticks go on until the rate
                 // is cleared. The bound of 100 ends the loop if that never happens, and the
                 // checks below then fail.
                 for (int i = 0; i < 100 && r->stats().lockedRate.get() != 0; i++) {
                     Peer::capture(r);
                 }
             }},
            {"reads keep failing",
             "onCapturing: reads keep failing, releasing the capture stream\n", ANDROID_LOG_WARN,
             [this](const sp<TevCastReader>& r) {
                 this->mNode->failReads(1000);
                 // Failed reads leave the clock still, so each round adds 20 ms by hand until the
                 // failures have lasted long enough for the stream to be given up. The failures
                 // left over are then cancelled, or detection could not read.
                 for (int i = 0; i < 100 && r->stats().lockedRate.get() != 0; i++) {
                     Peer::capture(r);
                     this->mClock.advance(20000);
                 }
                 this->mNode->failReads(0);
             }},
    };
    for (const auto& c : cases) {
        LogCapture log;
        sp<TevCastReader> r = startedReader();
        capturing(r, 48000);
        // Three small frames give the break something to empty. They are far below the byte bound,
        // so they do not cause the full-queue break in the other cases.
        for (int i = 0; i < 3; i++) {
            mOutput->enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, nullptr, 16));
        }
        c.cause(r);
        EXPECT_EQ(log.count(kTag, c.line, c.prio), 1u) << "case " << c.name;
        EXPECT_FALSE(mOutput->isReadable()) << "output queue not emptied, case " << c.name;
        auto frames = drainInput();
        // Causes that need several ticks may have queued audio before the break. The reader has to
        // clear that first and then add the marker, or old sound would still play.
        ASSERT_EQ(frames.size(), 1u) << "input must hold only the break, case " << c.name;
        EXPECT_TRUE(isEmptyAudioFrame(frames[0])) << "case " << c.name;
        freeAll(frames);
        EXPECT_EQ(pcm_test_live_handles(), mLiveHandles) << "case " << c.name;
        EXPECT_EQ(r->stats().lockedRate.get(), 0) << "case " << c.name;
        EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"}) << "case " << c.name;

        // Detection again from scratch; audio flows only after the next handshake.
        size_t opens = mNode->opens().size();
        ASSERT_EQ(lockWith(r, 96000), 96000) << "case " << c.name;
        // The first open after the break is the measurement stream at 192000, not another capture
        // stream at the old rate. It brings its own mute, which is why one more is expected below.
        EXPECT_EQ(mNode->opens().at(opens).rate, 192000u) << "case " << c.name;
        EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"}) << "case " << c.name;
        Peer::capture(r);
        frames = drainInput();
        // The sink was ready before the break, yet the block read here is dropped: that handshake
        // must not carry over to the new rate.
        ASSERT_EQ(frames.size(), 1u) << "case " << c.name;
        EXPECT_TRUE(isFormatFrame(frames[0], 96000)) << "case " << c.name;
        freeAll(frames);
        mReader.clear();
        commands();
    }
}

TEST_F(TevCastReaderTest, ASourceALittleOffTheLockedRatePlaysOn) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    // About 5 percent above 96000 and still taken as 96000. The watch must accept the same offset,
    // or the reader would go round between lock and break; 44100 against 48000, about 8 percent,
    // does break.
    ASSERT_EQ(lockWith(r, 101000), 96000);
    Peer::sinkReady(r);
    // Five seconds of capture.
    for (int i = 0; i < 500; i++) Peer::capture(r);
    EXPECT_EQ(log.countContaining(kTag, "rate changed"), 0u);
    auto frames = drainInput();
    // 500 blocks of 7680 bytes are 3840000 bytes, well under the input queue's byte bound, so a
    // smaller count would mean a dropped block or a break.
    EXPECT_EQ(frames.size(), 501u) << "the format frame and every block";
    freeAll(frames);
    // One stream for measuring and one for capture; a break in between would have added more.
    EXPECT_EQ(mNode->opens().size(), 2u);
}

TEST_F(TevCastReaderTest, CaptureConfigFailureRetriesWithTheHelpersLine) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    ASSERT_EQ(lockWith(r, 48000), 48000);
    // Set after the lock, so the refusal meets the capture stream's open. The node's own text,
    // "device busy", is what has to appear in the helper's line.
    mNode->refuseNext(1);
    Peer::capture(r);
    EXPECT_EQ(log.count("tinyalsa_utils",
                        "tinyalsa_config_input: PCM card 0, device 0 is not ready (device busy)\n",
                        ANDROID_LOG_ERROR),
              1u);
    EXPECT_EQ(log.count(kTag, "onCapturing: capture config failed, ret = -2\n", ANDROID_LOG_ERROR),
              1u);
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles);
    EXPECT_EQ(r->stats().lockedRate.get(), 48000) << "a failed setup keeps the locked rate";

    Peer::capture(r);
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles + 1);
    // The refused open was not recorded, so the last entry is the retry, and it asks for the
    // locked rate without a new detection.
    EXPECT_EQ(mNode->opens().back().rate, 48000u);
    auto frames = drainInput();
    freeAll(frames);
}

TEST_F(TevCastReaderTest, CaptureReadFailuresLogOnceThenGiveTheStreamUp) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    capturing(r, 48000);
    size_t opens = mNode->opens().size();

    // Failures 50 ms apart: the stream is kept while they last less than 200 ms.
    mNode->failReads(4);
    for (int i = 0; i < 4; i++) {
        Peer::capture(r);
        mClock.advance(50000);
    }
    EXPECT_EQ(log.count(kTag, "onCapturing: Error capturing sample\n", ANDROID_LOG_ERROR), 1u)
            << "only the first failure of an episode is logged as it is";
    EXPECT_EQ(mNode->opens().size(), opens) << "the stream stays open";
    EXPECT_TRUE(drainInput().empty()) << "a failed read queues nothing";
    EXPECT_TRUE(commands().empty());

    mNode->failReads(1);
    Peer::capture(r);
    EXPECT_EQ(log.count(kTag, "onCapturing: reads keep failing, releasing the capture stream\n",
                        ANDROID_LOG_WARN),
              1u);
    EXPECT_EQ(pcm_test_live_handles(), mLiveHandles);
    // The episode is still open after the stream is given up, so its count has not been logged
    // yet.
    EXPECT_EQ(log.countContaining(kTag, "repeated"), 0u);

    // Detection opens a new stream; its first good read ends the episode with the count.
    Peer::detect(r);
    EXPECT_EQ(mNode->opens().size(), opens + 1);
    // Five reads failed; the first had its own line, which leaves 4 for the summary. The good read
    // that ends the episode comes from detection, so the episode outlives the capture stream.
    EXPECT_EQ(log.count(kTag, "onCapturing: Error capturing sample repeated 4 times\n",
                        ANDROID_LOG_ERROR),
              1u);
    auto frames = drainInput();
    freeAll(frames);
}

TEST_F(TevCastReaderTest, AGoodReadEndsAFailureEpisode) {
    LogCapture log;
    sp<TevCastReader> r = startedReader();
    capturing(r, 48000);
    size_t opens = mNode->opens().size();
    mNode->failReads(1);
    Peer::capture(r);
    // A second of good reads, then one more transient error: the stream stays.
    for (int i = 0; i < 100; i++) Peer::capture(r);
    // One second after the first error, as each good block is 480 frames or 10 ms. If good reads
    // did not end the episode, this failure would lie far beyond 200 ms and the stream would be
    // released.
    mNode->failReads(1);
    Peer::capture(r);
    Peer::capture(r);
    EXPECT_EQ(log.countContaining(kTag, "reads keep failing"), 0u);
    EXPECT_EQ(mNode->opens().size(), opens);
    EXPECT_EQ(log.count(kTag, "onCapturing: Error capturing sample\n"), 2u)
            << "each transient error opens an episode of its own";
    auto frames = drainInput();
    // The 100 good reads and the one after the second error; the two failed reads add nothing.
    EXPECT_EQ(frames.size(), 101u);
    freeAll(frames);
}

// ---- fixed-rate mode ----

TEST_F(TevCastReaderTest, FixedRateModeCapturesAt44100WithoutAudioState) {
    removeAudioState();
    sp<TevCastReader> r = makeReader();
    // Comes before the start, which then neither needs audio_state nor waits for detection: the
    // rate is already set when the start handler returns.
    r->setIsExistSignal(false);
    Peer::start(r);
    EXPECT_EQ(r->stats().lockedRate.get(), 44100);
    Peer::capture(r);
    auto opens = mNode->opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].rate, 44100u);
    EXPECT_EQ(opens[0].periodSize, 448u);
    Peer::sinkReady(r);
    Peer::capture(r);
    auto frames = drainInput();
    // The format frame and the second block. The first block was read before the sink was ready
    // and dropped, as in signal mode.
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
    // Taken although no capture tick has run yet: the reader is started, unlike in the idle case,
    // so the handshake counts.
    Peer::sinkReady(r);
    Peer::capture(r);
    auto frames = drainInput();
    freeAll(frames);
    // One frame as large as the queue's byte bound is enough to make it full.
    mOutput->enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, nullptr, 10485760));
    commands();

    Peer::capture(r);
    EXPECT_EQ(log.count(kTag, "Output Queue is full, samplerate detect wrong? re-detect\n"), 1u);
    EXPECT_FALSE(mOutput->isReadable());
    frames = drainInput();
    // Without detection there is no later lock to announce the rate, so the break queues the
    // marker and a new format frame together, in that order.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(isEmptyAudioFrame(frames[0]));
    EXPECT_TRUE(isFormatFrame(frames[1], 44100)) << "the renderer needs a format frame to reopen";
    freeAll(frames);
    EXPECT_EQ(commands(), std::vector<std::string>{"CS_MUTE 1"});

    // Capture goes on after the next handshake.
    Peer::capture(r);
    // Reads the reopened stream but queues nothing, because the break undid the handshake in this
    // mode too.
    frames = drainInput();
    EXPECT_TRUE(frames.empty()) << "the sink is not ready again yet";
    Peer::sinkReady(r);
    Peer::capture(r);
    frames = drainInput();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->size, 3584u);
    freeAll(frames);
    // The stream from before the break and the one after it. Both were capture streams; the break
    // did not open one for measuring.
    EXPECT_EQ(mNode->opens().size(), 2u);
}

}  // namespace
