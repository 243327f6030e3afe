// quenvar-board, quenvar and quenvarctl as three processes in a temporary root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <testing/Programs.h>
#include <testing/timing.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef QUENVAR_HAVE_AIDL_CLIENT
#include <binder/IServiceManager.h>
#include <com/tevra/service/quenvar/IQuenvar.h>
#endif

using namespace std::chrono_literals;
using namespace quenvar::testing;

namespace {

// Runs the board program, the service and the command line client as separate processes and judges
// them from outside: by exit status, captured output, the service's log, the board's report and
// state, and files under one temporary root. A typical test starts the board, then the service,
// and waits for serviceFound() before it sends client commands. The processes run on their own
// time, so a result that isn't due at once is polled with waitUntil, and proof that nothing
// happens needs a fixed sleep before the check.
class E2eTest : public ProgramsFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mDir.ok());
        ASSERT_TRUE(mRoot.ok());
    }
    // Each run writes to the same two files, so commands must follow one another and never
    // overlap.
    Outcome run(const std::vector<std::string>& args) {
        return runToEnd(args, mDir.at("run.out"), mDir.at("run.err"));
    }

    // Puts the client's own path in front as the program to run; callers pass just the command and
    // its arguments.
    Outcome ctl(const std::vector<std::string>& args) {
        std::vector<std::string> all{QUENVARCTL_BIN};
        all.insert(all.end(), args.begin(), args.end());
        return run(all);
    }

    // Asks the board program and not the service, so the text shows what really reached the board.
    // Only stdout is returned; a failed run shows up as text that lacks what the caller looks for.
    std::string boardReport() {
        return run({QUENVAR_BOARD_BIN, "ctl", "--root", mRoot.path(), "report"}).out;
    }

    // Hides the base class's function of the same name to fix the binary, so the call below must
    // name the base class. Callers wrap it in ASSERT_NO_FATAL_FAILURE, because a fatal failure
    // inside a helper leaves just the helper and not the test.
    void startBoard(const std::vector<std::string>& extra = {}) {
        ProgramsFixture::startBoard(QUENVAR_BOARD_BIN, extra);
    }

    // Does not wait for registration: callers follow it with serviceFound(), or poll the log when
    // the service is not meant to register. mService is overwritten, so a test that starts several
    // services in turn stops each one first.
    void startService() {
        mService = spawn({QUENVAR_BIN}, mDir.at("/quenvar.out"), mDir.at("/quenvar.err"));
    }

    // Reads the service's stderr as it stands now. Two calls can give different texts, so checks
    // that must agree with each other work on one saved copy.
    std::string serviceLog() { return readFile(mDir.at("/quenvar.err")); }

    // The service has registered with the service manager.
    bool serviceFound() {
        // The client's text decides, not its exit status: check also exits 0 when it prints "not
        // found". Gives false once 15 seconds have passed.
        return waitUntil(
                [&] {
                    return ctl({"check", "quenvar"}).out == "Service quenvar: found\n";
                },
                15000ms);
    }
};

}  // namespace

