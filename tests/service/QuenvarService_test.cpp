/*
 * Sends Binder transactions to a QuenvarService built over a fake manager and compares status
 * codes, reply bytes and dump text with fixed expectations. Most tests call transact() straight on
 * the service object, while the concurrency and dump tests also register it under a name and go
 * through proxies. What reaches the manager is read from FakeManagerRecord, one process-wide
 * journal that the tests also use to set results, hold calls inside the manager and supply the
 * pipeline state. That journal has to be reset before a service is built, because construction
 * itself adds events to it.
 */
#include "service/QuenvarService.h"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder/Stability.h>
#include <binder/host_test.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <system/audio.h>
#include <testing/HexBytes.h>
#include <testing/LogCapture.h>
#include <testing/RootEnvironment.h>
#include <testing/timing.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FakeTevCastManager.h"
#include "frames/DataFrameQueue.h"
#include "frames/DataFrameUtils.h"
#include "platform/clock.h"
#include "platform/stage_stats.h"

using namespace android;
using quenvar::testing::hexBytes;
using quenvar::testing::RootEnvironment;
using namespace std::chrono_literals;
using com::tevra::service::quenvar::BpQuenvar;
using com::tevra::service::quenvar::IQuenvar;
using quenvar::testing::LogCapture;
using quenvar::testing::waitUntil;

namespace {

// The tests spell the descriptor out instead of asking the interface for it, so a change to the
// string on the service side makes them fail.
const char* kDescriptor = "com.tevra.service.quenvar.IQuenvar";

::testing::Environment* const kRoot =
        ::testing::AddGlobalTestEnvironment(new RootEnvironment("quenvar-service"));

class QuenvarServiceTest : public ::testing::Test {
  protected:
    // The reset comes first because the constructor records "construct", "init" and "start". In
    // the other order those three events would be lost, and the tests that compare the whole
    // journal would fail.
    void SetUp() override {
        record().reset();
        service = new QuenvarService();
    }
    // Runs before the service member is destroyed, so a hold() still in force is lifted before the
    // service goes down.
    void TearDown() override { record().release(); }

    static FakeManagerRecord& record() { return FakeManagerRecord::get(); }

    // Runs the transaction on the calling thread, without a proxy. The returned value is the
    // transport status; a result from the manager travels inside the reply, so a call can give
    // NO_ERROR and still carry a negative result.
    status_t call(uint32_t code, const std::function<void(Parcel&)>& write, Parcel* reply) {
        Parcel data;
        write(data);
        return service->transact(code, data, reply);
    }

    // The fixture holds the only strong reference unless a test registers the service, so clearing
    // it runs the destructor on the spot.
    sp<QuenvarService> service;
};

// Also serves as the complete payload of calls that take no arguments, and as the truncated
// payload of code 3, which needs an integer after the token.
void token(Parcel& p) {
    p.writeInterfaceToken(String16(kDescriptor));
}

}  // namespace

// Clearing the fixture's reference destroys the service in the middle of the test. The second
// comparison then requires "stop" to come before "destroy", so the manager is not torn down while
// it is still started.
TEST_F(QuenvarServiceTest, ConstructionInitsAndStartsTheManagerAndDestructionStopsIt) {
    EXPECT_EQ(record().events(), (std::vector<std::string>{"construct", "init", "start"}));
    service.clear();
    EXPECT_EQ(record().events(),
              (std::vector<std::string>{"construct", "init", "start", "stop", "destroy"}));
}

// The two cases share one journal without a reset, which works because they look for different
// events. The last check shows that neither code ended up in setSourceIn.
TEST_F(QuenvarServiceTest, StartAndStopCallTheManagerOnceAndReplyWithTheSuccessStatus) {
    struct Case {
        const char* name;
        uint32_t code;
        const char* event;
    };
    const std::vector<Case> cases{{"startCast", 1, "startCast enter"},
                                  {"stopCast", 2, "stopCast enter"}};
    for (const auto& c : cases) {
        Parcel reply;
        EXPECT_EQ(call(c.code, token, &reply), NO_ERROR) << "case " << c.name;
        EXPECT_EQ(record().count(c.event), 1u) << "case " << c.name;
        // Four zero bytes are the integer of a successful Status. Nothing follows it, since these
        // two calls have no result to return.
        EXPECT_EQ(hexBytes(reply), "00000000") << "case " << c.name;
    }
    EXPECT_EQ(record().count("setSourceIn enter"), 0u);
}

