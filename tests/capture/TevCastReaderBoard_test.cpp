// The reader on its own looper against the simulated board, in real time: detection of each rate,
// the sink handshake and its mute commands, the breaks on a lost signal, a rate change and a full
// output queue, stop/start, and the failure paths.

#define LOG_TAG "TevCastReaderBoard_test"
#include <gtest/gtest.h>
#include <media/stagefright/foundation/AMessage.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <testing/BoardFixture.h>
#include <testing/LogCapture.h>
#include <testing/threads.h>
#include <testing/timing.h>
#include <time.h>
#include <tinyalsa/host_test.h>
#include <unistd.h>
#include <utils/Log.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/TevCastReader.h"
#include "frames/DataFrameQueue.h"
#include "frames/DataFrameUtils.h"
#include "platform/board_driver.h"
#include "platform/settings.h"
#include "tools/board/Board.h"

namespace android {

// Posts the reader's own messages with a delay, as a tick of a given generation would be.
struct TevCastReaderPeer {
    // A delayed tick stays queued on the reader's looper across a stop() and start(), which is how
    // the stale-tick test makes a tick that outlives the run it was posted for. The generation it
    // carries is what the reader can tell it by.
    static void postCaptureTick(const sp<TevCastReader>& r, int32_t generation, int64_t delayUs) {
        sp<AMessage> msg = new AMessage(TevCastReader::kWhatCapture, r.get());
        msg->setInt32("generation", generation);
        msg->post(delayUs);
    }
    // Carries no generation, so it is handled after a restart too. That makes its log line usable
    // as a marker that messages due earlier have been delivered.
    static void postSinkReady(const sp<TevCastReader>& r, int64_t delayUs) {
        (new AMessage(TevCastReader::kWhatAudioSinkReady, r.get()))->post(delayUs);
    }
};

}  // namespace android

namespace {

using android::AMessage;
using android::sp;
using android::TevCastReader;
using quenvar::board::ContentKind;
using quenvar::testing::BoardFixture;
using quenvar::testing::LogCapture;
using quenvar::testing::LogLine;
using quenvar::testing::relaxedTiming;
using quenvar::testing::waitUntil;
using namespace std::chrono_literals;
using Peer = android::TevCastReaderPeer;

// The reader's own log tag, not this file's LOG_TAG: the log checks must match lines the reader
// writes.
const char* kTag = "TevCastReader";
// Used both for the global the reader opens and for the simulated board; the node name pcmC2D0c in
// startBoard() spells out the same number and must change with it.
constexpr int kBoardCard = 2;

// Compared with the time stamps of the board's commands, so both must come from the same clock; a
// wall clock could also jump between the two readings.
int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Ten milliseconds of frames, rounded up to a multiple of 16. For 44100 that is 441, then 456 / 16
// = 28, so 448 frames; 48000 gives 480 unchanged.
unsigned int periodFrames(unsigned int rate) {
    return (rate / 100 + 15) / 16 * 16;
}

// What a frame was, kept after the frame itself has been released or passed on.
struct Seen {
    // Together with size this tells a break, an audio frame of size 0, from a block of samples.
    data_frame_type_e type;
    uint32_t size;
    // Copied from every frame, but the tests read it only on format frames.
    int sampleRate;
    std::vector<uint32_t> words;  // audio frames only
};

bool isFormat(const Seen& s, int rate) {
    return s.type == DATA_FRAME_TYPE_FORMAT && s.sampleRate == rate;
}
// The reader marks the end of a stream with an audio frame that carries no data.
bool isBreak(const Seen& s) {
    return s.type == DATA_FRAME_TYPE_AUDIO && s.size == 0;
}

// Runs a real reader against the simulated board. The reader fills "input"; the test thread, or
// the pump once started, empties it and keeps a copy of each frame in mSeen, which the checks then
// search. A test starts the board first, then the reader, and calls audioSinkReady() after the
// format frame to let audio through.
class TevCastReaderBoardTest : public BoardFixture {
  protected:
    // The card and device are globals the reader takes its card from, so they are set before a
    // test creates one.
    void SetUp() override {
        capture_card = kBoardCard;
        capture_device = 0;
        pcm_test_reset();
        mInput = std::make_unique<DataFrameQueue>("input", 65536, 10485760);
        mOutput = std::make_unique<DataFrameQueue>("output", 65536, 10485760);
    }

    // The order matters: the pump thread uses both queues, the reader writes to the board and
    // holds plain pointers to the queues, so each goes before what it depends on. It also runs
    // after a failed ASSERT, with any of these possibly never started.
    void TearDown() override {
        stopPump();
        // The reader's last mute must reach a board that still reads the command FIFO.
        if (mReader != nullptr) {
            mReader->stop();
            // Dropping the reader writes a mute of its own, even when it was never started, so
            // this too comes before the board stops.
            mReader.clear();
        }
        stopBoard();
        // The reader was given bare pointers to these queues and does not own them, so they may go
        // only now.
        mInput.reset();
        mOutput.reset();
        pcm_test_reset();
    }