// One session from registration to silence. The steps build on each other: the source switch needs
// the running cast, and the quiet check at the end needs the audio that flowed before it.
TEST_F(E2eTest, CastsSwitchesSourceAndStops) {
    ASSERT_NO_FATAL_FAILURE(startBoard({"--signal", "1=on"}));
    startService();
    ASSERT_TRUE(serviceFound()) << serviceLog();
    EXPECT_NE(serviceLog().find("found capture card: 2"), std::string::npos) << serviceLog();
    // The service logs the registration once addService returns, which may be after a client
    // already found it.
    EXPECT_TRUE(waitUntil([&] { return serviceLog().find("addService : 0") != std::string::npos; }))
            << serviceLog();

    // The exact text also pins the interface descriptor, which the client prints after the index
    // and the name.
    Outcome list = ctl({"list"});
    EXPECT_EQ(list.out, "Found 1 services:\n0\tquenvar: [com.tevra.service.quenvar.IQuenvar]\n");

    Outcome start = ctl({"start"});
    EXPECT_EQ(start.exit, 0) << start.err;
    EXPECT_EQ(start.out, "start: casting started\n");

    // Audio reaches the board's output.
    EXPECT_TRUE(waitUntil([&] { return framesReceived(boardReport()) >= 48000; }, 30000ms))
            << boardReport() << serviceLog();

    // The client's answer is one half of the proof; the board's report must also show that the
    // command arrived there.
    Outcome source = ctl({"source", "1"});
    EXPECT_EQ(source.exit, 0) << source.err;
    EXPECT_EQ(source.out, "source 1: active on the board\n");
    EXPECT_NE(boardReport().find("SET_SOURCE_IN 1"), std::string::npos);
    // Counted after the switch, so frames played from the earlier source cannot satisfy the wait
    // below.
    const unsigned long long afterSwitch = framesReceived(boardReport());
    EXPECT_TRUE(
            waitUntil([&] { return framesReceived(boardReport()) > afterSwitch + 4800; }, 30000ms))
            << "audio keeps flowing from the new source\n"
            << boardReport() << serviceLog();

#ifdef QUENVAR_HAVE_AIDL_CLIENT
    // The platform's generated proxy speaks the same protocol.
    using com::tevra::service::quenvar::IQuenvar;
    // checkService looks the name up once without waiting, which is enough here because
    // serviceFound() has already succeeded. An absent service would give a null pointer, hence the
    // assertion before the first call.
    android::sp<IQuenvar> client = android::interface_cast<IQuenvar>(
            android::defaultServiceManager()->checkService(android::String16("quenvar")));
    ASSERT_NE(client, nullptr);
    // Starts at a value that is not the expected 0, so a proxy that reports success without
    // filling in the result still fails the test.
    int32_t result = -100;
    EXPECT_TRUE(client->setSourceIn(0, &result).isOk());
    EXPECT_EQ(result, 0);
#endif

    // Errors are printed as 64-bit two's complement: the last byte 0xb6 is 182, and 182 - 256 =
    // -74, which is -EBADMSG, binder's answer to an unknown transaction code. In the next call
    // 0xc3 gives 195 - 256 = -61, -ENODATA, for a parcel that ends before the integer is read.
    Outcome call = ctl({"call", "4"});
    EXPECT_EQ(call.out, "Result: Parcel(Error: 0xffffffffffffffb6 \"Bad message\")\n");
    Outcome refused = ctl({"call", "3"});
    EXPECT_EQ(refused.out, "Result: Parcel(Error: 0xffffffffffffffc3 \"No data available\")\n")
            << "setSourceIn without its integer";

    Outcome stopRun = ctl({"stop"});
    EXPECT_EQ(stopRun.exit, 0) << stopRun.err;
    EXPECT_EQ(stopRun.out, "stop: casting stopped\n");
    // Stopping ends the cast, not the process: the service must stay up for the next start.
    EXPECT_TRUE(alive(mService)) << serviceLog();
    // The first count is taken right after stop has answered, so even a short tail of late audio
    // would fail the comparison. That is too strict for a slow machine, so relaxed timing skips
    // it.
    if (!relaxedTiming()) {
        const unsigned long long stopped = framesReceived(boardReport());
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(framesReceived(boardReport()), stopped) << "no audio after stopping";
    }
}

// Neither a missing property, nor 0, nor 2 turns the feature on. The service must then stay alive
// and idle instead of exiting, and no board is started because it must not get as far as needing
// one.
TEST_F(E2eTest, FeatureOffIdlesWithoutRegistering) {
    struct Case {
        const char* name;
        const char* prop;  // nullptr: no property at all
    };
    // "two" shows that the value itself is compared; being non-zero is not enough.
    const std::vector<Case> cases{{"absent", nullptr}, {"zero", "0"}, {"two", "2"}};
    for (const auto& c : cases) {
        // Each case begins with an empty root, so a property file or binder directory left by the
        // case before cannot affect the result. With no property, build.prop still exists but is
        // empty.
        std::filesystem::remove_all(mRoot.path());
        std::filesystem::create_directories(mRoot.path() + "/system");
        std::ofstream prop(mRoot.path() + "/system/build.prop");
        if (c.prop != nullptr) prop << "ro.tevra.feature.quenvar=" << c.prop << "\n";
        // Closed here so the text is on disk before the service starts; the destructor would run
        // only at the end of the loop body, after the checks.
        prop.close();
        // The last case's log goes first: the new service truncates it only once it runs.
        std::filesystem::remove(mDir.at("/quenvar.err"));
        startService();
        // An absent property is reported as 0, so the "absent" and "zero" cases expect the same
        // sentence.
        const std::string why = "feature off: ro.tevra.feature.quenvar is " +
                                std::string(c.prop != nullptr ? c.prop : "0") + " in " +
                                mRoot.path() + "/system/build.prop";
        // Both texts are sought in one snapshot of the log, since a second read could already hold
        // more.
        EXPECT_TRUE(waitUntil(
                [&] {
                    const std::string log = serviceLog();
                    return log.find(">_<|||") != std::string::npos &&
                           log.find(why) != std::string::npos;
                },
                10000ms))
                << "case " << c.name << ": " << serviceLog();
        // Still there a little later, having said it once and registered nothing.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(alive(mService)) << "case " << c.name;
        const std::string log = serviceLog();
        // The first and last positions are equal when the text occurs once. They would also be
        // equal if it were absent, but the wait above has already looked for it.
        EXPECT_EQ(log.find(">_<|||"), log.rfind(">_<|||")) << "case " << c.name;
        EXPECT_EQ(log.find(why), log.rfind(why)) << "said once, case " << c.name;
        // No mention of a capture card means the service stopped short of looking for the
        // hardware.
        EXPECT_EQ(log.find("capture card"), std::string::npos) << "case " << c.name;
        // Not even the directory may exist: the root was wiped for this case and nothing but the
        // service could have made it.
        EXPECT_FALSE(std::filesystem::exists(mRoot.path() + "/dev/binder")) << "case " << c.name;
        // An idle service does not end by itself, and the next startService() overwrites mService,
        // so it has to be stopped here.
        stopProcess(mService);
    }
}