// The reply holds two little-endian integers, the Status and then the manager's result. For -2,
// which is 0xfffffffe, the second one reads fe ff ff ff. A refusal by the manager is therefore not
// a Binder error, and source 9 is handed on without a range check in the service.
TEST_F(QuenvarServiceTest, SetSourceInRepliesStatusThenTheManagersResult) {
    struct Case {
        const char* name;
        int32_t source;
        int result;
        const char* reply;
    };
    const std::vector<Case> cases{
            {"switched", 5, 0, "00000000 00000000"},
            {"board did not follow", 5, -2, "00000000 feffffff"},
            {"out of range passed on", 9, -1, "00000000 ffffffff"},
    };
    for (const auto& c : cases) {
        // Without a reset in each round the count of "setSourceIn enter" would be 2 in the second
        // case and 3 in the third.
        record().reset();
        record().sourceResult = c.result;
        Parcel reply;
        EXPECT_EQ(call(
                          3,
                          [&](Parcel& p) {
                              token(p);
                              p.writeInt32(c.source);
                          },
                          &reply),
                  NO_ERROR)
                << "case " << c.name;
        EXPECT_EQ(record().lastSource, c.source) << "case " << c.name;
        EXPECT_EQ(record().count("setSourceIn enter"), 1u) << "case " << c.name;
        EXPECT_EQ(hexBytes(reply), c.reply) << "case " << c.name;
    }
}

// The token is valid, so the refusal comes from reading the missing integer. The error is the
// return value of transact() and the reply stays empty, without even a Status in it.
TEST_F(QuenvarServiceTest, SetSourceInWithoutItsIntegerIsRefusedBeforeTheManager) {
    Parcel reply;
    EXPECT_EQ(call(3, token, &reply), NOT_ENOUGH_DATA);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(record().count("setSourceIn enter"), 0u);
}

// Three codes times five payloads give fifteen refused calls. Most payloads end in an integer, so
// that code 3 is refused for its token and not for a missing argument.
TEST_F(QuenvarServiceTest, WrongTokenIsRefusedWithBadType) {
    struct Token {
        const char* name;
        std::function<void(Parcel&)> write;
    };
    const std::vector<Token> tokens{
            {"other descriptor",
             [](Parcel& p) {
                 p.writeInterfaceToken(String16("com.tevra.service.quenvar.IOther"));
                 p.writeInt32(1);
             }},
            {"descriptor differing in case",
             [](Parcel& p) {
                 p.writeInterfaceToken(String16("com.tevra.service.quenvar.iquenvar"));
                 p.writeInt32(1);
             }},
            {"token without header",
             [](Parcel& p) {
                 // Two integers and the correct descriptor are written by hand. The header that
                 // writeInterfaceToken() would add is absent, and the right string alone is not
                 // enough to pass.
                 p.writeInt32(0);
                 p.writeInt32(-1);
                 p.writeString16(String16(kDescriptor));
                 p.writeInt32(1);
             }},
            {"no token", [](Parcel& p) { p.writeInt32(1); }},
            {"empty", [](Parcel&) {}},
    };
    for (uint32_t code = 1; code <= 3; ++code) {
        for (const auto& t : tokens) {
            Parcel reply;
            EXPECT_EQ(call(code, t.write, &reply), BAD_TYPE)
                    << "code " << code << ", case " << t.name;
            EXPECT_EQ(reply.dataSize(), 0u) << "code " << code << ", case " << t.name;
        }
    }
    EXPECT_EQ(record().events(), (std::vector<std::string>{"construct", "init", "start"}))
            << "the manager saw nothing";
}

// Code 4 is the first one after the three calls of the interface and fails even with a valid
// token. The interface and ping transactions succeed with an empty parcel, so they must be handled
// without a token check. The three events at the end are those of the construction.
TEST_F(QuenvarServiceTest, OtherCodesGoToTheBuiltInHandling) {
    Parcel reply;
    EXPECT_EQ(call(4, token, &reply), UNKNOWN_TRANSACTION);
    EXPECT_EQ(reply.dataSize(), 0u);
    Parcel iface;
    EXPECT_EQ(call(
                      IBinder::INTERFACE_TRANSACTION, [](Parcel&) {}, &iface),
              NO_ERROR);
    EXPECT_EQ(iface.readString16(), String16(kDescriptor));
    Parcel ping;
    EXPECT_EQ(call(
                      IBinder::PING_TRANSACTION, [](Parcel&) {}, &ping),
              NO_ERROR);
    EXPECT_EQ(ping.dataSize(), 0u);
    EXPECT_EQ(record().events().size(), 3u);
}