    // Sets the rate and signal in mConfig on every call, because the config outlives stopBoard()
    // and the tests that loop over rates start several boards. The ramp content is what lets
    // expectSourceSamples() recognise each sample. A failed ASSERT in here leaves only this
    // helper, not the test.
    void startBoard(uint32_t rate, bool signal = true) {
        mConfig.boardCard = kBoardCard;
        mConfig.controlSocket = false;
        mConfig.sources[0].content.kind = ContentKind::kRamp;
        mConfig.sources[0].content.rate = rate;
        mConfig.sources[0].signal = signal;
        BoardFixture::startBoard();
        // Waiting for the node keeps the reader's first open from racing the board's start-up,
        // which would add refused opens to the log and command counts.
        std::string node = at("/dev/snd/pcmC2D0c");
        ASSERT_TRUE(waitUntil([&] { return access(node.c_str(), F_OK) == 0; }, 5000ms))
                << "capture node never appeared";
    }

    // The notify message has no handler, so tests follow the reader through the input queue, the
    // log and the board. A loop that calls this again must first stop and clear the previous
    // reader.
    sp<TevCastReader> startReader() {
        mNotify = new AMessage(5, nullptr);
        mReader = new TevCastReader(mInput.get(), mOutput.get(), mNotify);
        mReader->init();
        mReader->start();
        return mReader;
    }

    // Moves what the reader queued into mSeen and releases it.
    void collect() {
        // A dequeued frame belongs to the caller, so it is released here once its contents have
        // been copied.
        DataFrame* f = nullptr;
        while (mInput->dequeue(&f) == 0 && f != nullptr) {
            record(f);
            DataFrameUtils::FreeDataFrame(f);
        }
    }

    // Called from the pump thread or from the test thread. The samples are copied as 32-bit words,
    // size / 4 of them: a 3840-byte block at 48000 Hz gives 960 words, two for each frame.
    void record(const DataFrame* f) {
        Seen s{f->type, f->size, f->sampleRate, {}};
        if (f->type == DATA_FRAME_TYPE_AUDIO && f->size > 0) {
            const auto* w = reinterpret_cast<const uint32_t*>(f->data);
            s.words.assign(w, w + f->size / 4);
        }
        // Taken only after the samples are copied, so a test polling seen() waits for no more than
        // the append.
        std::lock_guard<std::mutex> g(mSeenLock);
        mSeen.push_back(std::move(s));
    }

    // Returns a copy, so a caller can walk it while the pump keeps appending. Frames are only
    // appended until a test clears the list, so an index taken earlier still names the same frame.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> g(mSeenLock);
        return mSeen;
    }

    // Waits, collecting frames, until pred holds on what was seen.
    bool waitSeen(const std::function<bool(const std::vector<Seen>&)>& pred,
                  std::chrono::milliseconds timeout = 10000ms) {
        // The predicate gets the whole history on each poll, not just the new frames, so callers
        // that want later frames pass a starting index into it.
        return waitUntil(
                [&] {
                    // While the pump runs it must be the only consumer: a frame collected here
                    // would be freed instead of piling up in "output".
                    if (!mPumping) collect();
                    return pred(seen());
                },
                timeout);
    }

    // Breaks are left out. Passing the size of an earlier snapshot as from counts only the blocks
    // that arrived since.
    static size_t countAudio(const std::vector<Seen>& s, size_t from = 0) {
        size_t n = 0;
        for (size_t i = from; i < s.size(); i++) {
            n += s[i].type == DATA_FRAME_TYPE_AUDIO && s[i].size > 0;
        }
        return n;
    }

    // Value 1 mutes and 0 unmutes. The commands keep the order in which the board received them.
    std::vector<quenvar::board::Command> mutes(int value) const {
        std::vector<quenvar::board::Command> out;
        for (const auto& c : mBoard->commands()) {
            if (c.kind == "CS_MUTE" && c.value == value) out.push_back(c);
        }
        return out;
    }

    // Every command the reader wrote so far has reached the board: ours comes after them all.
    std::vector<quenvar::board::Command> commandsSoFar() {
        // A marker command the reader's checks do not look for. It travels the same way as the
        // reader's commands, so once the board shows it, everything written before has arrived.
        EXPECT_GT(board_send_source_in(0), 0);
        std::vector<quenvar::board::Command> cmds;
        // Waits for the marker to be the last command, so the reader must be quiet here: a mute
        // written after the marker would keep this from coming true.
        EXPECT_TRUE(waitUntil([&] {
            cmds = mBoard->commands();
            return !cmds.empty() && cmds.back().kind == "SET_SOURCE_IN";
        }));
        // The marker is the test's own command and must not show up in the caller's counts.
        cmds.pop_back();
        return cmds;
    }

    // A stand-in for a processor whose renderer never drains: audio frames pile up in "output".
    void startPump() {
        // Set before the thread starts, or its loop could end at once; it also stops waitSeen()
        // from collecting.
        mPumping = true;
        mPump = std::thread([this] {
            while (mPumping) {
                DataFrame* f = nullptr;
                if (mInput->dequeue(&f) != 0 || f == nullptr) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                // Recorded before the frame is passed on: once it is in "output" the reader may
                // empty that queue and release it.
                record(f);
                if (f->type == DATA_FRAME_TYPE_AUDIO && f->size > 0) {
                    // The queue owns the frame only when it accepts it; a refused one is still the
                    // pump's to free.
                    if (mOutput->enqueue(f) != 0) DataFrameUtils::FreeDataFrame(f);
                } else {
                    // Format frames and breaks do not pile up, so "output" fills with sample data
                    // alone.
                    DataFrameUtils::FreeDataFrame(f);
                }
            }
        });
    }
    // Does nothing when no pump runs, so a test may call it early and TearDown() again. After the
    // join the test thread is the only consumer and waitSeen() collects once more.
    void stopPump() {
        if (!mPumping) return;
        mPumping = false;
        mPump.join();
    }

