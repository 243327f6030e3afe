// quenvar-demo's output: progress lines and a summary on stdout, the log in a file of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <testing/TempRoot.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using quenvar::testing::TempDir;

namespace {

struct DemoRun {
    int exit = -1;
    std::string out;
    std::string err;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

DemoRun runDemo(const TempDir& dir, const std::vector<std::string>& extra) {
    std::vector<std::string> args{QUENVAR_DEMO_BIN, "--seconds", "2", "--root", dir.at("root")};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string out = dir.at("demo.out");
    const std::string err = dir.at("demo.err");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    DemoRun r;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit = WEXITSTATUS(status);
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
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
        const DemoRun r = runDemo(dir, c.args);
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