// The near misses cover a changed last character, a shorter and a longer string, so a comparison
// by prefix or by length alone would fail one of them.
TEST_F(QuenvarServiceTest, QueryLocalInterfaceAnswersOnlyItsOwnDescriptor) {
    struct Case {
        const char* name;
        const char* descriptor;
        bool self;
    };
    const std::vector<Case> cases{
            {"own", kDescriptor, true},
            {"last unit differs", "com.tevra.service.quenvar.IQuenvaR", false},
            {"prefix", "com.tevra.service.quenvar.IQuenva", false},
            {"longer", "com.tevra.service.quenvar.IQuenvar2", false},
            {"empty", "", false},
    };
    for (const auto& c : cases) {
        sp<IInterface> got = service->queryLocalInterface(String16(c.descriptor));
        if (c.self) {
            // The service has several base classes, and its IInterface part need not start at the
            // same address as the object. The cast applies that offset before the raw pointers are
            // compared.
            EXPECT_EQ(got.get(), static_cast<IInterface*>(service.get())) << "case " << c.name;
        } else {
            EXPECT_EQ(got, nullptr) << "case " << c.name;
        }
    }
    // For an object in the same process asInterface() must give back the service itself and not
    // wrap it in a proxy.
    EXPECT_EQ(IQuenvar::asInterface(service).get(), static_cast<IQuenvar*>(service.get()));
    EXPECT_EQ(service->getInterfaceDescriptor(), String16(kDescriptor));
    EXPECT_EQ(host_binder_stability_level(service.get()), 0b001100)
            << "the stub marks its binder as a system one";
}

// Two proxies with a connection each stand for two clients. The first part parks one call inside
// the manager and shows that the other has to wait; the second part repeats the check under load.
TEST_F(QuenvarServiceTest, ConcurrentClientsReachTheManagerOneAfterTheOther) {
    ASSERT_EQ(defaultServiceManager()->addService(String16("quenvar_serial"), service), 0);
    sp<IQuenvar> first = new BpQuenvar(host_binder_connect(String16("quenvar_serial")));
    sp<IQuenvar> second = new BpQuenvar(host_binder_connect(String16("quenvar_serial")));
    record().sourceResult = -2;
    // From here a call that has recorded its "enter" event stays inside the manager until
    // release().
    record().hold();

    std::thread a([&] { EXPECT_TRUE(first->startCast().isOk()); });
    // The second client may start only when the first call is known to be inside. Otherwise
    // setSourceIn could get in first and the order expected below would not hold.
    ASSERT_TRUE(waitUntil([&] { return record().count("startCast enter") == 1; }));
    int32_t result = 0;
    std::thread b([&] { EXPECT_TRUE(second->setSourceIn(3, &result).isOk()); });
    // A window in which the second call would show up if the service let it through.
    std::this_thread::sleep_for(200ms);
    // A slow machine cannot make this check fail wrongly: if the second call has not arrived after
    // the pause, the count is still 0.
    EXPECT_EQ(record().count("setSourceIn enter"), 0u);
    record().release();
    a.join();
    b.join();
    // Thread b writes the result, so it is read only after the join.
    EXPECT_EQ(result, -2);
    EXPECT_EQ(
            record().events(),
            (std::vector<std::string>{"construct", "init", "start", "startCast enter",
                                      "startCast exit", "setSourceIn enter", "setSourceIn exit"}));

    // Many calls from two clients at once: never two inside the manager.
    std::vector<std::thread> clients;
    // The loop variable is captured by value because it changes while the threads run. The proxies
    // are captured by reference, which holds because both threads are joined before the test ends.
    for (int t = 0; t < 2; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                int32_t r = 0;
                if (t == 0) {
                    EXPECT_TRUE(first->startCast().isOk());
                } else {
                    EXPECT_TRUE(second->setSourceIn(i % 6, &r).isOk());
                }
            }
        });
    }
    for (auto& c : clients) c.join();
    // maxInside is the highest number of calls that were in the manager together. Each count below
    // is 101: one call from the first part and 100 from the loop.
    EXPECT_EQ(record().maxInside, 1);
    EXPECT_EQ(record().count("startCast enter"), 101u);
    EXPECT_EQ(record().count("setSourceIn enter"), 101u);
    host_binder_remove_service(String16("quenvar_serial"));
}

