// quenvar-demo's output: progress lines and a summary on stdout, the log in a file of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <testing/Programs.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using quenvar::testing::Outcome;
using quenvar::testing::readFile;
using quenvar::testing::runToEnd;
using quenvar::testing::TempDir;

namespace {

Outcome runDemo(const TempDir& dir, const std::vector<std::string>& extra) {
    std::vector<std::string> args{QUENVAR_DEMO_BIN, "--seconds", "2", "--root", dir.at("root")};
    args.insert(args.end(), extra.begin(), extra.end());
    return runToEnd(args, dir.at("demo.out"), dir.at("demo.err"));
}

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
    const std::regex progress(
            R"( *\d+\.\d\ds  (muted  |unmuted)  output (open  |closed) +\d+ Hz  played +\d+ frames)");
    for (const auto& c : cases) {
        TempDir dir("quenvar-demo-test");
        const Outcome r = runDemo(dir, c.args);
        ASSERT_TRUE(r.exit == 0 || r.exit == 1) << "case " << c.name << ": " << r.err;
        const std::vector<std::string> out = lines(r.out);
        ASSERT_FALSE(out.empty()) << "case " << c.name;
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << "case " << c.name;
        size_t progressLines = 0;
        for (const auto& l : out) {
            EXPECT_FALSE(std::regex_match(l, kLogLine)) << "case " << c.name << ": " << l;
            if (std::regex_match(l, progress)) ++progressLines;
        }
        EXPECT_GE(progressLines, 1u) << "case " << c.name << ":\n" << r.out;
        EXPECT_NE(r.out.find("\nsummary ("), std::string::npos) << "case " << c.name;
        EXPECT_TRUE(out.back() == "PASS: audio passed end to end" || out.back() == "FAIL")
                << "case " << c.name << ": " << out.back();

        const std::string logPath = dir.at("root.out/service.log");
        EXPECT_NE(r.out.find("  service log: " + logPath + "\n"), std::string::npos)
                << "case " << c.name << ":\n"
                << r.out;
        const std::vector<std::string> log = lines(readFile(logPath));
        ASSERT_FALSE(log.empty()) << "case " << c.name;
        for (const auto& l : log) {
            EXPECT_TRUE(std::regex_match(l, kLogLine))
                    << "one line each, case " << c.name << ": " << l;
        }
        EXPECT_NE(readFile(logPath).find("TevCastReader: samplerate locked: "), std::string::npos)
                << "case " << c.name;

        if (c.logOnStderr) {
            EXPECT_NE(r.err.find("TevCastReader: samplerate locked: "), std::string::npos)
                    << "case " << c.name << ": " << r.err;
        } else {
            EXPECT_EQ(r.err, "") << "case " << c.name;
        }
    }
}