// The board runs so that a service which wrongly carried on would have something to register
// beside and to command. Each case must end by itself: 0 for help, 2 for wrong use.
TEST_F(E2eTest, ServiceHelpAndWrongUseDoNotStartIt) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit;
        // Compared as a prefix; an empty string matches whatever was printed.
        const char* outStart;
        // Found anywhere in stderr, but an empty string demands that stderr is empty.
        const char* errPart;
    };
    const std::vector<Case> cases{
            {"help", {"--help"}, 0, "usage: quenvar\n", ""},
            {"short help", {"-h"}, 0, "usage: quenvar\n", ""},
            {"an option", {"--verbose"}, 2, "", "unexpected argument '--verbose'"},
    };
    ASSERT_NO_FATAL_FAILURE(startBoard());
    for (const auto& c : cases) {
        std::vector<std::string> args{QUENVAR_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        EXPECT_EQ(r.exit, c.exit) << "case " << c.name << ": " << r.err;
        // With a start position of 0, rfind can match only at the beginning, so this is a "starts
        // with" test.
        EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << "case " << c.name << ": " << r.out;
        if (*c.errPart == '\0') {
            EXPECT_EQ(r.err, "") << "case " << c.name;
        } else {
            EXPECT_NE(r.err.find(c.errPart), std::string::npos) << "case " << c.name;
        }
        EXPECT_FALSE(std::filesystem::exists(mRoot.path() + "/dev/binder/quenvar"))
                << "nothing registered, case " << c.name;
        // A service that starts up mutes the board before it serves, so CS_MUTE in the report
        // would betray a start.
        EXPECT_EQ(run({QUENVAR_BOARD_BIN, "ctl", "--root", mRoot.path(), "report"})
                          .out.find("CS_MUTE"),
                  std::string::npos)
                << "the board was not touched, case " << c.name;
    }
}