namespace {

// Reads what a dump wrote into a pipe, until the writer's end is closed.
std::string drain(int fd) {
    std::string text;
    char buf[512];
    // A return of 0 marks the end of the pipe and a negative one an error; both end the loop with
    // the text read so far.
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

// Runs the dump transaction as dumpsys sends it and returns the text.
std::string dumpThrough(const sp<IBinder>& binder, status_t* status,
                        const std::vector<std::string>& words = {}) {
    // Nothing reads the pipe until dump() has returned, so the text has to fit into the pipe's
    // buffer. A longer dump would block in write() and the test would hang.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    Vector<String16> args;
    for (const auto& w : words) args.add(String16(w.c_str()));
    *status = binder->dump(fds[1], args);
    // This end has to be closed before draining. The read loop stops at end of file, which comes
    // only when no open writing end is left.
    close(fds[1]);
    std::string text = drain(fds[0]);
    close(fds[0]);
    return text;
}

}  // namespace

// Takes the state through three stages: an idle service, one that is casting with filled counters,
// and one whose renderer has measured the latency. The idle text is compared as a whole, so it
// also shows that no "last switch" or "drift control" line appears too early.
TEST_F(QuenvarServiceTest, DumpShowsTheServiceAndThePipelineState) {
    ReaderStats reader;
    ProcessorStats processor;
    RendererStats renderer;
    DataFrameQueue input("input", 65536, 10485760);
    DataFrameQueue output("output", 65536, 10485760);
    // The view holds plain pointers to the locals above, so it must not be used after this test
    // returns.
    record().view = TevCastPipelineView{&reader, &processor, &renderer, &input, &output};
    record().boardSource = 1;

    status_t status = UNKNOWN_ERROR;
    const std::string idle = dumpThrough(service, &status);
    EXPECT_EQ(status, NO_ERROR);
    EXPECT_EQ(idle,
              "quenvar:\n"
              "  casting: no\n"
              "  source: active -1, board 1\n"
              "  state files: all open\n"
              "  stream: no rate locked, generation 0\n"
              "  latency: unknown\n"
              "  reader: periods read 0, frames out 0, read errors 0\n"
              "  reader re-detections: 0 (signal loss 0, full queue 0, rate change 0)\n"
              "  reader last error: none\n"
              "  processor: frames in 0, frames out 0, dropped 0\n"
              "  processor last error: none\n"
              "  renderer: frames in 0, frames out 0, underruns 0, write errors 0\n"
              "  renderer sink: opened 0, failed 0, reopened 0\n"
              "  input: PCM\n"
              "  renderer last error: none\n"
              "  last sink error: none\n"
              "  queue input: 0 / 65536 frames, 0 / 10485760 bytes\n"
              "  queue output: 0 / 65536 frames, 0 / 10485760 bytes\n");

    Parcel reply;
    ASSERT_EQ(call(1, token, &reply), NO_ERROR);
    // The switch to 1 succeeds and becomes the active source. The later one to 9 is answered with
    // -2, so the dump keeps "active 1" and reports 9 only as the last switch.
    record().sourceResult = 0;
    ASSERT_EQ(call(
                      3,
                      [](Parcel& p) {
                          token(p);
                          p.writeInt32(1);
                      },
                      &reply),
              NO_ERROR);
    record().sourceResult = -2;
    ASSERT_EQ(call(
                      3,
                      [](Parcel& p) {
                          token(p);
                          p.writeInt32(9);
                      },
                      &reply),
              NO_ERROR);
    // The dump prints this count of streams as the generation.
    reader.streams.add(2);
    reader.lockedRate.set(48000);
    reader.format.set(AUDIO_FORMAT_PCM_8_24_BIT);
    reader.periodFrames.set(960);
    reader.periodsRead.add(300);
    reader.framesOut.add(290);
    reader.redetectSignalLoss.add();
    // The message is set with a format and a trailing newline, as a log call would have it. The
    // dump must show it filled in and without the newline, inside quotes.
    reader.lastError.set("onCapturing: capture config failed, ret = %d\n", -2);
    processor.framesIn.add(280);
    processor.framesOut.add(279);
    renderer.framesIn.add(279);
    renderer.framesOut.add(270);
    renderer.sinkOpens.add(2);
    renderer.underruns.add();
    // The two bits are combined and the dump has to name both files in one line.
    record().missingStateFiles =
            TevCastManager::kStateFilePlayback | TevCastManager::kStateFileAudio;
    renderer.sinkOpenFailures.add(4);
    renderer.lastSinkError.set("no direct output for PCM_8_24_BIT at 48000 Hz stereo");
    // The stored value is one above the IEC 61937 data type, in which AC-3 is 1. That leaves the
    // untouched value free to mean PCM, as the idle dump shows.
    renderer.bitstreamType.set(1 + 1);  // AC-3
    // 960 stereo 8.24 frames wait in the queues: 20 ms at 48 kHz, plus a 20 ms period.
    input.enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, nullptr, 3840));
    // A stereo frame of this format takes 8 bytes, so each 3840-byte buffer holds 480 frames, or
    // 10 ms. Two buffers and the period of 960 frames add up to the 40.0 ms expected below.
    output.enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, nullptr, 3840));

    const std::string casting = dumpThrough(service, &status);
    EXPECT_EQ(status, NO_ERROR);
    // Entries that end in a comma and a space stop before a part of the line that the test leaves
    // open.
    const std::vector<std::string> lines{
            "  casting: yes\n",
            "  source: active 1, board 1\n",
            "  state files: missing playback_state, audio_state (tried again while casting)\n",
            "  last switch: to 9, not confirmed by the board (-2), ",
            "  stream: locked 48000 Hz, format 4 (PCM_8_24_BIT), generation 2\n",
            "  latency: about 40.0 ms (queued audio and one capture period, the sink's buffer "
            "not included)\n",
            "  reader: periods read 300, frames out 290, read errors 0\n",
            "  reader re-detections: 1 (signal loss 1, full queue 0, rate change 0)\n",
            "  reader last error: \"onCapturing: capture config failed, ret = -2\", ",
            "  processor: frames in 280, frames out 279, dropped 0\n",
            "  renderer: frames in 279, frames out 270, underruns 1, write errors 0\n",
            "  renderer sink: opened 2, failed 4, reopened 0\n",
            "  input: compressed bitstream (IEC 61937, AC-3), muted\n",
            "  last sink error: \"no direct output for PCM_8_24_BIT at 48000 Hz stereo\", ",
            "  queue input: 1 / 65536 frames, 3840 / 10485760 bytes\n",
            "  queue output: 1 / 65536 frames, 3840 / 10485760 bytes\n",
    };
    // Each search starts where the last match ended, so the order is checked too, while lines not
    // listed may stand in between. A miss has to end the test, as the position after it would be
    // meaningless.
    size_t at = 0;
    for (const auto& line : lines) {
        const size_t found = casting.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << casting;
        at = found + line.size();
    }

    // Once the renderer measures the path, the dump shows that and what drift control does.
    auto& lat = renderer.latency;
    // The values are microseconds and chosen to add up: 10.4 ms in the queue and 2.7 ms in the
    // sink make 13.1 ms, and the floor of 12.5, margin of 3.0 and delay of 80 make the target of
    // 95.5.
    lat.totalUs.set(13100);
    lat.queueUs.set(10400);
    lat.sinkUs.set(2700);
    lat.targetUs.set(95500);
    lat.floorUs.set(12500);
    lat.marginUs.set(3000);
    lat.delayUs.set(80000);
    // Tenths of a ppm, so -2987 is printed as -298.7.
    lat.offsetPpmX10.set(-2987);
    lat.offsetKnown.set(1);
    lat.resampling.set(1);
    // Set four seconds back, so the dump must print "4." and a decimal. The expected text stops at
    // the point because the test's own running time changes what follows.
    lat.sinceUs.set(android::system_clock().nowUs() - 4000000);
    lat.known.set(1);
    const std::string measured = dumpThrough(service, &status);
    EXPECT_NE(measured.find("  latency: 13.1 ms (queue 10.4 ms, sink 2.7 ms), target 95.5 ms "
                            "(floor 12.5 ms, margin 3.0 ms, delay 80 ms)\n"),
              std::string::npos)
            << measured;
    EXPECT_NE(measured.find("  drift control: output clock -298.7 ppm, resampled for 4."),
              std::string::npos)
            << measured;
    // The word belongs to the estimate from the queues, which the measured line has to replace and
    // not join.
    EXPECT_EQ(measured.find("about"), std::string::npos) << "one latency line";
    lat.offsetKnown.set(0);
    lat.resampling.set(0);
    EXPECT_NE(dumpThrough(service, &status)
                      .find("  drift control: output clock not known yet, passing untouched for "),
              std::string::npos);
    // The statistics and queues die at the end of this function while the service lives on in the
    // fixture, so the record must not keep pointing at them.
    record().view = TevCastPipelineView();
    record().missingStateFiles = 0;
}

