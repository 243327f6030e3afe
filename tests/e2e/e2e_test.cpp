// quenvar-board, quenvar and quenvarctl as three processes in a temporary root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <testing/TempRoot.h>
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
using quenvar::testing::relaxedTiming;
using quenvar::testing::TempDir;
using quenvar::testing::TempRoot;
using quenvar::testing::waitUntil;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

class E2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mDir.ok());
        ASSERT_TRUE(mRoot.ok());
    }
    void TearDown() override {
        stop(mService);
        if (mBoard > 0) {
            run({QUENVAR_BOARD_BIN, "ctl", "--root", mRoot.path(), "shutdown"});
            stop(mBoard);
        }
    }

    Outcome run(const std::vector<std::string>& args) {
        const std::string out = mDir.at("/run.out");
        const std::string err = mDir.at("/run.err");
        const pid_t pid = spawn(args, out, err);
        Outcome r;
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit = WEXITSTATUS(status);
        r.out = readFile(out);
        r.err = readFile(err);
        return r;
    }

    Outcome ctl(const std::vector<std::string>& args) {
        std::vector<std::string> all{QUENVARCTL_BIN};
        all.insert(all.end(), args.begin(), args.end());
        return run(all);
    }

    std::string boardReport() {
        return run({QUENVAR_BOARD_BIN, "ctl", "--root", mRoot.path(), "report"}).out;
    }

    static unsigned long long framesReceived(const std::string& report) {
        static const std::regex re("\"frames_received\":([0-9]+)");
        unsigned long long sum = 0;
        for (auto it = std::sregex_iterator(report.begin(), report.end(), re);
             it != std::sregex_iterator(); ++it) {
            sum += std::stoull((*it)[1]);
        }
        return sum;
    }

    void stop(pid_t& pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    bool alive(pid_t pid) {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) == 0;
    }

    void startBoard(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{QUENVAR_BOARD_BIN, "--root", mRoot.path(), "--report",
                                      mDir.at("/report.json")};
        args.insert(args.end(), extra.begin(), extra.end());
        mBoard = spawn(args, mDir.at("/board.out"), mDir.at("/board.err"));
        ASSERT_TRUE(waitUntil(
                [&] { return std::filesystem::exists(mRoot.path() + "/dev/socket/quenvar_board"); },
                10000ms))
                << readFile(mDir.at("/board.err"));
    }

    void startService() {
        mService = spawn({QUENVAR_BIN}, mDir.at("/quenvar.out"), mDir.at("/quenvar.err"));
    }

    std::string serviceLog() { return readFile(mDir.at("/quenvar.err")); }

    TempDir mDir{"quenvar-e2e"};  // logs and reports, outside the root the board wants to itself
    TempRoot mRoot{"quenvar-e2e-root"};
    pid_t mBoard = -1;
    pid_t mService = -1;
};

}  // namespace