// The rows run in order and share one service. It starts at the first row that asks for it and
// stays up, so rows that expect no service must come before that one. The dump rows expect
// "casting: yes" and must therefore lie between "start" and "stop".
TEST_F(E2eTest, ClientExitStatusesAndMessages) {
    struct Case {
        const char* name;
        bool service;  // run while the service is up
        std::vector<std::string> args;
        int exit;
        std::string out;      // the whole of stdout, or its start when outPrefix
        std::string errPart;  // found in stderr ("" for an empty stderr)
        bool outPrefix = false;
        // Such a row leaves out unchecked, because nothing written to /dev/full can be read back.
        bool toFull = false;  // stdout is /dev/full, where every write fails
    };
    const std::string usage = "Usage: quenvarctl COMMAND\n";
    // The message names the directory that was searched, so it depends on this run's root.
    const std::string missing =
            "Service quenvar does not exist (looked in " + mRoot.path() + "/dev/binder)";
    // /dev/full fails each write with ENOSPC, whose system text ends the message. The client must
    // notice this and exit 1, even when the command itself worked.
    const std::string cannotWrite = "quenvarctl: cannot write the output: No space left on device";
    // Status 2 is wrong use, and 1 a well-formed command that failed. 4294967296 is 2^32, one more
    // than 32 bits hold, so it must be refused and not wrap to 0. 9 and -3 are valid numbers: they
    // reach the service and come back as -2 with status 1. The raw reply to code 3 is two zero
    // words, the exception status and then the result, and its eight unprintable bytes show as
    // dots.
    const std::vector<Case> cases{
            {"no arguments", false, {}, 2, "", "no command given"},
            {"a timeout and no command", false, {"--timeout", "5"}, 2, "", "no command given"},
            {"help", false, {"--help"}, 0, usage, "", true},
            {"help to a full disk", false, {"--help"}, 1, "", cannotWrite, false, true},
            {"wait with a timeout, no service",
             false,
             {"--timeout", "0.3", "wait"},
             1,
             "",
             "Service quenvar did not appear in " + mRoot.path() + "/dev/binder within 0.3 s"},
            {"wait with an argument", false, {"wait", "5"}, 2, "", "wait takes no arguments"},
            {"check without a name", false, {"check"}, 2, "", "check takes one service name"},
            {"check missing", false, {"check", "quenvar"}, 0, "Service quenvar: not found\n", ""},
            {"list empty",
             false,
             {"list"},
             0,
             "Found 0 services:\n",
             "no services in " + mRoot.path() + "/dev/binder"},
            {"start, no service", false, {"start"}, 1, "", missing},
            {"source, no service", false, {"source", "1"}, 1, "", missing},
            {"dump, no service", false, {"dump"}, 1, "", missing},
            {"call, no service", false, {"call", "1"}, 1, "", missing},
            {"unknown command", false, {"frobnicate"}, 2, "", "Unknown command frobnicate"},
            {"start with an argument", false, {"start", "now"}, 2, "", "start takes no arguments"},
            {"source without a number", false, {"source"}, 2, "", "source takes one number"},
            {"source text", false, {"source", "abc"}, 2, "", "source: 'abc' is not a whole number"},
            {"source trailing text", false, {"source", "1x"}, 2, "", "'1x' is not a whole number"},
            {"source empty", false, {"source", ""}, 2, "", "'' is not a whole number"},
            {"source out of range",
             false,
             {"source", "4294967296"},
             2,
             "",
             "'4294967296' is not a whole number"},
            {"call without a code", false, {"call"}, 2, "", "call needs a transaction code"},
            {"call text code", false, {"call", "x"}, 2, "", "'x' is not a transaction code"},
            {"call bad value",
             false,
             {"call", "3", "i32", "7z"},
             2,
             "",
             "'7z' is not a valid i32 value"},
            {"call unknown type",
             false,
             {"call", "3", "u8", "1"},
             2,
             "",
             "unknown argument type 'u8'"},
            {"call missing value", false, {"call", "3", "i32"}, 2, "", "no value given for 'i32'"},

            {"wait", true, {"wait"}, 0, "quenvar: ready\n", ""},
            {"start", true, {"start"}, 0, "start: casting started\n", ""},
            {"start to a full disk", true, {"start"}, 1, "", cannotWrite, false, true},
            {"list to a full disk", true, {"list"}, 1, "", cannotWrite, false, true},
            {"dump to a full disk", true, {"dump"}, 1, "", cannotWrite, false, true},
            {"source confirmed", true, {"source", "1"}, 0, "source 1: active on the board\n", ""},
            {"source refused by the board",
             true,
             {"source", "9"},
             1,
             "source 9: not confirmed by the board (-2)\n",
             ""},
            {"source negative",
             true,
             {"source", "-3"},
             1,
             "source -3: not confirmed by the board (-2)\n",
             ""},
            {"dump", true, {"dump"}, 0, "quenvar:\n  casting: yes\n", "", true},
            {"dump usage", true, {"dump", "-h"}, 0, "usage: dumpsys quenvar [-a] [-h]\n", "", true},
            {"dump unknown argument",
             true,
             {"dump", "--bogus"},
             0,
             "quenvar: unknown argument: --bogus (-h for the usage)\nquenvar:\n  casting: yes\n",
             "",
             true},
            {"stop", true, {"stop"}, 0, "stop: casting stopped\n", ""},
            {"call keeps the raw reply",
             true,
             {"call", "3", "i32", "1"},
             0,
             "Result: Parcel(00000000 00000000   '........')\n",
             ""},
            {"call unknown code",
             true,
             {"call", "4"},
             1,
             "Result: Parcel(Error: 0xffffffffffffffb6 \"Bad message\")\n",
             ""},
            {"call missing argument",
             true,
             {"call", "3"},
             1,
             "Result: Parcel(Error: 0xffffffffffffffc3 \"No data available\")\n",
             ""},
            {"check found", true, {"check", "quenvar"}, 0, "Service quenvar: found\n", ""},
    };
    bool serviceUp = false;
    for (const auto& c : cases) {
        // Started at the first row that needs it, so the rows before it run against an empty root.
        if (c.service && !serviceUp) {
            ASSERT_NO_FATAL_FAILURE(startBoard({"--signal", "1=on"}));
            startService();
            ASSERT_TRUE(serviceFound()) << serviceLog();
            serviceUp = true;
        }
        Outcome r;
        // ctl() sends stdout to a file, so this case spawns the client itself with stdout on
        // /dev/full and then reads stderr back by hand.
        if (c.toFull) {
            std::vector<std::string> all{QUENVARCTL_BIN};
            all.insert(all.end(), c.args.begin(), c.args.end());
            r = reap(spawn(all, "/dev/full", mDir.at("run.err")));
            r.err = readFile(mDir.at("run.err"));
        } else {
            r = ctl(c.args);
        }
        EXPECT_EQ(r.exit, c.exit) << "case " << c.name << "\nstdout: " << r.out
                                  << "\nstderr: " << r.err;
        if (c.toFull) {
            // Nothing to read back.
        } else if (c.outPrefix) {
            // Output shorter than the expected start compares as unequal, so a cut-off reply fails
            // too.
            EXPECT_EQ(r.out.compare(0, c.out.size(), c.out), 0)
                    << "case " << c.name << ": " << r.out;
        } else {
            EXPECT_EQ(r.out, c.out) << "case " << c.name;
        }
        if (c.errPart.empty()) {
            EXPECT_EQ(r.err, "") << "case " << c.name;
        } else {
            EXPECT_NE(r.err.find(c.errPart), std::string::npos)
                    << "case " << c.name << ": " << r.err;
        }
        // Wrong use must print the usage as well as its own message, both on stderr; help prints
        // the same usage on stdout.
        if (c.exit == 2) {
            EXPECT_NE(r.err.find(usage), std::string::npos) << "usage follows, case " << c.name;
        }
    }
}