// The total is the sum of the three causes, each of which counts.
TEST_F(QuenvarServiceTest, DumpReDetectionTotalCountsEveryCause) {
    struct Case {
        unsigned signalLoss, queueFull, rateChange;
        const char* line;
    };
    const std::vector<Case> cases{
            {1, 0, 0, "  reader re-detections: 1 (signal loss 1, full queue 0, rate change 0)\n"},
            {0, 1, 0, "  reader re-detections: 1 (signal loss 0, full queue 1, rate change 0)\n"},
            {0, 0, 1, "  reader re-detections: 1 (signal loss 0, full queue 0, rate change 1)\n"},
            {2, 3, 4, "  reader re-detections: 9 (signal loss 2, full queue 3, rate change 4)\n"},
    };
    for (const Case& c : cases) {
        ReaderStats reader;
        reader.redetectSignalLoss.add(c.signalLoss);
        reader.redetectQueueFull.add(c.queueFull);
        reader.redetectRateChange.add(c.rateChange);
        // Only the reader is given. The dump has to cope with null pointers for the other four
        // parts.
        record().view = TevCastPipelineView{&reader, nullptr, nullptr, nullptr, nullptr};
        status_t status = UNKNOWN_ERROR;
        const std::string text = dumpThrough(service, &status);
        EXPECT_NE(text.find(c.line), std::string::npos) << c.line << text;
    }
    record().view = TevCastPipelineView();
}