    // Every audio frame carries whole ramp frames of channels 0 and 1, in order; across frames the
    // ramp goes on without a gap unless the board counted an overrun.
    void expectSourceSamples(const std::vector<Seen>& s, unsigned int rate) {
        // A frame is two 32-bit words, 8 bytes, so a block at 48000 Hz is 480 * 8 = 3840 bytes. A
        // block of any other size fails, which is why blocks of two rates must not be passed in
        // together.
        uint32_t bytes = periodFrames(rate) * 8;
        bool haveNext = false;
        uint64_t next = 0;
        int gaps = 0;
        for (const Seen& f : s) {
            if (f.type != DATA_FRAME_TYPE_AUDIO || f.size == 0) continue;
            ASSERT_EQ(f.size, bytes) << "rate " << rate;
            uint32_t first = 0;
            unsigned ch = 0;
            // The first word alone gives the ramp position and channel; all other words of the
            // block are then predicted from it.
            Board::rampDecode(f.words[0], &first, &ch);
            ASSERT_EQ(ch, 0u) << "a frame must start on channel 0, rate " << rate;
            for (size_t i = 0; i < f.words.size(); i++) {
                // Words alternate between the channels: word 5 is frame first + 2 on channel 1.
                uint64_t frame = first + i / 2;
                ASSERT_EQ(f.words[i], Board::rampCaptureWord(frame, i % 2))
                        << "word " << i << " is not the source's sample, rate " << rate;
            }
            // The ramp wraps at kRampFrames while next counts on past it, so next is reduced
            // before comparing. The first block has no predecessor and is never a gap.
            if (haveNext && first != next % Board::kRampFrames) gaps++;
            next = first + f.words.size() / 2;
            haveNext = true;
        }
        // Summed over all capture streams of the board, so one overrun on any of them, the
        // measurement stream included, waives the gap check. The samples inside each block are
        // checked regardless.
        uint64_t overruns = 0;
        for (const auto& c : mBoard->captures()) overruns += c.overruns;
        if (!relaxedTiming() && overruns == 0) {
            EXPECT_EQ(gaps, 0) << "blocks lost or repeated without an overrun, rate " << rate;
        }
    }

    // Filled by the reader with format frames, sample blocks and breaks; emptied by the test
    // thread or the pump.
    std::unique_ptr<DataFrameQueue> mInput;
    // The reader puts none of its frames here in these tests: it watches for the queue being full
    // and empties it when it breaks the stream.
    std::unique_ptr<DataFrameQueue> mOutput;
    sp<AMessage> mNotify;
    sp<TevCastReader> mReader;
    // Guards mSeen between the pump and the test thread. Tests that clear mSeen without it run no
    // pump.
    std::mutex mSeenLock;
    std::vector<Seen> mSeen;
    // Atomic because the test thread writes it while the pump loop polls it; it also decides who
    // may empty "input".
    std::atomic<bool> mPumping{false};
    std::thread mPump;
};

void expectLockedRate(int got, int want) {
    EXPECT_EQ(got, want) << "locked " << got << " Hz for a " << want << " Hz source";
}

// Counts both tags because a failed open is logged by the tinyalsa helper and by the reader, and a
// flood from either would matter.
size_t errorLines(const LogCapture& log) {
    size_t n = 0;
    for (const LogLine& l : log.lines()) {
        n += l.prio >= ANDROID_LOG_ERROR && (l.tag == kTag || l.tag == "tinyalsa_utils");
    }
    return n;
}

// Index of the first format frame after the last break, or 0 when there is none yet.
size_t formatAfterBreak(const std::vector<Seen>& s) {
    // Starting at the size means "no break seen", which fails the check below. For format, audio,
    // break, format the last break is 2 and the result is 3.
    size_t brk = s.size();
    for (size_t i = 0; i < s.size(); i++) {
        if (isBreak(s[i])) brk = i;
    }
    // The format frame must follow the break directly. A result of 0 is free to mean "none", since
    // a frame after a break has index 1 at least.
    if (brk + 1 < s.size() && s[brk + 1].type == DATA_FRAME_TYPE_FORMAT) return brk + 1;
    return 0;
}

// Matches the whole text, so the caller includes the trailing newline the reader logs. Returns the
// number of lines when there is no match.
size_t lineIndex(const std::vector<LogLine>& lines, const std::string& text, size_t from = 0) {
    for (size_t i = from; i < lines.size(); i++) {
        if (lines[i].tag == kTag && lines[i].text == text) return i;
    }
    return lines.size();
}

