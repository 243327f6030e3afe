// quenvar-demo's output: progress lines and a summary on stdout, the log in a file of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <testing/Programs.h>
#include <testing/WavBytes.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using quenvar::testing::Outcome;
using quenvar::testing::readFile;
using quenvar::testing::runToEnd;
using quenvar::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// Runs the demo to its end with a two second cast and a root inside dir, so what it derives from
// the root stays in there too. The extra arguments go last: for {"--seconds", "0"} the command
// line holds both "--seconds 2" and "--seconds 0", and the usage test expects the later value to
// be the one judged.
Outcome runDemo(const TempDir& dir, const std::vector<std::string>& extra) {
    std::vector<std::string> args{QUENVAR_DEMO_BIN, "--seconds", "2", "--root", dir.at("root")};
    args.insert(args.end(), extra.begin(), extra.end());
    return runToEnd(args, dir.at("demo.out"), dir.at("demo.err"));
}

// Splits at '\n' only, so a '\r' stays inside its line. "a\n\nb" gives "a", "" and "b"; a final
// newline adds no empty entry, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A log line as logcat shows it: "12-21 00:11:00.093 23605 23614 I TevCastRenderer: ...".
const std::regex kLogLine(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ [VDIWEF] .*)");

}  // namespace

TEST(DemoOutput, ProgressAndSummaryOnStdoutAndTheLogInItsFile) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool logOnStderr;
    };
    const std::vector<Case> cases{{"quiet", {}, false}, {"verbose", {"--verbose"}, true}};
    // Must match a whole line. The state words are padded to one width, as in "1.50s  muted
    // output closed  0 Hz  played 0 frames".
    const std::regex progress(
            R"( *\d+\.\d\ds  (muted  |unmuted)  output (open  |closed) +\d+ Hz  played +\d+ frames)");
    for (const auto& c : cases) {
        TempDir dir("quenvar-demo-test");
        const Outcome r = runDemo(dir, c.args);
        // Both verdicts are accepted, since this test judges the form of the output and not
        // whether audio passed. Any other exit status, or death by a signal, stops the test here.
        ASSERT_TRUE(r.exit == 0 || r.exit == 1) << "case " << c.name << ": " << r.err;
        const std::vector<std::string> out = lines(r.out);
        ASSERT_FALSE(out.empty()) << "case " << c.name;
        // Progress has to come as whole lines, not as one line redrawn in place, so that it stays
        // readable when stdout is a file.
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << "case " << c.name;
        size_t progressLines = 0;
        for (const auto& l : out) {
            EXPECT_FALSE(std::regex_match(l, kLogLine)) << "case " << c.name << ": " << l;
            if (std::regex_match(l, progress)) ++progressLines;
        }
        EXPECT_GE(progressLines, 1u) << "case " << c.name << ":\n" << r.out;
        // The leading newline in the pattern demands that the summary starts a line of its own.
        EXPECT_NE(r.out.find("\nsummary ("), std::string::npos) << "case " << c.name;
        EXPECT_TRUE(out.back() == "PASS: audio passed end to end" ||
                    out.back().rfind("FAIL: ", 0) == 0)
                << "case " << c.name << ": " << out.back();

        // The run folder is named by adding ".out" to the root's path, so it sits beside the root
        // and not in it.
        const std::string logPath = dir.at("root.out/service.log");
        EXPECT_NE(r.out.find("  service log: " + logPath + "\n"), std::string::npos)
                << "case " << c.name << ":\n"
                << r.out;
        const std::vector<std::string> log = lines(readFile(logPath));
        ASSERT_FALSE(log.empty()) << "case " << c.name;
        // Every line needs its own timestamp, process and thread ids and level. A message broken
        // over two lines fails here, because its second half has none of them.
        for (const auto& l : log) {
            EXPECT_TRUE(std::regex_match(l, kLogLine))
                    << "one line each, case " << c.name << ": " << l;
        }
        EXPECT_NE(readFile(logPath).find("TevCastReader: samplerate locked: "), std::string::npos)
                << "case " << c.name;

        // With --verbose the log goes to stderr as well as to the file; without it stderr must
        // stay entirely empty.
        if (c.logOnStderr) {
            EXPECT_NE(r.err.find("TevCastReader: samplerate locked: "), std::string::npos)
                    << "case " << c.name << ": " << r.err;
        } else {
            EXPECT_EQ(r.err, "") << "case " << c.name;
        }
    }
}