// Known options pass silently, and a request for help wins over everything else, even after an
// unknown word. Unknown words are named in a first line and the state still follows, so a mistyped
// dump is not lost.
TEST_F(QuenvarServiceTest, DumpArgumentsGiveTheUsageOrAreNamedBeforeTheState) {
    const std::string state = "quenvar:\n  casting: no\n";
    const std::string usage = "usage: dumpsys quenvar [-a] [-h]\n";
    struct Case {
        std::vector<std::string> args;
        std::string start;  // what the text starts with
        bool usage;         // the usage and nothing else
    };
    const std::string longArg(100, 'x');
    // The limits show in the expected texts: a word is cut after 64 characters, a newline or tab
    // becomes a question mark, and after eight words the rest is replaced by dots. An empty word
    // is kept, which leaves two spaces between "x" and "y z".
    const std::vector<Case> cases{
            {{}, state, false},
            {{"-a"}, state, false},
            {{"-h"}, usage, true},
            {{"--help"}, usage, true},
            {{"--frobnicate", "-h"}, usage, true},
            {{"-a", "--proto"},
             "quenvar: unknown argument: --proto (-h for the usage)\n" + state,
             false},
            {{"x", "", "y z"},
             "quenvar: unknown arguments: x  y z (-h for the usage)\n" + state,
             false},
            {{longArg},
             "quenvar: unknown argument: " + std::string(64, 'x') + "... (-h for the usage)\n" +
                     state,
             false},
            {{"two\nlines\t"},
             "quenvar: unknown argument: two?lines? (-h for the usage)\n" + state,
             false},
            {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
             "quenvar: unknown arguments: 1 2 3 4 5 6 7 8 ... (-h for the usage)\n" + state,
             false},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        status_t status = UNKNOWN_ERROR;
        const std::string text = dumpThrough(service, &status, c.args);
        EXPECT_EQ(status, NO_ERROR) << label;
        EXPECT_EQ(text.compare(0, c.start.size(), c.start), 0) << label << "\n" << text;
        // Comparing the two flags checks both directions: the usage comes without the state, and
        // the other texts must contain it.
        EXPECT_EQ(text.find("  casting:") == std::string::npos, c.usage) << label << "\n" << text;
        if (c.usage) {
            EXPECT_NE(text.find("  -h, --help  this text\n"), std::string::npos) << text;
        }
    }
}