// One full life of board and reader per rate: detection, the lock, a capture stream that is held
// back, the handshake, then audio. The steps between check that nothing reaches the queue or
// unmutes the board too early.
TEST_F(TevCastReaderBoardTest, LocksEachRateAndCapturesAfterTheSinkIsReady) {
    const std::vector<unsigned int> rates{44100, 48000, 88200, 96000, 176400, 192000};
    for (unsigned int rate : rates) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        LogCapture log;
        startBoard(rate);
        startReader();
        ASSERT_TRUE(waitSeen([](const auto& s) { return !s.empty(); }));
        ASSERT_EQ(seen()[0].type, DATA_FRAME_TYPE_FORMAT) << "the first frame must announce";
        auto s = seen();
        ASSERT_TRUE(isFormat(s[0], static_cast<int>(rate)));

        auto lines = log.lines();
        std::string locked = "samplerate locked: " + std::to_string(rate) + "\n";
        size_t lockAt = lineIndex(lines, locked);
        ASSERT_LT(lockAt, lines.size()) << "no lock line";
        EXPECT_EQ(log.countContaining(kTag, "samplerate locked:"), 1u);
        size_t guessAt = lockAt;
        // Keeps the last guess before the lock, since detection may log guesses that led nowhere
        // first.
        for (size_t i = 0; i < lockAt; i++) {
            if (lines[i].tag == kTag && lines[i].text.rfind("guess: ", 0) == 0) guessAt = i;
        }
        ASSERT_LT(guessAt, lockAt) << "no guess line before the lock";
        std::string suffix = " -> " + std::to_string(rate) + "\n";
        EXPECT_TRUE(lines[guessAt].text.size() > suffix.size() &&
                    lines[guessAt].text.compare(lines[guessAt].text.size() - suffix.size(),
                                                suffix.size(), suffix) == 0)
                << lines[guessAt].text;
        EXPECT_EQ(lines[guessAt].prio, ANDROID_LOG_INFO);
        EXPECT_EQ(lines[lockAt].prio, ANDROID_LOG_INFO);

        // Capturing, but nothing is queued and the board stays muted until the sink is ready.
        unsigned int period = periodFrames(rate);
        // Four periods, 1920 frames at 48000 Hz, show that reads are under way; only then does
        // finding no audio in the queue prove that blocks are being withheld.
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& c : mBoard->captures()) {
                if (c.open && c.rate == rate && c.framesDelivered >= 4ull * period) return true;
            }
            return false;
        })) << "the capture stream never ran at the locked rate";
        collect();
        EXPECT_EQ(countAudio(seen()), 0u) << "blocks queued before the sink was ready";
        // The reader writes no command between the lock and the handshake, so the list is settled
        // and its first entry is the mute that detection began with.
        auto before = commandsSoFar();
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(before.front().kind, "CS_MUTE");
        EXPECT_EQ(before.front().value, 1) << "detection must mute first";
        EXPECT_TRUE(mutes(0).empty()) << "unmuted before the sink was ready";
        EXPECT_TRUE(mBoard->muted());

        // Read before the call, so an unmute with an earlier time cannot have been caused by it.
        int64_t readyNs = monotonicNs();
        mReader->audioSinkReady();
        ASSERT_TRUE(waitSeen([](const auto& s) { return countAudio(s) >= 20; }));
        auto unmutes = mutes(0);
        ASSERT_EQ(unmutes.size(), 1u);
        EXPECT_GE(unmutes[0].timeNs, readyNs) << "unmute came before audioSinkReady()";
        // The command goes out at a fixed length, "CS_MUTE 0" followed by zero bytes.
        EXPECT_EQ(unmutes[0].bytes.size(), 32u);
        EXPECT_FALSE(mBoard->muted()) << "audio frames flow while the board is muted";
        expectSourceSamples(seen(), rate);

        mReader->stop();
        EXPECT_TRUE(waitUntil([&] { return mBoard->muted(); })) << "stop must mute";
        mReader.clear();
        stopBoard();
        // Blocks queued since the last collect would otherwise come ahead of the next rate's
        // format frame, which must be the first one seen.
        mInput->removeAll();
        mSeen.clear();
    }
}

TEST_F(TevCastReaderBoardTest, SignalLostWhileCapturingGoesBackToDetection) {
    LogCapture log;
    startBoard(48000);
    startReader();
    ASSERT_TRUE(waitSeen([](const auto& s) { return !s.empty(); }));
    mReader->audioSinkReady();
    ASSERT_TRUE(waitSeen([](const auto& s) { return countAudio(s) >= 5; }));
    // Gives "output" something to lose; nothing else fills it here, so the later check that it was
    // emptied would pass on its own.
    for (int i = 0; i < 4; i++) {
        mOutput->enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, nullptr, 64));
    }

    mBoard->setSignal(0, false);
    ASSERT_TRUE(waitSeen([](const auto& s) {
        for (const Seen& f : s) {
            if (isBreak(f)) return true;
        }
        return false;
    })) << "no empty audio frame after the signal went away";
    EXPECT_TRUE(log.waitFor(kTag, "onCapturing no signal\n", 1000ms));
    EXPECT_FALSE(mOutput->isReadable()) << "output queue not emptied";
    // One mute came from the first detection, so the second is the one written when the stream is
    // released.
    EXPECT_TRUE(waitUntil([&] { return mutes(1).size() >= 2; })) << "release must mute";
    EXPECT_TRUE(waitUntil([&] { return mBoard->muted(); }));

    mBoard->setSignal(0, true);
    // The format frame stays last because no audio follows it until the handshake is repeated
    // below.
    ASSERT_TRUE(waitSeen(
            [](const auto& s) { return !s.empty() && s.back().type == DATA_FRAME_TYPE_FORMAT; }));
    auto s = seen();
    size_t brk = 0;
    for (size_t i = 0; i < s.size(); i++) {
        if (isBreak(s[i])) brk = i;
    }
    ASSERT_EQ(brk + 2, s.size()) << "exactly the format frame must follow the break";
    EXPECT_EQ(s[brk + 1].type, DATA_FRAME_TYPE_FORMAT);
    expectLockedRate(s[brk + 1].sampleRate, 48000);
    EXPECT_EQ(log.countContaining(kTag, "samplerate locked: "), 2u);

    // The handshake repeats before audio flows again.
    size_t at = s.size();
    mReader->audioSinkReady();
    ASSERT_TRUE(waitSeen([&](const auto& v) { return countAudio(v, at) >= 5; }));
    EXPECT_EQ(mutes(0).size(), 2u);
}