namespace {

// One number from a dump line, as "frames out 123" gives 123 for "frames out"; -1 if absent.
long long dumpNumber(const std::string& dump, const std::string& line, const std::string& key) {
    // The indent in front and the colon behind pin the whole label: "renderer" does not match the
    // line "  renderer sink: ".
    const size_t at = dump.find("  " + line + ": ");
    if (at == std::string::npos) return -1;
    // On a last line without a newline, end is npos; substr then stops at the end of the text.
    const size_t end = dump.find('\n', at);
    // Cut down to one line because several lines carry the same key: a "frames out" missing here
    // must not be taken from the next stage.
    const std::string text = dump.substr(at, end - at);
    const size_t k = text.find(key + " ");
    if (k == std::string::npos) return -1;
    // Skips the key and one space: for "frames out 123" that is 10 + 1 characters, which leaves
    // "123". atoll stops at the first character that is not a digit.
    return std::atoll(text.c_str() + k + key.size() + 1);
}

}  // namespace

// Compares dumps taken in turn: first is the baseline for the growth in later, and later is the
// baseline for back, taken after the signal has gone and returned. Each wait must succeed before
// the next step, or the comparisons mean nothing.
TEST_F(E2eTest, DumpShowsTheLiveStreamAndARedetectionAfterASignalFlap) {
    ASSERT_NO_FATAL_FAILURE(startBoard({"--signal", "1=on", "--source", "1=ramp@44100"}));
    startService();
    ASSERT_TRUE(serviceFound()) << serviceLog();
    ASSERT_EQ(ctl({"source", "1"}).exit, 0);
    ASSERT_EQ(ctl({"start"}).exit, 0);

    auto dump = [&] { return ctl({"dump"}).out; };
    // The rate the reader locked, as its log line says: on a loaded machine detection can take the
    // neighbouring standard rate, and the dump must show whichever it took.
    auto loggedRate = [&] {
        // Keeps the last match, because each new lock adds a line and the rate after the flap may
        // differ from the one before. Empty until a rate has been locked.
        static const std::regex re("samplerate locked: ([0-9]+)");
        const std::string log = serviceLog();
        std::string last;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), re);
             it != std::sregex_iterator(); ++it) {
            last = (*it)[1];
        }
        return last;
    };
    std::string first;
    ASSERT_TRUE(waitUntil(
            [&] {
                // Stored outside the lambda, so the checks below examine the same dump that ended
                // the wait. Until a rate is logged the expected text would have a gap in place of
                // the number, so the empty case is tested first.
                first = dump();
                return !loggedRate().empty() &&
                       first.find("  stream: locked " + loggedRate() +
                                  " Hz, format 4 (PCM_8_24_BIT)") != std::string::npos &&
                       dumpNumber(first, "renderer", "frames out") > 0;
            },
            30000ms))
            << first << serviceLog();
    EXPECT_NE(first.find("  casting: yes\n"), std::string::npos) << first;
    // The service's own idea of the source and the one the board reports must agree.
    EXPECT_NE(first.find("  source: active 1, board 1\n"), std::string::npos) << first;
    // Shipped defaults: the renderer measures the path, sink included.
    EXPECT_NE(first.find(" ms (queue "), std::string::npos) << first;
    EXPECT_NE(first.find("  drift control: output clock "), std::string::npos) << first;
    // All the counters start at zero, so the single re-detection expected further down can only
    // come from the signal flap.
    EXPECT_NE(first.find("  reader re-detections: 0 (signal loss 0, full queue 0, rate change 0)"),
              std::string::npos)
            << first;
    std::string later;
    ASSERT_TRUE(waitUntil(
            [&] {
                // Reader, processor and renderer must all have moved on in the same dump; one
                // stalled stage keeps the wait going until it fails.
                later = dump();
                return dumpNumber(later, "renderer", "frames out") >
                               dumpNumber(first, "renderer", "frames out") &&
                       dumpNumber(later, "reader", "frames out") >
                               dumpNumber(first, "reader", "frames out") &&
                       dumpNumber(later, "processor", "frames out") >
                               dumpNumber(first, "processor", "frames out");
            },
            30000ms))
            << "frame counts grow while casting\n"
            << first << later;

    // The signal goes away and comes back: one re-detection, for the lost signal.
    ASSERT_EQ(run({QUENVAR_BOARD_BIN, "ctl", "--root", mRoot.path(), "signal", "1", "off"}).exit,
              0);
    std::string lost;
    // The loss must be seen before the signal is switched on again. A flap too short for the
    // reader to notice would cause no re-detection, and the count of 1 below would fail.
    ASSERT_TRUE(waitUntil(
            [&] {
                lost = dump();
                return lost.find("  stream: no rate locked") != std::string::npos;
            },
            30000ms))
            << lost << serviceLog();
    ASSERT_EQ(run({QUENVAR_BOARD_BIN, "ctl", "--root", mRoot.path(), "signal", "1", "on"}).exit, 0);
    std::string back;
    ASSERT_TRUE(waitUntil(
            [&] {
                // The rate is read from the log again each time, as the new lock may settle on
                // another one. Passing the earlier frame count shows that audio is played again
                // and not merely detected.
                back = dump();
                return back.find("  stream: locked " + loggedRate() + " Hz") != std::string::npos &&
                       dumpNumber(back, "renderer", "frames out") >
                               dumpNumber(later, "renderer", "frames out");
            },
            30000ms))
            << back << serviceLog();
    EXPECT_NE(back.find("  reader re-detections: 1 (signal loss 1, full queue 0, rate change 0)\n"),
              std::string::npos)
            << back;
    // Only growth is required, not a particular step between generations.
    EXPECT_GT(dumpNumber(back, "stream", "generation"), dumpNumber(first, "stream", "generation"))
            << "a new stream after the flap\n"
            << first << back;
    EXPECT_EQ(ctl({"stop"}).exit, 0);
    EXPECT_NE(dump().find("  casting: no\n"), std::string::npos);
}

