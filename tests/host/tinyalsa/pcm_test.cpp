/*
 * Tests the host version of the tinyalsa pcm calls against a fake server that plays the sound
 * device. A test starts a FakePcmServer for a card, device and direction, opens a pcm on it, moves
 * data, and then compares the result, errno and error text with what the server saw or sent.
 * Faults come from two places: the server can refuse or garble an answer, and the pcm_test
 * functions make the next call fail without reaching it. Both must be armed before the call they
 * are meant for. Each handle that was opened is closed again, even after a failed open.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <hwproto/hwproto.h>
#include <string.h>
#include <testing/FakePcmServer.h>
#include <tinyalsa/asoundlib.h>
#include <tinyalsa/host_test.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using quenvar::testing::FakePcmServer;
using quenvar::testing::PcmServerFixture;

// Clears the whole struct first, so the thresholds and avail_min, which are not parameters, start
// at 0. Some tests rely on that when they check which fields an open changes.
pcm_config makeConfig(unsigned channels, unsigned rate, unsigned periodSize, unsigned periodCount,
                      pcm_format format) {
    pcm_config c;
    memset(&c, 0, sizeof(c));
    c.channels = channels;
    c.rate = rate;
    c.period_size = periodSize;
    c.period_count = periodCount;
    c.format = format;
    return c;
}

// A broken exchange may end in either code, depending on where it was noticed, so the tests for
// bad answers accept both.
bool isProtocolErrno(int e) {
    return e == EPROTO || e == EIO;
}

// compare() stops at the end of s, so a text shorter than the prefix gives false and does not
// throw: "can" does not start with "cannot".
bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Opens handles on card 0, device 0 for the tests that are about the data and not about the
// config. A matching server must already be running, and the caller has to check pcm_is_ready and
// close the handle.
class TinyalsaTest : public PcmServerFixture {
  protected:
    // 2 channels of S24_LE: 8 bytes a frame.
    static pcm* openCapture(unsigned flags = 0) {
        pcm_config c = makeConfig(2, 48000, 480, 3, PCM_FORMAT_S24_LE);
        return pcm_open(0, 0, PCM_IN | flags, &c);
    }
    // Flags are added to the direction, so a test can ask for PCM_NORESTART or PCM_MONOTONIC with
    // an otherwise fixed config.
    static pcm* openPlayback(unsigned flags = 0) {
        pcm_config c = makeConfig(2, 48000, 960, 4, PCM_FORMAT_S24_LE);
        return pcm_open(0, 0, PCM_OUT | flags, &c);
    }
};

TEST_F(TinyalsaTest, OpenAccepted_SendsConfigAndWritesRefinedValuesBack) {
    FakePcmServer server(1, 2, true);
    ASSERT_TRUE(server.start());
    // The server will answer with 1024 and 3 in place of the 1000 and 4 asked for below, so values
    // copied back can be told from values left alone.
    server.setRefined(1024, 3);

    pcm_config c = makeConfig(2, 44100, 1000, 4, PCM_FORMAT_S24_LE);
    pcm* p = pcm_open(1, 2, PCM_IN, &c);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(pcm_is_ready(p)) << pcm_get_error(p);
    EXPECT_STREQ(pcm_get_error(p), "");
    EXPECT_EQ(c.period_size, 1024u);
    EXPECT_EQ(c.period_count, 3u);
    EXPECT_EQ(c.channels, 2u);
    EXPECT_EQ(c.rate, 44100u);
    // Only the refined hardware values go back; the thresholds stay the caller's.
    EXPECT_EQ(c.start_threshold, 0u);
    EXPECT_EQ(c.stop_threshold, 0u);
    EXPECT_EQ(c.avail_min, 0);
    // The size is in frames and follows the refined values: 1024 * 3 = 3072, not 1000 * 4.
    EXPECT_EQ(pcm_get_buffer_size(p), 3072u);
    EXPECT_GE(pcm_get_poll_fd(p), 0);
    EXPECT_EQ(pcm_get_subdevice(p), 0u);

    // The request must hold the values the caller asked for, taken before the refined ones
    // overwrote the config.
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].magic, hwproto::kMagic);
    EXPECT_EQ(reqs[0].version, hwproto::kVersion);
    EXPECT_EQ(reqs[0].kind, uint32_t{hwproto::kPcmCapture});
    EXPECT_EQ(reqs[0].card, 1u);
    EXPECT_EQ(reqs[0].device, 2u);
    EXPECT_EQ(reqs[0].channels, 2u);
    EXPECT_EQ(reqs[0].rate, 44100u);
    EXPECT_EQ(reqs[0].format, PCM_FORMAT_S24_LE);
    EXPECT_EQ(reqs[0].periodSize, 1000u);
    EXPECT_EQ(reqs[0].periodCount, 4u);
    EXPECT_EQ(pcm_close(p), 0);
}

TEST_F(TinyalsaTest, Open_DirectionSelectsNodeAndKind) {
    struct Case {
        const char* name;
        unsigned flags;
        bool capture;
        uint32_t kind;
    };
    const std::vector<Case> cases{
            {"capture", PCM_IN, true, hwproto::kPcmCapture},
            {"playback", PCM_OUT, false, hwproto::kPcmPlayback},
            {"playback, monotonic", PCM_OUT | PCM_MONOTONIC, false, hwproto::kPcmPlayback},
    };
    for (const auto& c : cases) {
        // The server lives for one pass of the loop, so the next case can start another one for
        // the same card and device.
        FakePcmServer server(3, 1, c.capture);
        ASSERT_TRUE(server.start()) << "case " << c.name;
        pcm_config cfg = makeConfig(2, 48000, 480, 2, PCM_FORMAT_S16_LE);
        pcm* p = pcm_open(3, 1, c.flags, &cfg);
        EXPECT_TRUE(pcm_is_ready(p)) << "case " << c.name << ": " << pcm_get_error(p);
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u) << "case " << c.name;
        EXPECT_EQ(reqs[0].kind, c.kind) << "case " << c.name;
        pcm_close(p);
    }
}

TEST_F(TinyalsaTest, Open_MissingNodeReportsUnresolvedPath) {
    struct Case {
        const char* name;
        unsigned card, device, flags;
        const char* text;
    };
    // The path is built from the card, the device and a last letter, c for capture or p for
    // playback. The largest numbers show that both are printed unsigned and that the longest path
    // is not cut.
    const std::vector<Case> cases{
            {"capture", 2, 0, PCM_IN,
             "cannot open device '/dev/snd/pcmC2D0c': No such file or directory"},
            {"playback", 0, 3, PCM_OUT,
             "cannot open device '/dev/snd/pcmC0D3p': No such file or directory"},
            {"largest numbers", 4294967295u, 4294967295u, PCM_OUT,
             "cannot open device '/dev/snd/pcmC4294967295D4294967295p': No such file or "
             "directory"},
    };
    for (const auto& c : cases) {
        pcm_config cfg = makeConfig(2, 48000, 480, 2, PCM_FORMAT_S16_LE);
        errno = 0;
        pcm* p = pcm_open(c.card, c.device, c.flags, &cfg);
        // Saved at once, because later calls may change errno before it is checked.
        int err = errno;
        ASSERT_NE(p, nullptr) << "case " << c.name;
        EXPECT_FALSE(pcm_is_ready(p)) << "case " << c.name;
        EXPECT_EQ(err, ENOENT) << "case " << c.name;
        EXPECT_STREQ(pcm_get_error(p), c.text) << "case " << c.name;
        EXPECT_EQ(cfg.period_size, 480u) << "a failed open leaves the config alone";
        EXPECT_EQ(pcm_close(p), 0) << "case " << c.name;
    }
}

TEST_F(TinyalsaTest, Open_RefusedGivesServerErrnoAndText) {
    FakePcmServer server(0, 0, true);
    ASSERT_TRUE(server.start());
    const std::string busy = "cannot open device '/dev/snd/pcmC0D0c': Device or resource busy";
    // Refuses one open with this errno and text. The client must pass the text on unchanged and
    // set errno to the same code.
    server.refuseOpens(1, EBUSY, busy);

    pcm_config c = makeConfig(2, 48000, 480, 3, PCM_FORMAT_S24_LE);
    errno = 0;
    pcm* p = pcm_open(0, 0, PCM_IN, &c);
    int err = errno;
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(pcm_is_ready(p));
    EXPECT_EQ(err, EBUSY);
    EXPECT_EQ(std::string(pcm_get_error(p)), busy);
    EXPECT_EQ(pcm_close(p), 0);

    // The refusal was for one open only.
    p = pcm_open(0, 0, PCM_IN, &c);
    EXPECT_TRUE(pcm_is_ready(p)) << pcm_get_error(p);
    pcm_close(p);
    // The refused open counts as well, since the server had received its request before it said
    // no.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(TinyalsaTest, Open_RefusedWithoutTextNamesDeviceAndErrno) {
    FakePcmServer server(0, 0, false);
    ASSERT_TRUE(server.start());
    // With no text from the server the client has to make its own, from the device path and the
    // text of the errno.
    server.refuseOpens(1, EINVAL, "");
    pcm_config c = makeConfig(2, 48000, 960, 4, PCM_FORMAT_S24_LE);
    pcm* p = pcm_open(0, 0, PCM_OUT, &c);
    EXPECT_FALSE(pcm_is_ready(p));
    EXPECT_STREQ(pcm_get_error(p), "cannot open device '/dev/snd/pcmC0D0p': Invalid argument");
    pcm_close(p);
}

TEST_F(TinyalsaTest, Open_LongServerTextIsBounded) {
    FakePcmServer server(0, 0, true);
    ASSERT_TRUE(server.start());
    server.refuseOpens(1, EIO, std::string(300, 'x'));
    pcm_config c = makeConfig(2, 48000, 480, 3, PCM_FORMAT_S24_LE);
    pcm* p = pcm_open(0, 0, PCM_IN, &c);
    EXPECT_FALSE(pcm_is_ready(p));
    // The 300 letters do not fit, so the text is cut to kTextSize - 1 characters, which leaves
    // room for the final zero.
    EXPECT_EQ(std::string(pcm_get_error(p)), std::string(hwproto::kTextSize - 1, 'x'));
    pcm_close(p);
}

// Without a config there is nothing to open, and both calls return the same static handle. It must
// therefore survive being closed twice, keep no state from one user to the next, and not be
// counted as a live handle.
TEST_F(TinyalsaTest, Open_NullConfigGivesSharedBadPcm) {
    pcm* a = pcm_open(0, 0, PCM_IN, nullptr);
    pcm* b = pcm_open(1, 1, PCM_OUT, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_FALSE(pcm_is_ready(a));
    EXPECT_STREQ(pcm_get_error(a), "");
    EXPECT_EQ(pcm_get_buffer_size(a), 0u);
    // The bad pcm has no frame size, so the conversion has to give 0 and must not divide by it.
    EXPECT_EQ(pcm_bytes_to_frames(a, 100), 0u);
    uint8_t buf[16] = {};
    EXPECT_LT(pcm_write(a, buf, sizeof(buf)), 0);
    EXPECT_STREQ(pcm_get_error(a), "") << "the shared bad pcm never takes an error text";
    EXPECT_EQ(pcm_close(a), 0);
    EXPECT_EQ(pcm_close(b), 0);
    EXPECT_EQ(pcm_test_live_handles(), mLiveAtStart);
}

TEST_F(TinyalsaTest, Open_LocalRefusalsSendNoRequest) {
    struct Case {
        const char* name;
        unsigned flags;
        unsigned channels;
        const char* text;
    };
    // The last case asks for 1048576 channels of 4 bytes, which makes a frame of 4 MiB. No message
    // can hold even one such frame, so the open fails before anything is sent.
    const std::vector<Case> cases{
            {"noirq without mmap", PCM_IN | PCM_NOIRQ, 2,
             "noirq only currently supported with mmap()"},
            {"no channels", PCM_IN, 0, "cannot set hw params: Invalid argument"},
            {"frame larger than a message", PCM_IN, 1u << 20,
             "cannot set hw params: Invalid argument"},
    };
    FakePcmServer server(0, 0, true);
    ASSERT_TRUE(server.start());
    for (const auto& c : cases) {
        pcm_config cfg = makeConfig(c.channels, 48000, 480, 3, PCM_FORMAT_S32_LE);
        pcm* p = pcm_open(0, 0, c.flags, &cfg);
        EXPECT_FALSE(pcm_is_ready(p)) << "case " << c.name;
        EXPECT_STREQ(pcm_get_error(p), c.text) << "case " << c.name;
        pcm_close(p);
    }
    // The server was running the whole time, so an empty list proves that the client itself turned
    // down these configs.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TinyalsaTest, Open_BadRepliesAreErrorsNotCrashes) {
    using F = FakePcmServer::OpenFault;
    struct Case {
        const char* name;
        F fault;
    };
    const std::vector<Case> cases{
            {"truncated reply", F::kTruncatedReply},
            {"bad magic", F::kBadMagic},
            {"zero period", F::kZeroPeriod},
            {"closed without reply", F::kCloseAtOnce},
    };
    FakePcmServer server(0, 0, true);
    ASSERT_TRUE(server.start());
    for (const auto& c : cases) {
        // Arms the fault for one open only, so each case sets its own. The same server is used
        // throughout, which also shows that a bad exchange does not spoil the next one.
        server.failNextOpen(c.fault);
        pcm_config cfg = makeConfig(2, 48000, 480, 3, PCM_FORMAT_S24_LE);
        errno = 0;
        pcm* p = pcm_open(0, 0, PCM_IN, &cfg);
        int err = errno;
        ASSERT_NE(p, nullptr) << "case " << c.name;
        EXPECT_FALSE(pcm_is_ready(p)) << "case " << c.name;
        EXPECT_TRUE(isProtocolErrno(err)) << "case " << c.name << ": errno " << err;
        EXPECT_TRUE(startsWith(pcm_get_error(p), "cannot set hw params: "))
                << "case " << c.name << ": " << pcm_get_error(p);
        // A period from a broken or zero reply must not reach the caller's config.
        EXPECT_EQ(cfg.period_size, 480u) << "case " << c.name;
        EXPECT_EQ(pcm_close(p), 0) << "case " << c.name;
    }
    // The client hung up on every faulty connection.
    EXPECT_TRUE(server.waitForOpenConnections(0));
}

TEST_F(TinyalsaTest, ReadWrite_WrongDirectionIsEinval) {
    FakePcmServer cap(0, 0, true);
    FakePcmServer play(0, 0, false);
    ASSERT_TRUE(cap.start());
    ASSERT_TRUE(play.start());
    pcm* in = openCapture();
    pcm* out = openPlayback();
    ASSERT_TRUE(pcm_is_ready(in)) << pcm_get_error(in);
    ASSERT_TRUE(pcm_is_ready(out)) << pcm_get_error(out);
    std::vector<uint8_t> buf(64);
    // The error is the return value itself here, not -1 with errno, so callers have to test for
    // any negative result.
    EXPECT_EQ(pcm_write(in, buf.data(), buf.size()), -EINVAL);
    EXPECT_EQ(pcm_read(out, buf.data(), buf.size()), -EINVAL);
    // The refusal happens before any data moves: nothing was written to one server or taken from
    // the other.
    EXPECT_TRUE(play.written().empty());
    EXPECT_EQ(cap.delivered(), 0u);
    pcm_close(in);
    pcm_close(out);
}

TEST_F(TinyalsaTest, Read_DeliversStreamInOrderInWholeFrames) {
    struct Case {
        const char* name;
        uint32_t maxChunk;  // server's largest answer
        unsigned count;     // bytes asked per read
    };
    // With a limit of 5 bytes no answer holds a whole frame of 8, so a read has to go on until it
    // has everything. The last case asks for 1048576 + 32768 bytes, which takes several messages.
    const std::vector<Case> cases{
            {"one period per answer", 0, 480 * 8},
            {"answers smaller than a frame", 5, 480 * 8},
            {"odd byte count drops the partial frame", 0, 100 * 8 + 3},
            {"more than one message", 0, (1u << 20) + 4096 * 8},
    };
    for (const auto& c : cases) {
        FakePcmServer server(0, 0, true);
        ASSERT_TRUE(server.start());
        server.setMaxChunk(c.maxChunk);
        pcm* p = openCapture();
        ASSERT_TRUE(pcm_is_ready(p)) << "case " << c.name << ": " << pcm_get_error(p);
        // Integer division rounds down to whole frames: 803 / 8 * 8 = 800, so the last 3 bytes are
        // not read.
        unsigned whole = c.count / 8 * 8;
        uint64_t offset = 0;
        for (int round = 0; round < 3; ++round) {
            // The buffer is 8 bytes longer than the request and filled with a marker, so that a
            // write behind the last whole frame can be seen.
            std::vector<uint8_t> buf(c.count + 8, 0xEE);
            ASSERT_EQ(pcm_read(p, buf.data(), c.count), 0) << "case " << c.name;
            for (unsigned i = 0; i < whole; ++i) {
                ASSERT_EQ(buf[i], FakePcmServer::captureByte(offset + i))
                        << "case " << c.name << ", round " << round << ", byte " << i;
            }
            for (size_t i = whole; i < buf.size(); ++i) {
                ASSERT_EQ(buf[i], 0xEE) << "case " << c.name << ": wrote past the frames";
            }
            // The next round has to continue where this one ended. For the odd byte count the
            // rounds start at 0, 800 and 1600, so dropped bytes are not skipped in the stream.
            offset += whole;
        }
        EXPECT_EQ(server.delivered(), offset) << "case " << c.name;
        pcm_close(p);
    }
}

TEST_F(TinyalsaTest, Read_OverrunIsRecoveredInsideTheRead) {
    using F = FakePcmServer::MsgFault;
    FakePcmServer server(0, 0, true);
    ASSERT_TRUE(server.start());
    pcm* p = openCapture();
    ASSERT_TRUE(pcm_is_ready(p)) << pcm_get_error(p);
    // Two faults are armed before a single read, which must get past both of them and still return
    // 0.
    server.failNextMessage(F::kEpipe);
    server.failNextMessage(F::kOverrun);
    std::vector<uint8_t> buf(480 * 8);
    ASSERT_EQ(pcm_read(p, buf.data(), buf.size()), 0) << pcm_get_error(p);
    // The data starts at byte 0 of the stream, so the failed attempts have used up nothing.
    for (size_t i = 0; i < buf.size(); ++i) {
        ASSERT_EQ(buf[i], FakePcmServer::captureByte(i)) << "byte " << i;
    }
    EXPECT_TRUE(pcm_is_ready(p));
    EXPECT_EQ(pcm_read(p, buf.data(), buf.size()), 0);
    pcm_close(p);
}

TEST_F(TinyalsaTest, Read_ServerStatusIsReturnedAndStreamContinues) {
    FakePcmServer server(0, 0, true);
    ASSERT_TRUE(server.start());
    pcm* p = openCapture();
    ASSERT_TRUE(pcm_is_ready(p)) << pcm_get_error(p);
    // A positive status is an errno from the device. The exchange itself is intact, so the read
    // fails but the handle stays ready.
    server.failNextMessage(FakePcmServer::MsgFault::kStatus, EIO);
    std::vector<uint8_t> buf(480 * 8);
    errno = 0;
    EXPECT_EQ(pcm_read(p, buf.data(), buf.size()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_STREQ(pcm_get_error(p), "cannot read stream data: Input/output error");
    EXPECT_TRUE(pcm_is_ready(p));
    EXPECT_EQ(pcm_read(p, buf.data(), buf.size()), 0) << pcm_get_error(p);
    // The failed read took no data, so the next one still begins with the first byte of the
    // stream.
    EXPECT_EQ(buf[0], FakePcmServer::captureByte(0));
    pcm_close(p);
}

TEST_F(TinyalsaTest, Read_BadAnswersFailWithoutCrash) {
    using F = FakePcmServer::MsgFault;
    struct Case {
        const char* name;
        F fault;
        int status;
    };
    // The negative status belongs here because it cannot be an errno. It is handled like a
    // malformed answer and costs the connection, unlike the EIO status in the test before.
    const std::vector<Case> cases{
            {"truncated header", F::kTruncatedHeader, 0},
            {"wrong type", F::kWrongType, 0},
            {"more bytes than asked", F::kOversized, 0},
            {"truncated payload", F::kTruncatedPayload, 0},
            {"negative status", F::kStatus, -3},
            {"closed", F::kClose, 0},
    };
    for (const auto& c : cases) {
        FakePcmServer server(0, 0, true);
        ASSERT_TRUE(server.start());
        pcm* p = openCapture();
        ASSERT_TRUE(pcm_is_ready(p)) << "case " << c.name;
        server.failNextMessage(c.fault, c.status);
        std::vector<uint8_t> buf(480 * 8);
        errno = 0;
        EXPECT_EQ(pcm_read(p, buf.data(), buf.size()), -1) << "case " << c.name;
        EXPECT_TRUE(isProtocolErrno(errno)) << "case " << c.name << ": errno " << errno;
        EXPECT_TRUE(startsWith(pcm_get_error(p), "cannot read stream data: "))
                << "case " << c.name << ": " << pcm_get_error(p);
        // The connection is dropped; later reads keep failing cleanly.
        EXPECT_FALSE(pcm_is_ready(p)) << "case " << c.name;
        // Any negative value will do, since a read on a dropped connection may report its error in
        // the return value.
        EXPECT_LT(pcm_read(p, buf.data(), buf.size()), 0) << "case " << c.name;
        pcm_close(p);
    }
}

TEST_F(TinyalsaTest, Write_DeliversBytesInWholeFrames) {
    struct Case {
        const char* name;
        uint32_t maxChunk;  // bytes the server takes per message
        unsigned count;
    };
    // At 1000 bytes a message, one period of 7680 bytes needs at least eight messages, and the
    // client has to send the rest after each partial answer.
    const std::vector<Case> cases{
            {"one period", 0, 960 * 8},
            {"server takes a little at a time", 1000, 960 * 8},
            {"partial frame dropped", 0, 10 * 8 + 7},
            {"more than one message", 0, (1u << 20) + 16},
    };
    for (const auto& c : cases) {
        FakePcmServer server(0, 0, false);
        ASSERT_TRUE(server.start());
        server.setMaxChunk(c.maxChunk);
        pcm* p = openPlayback();
        ASSERT_TRUE(pcm_is_ready(p)) << "case " << c.name << ": " << pcm_get_error(p);
        std::vector<uint8_t> all;
        for (int round = 0; round < 2; ++round) {
            std::vector<uint8_t> buf(c.count);
            // The factor 7 makes neighbouring bytes differ and the round shifts the pattern, so
            // lost, repeated or swapped data shows up in the comparison.
            for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + round);
            ASSERT_EQ(pcm_write(p, buf.data(), c.count), 0) << "case " << c.name;
            // Only whole frames are expected at the server: of 87 bytes, 87 / 8 * 8 = 80 arrive.
            // The remainder is dropped, not kept for the next write.
            all.insert(all.end(), buf.begin(), buf.begin() + c.count / 8 * 8);
        }
        EXPECT_EQ(server.written(), all) << "case " << c.name;
        pcm_close(p);
    }
}

TEST_F(TinyalsaTest, Write_UnderrunRecoveredOrReportedWithNoRestart) {
    using F = FakePcmServer::MsgFault;
    FakePcmServer server(0, 0, false);
    ASSERT_TRUE(server.start());
    std::vector<uint8_t> buf(960 * 8);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i);

    pcm* p = openPlayback();
    ASSERT_TRUE(pcm_is_ready(p));
    // Makes the server reject the next message with an underrun. By default the write recovers and
    // sends the data again, so the caller sees success.
    server.failNextMessage(F::kEpipe);
    EXPECT_EQ(pcm_write(p, buf.data(), buf.size()), 0) << pcm_get_error(p);
    EXPECT_EQ(server.written(), buf) << "the rejected data is sent again, once";
    pcm_close(p);

    // With this flag the underrun is handed to the caller as -EPIPE, and it is up to the caller to
    // write the data again.
    p = openPlayback(PCM_NORESTART);
    ASSERT_TRUE(pcm_is_ready(p));
    server.failNextMessage(F::kEpipe);
    EXPECT_EQ(pcm_write(p, buf.data(), buf.size()), -EPIPE);
    EXPECT_EQ(pcm_write(p, buf.data(), buf.size()), 0) << "the next write restarts";
    // One buffer came from the first handle and one from the last write: 2 * 7680 = 15360 bytes.
    // The write that returned -EPIPE added nothing.
    EXPECT_EQ(server.written().size(), 2 * buf.size());
    pcm_close(p);
}

TEST_F(TinyalsaTest, Write_BadAnswersFailWithoutCrash) {
    using F = FakePcmServer::MsgFault;
    struct Case {
        const char* name;
        F fault;
        int status;
        bool dropsConnection;
        int err;  // expected errno when the connection stays
    };
    // Only a positive status leaves the connection usable. The other answers break the exchange,
    // after which the client cannot know what the next bytes mean.
    const std::vector<Case> cases{
            {"truncated header", F::kTruncatedHeader, 0, true, 0},
            {"wrong type", F::kWrongType, 0, true, 0},
            {"negative status", F::kStatus, -1, true, 0},
            {"closed", F::kClose, 0, true, 0},
            {"status EIO", F::kStatus, EIO, false, EIO},
    };
    for (const auto& c : cases) {
        FakePcmServer server(0, 0, false);
        ASSERT_TRUE(server.start());
        pcm* p = openPlayback();
        ASSERT_TRUE(pcm_is_ready(p)) << "case " << c.name;
        server.failNextMessage(c.fault, c.status);
        std::vector<uint8_t> buf(960 * 8, 1);
        errno = 0;
        EXPECT_EQ(pcm_write(p, buf.data(), buf.size()), -1) << "case " << c.name;
        int err = errno;
        EXPECT_TRUE(startsWith(pcm_get_error(p), "cannot write stream data: "))
                << "case " << c.name << ": " << pcm_get_error(p);
        if (c.dropsConnection) {
            EXPECT_TRUE(isProtocolErrno(err)) << "case " << c.name << ": errno " << err;
            EXPECT_FALSE(pcm_is_ready(p)) << "case " << c.name;
            EXPECT_EQ(pcm_write(p, buf.data(), buf.size()), -1) << "case " << c.name;
            // The connection is gone, so a later write fails with EBADF and no longer with the
            // error that caused the drop.
            EXPECT_EQ(errno, EBADF) << "case " << c.name;
        } else {
            EXPECT_EQ(err, c.err) << "case " << c.name;
            EXPECT_EQ(pcm_write(p, buf.data(), buf.size()), 0) << "case " << c.name;
        }
        pcm_close(p);
    }
}

TEST_F(TinyalsaTest, TestApi_FailNextOpenNullOnce) {
    FakePcmServer server(0, 0, true);
    ASSERT_TRUE(server.start());
    // Makes one open return null, a result that callers must handle apart from a handle that is
    // not ready. The next open works again.
    pcm_test_fail_next_open_null();
    pcm_config c = makeConfig(2, 48000, 480, 3, PCM_FORMAT_S24_LE);
    EXPECT_EQ(pcm_open(0, 0, PCM_IN, &c), nullptr);
    pcm* p = pcm_open(0, 0, PCM_IN, &c);
    EXPECT_TRUE(pcm_is_ready(p)) << pcm_get_error(p);
    pcm_close(p);
    // Two opens were made but just one request came in, so the null result never involved the
    // server.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(TinyalsaTest, TestApi_FailNextOpenWithText) {
    FakePcmServer server(0, 0, true);
    ASSERT_TRUE(server.start());
    pcm_test_fail_next_open("cannot set hw params: Invalid argument");
    pcm_config c = makeConfig(2, 48000, 480, 3, PCM_FORMAT_S24_LE);
    pcm* p = pcm_open(0, 0, PCM_IN, &c);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(pcm_is_ready(p));
    EXPECT_STREQ(pcm_get_error(p), "cannot set hw params: Invalid argument");
    // Unlike the shared bad pcm, a handle from a failed open is counted and has to be closed, or
    // it stays in the live count.
    EXPECT_EQ(pcm_test_live_handles(), mLiveAtStart + 1);
    EXPECT_EQ(pcm_close(p), 0);
    EXPECT_EQ(pcm_test_live_handles(), mLiveAtStart);
    EXPECT_TRUE(server.requests().empty()) << "a failed open never reaches the device";
}

TEST_F(TinyalsaTest, TestApi_FailNextReadAndWriteOnce) {
    FakePcmServer cap(0, 0, true);
    FakePcmServer play(0, 0, false);
    ASSERT_TRUE(cap.start());
    ASSERT_TRUE(play.start());
    pcm* in = openCapture();
    pcm* out = openPlayback();
    ASSERT_TRUE(pcm_is_ready(in));
    ASSERT_TRUE(pcm_is_ready(out));
    std::vector<uint8_t> buf(480 * 8);

    // The first argument is what the read returns, the second what it leaves in errno.
    pcm_test_fail_next_read(-1, EIO);
    errno = 0;
    EXPECT_EQ(pcm_read(in, buf.data(), buf.size()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(cap.delivered(), 0u) << "an injected failure consumes no data";
    EXPECT_EQ(pcm_read(in, buf.data(), buf.size()), 0);
    // Exactly one buffer was delivered in total, so the second read was the first to reach the
    // server.
    EXPECT_EQ(cap.delivered(), buf.size());

    // Here the return value carries the code as well, in the form an underrun has with
    // PCM_NORESTART.
    pcm_test_fail_next_write(-EPIPE, EPIPE);
    errno = 0;
    EXPECT_EQ(pcm_write(out, buf.data(), buf.size()), -EPIPE);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(play.written().empty());
    EXPECT_EQ(pcm_write(out, buf.data(), buf.size()), 0);
    EXPECT_EQ(play.written().size(), buf.size());

    pcm_close(in);
    pcm_close(out);
}

TEST_F(TinyalsaTest, TestApi_ResetDisarmsEverything) {
    FakePcmServer cap(0, 0, true);
    ASSERT_TRUE(cap.start());
    pcm_test_fail_next_open_null();
    pcm_test_fail_next_open("x");
    pcm_test_fail_next_read(-5, EIO);
    pcm_test_fail_next_write(-5, EIO);
    // Has to come after the four calls that arm failures, as it clears whatever is still pending.
    // If one were left, the open or the read below would fail.
    pcm_test_reset();
    pcm* in = openCapture();
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(pcm_is_ready(in)) << pcm_get_error(in);
    std::vector<uint8_t> buf(8);
    EXPECT_EQ(pcm_read(in, buf.data(), buf.size()), 0);
    pcm_close(in);
}

TEST_F(TinyalsaTest, FormatBitsAndFrameSizes) {
    struct Case {
        const char* name;
        pcm_format format;
        unsigned bits;
    };
    // Sizes are those of the sample in memory: S24_LE keeps its 24 bits in a 32-bit word, while
    // S24_3LE is packed. Formats without a size of their own, S8 among them, count as 16 bits.
    const std::vector<Case> cases{
            {"S16_LE", PCM_FORMAT_S16_LE, 16},
            {"S32_LE", PCM_FORMAT_S32_LE, 32},
            {"S8 counts as 16", PCM_FORMAT_S8, 16},
            {"S24_LE", PCM_FORMAT_S24_LE, 32},
            {"S24_3LE", PCM_FORMAT_S24_3LE, 24},
            {"INVALID", PCM_FORMAT_INVALID, 16},
            {"MAX", PCM_FORMAT_MAX, 16},
    };
    FakePcmServer server(0, 0, false);
    ASSERT_TRUE(server.start());
    for (const auto& c : cases) {
        EXPECT_EQ(pcm_format_to_bits(c.format), c.bits) << "case " << c.name;
        pcm_config cfg = makeConfig(3, 48000, 960, 4, c.format);
        pcm* p = pcm_open(0, 0, PCM_OUT, &cfg);
        ASSERT_TRUE(pcm_is_ready(p)) << "case " << c.name;
        // Three channels make the frame sizes differ clearly: packed 24 bit gives 3 * 24 / 8 = 9
        // bytes, 16 bit gives 6.
        unsigned frameBytes = 3 * c.bits / 8;
        EXPECT_EQ(pcm_frames_to_bytes(p, 10), 10 * frameBytes) << "case " << c.name;
        // One byte more than ten frames must still give 10. With 9-byte frames that is 91 / 9,
        // rounded down.
        EXPECT_EQ(pcm_bytes_to_frames(p, 10 * frameBytes + 1), 10u) << "case " << c.name;
        // Counted in frames, so the format plays no part: 960 * 4 = 3840.
        EXPECT_EQ(pcm_get_buffer_size(p), 3840u) << "case " << c.name;
        pcm_close(p);
    }
}

TEST_F(TinyalsaTest, StreamControlStubs) {
    FakePcmServer server(0, 0, false);
    ASSERT_TRUE(server.start());
    pcm* p = openPlayback(PCM_MONOTONIC);
    ASSERT_TRUE(pcm_is_ready(p));
    unsigned avail = 0;
    timespec ts{};
    // A timestamp is given only between pcm_start and pcm_stop, so the order of the calls below
    // matters.
    EXPECT_EQ(pcm_get_htimestamp(p, &avail, &ts), -1) << "not running yet";
    EXPECT_EQ(pcm_prepare(p), 0);
    EXPECT_EQ(pcm_start(p), 0);
    EXPECT_EQ(pcm_get_htimestamp(p, &avail, &ts), 0);
    EXPECT_GT(ts.tv_sec + ts.tv_nsec, 0);
    // Nothing was written, so the whole playback buffer is free.
    EXPECT_EQ(avail, pcm_get_buffer_size(p));
    // A result of 1 means that the stream is ready, where 0 would mean a timeout.
    EXPECT_EQ(pcm_wait(p, 100), 1);
    EXPECT_EQ(pcm_stop(p), 0);
    EXPECT_EQ(pcm_get_htimestamp(p, &avail, &ts), -1) << "stopped";
    errno = 0;
    EXPECT_EQ(pcm_ioctl(p, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    pcm_close(p);

    // The rest of the test needs a handle that is not ready. The open is made to fail beforehand,
    // so no capture server has to exist.
    pcm_test_fail_next_open("not ready");
    pcm_config c = makeConfig(2, 48000, 960, 4, PCM_FORMAT_S16_LE);
    p = pcm_open(0, 0, PCM_IN, &c);
    ASSERT_FALSE(pcm_is_ready(p));
    EXPECT_EQ(pcm_get_poll_fd(p), -1);
    errno = 0;
    EXPECT_EQ(pcm_prepare(p), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(pcm_start(p), -1);
    EXPECT_EQ(pcm_stop(p), -1);
    EXPECT_LT(pcm_wait(p, 0), 0);
    std::vector<uint8_t> buf(16);
    // Reads return the code directly, while pcm_prepare above returns -1 and leaves the same code
    // in errno.
    EXPECT_EQ(pcm_read(p, buf.data(), buf.size()), -EBADF);
    pcm_close(p);
}

// One handle per thread, both directions at once, as the capture and render stages use them.
TEST_F(TinyalsaTest, HandlesOnSeparateThreads) {
    FakePcmServer cap(0, 0, true);
    FakePcmServer play(0, 0, false);
    ASSERT_TRUE(cap.start());
    ASSERT_TRUE(play.start());
    constexpr int kRounds = 50;
    constexpr unsigned kBytes = 480 * 8;
    // Each flag is written by one thread only and read here after the joins, so plain bools are
    // enough.
    bool readOk = true;
    bool writeOk = true;
    std::thread reader([&] {
        pcm* p = openCapture();
        std::vector<uint8_t> buf(kBytes);
        for (int i = 0; i < kRounds && readOk; ++i) {
            // Checks the first byte of each round against its place in the stream: round 2 starts
            // at 2 * 3840 = 7680. A mismatch or a failed read ends the loop.
            readOk = pcm_read(p, buf.data(), kBytes) == 0 &&
                     buf[0] == FakePcmServer::captureByte(uint64_t{kBytes} * i);
        }
        pcm_close(p);
    });
    std::thread writer([&] {
        pcm* p = openPlayback();
        std::vector<uint8_t> buf(kBytes, 3);
        for (int i = 0; i < kRounds && writeOk; ++i) {
            writeOk = pcm_write(p, buf.data(), kBytes) == 0;
        }
        pcm_close(p);
    });
    reader.join();
    writer.join();
    EXPECT_TRUE(readOk);
    EXPECT_TRUE(writeOk);
    // Each direction must have moved 50 * 3840 = 192000 bytes, so neither handle lost data or took
    // any from the other.
    EXPECT_EQ(cap.delivered(), uint64_t{kBytes} * kRounds);
    EXPECT_EQ(play.written().size(), size_t{kBytes} * kRounds);
}

}  // namespace