TEST_F(TevCastReaderBoardTest, RateChangeWithGapRelocksAtTheNewRate) {
    LogCapture log;
    startBoard(48000);
    startReader();
    ASSERT_TRUE(waitSeen([](const auto& s) { return !s.empty(); }));
    mReader->audioSinkReady();
    ASSERT_TRUE(waitSeen([](const auto& s) { return countAudio(s) >= 5; }));

    // The last argument asks for a gap: the signal goes away during the change, so the reader
    // leaves through the lost-signal path and not through its rate watch.
    mBoard->setRate(0, 192000, true);
    ASSERT_TRUE(waitSeen([](const auto& s) { return formatAfterBreak(s) != 0; }, 15000ms));
    auto s = seen();
    expectLockedRate(s[formatAfterBreak(s)].sampleRate, 192000);
    EXPECT_GE(log.count(kTag, "onCapturing no signal\n"), 1u);
    EXPECT_EQ(log.countContaining(kTag, "samplerate locked: "), 2u);
}

TEST_F(TevCastReaderBoardTest, FullOutputQueueRedetects) {
    // A renderer that does not drain: the audio frames pile up in "output" until it is full.
    LogCapture log;
    startBoard(96000);
    startPump();
    startReader();
    ASSERT_TRUE(waitSeen([](const auto& s) { return !s.empty(); }));
    mReader->audioSinkReady();
    ASSERT_TRUE(waitSeen([](const auto& s) { return countAudio(s) >= 5; }));
    // Leaves 76800 bytes below the queue's limit. A block at 96000 Hz is 960 * 8 = 7680 bytes, so
    // at most ten more fit, a tenth of a second of audio, and less after what the pump has already
    // put there.
    mOutput->enqueue(
            DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, nullptr, 10485760 - 76800));
    ASSERT_TRUE(waitSeen([](const auto& s) { return formatAfterBreak(s) != 0; }, 20000ms));
    stopPump();
    auto s = seen();
    expectLockedRate(s[formatAfterBreak(s)].sampleRate, 96000);
    EXPECT_EQ(log.count(kTag, "Output Queue is full, samplerate detect wrong? re-detect\n"), 1u);
    EXPECT_EQ(log.count(kTag, "onCapturing no signal\n"), 0u) << "the signal never went away";
    EXPECT_EQ(log.countContaining(kTag, "rate changed"), 0u) << "the rate never changed";
    EXPECT_EQ(log.countContaining(kTag, "samplerate locked: "), 2u);
}