// A product whose audio policy has no direct 8.24 output: the service retries, says once why it
// cannot play, the dump keeps the reason, and casting starts when the output appears.
TEST_F(E2eTest, NoDirectOutputIsSaidOnceAndAudioStartsWhenTheOutputAppears) {
    ASSERT_NO_FATAL_FAILURE(startBoard({"--direct-output", "PCM_8_24_BIT:none"}));
    startService();
    ASSERT_TRUE(serviceFound()) << serviceLog();
    ASSERT_EQ(ctl({"start"}).exit, 0);
    auto dump = [&] { return ctl({"dump"}).out; };
    // The retry chain gives up, and the quiet retries after it fail too.
    std::string failing;
    // Waits for both signs: the log line that reports the failed open, and at least six failed
    // opens in the dump, so that the quiet retries are covered too.
    ASSERT_TRUE(waitUntil(
            [&] {
                failing = dump();
                return serviceLog().find(
                               "TevCastRenderer::onOpenAudioSink notify audiosink open "
                               "failed") != std::string::npos &&
                       dumpNumber(failing, "renderer sink", "failed") >= 6;
            },
            60000ms))
            << failing << serviceLog();
    const std::string log = serviceLog();
    // The rate is captured twice, from the tuple and from the sentence, and the two must match. It
    // is not fixed to one number because detection chooses it.
    static const std::regex reasonLine(
            "TevCastRenderer::openAudioSink no audio sink for \\(([0-9]+), 4, 2\\): no direct "
            "output for PCM_8_24_BIT at ([0-9]+) Hz stereo: the audio policy needs a direct "
            "mixPort for it \\(AudioTrack -12\\)\n");
    // A match refers into the string it was searched in, so log must stay unchanged while m is in
    // use; the same holds for failing and redetections below.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, reasonLine)) << log;
    EXPECT_EQ(m[1], m[2]);
    const std::string rate = m[1];
    // Once per stream: a re-detection on a loaded machine starts a stream of its own.
    size_t said = 0;
    // Steps one character past each hit, so the search moves on and counts each occurrence once.
    for (size_t p = log.find("no audio sink for ("); p != std::string::npos;
         p = log.find("no audio sink for (", p + 1))
        ++said;
    std::smatch redetections;
    ASSERT_TRUE(std::regex_search(failing, redetections,
                                  std::regex("  reader re-detections: ([0-9]+) ")))
            << failing;
    // One line for the first stream and one for each re-detection: with none the log holds 1 line,
    // with two it holds 3.
    EXPECT_EQ(said, 1 + std::stoul(redetections[1])) << failing << log;
    EXPECT_NE(failing.find("  last sink error: \"no direct output for PCM_8_24_BIT at " + rate +
                           " Hz stereo: the audio policy needs a direct mixPort for it "
                           "(AudioTrack -12)\", "),
              std::string::npos)
            << failing;
    // Exactly 0 also proves that the line is there, since dumpNumber gives -1 when it is absent.
    EXPECT_EQ(dumpNumber(failing, "renderer", "frames out"), 0) << failing;
    EXPECT_EQ(framesReceived(boardReport()), 0u);

    // The product's policy fixed: the next quiet retry opens the output and audio flows.
    ASSERT_EQ(run({QUENVAR_BOARD_BIN, "ctl", "--root", mRoot.path(), "direct-output",
                   "PCM_8_24_BIT:44100,48000,88200,96000,176400,192000"})
                      .exit,
              0);
    std::string playing;
    ASSERT_TRUE(waitUntil(
            [&] {
                playing = dump();
                // Both ends must count frames: the service says it wrote them and the board says
                // it received them.
                return dumpNumber(playing, "renderer", "frames out") > 0 &&
                       framesReceived(boardReport()) > 0;
            },
            60000ms))
            << playing << serviceLog();
    EXPECT_NE(serviceLog().find("TevCastRenderer::onOpenAudioSink success"), std::string::npos);
    EXPECT_EQ(ctl({"stop"}).exit, 0);
}