TEST_F(E2eTest, CastsSwitchesSourceAndStops) {
    ASSERT_NO_FATAL_FAILURE(startBoard({"--signal", "1=on"}));
    startService();
    ASSERT_TRUE(waitUntil(
            [&] {
                return ctl({"check", "quenvar"}).out == "Service quenvar: found\n";
            },
            15000ms))
            << serviceLog();
    EXPECT_NE(serviceLog().find("found capture card: 2"), std::string::npos) << serviceLog();
    EXPECT_NE(serviceLog().find("addService : 0"), std::string::npos) << serviceLog();

    Outcome list = ctl({"list"});
    EXPECT_EQ(list.out, "Found 1 services:\n0\tquenvar: [com.tevra.service.quenvar.IQuenvar]\n");

    Outcome start = ctl({"start"});
    EXPECT_EQ(start.exit, 0) << start.err;
    EXPECT_EQ(start.out, "Result: Parcel(00000000    '....')\n");

    // Audio reaches the board's output.
    EXPECT_TRUE(waitUntil([&] { return framesReceived(boardReport()) >= 48000; }, 30000ms))
            << boardReport() << serviceLog();

    Outcome source = ctl({"source", "1"});
    EXPECT_EQ(source.exit, 0) << source.err;
    EXPECT_EQ(source.out, "Result: Parcel(00000000 00000000   '........')\n");
    EXPECT_NE(boardReport().find("SET_SOURCE_IN 1"), std::string::npos);
    const unsigned long long afterSwitch = framesReceived(boardReport());
    EXPECT_TRUE(
            waitUntil([&] { return framesReceived(boardReport()) > afterSwitch + 4800; }, 30000ms))
            << "audio keeps flowing from the new source\n"
            << boardReport() << serviceLog();

#ifdef QUENVAR_HAVE_AIDL_CLIENT
    // The platform's generated proxy speaks the same protocol.
    using com::tevra::service::quenvar::IQuenvar;
    android::sp<IQuenvar> client = android::interface_cast<IQuenvar>(
            android::defaultServiceManager()->checkService(android::String16("quenvar")));
    ASSERT_NE(client, nullptr);
    int32_t result = -100;
    EXPECT_TRUE(client->setSourceIn(0, &result).isOk());
    EXPECT_EQ(result, 0);
#endif

    Outcome call = ctl({"call", "4"});
    EXPECT_EQ(call.out, "Result: Parcel(Error: 0xffffffffffffffb6 \"Bad message\")\n");
    Outcome refused = ctl({"call", "3"});
    EXPECT_EQ(refused.out, "Result: Parcel(Error: 0xffffffffffffffc3 \"No data available\")\n")
            << "setSourceIn without its integer";

    Outcome stopRun = ctl({"stop"});
    EXPECT_EQ(stopRun.exit, 0) << stopRun.err;
    EXPECT_EQ(stopRun.out, "Result: Parcel(00000000    '....')\n");
    EXPECT_TRUE(alive(mService)) << serviceLog();
    if (!relaxedTiming()) {
        const unsigned long long stopped = framesReceived(boardReport());
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(framesReceived(boardReport()), stopped) << "no audio after stopping";
    }
}

TEST_F(E2eTest, FeatureOffIdlesWithoutRegistering) {
    struct Case {
        const char* name;
        const char* prop;  // nullptr: no property at all
    };
    const std::vector<Case> cases{{"absent", nullptr}, {"zero", "0"}, {"two", "2"}};
    for (const auto& c : cases) {
        std::filesystem::remove_all(mRoot.path());
        std::filesystem::create_directories(mRoot.path() + "/system");
        std::ofstream prop(mRoot.path() + "/system/build.prop");
        if (c.prop != nullptr) prop << "ro.tevra.feature.quenvar=" << c.prop << "\n";
        prop.close();
        startService();
        EXPECT_TRUE(waitUntil([&] { return serviceLog().find(">_<|||") != std::string::npos; },
                              10000ms))
                << "case " << c.name;
        // Still there a little later, having said it once and registered nothing.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(alive(mService)) << "case " << c.name;
        const std::string log = serviceLog();
        EXPECT_EQ(log.find(">_<|||"), log.rfind(">_<|||")) << "case " << c.name;
        EXPECT_EQ(log.find("capture card"), std::string::npos) << "case " << c.name;
        EXPECT_FALSE(std::filesystem::exists(mRoot.path() + "/dev/binder")) << "case " << c.name;
        stop(mService);
    }
}

TEST_F(E2eTest, ClientReportsAMissingServiceAndBadUse) {
    std::filesystem::create_directories(mRoot.path());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit;
        std::string out;
        std::string errPart;
    };
    const std::vector<Case> cases{
            {"check", {"check", "quenvar"}, 0, "Service quenvar: not found\n", ""},
            {"start", {"start"}, 10, "", "Service quenvar does not exist"},
            {"list", {"list"}, 0, "Found 0 services:\n", ""},
            {"unknown command", {"frobnicate"}, 10, "", "Unknown command frobnicate"},
            {"call without code", {"call"}, 10, "", "No code specified for call"},
    };
    for (const auto& c : cases) {
        Outcome r = ctl(c.args);
        EXPECT_EQ(r.exit, c.exit) << "case " << c.name;
        EXPECT_EQ(r.out, c.out) << "case " << c.name;
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << "case " << c.name << ": " << r.err;
    }
}