// With no gap the card keeps delivering, and only the pace of the reads shows the change. The
// cases take close neighbours in both directions and a doubling.
TEST_F(TevCastReaderBoardTest, RateChangeWithoutGapIsCaughtByTheRateWatch) {
    struct Case {
        unsigned int from;
        unsigned int to;
    };
    const std::vector<Case> cases{{48000, 44100}, {44100, 48000}, {96000, 192000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        LogCapture log;
        startBoard(c.from);
        startReader();
        ASSERT_TRUE(waitSeen([](const auto& s) { return !s.empty(); }));
        expectLockedRate(seen()[0].sampleRate, static_cast<int>(c.from));
        mReader->audioSinkReady();
        ASSERT_TRUE(waitSeen([](const auto& s) { return countAudio(s) >= 30; }));

        // false leaves the signal present throughout, so the lost-signal path cannot be what ends
        // the stream.
        ASSERT_EQ(mBoard->setRate(0, c.to, false), 0);
        ASSERT_TRUE(waitSeen([](const auto& s) { return formatAfterBreak(s) != 0; }, 10000ms));
        auto s = seen();
        size_t fmt = formatAfterBreak(s);
        expectLockedRate(s[fmt].sampleRate, static_cast<int>(c.to));
        EXPECT_EQ(log.countContaining(
                          kTag, "rate changed: locked " + std::to_string(c.from) + ", measured "),
                  1u);
        for (const LogLine& l : log.lines()) {
            if (l.tag != kTag || l.text.rfind("rate changed: ", 0) != 0) continue;
            EXPECT_EQ(l.prio, ANDROID_LOG_INFO);
            // The 9 skips the length of "measured "; stoul then stops at the first character that
            // is not a digit.
            unsigned int measured = static_cast<unsigned int>(
                    std::stoul(l.text.substr(l.text.find("measured ") + 9)));
            // What was measured would lock the new rate.
            EXPECT_EQ(android::RateDetector::standardRate(measured), c.to) << l.text;
        }
        EXPECT_EQ(log.count(kTag, "onCapturing no signal\n"), 0u) << "the signal never went away";
        EXPECT_EQ(log.countContaining(kTag, "Output Queue is full"), 0u);
        EXPECT_EQ(log.countContaining(kTag, "samplerate locked: "), 2u);

        // The old rate's blocks until the break and the new one's after the handshake are the
        // source's own samples.
        std::vector<Seen> before(s.begin(), s.begin() + static_cast<long>(fmt));
        // Checked apart from the new rate because the block sizes differ: 3840 bytes at 48000 Hz,
        // 3584 at 44100 Hz. The break at the end has no samples and is skipped.
        expectSourceSamples(before, c.from);
        mReader->audioSinkReady();
        ASSERT_TRUE(waitSeen([&](const auto& v) { return countAudio(v, fmt) >= 30; }));
        auto after = seen();
        after.erase(after.begin(), after.begin() + static_cast<long>(fmt));
        expectSourceSamples(after, c.to);

        mReader->stop();
        mReader.clear();
        stopBoard();
        mInput->removeAll();
        mSeen.clear();
    }
}

TEST_F(TevCastReaderBoardTest, ASourceALittleOffItsRatePlaysOn) {
    // 101000 Hz is inside the 96000 band: a lock would take it for 96000, so the watch must not
    // break the stream for it.
    LogCapture log;
    startBoard(101000);
    startReader();
    ASSERT_TRUE(waitSeen([](const auto& s) { return !s.empty(); }));
    expectLockedRate(seen()[0].sampleRate, 96000);
    mReader->audioSinkReady();
    // A block of 960 frames takes about 9.5 ms at 101000 Hz, so 200 of them are some 1.9 s. The
    // watch can move after about half a second, which gives it several chances to do so wrongly.
    ASSERT_TRUE(waitSeen([](const auto& s) { return countAudio(s) >= 200; }, 20000ms));
    EXPECT_EQ(log.countContaining(kTag, "rate changed"), 0u);
    for (const Seen& f : seen()) EXPECT_FALSE(isBreak(f)) << "the stream was broken";
    EXPECT_EQ(log.countContaining(kTag, "samplerate locked: "), 1u);
}

TEST_F(TevCastReaderBoardTest, StopAndStartAgain) {
    LogCapture log;
    startBoard(48000);
    startReader();

    ASSERT_TRUE(waitSeen([](const auto& s) { return !s.empty(); }));
    mReader->stop();
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& c : mBoard->captures()) {
            if (c.open) return false;
        }
        return true;
    })) << "stop must close the capture stream";
    EXPECT_TRUE(waitUntil([&] { return mBoard->muted(); }));
    // Takes in what was queued before the stop, so that index at is the first frame of the second
    // run.
    collect();
    size_t at = seen().size();

    mReader->start();
    ASSERT_TRUE(waitSeen([&](const auto& s) { return s.size() > at; }));
    EXPECT_EQ(seen()[at].type, DATA_FRAME_TYPE_FORMAT);
    expectLockedRate(seen()[at].sampleRate, 48000);
    EXPECT_EQ(log.countContaining(kTag, "samplerate locked: "), 2u);
}

TEST_F(TevCastReaderBoardTest, StopOnIdleReaderRepliesAndWritesNothing) {
    startBoard(48000);
    // Built by hand because startReader() would also start it.
    mNotify = new AMessage(5, nullptr);
    mReader = new TevCastReader(mInput.get(), mOutput.get(), mNotify);
    mReader->init();
    mReader->stop();
    // A second stop must come back as well; TearDown() then makes it a third.
    mReader->stop();
    // The mute that destruction writes comes later, in TearDown(), and so is not in this list.
    EXPECT_TRUE(commandsSoFar().empty()) << "stop on an idle reader wrote to the board";
}

TEST_F(TevCastReaderBoardTest, DestroyingNeverStartedReaderWritesMute) {
    startBoard(48000);
    {
        // The block's end drops the only reference, so the reader is destroyed while the board
        // still reads its commands.
        sp<TevCastReader> r = new TevCastReader(mInput.get(), mOutput.get(), nullptr);
        r->init();
    }
    auto cmds = commandsSoFar();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind, "CS_MUTE");
    EXPECT_EQ(cmds[0].value, 1);
    // Nine characters and 23 zero bytes make up the 32 bytes of a command.
    EXPECT_EQ(cmds[0].bytes, std::string("CS_MUTE 1") + std::string(23, '\0'));
}