TEST_F(E2eTest, ServiceMutesTheBoardOnceBeforeItServes) {
    // As a service killed mid-cast leaves it: the board unmuted.
    ASSERT_NO_FATAL_FAILURE(startBoard());
    const auto state = [&] {
        return run({QUENVAR_BOARD_BIN, "ctl", "--root", mRoot.path(), "state"}).out;
    };
    // The precondition of the whole test: on a board already muted, the wait below would pass
    // without the service doing anything.
    ASSERT_NE(state().find("\"muted\":false"), std::string::npos) << state();
    startService();
    ASSERT_TRUE(serviceFound()) << serviceLog();
    // The mute is written once the name is the service's and before it serves a call; the board
    // applies commands in order before it answers.
    EXPECT_TRUE(waitUntil([&] { return state().find("\"muted\":true") != std::string::npos; }))
            << state();
    // Leaves time for an unwanted second command to arrive before the report is read.
    std::this_thread::sleep_for(300ms);
    const std::string report = boardReport();
    // Relies on "kind" following "type" directly in the report, with no spaces between.
    static const std::regex command("\"type\":\"command\",\"kind\":\"([A-Z_]+)\"");
    std::vector<std::string> kinds;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), command);
         it != std::sregex_iterator(); ++it)
        kinds.push_back((*it)[1]);
    // Comparing the whole list checks the number of commands as well as their kind, so a repeated
    // mute fails too.
    EXPECT_EQ(std::vector<std::string>{"CS_MUTE"}, kinds)
            << "one command, and nothing else without a client\n"
            << report;
    // The kind alone does not tell muting from unmuting; the text carries the argument 1.
    EXPECT_NE(report.find("\"text\":\"CS_MUTE 1\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"captures\":[]"), std::string::npos) << "no cast started\n" << report;
}