// Calls into the manager wait for each other, but a dump must not wait for them, or it would hang
// just when a stuck call is to be examined.
TEST_F(QuenvarServiceTest, DumpAnswersWhileACallIsInsideTheManager) {
    ASSERT_EQ(defaultServiceManager()->addService(String16("quenvar_dump"), service), 0);
    sp<IBinder> remote = host_binder_connect(String16("quenvar_dump"));
    sp<IQuenvar> client = new BpQuenvar(remote);
    record().hold();
    std::thread a([&] { EXPECT_TRUE(client->startCast().isOk()); });
    ASSERT_TRUE(waitUntil([&] { return record().count("startCast enter") == 1; }));

    status_t status = UNKNOWN_ERROR;
    const std::string text = dumpThrough(remote, &status);
    EXPECT_EQ(status, NO_ERROR);
    // The state changes only when startCast has come back from the manager, so the held call still
    // reads as not casting. After the join the same dump says yes.
    EXPECT_NE(text.find("  casting: no\n"), std::string::npos) << text;
    EXPECT_EQ(record().count("startCast exit"), 0u) << "the dump did not wait for the call";

    record().release();
    a.join();
    EXPECT_NE(dumpThrough(remote, &status).find("  casting: yes\n"), std::string::npos);

    // A plain integer stands where the dump transaction carries its file descriptor.
    Parcel data;
    data.writeInt32(0);
    Parcel reply;
    EXPECT_EQ(remote->transact(IBinder::DUMP_TRANSACTION, data, &reply), BAD_VALUE)
            << "a dump without a descriptor writes nowhere";
    host_binder_remove_service(String16("quenvar_dump"));
}

TEST(QuenvarServiceInstantiate, RegistersAsQuenvarAndLogsTheStatus) {
    // These tests have no fixture, so they clear the events left by earlier ones themselves.
    FakeManagerRecord::get().reset();
    LogCapture log;
    EXPECT_TRUE(QuenvarService::instantiate());
    EXPECT_EQ(log.count("QuenvarService", "addService : 0", ANDROID_LOG_DEBUG), 1u);
    EXPECT_EQ(FakeManagerRecord::get().count("start"), 1u) << "started once registered";
    sp<IBinder> b = defaultServiceManager()->checkService(String16("quenvar"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->getInterfaceDescriptor(), String16(kDescriptor));
    // A new connection by name shows that the registered object really serves clients, beyond
    // being listed.
    sp<IQuenvar> remote = new BpQuenvar(host_binder_connect(String16("quenvar")));
    EXPECT_TRUE(remote->stopCast().isOk());
    EXPECT_EQ(FakeManagerRecord::get().count("stopCast enter"), 1u);
    host_binder_remove_service(String16("quenvar"));
}

// Registration has to come before the manager is built on this path, unlike in the fixture, where
// the constructor builds it at once. That is why a failed registration leaves no "construct"
// event.
TEST(QuenvarServiceInstantiate, LogsAFailedRegistration) {
    FakeManagerRecord::get().reset();
    // dev/binder is a file: the socket cannot be made.
    const std::string root = RootEnvironment::root + "/broken";
    std::filesystem::create_directories(root + "/dev");
    std::ofstream(root + "/dev/binder") << "x";
    setenv("QUENVAR_ROOT", root.c_str(), 1);
    LogCapture log;
    EXPECT_FALSE(QuenvarService::instantiate());
    // The variable applies to the whole process, so it is put back right after the call, before
    // later tests depend on it.
    setenv("QUENVAR_ROOT", RootEnvironment::root.c_str(), 1);
    EXPECT_EQ(log.count("QuenvarService", "addService : -5", ANDROID_LOG_DEBUG), 1u);
    EXPECT_EQ(FakeManagerRecord::get().count("construct"), 0u)
            << "an unregistered service builds no pipeline, which would touch the board";
}