TEST_F(TevCastReaderBoardTest, TickPostedBeforeStopDoesNothingAfterRestart) {
    LogCapture log;
    startBoard(48000, false);  // no signal: the reader stays in detection, with no stream
    startReader();
    // Control: a tick of the current generation does reach the capture handler.
    Peer::postCaptureTick(mReader, 0, 0);
    ASSERT_TRUE(log.waitFor(kTag, "onCapturing no signal\n", 5000ms));
    ASSERT_TRUE(waitSeen([](const auto& v) { return v.size() == 1 && isBreak(v[0]); }));
    log.clear();
    mSeen.clear();

    // Due 300 ms from now, so it is delivered after the stop and start below. The control above
    // showed that generation 0 was a live one.
    Peer::postCaptureTick(mReader, 0, 300000);
    mReader->stop();
    mReader->start();
    // Due 100 ms after the stale tick on the same looper: once its line is logged, the tick has
    // been delivered, and the absence of its effects means it was ignored.
    Peer::postSinkReady(mReader, 400000);
    ASSERT_TRUE(log.waitFor(kTag, "TevCastReader::onAudioSinkReady\n", 5000ms));
    EXPECT_EQ(log.count(kTag, "onCapturing no signal\n"), 0u) << "a stale tick was handled";
    collect();
    EXPECT_TRUE(seen().empty());
}

TEST_F(TevCastReaderBoardTest, StartWithoutAudioStateLogsAndStaysIdle) {
    LogCapture log;
    startReader();  // no board: the root has no state files
    ASSERT_TRUE(log.waitFor(kTag, "TevCastReader::onStart: config failed\n", 5000ms));
    auto lines = log.lines();
    for (const LogLine& l : lines) {
        if (l.tag == kTag && l.text == "TevCastReader::onStart: config failed\n") {
            EXPECT_EQ(l.prio, ANDROID_LOG_ERROR);
        }
    }
    // A start that failed must still leave a reader that can be stopped.
    mReader->stop();
    collect();
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(log.countContaining(kTag, "onDetecting"), 0u);
}

TEST_F(TevCastReaderBoardTest, RefusedDetectionOpensAreRetried) {
    LogCapture log;
    startBoard(192000);
    // The first five opens fail and the sixth succeeds, which gives the counts below: one line as
    // it is, four summed up, and six mutes.
    mBoard->refuseOpens(Node::kCapture, 5);
    auto t0 = std::chrono::steady_clock::now();
    startReader();
    ASSERT_TRUE(waitSeen([](const auto& s) { return !s.empty(); }));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(seen()[0].type, DATA_FRAME_TYPE_FORMAT);
    expectLockedRate(seen()[0].sampleRate, 192000);
    // The first refusal is logged as it is, the rest summed up once the stream opens.
    EXPECT_EQ(log.count(kTag, "onDetecting: detect config failed, ret = -2\n", ANDROID_LOG_ERROR),
              1u);
    EXPECT_EQ(log.count(kTag, "onDetecting: detect config failed repeated 4 times\n",
                        ANDROID_LOG_ERROR),
              1u);
    // The capture open right after the lock may also be refused once, as busy, while the board
    // still holds the measurement stream; only the scripted refusals are counted.
    EXPECT_EQ(log.count("tinyalsa_utils",
                        "tinyalsa_config_input: PCM card 2, device 0 is not ready (open refused "
                        "(scripted))\n",
                        ANDROID_LOG_ERROR),
              5u);
    // Only a lower bound: the time also covers the measurement itself.
    EXPECT_GE(took, 155ms) << "five refusals retried after 5, 10, 20, 40 and 80 ms";
    auto cmds = commandsSoFar();
    size_t muteOn = 0;
    for (const auto& c : cmds) muteOn += c.kind == "CS_MUTE" && c.value == 1;
    EXPECT_EQ(muteOn, 6u) << "each detection setup mutes";
}

TEST_F(TevCastReaderBoardTest, CaptureReadErrorKeepsCapturing) {
    LogCapture log;
    startBoard(48000);
    startReader();
    ASSERT_TRUE(waitSeen([](const auto& s) { return !s.empty(); }));
    mReader->audioSinkReady();
    ASSERT_TRUE(waitSeen([](const auto& s) { return countAudio(s) >= 3; }));
    // The number of streams opened so far; a reopen after the error would raise it.
    size_t opens = mBoard->captures().size();

    pcm_test_fail_next_read(-1, EIO);
    ASSERT_TRUE(log.waitFor(kTag, "onCapturing: Error capturing sample\n", 5000ms));
    // Taken after the error was logged, so the blocks counted next show that reading went on.
    size_t at = seen().size();
    ASSERT_TRUE(waitSeen([&](const auto& s) { return countAudio(s, at) >= 3; }))
            << "capture stopped after a read error";
    EXPECT_EQ(mBoard->captures().size(), opens) << "a read error must not reopen the stream";
    for (size_t i = at; i < seen().size(); i++) EXPECT_FALSE(isBreak(seen()[i]));
}

}  // namespace