// A second service on the same root cannot register: it exits non-zero and leaves the board to
// the first, which goes on casting unmuted.
TEST_F(E2eTest, ARefusedSecondInstanceLeavesTheLiveCastAlone) {
    ASSERT_NO_FATAL_FAILURE(startBoard({"--signal", "0=on"}));
    const auto state = [&] {
        return run({QUENVAR_BOARD_BIN, "ctl", "--root", mRoot.path(), "state"}).out;
    };
    // Counts commands of every kind, so anything the second instance sent would show, not just a
    // mute.
    const auto commands = [&] {
        const std::string report = boardReport();
        static const std::regex command("\"type\":\"command\"");
        return std::distance(std::sregex_iterator(report.begin(), report.end(), command),
                             std::sregex_iterator());
    };
    startService();
    ASSERT_TRUE(serviceFound()) << serviceLog();
    ASSERT_EQ(ctl({"start"}).exit, 0);
    // Waits for the unmuted state as well as for audio. The first service's own start commands
    // must have arrived before they are counted, or a late one would be blamed on the second
    // instance.
    ASSERT_TRUE(waitUntil(
            [&] {
                return framesReceived(boardReport()) >= 4800 &&
                       state().find("\"muted\":false") != std::string::npos;
            },
            30000ms))
            << boardReport() << serviceLog();
    const auto before = commands();

    // Has its own output files and a local pid, so mService and serviceLog() go on referring to
    // the first instance.
    const pid_t second = spawn({QUENVAR_BIN}, mDir.at("second.out"), mDir.at("second.err"));
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the process runs and its pid once it has ended. That
    // call also reaps it, so status is filled in and the pid must not be waited for again.
    const bool ended =
            waitUntil([&] { return waitpid(second, &status, WNOHANG) == second; }, 20000ms);
    // Ended here because the assertion that follows leaves the test at once.
    if (!ended) {
        pid_t p = second;
        stopProcess(p);
    }
    ASSERT_TRUE(ended) << readFile(mDir.at("second.err"));
    // The exit code has a meaning only after a normal exit; death by a signal must not pass as a
    // refusal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);

    EXPECT_NE(state().find("\"muted\":false"), std::string::npos)
            << "the second instance muted the live cast\n"
            << state();
    EXPECT_EQ(commands(), before) << "the second instance sent the board a command\n"
                                  << boardReport();
    // Taken after the second instance has ended, so the growth shows that the cast outlived it.
    const unsigned long long frames = framesReceived(boardReport());
    EXPECT_TRUE(waitUntil([&] { return framesReceived(boardReport()) > frames + 4800; }, 30000ms))
            << "the first one goes on casting\n"
            << boardReport();
    EXPECT_NE(ctl({"dump"}).out.find("  casting: yes\n"), std::string::npos);
}

// audio_state gone when casting starts: the start is answered as ever, but the dump and one log
// line say what is missing, it is looked for again while casting, and casting resumes when it is
// back.
TEST_F(E2eTest, AMissingStateFileIsTriedAgainWhileCastingAndCastingResumes) {
    ASSERT_NO_FATAL_FAILURE(startBoard({"--signal", "0=on"}));
    startService();
    ASSERT_TRUE(serviceFound()) << serviceLog();
    auto dump = [&] { return ctl({"dump"}).out; };
    EXPECT_NE(dump().find("  state files: all open\n"), std::string::npos) << dump();
    ASSERT_EQ(ctl({"start"}).exit, 0);
    // Proves that casting works with the file in place, so the later silence can be put down to
    // its absence. The cast is then stopped, so that the next start is the one that meets the
    // missing file.
    ASSERT_TRUE(waitUntil([&] { return framesReceived(boardReport()) >= 4800; }, 30000ms))
            << serviceLog();
    ASSERT_EQ(ctl({"stop"}).exit, 0);

    // Moved away: the board goes on writing it where it now is.
    const std::string file = mRoot.path() + "/sys/devices/platform/tevra-driver/audio_state";
    std::filesystem::rename(file, file + ".away");
    const Outcome start = ctl({"start"});
    EXPECT_EQ(start.exit, 0) << start.err;
    EXPECT_EQ(start.out, "start: casting started\n");
    const std::string missing = "  state files: missing audio_state (tried again while casting)\n";
    EXPECT_TRUE(waitUntil([&] { return dump().find(missing) != std::string::npos; })) << dump();
    const char* line = "TevCastManager: cannot open audio_state";
    EXPECT_TRUE(waitUntil([&] { return serviceLog().find(line) != std::string::npos; }))
            << serviceLog();
    // The sleep serves two checks: no frames may arrive during it, and the repeated tries get time
    // to log the same line again if they were going to.
    const unsigned long long frames = framesReceived(boardReport());
    std::this_thread::sleep_for(scaled(2000ms));
    EXPECT_EQ(framesReceived(boardReport()), frames) << "nothing plays without the file";
    const std::string log = serviceLog();
    // One occurrence makes the first and last positions equal; the wait above has already looked
    // for the line.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "told once, not at every try\n" << log;

    // No command follows: the cast that is already running must find the file by itself.
    std::filesystem::rename(file + ".away", file);
    EXPECT_TRUE(waitUntil([&] { return framesReceived(boardReport()) >= frames + 4800; }, 30000ms))
            << "casting resumes once the file is back\n"
            << serviceLog();
    EXPECT_NE(dump().find("  state files: all open\n"), std::string::npos) << dump();
    EXPECT_NE(serviceLog().find("TevCastManager: audio_state open again"), std::string::npos);
    // Audio alone is not enough: the resumed cast must also leave the board unmuted.
    EXPECT_NE(run({QUENVAR_BOARD_BIN, "ctl", "--root", mRoot.path(), "state"})
                      .out.find("\"muted\":false"),
              std::string::npos);
}