namespace {

// The RIFF and data chunk sizes agree with the file's length: the header was finished.
bool completeWav(const std::string& path, std::string* why) {
    const std::string bytes = readFile(path);
    // 44 bytes is the plain PCM layout: 12 for RIFF/WAVE, 24 for the fmt chunk and 8 for the data
    // chunk's header. The check also keeps the copy of bytes 4 to 7 below within the string.
    if (bytes.size() < 44) {
        *why = "shorter than a header";
        return false;
    }
    uint32_t riff = 0;
    memcpy(&riff, bytes.data() + 4, 4);
    // The RIFF size leaves out the first 8 bytes of the file, so a 48 byte file must store 40. A
    // size left at 0 gives 8 and is reported.
    if (riff + 8 != bytes.size()) {
        *why = "RIFF size " + std::to_string(riff) + " for a file of " +
               std::to_string(bytes.size()) + " bytes";
        return false;
    }
    std::vector<uint8_t> data;
    // A header followed by no samples passes the size check above (36 + 8 = 44), so empty data is
    // refused here.
    if (!quenvar::testing::readWavBytes(path, &data) || data.empty()) {
        *why = "no complete data chunk";
        return false;
    }
    return true;
}

// Live processes whose command line names text.
std::vector<std::string> processesNaming(const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        // Only the all-digit entries of /proc are processes; names such as "self" or "meminfo" are
        // skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = readFile(e.path().string() + "/cmdline");
        // The kernel separates the arguments with NUL bytes; spaces make the entry readable in a
        // failure message.
        for (char& ch : cmd) ch = ch == '\0' ? ' ' : ch;
        if (cmd.find(text) != std::string::npos) found.push_back(name + ": " + cmd);
    }
    return found;
}

}  // namespace

TEST(DemoOutput, AStopSignalEndsTheCastWithTheRunFolderComplete) {
    struct Case {
        const char* name;
        int sig;
        int exit;
    };
    // The expected statuses follow the shell's convention of 128 plus the signal number: 128 + 2
    // for SIGINT, 128 + 15 for SIGTERM. The demo must exit with them itself.
    const std::vector<Case> cases{{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}};
    for (const auto& c : cases) {
        TempDir dir("quenvar-demo-signal");
        const std::string root = dir.at("root");
        // 600 seconds is far beyond the 30 second wait below, so the cast is still running when
        // the signal is sent.
        const pid_t pid =
                quenvar::testing::spawn({QUENVAR_DEMO_BIN, "--seconds", "600", "--root", root},
                                        dir.at("demo.out"), dir.at("demo.err"));
        // Signalled while it plays, so that a recording is open.
        ASSERT_TRUE(quenvar::testing::waitUntil(
                [&] { return readFile(dir.at("demo.out")).find(" unmuted ") != std::string::npos; },
                30000ms, 20ms))
                << "case " << c.name << ":\n"
                << readFile(dir.at("demo.out"));
        ASSERT_EQ(kill(pid, c.sig), 0) << "case " << c.name;
        // The output is read only after the process has ended, so it includes whatever was written
        // during the shutdown.
        const quenvar::testing::Outcome r = quenvar::testing::reap(pid);
        const std::string out = readFile(dir.at("demo.out"));
        EXPECT_EQ(r.exit, c.exit) << "case " << c.name << " (signal " << r.signal << ")\n" << out;
        // The root's path is on the demo's command line, so a process still naming it was left
        // behind by this run.
        EXPECT_TRUE(processesNaming(root).empty()) << "case " << c.name;

        const std::string runDir = root + ".out";
        EXPECT_NE(out.find("  run folder: " + runDir + "\n"), std::string::npos)
                << "case " << c.name << ":\n"
                << out;
        EXPECT_NE(out.find("\nINTERRUPTED by "), std::string::npos) << "case " << c.name;
        const std::string report = readFile(runDir + "/report.json");
        EXPECT_NE(report.find("\"outputs\""), std::string::npos) << "case " << c.name;
        EXPECT_NE(readFile(runDir + "/service.log").find("TevCastReader: samplerate locked: "),
                  std::string::npos)
                << "case " << c.name;
        // Counted because a missing or empty record folder would skip the loop and check nothing.
        size_t wavs = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(runDir + "/record", ec)) {
            std::string why;
            EXPECT_TRUE(completeWav(e.path().string(), &why))
                    << "case " << c.name << ": " << e.path() << ": " << why;
            ++wavs;
        }
        EXPECT_GE(wavs, 1u) << "case " << c.name;
        std::filesystem::remove_all(runDir, ec);
    }
}

// Status 2 keeps wrong use apart from the 0 and 1 of a finished run. Stdout stays empty, the
// reason and the usage go to stderr, and no run folder appears.
TEST(DemoOutput, WrongUseExitsTwoBeforeMakingAnything) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* errPart;
    };
    const std::vector<Case> cases{
            {"rate not a number", {"--rate", "x"}, "--rate x: not a rate the service locks"},
            {"rate not locked", {"--rate", "12345"}, "--rate 12345: not a rate the service locks"},
            {"seconds", {"--seconds", "0"}, "--seconds 0: not a number of seconds"},
            {"stray argument", {"now"}, "unexpected argument 'now'"},
            {"same rates", {"--rate", "44100"}, "must differ"},
            {"unknown option", {"--frobnicate"}, "unrecognized option"},
    };
    for (const auto& c : cases) {
        TempDir dir("quenvar-demo-usage");
        const Outcome r = runDemo(dir, c.args);
        EXPECT_EQ(r.exit, 2) << "case " << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << "case " << c.name;
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << "case " << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("usage: quenvar-demo"), std::string::npos) << "case " << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.at("root.out"))) << "case " << c.name;
    }
    TempDir dir("quenvar-demo-usage");
    const Outcome help = runDemo(dir, {"--help"});
    EXPECT_EQ(help.exit, 0);
    // rfind from position 0 tests that the text starts with the usage. Help that was asked for
    // goes to stdout with status 0, unlike the usage shown after an error.
    EXPECT_EQ(help.out.rfind("usage: quenvar-demo", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
}