namespace {

// The reader resumes through detection after a capture fault; tells when the first new format
// frame and then audio have arrived. at: frames seen before the fault.
bool breakThenLock(const std::vector<Seen>& s, size_t at) {
    for (size_t i = at; i + 1 < s.size(); i++) {
        if (isBreak(s[i]) && s[i + 1].type == DATA_FRAME_TYPE_FORMAT) return true;
    }
    return false;
}

TEST_F(TevCastReaderBoardTest, FailingCaptureReadsBackOffAndRecover) {
    LogCapture log;
    startBoard(48000);
    startReader();
    ASSERT_TRUE(waitSeen([](const auto& s) { return !s.empty(); }));
    mReader->audioSinkReady();
    ASSERT_TRUE(waitSeen([](const auto& s) { return countAudio(s) >= 5; }));
    size_t at = seen().size();
    // Baseline for the thread's CPU time, so that detection and normal capture before the fault
    // are not counted.
    double cpu0 = quenvar::testing::threadCpuSeconds("TevCastReader");

    // Two seconds in which every capture read fails, on whichever stream is open.
    ASSERT_EQ(mBoard->failNext(Node::kCapture, 1000000), 0);
    std::this_thread::sleep_for(500ms);
    // Splits the count, so that a burst at the start and a steady stream of errors afterwards are
    // judged separately.
    size_t errorsAtHalf = errorLines(log);
    std::this_thread::sleep_for(1500ms);
    size_t errors = errorLines(log);
    double cpuMs = (quenvar::testing::threadCpuSeconds("TevCastReader") - cpu0) * 1000.0;
    ASSERT_EQ(mBoard->failNext(Node::kCapture, 0), 0);
    std::fprintf(stderr, "2 s of failing reads: reader thread CPU %.1f ms, %zu error lines\n",
                 cpuMs, errors);

    EXPECT_EQ(log.count(kTag, "onCapturing: Error capturing sample\n", ANDROID_LOG_ERROR), 1u);
    EXPECT_GE(errors, 1u);
    EXPECT_LE(errors, 3u) << "at most one error line a second after the first";
    EXPECT_LE(errors - errorsAtHalf, 2u);
    // Spinning on the failure would take the whole 2000 ms; the back-off needs a few.
    EXPECT_LT(cpuMs, relaxedTiming() ? 1000.0 : 100.0) << "reader thread CPU over 2 s";
    EXPECT_EQ(log.count(kTag, "onCapturing: reads keep failing, releasing the capture stream\n",
                        ANDROID_LOG_WARN),
              1u);

    // Detection reopens the card, and the handshake brings the audio back.
    ASSERT_TRUE(waitSeen([&](const auto& s) { return breakThenLock(s, at); }, 10000ms));
    size_t again = seen().size();
    mReader->audioSinkReady();
    ASSERT_TRUE(waitSeen([&](const auto& s) { return countAudio(s, again) >= 5; }));
    auto s = seen();
    expectLockedRate(s[formatAfterBreak(s)].sampleRate, 48000);
    EXPECT_GE(log.countContaining(kTag, "repeated"), 1u) << "the episode's count at its end";
}

TEST_F(TevCastReaderBoardTest, ADroppedCaptureStreamIsReopenedThroughDetection) {
    LogCapture log;
    startBoard(44100);
    startReader();
    ASSERT_TRUE(waitSeen([](const auto& s) { return !s.empty(); }));
    mReader->audioSinkReady();
    ASSERT_TRUE(waitSeen([](const auto& s) { return countAudio(s) >= 5; }));
    size_t at = seen().size();
    size_t opens = mBoard->captures().size();

    // The 1 is the number of streams dropped: just the capture stream is open at this point.
    ASSERT_EQ(mBoard->dropStreams(Node::kCapture), 1);
    ASSERT_TRUE(waitSeen([&](const auto& s) { return breakThenLock(s, at); }, 10000ms));
    size_t again = seen().size();
    mReader->audioSinkReady();
    ASSERT_TRUE(waitSeen([&](const auto& s) { return countAudio(s, again) >= 5; }));
    auto s = seen();
    expectLockedRate(s[formatAfterBreak(s)].sampleRate, 44100);
    EXPECT_GE(mBoard->captures().size(), opens + 2) << "a measurement and a capture stream";
    EXPECT_EQ(log.count(kTag, "onCapturing: Error capturing sample\n"), 1u);
}

TEST_F(TevCastReaderBoardTest, ACardThatRefusesEveryOpenIsRetriedAtASlowingPace) {
    LogCapture log;
    startBoard(48000);
    ASSERT_EQ(mBoard->refuseOpens(Node::kCapture, 1000000), 0);
    startReader();
    std::this_thread::sleep_for(3000ms);
    size_t helperLines = log.countContaining("tinyalsa_utils", "tinyalsa_config_input");
    size_t readerLines = log.countContaining(kTag, "detect config failed");
    // Read after the helper's lines, so one more attempt may have muted in between; the check
    // below allows for it with the extra 1.
    size_t muteOn = mutes(1).size();
    ASSERT_EQ(mBoard->refuseOpens(Node::kCapture, 0), 0);

    // 5, 10, 20, ... ms, then once a second: about ten attempts in three seconds, not 600.
    EXPECT_GE(helperLines, 5u);
    EXPECT_LE(helperLines, 14u);
    EXPECT_EQ(readerLines, 1u) << "the rest is summed up when the stream opens";
    EXPECT_LE(muteOn, helperLines + 1) << "one mute per attempt at most";
    // The next attempt may be up to a second away when the refusals end, and the measurement
    // follows it, hence the long timeout.
    ASSERT_TRUE(waitSeen([](const auto& s) { return !s.empty(); }, 10000ms));
    expectLockedRate(seen()[0].sampleRate, 48000);
    EXPECT_EQ(log.countContaining(kTag, "detect config failed repeated"), 1u);
}

}  // namespace
