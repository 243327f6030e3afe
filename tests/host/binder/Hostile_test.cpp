// Hostile clients against the real service process (on the simulated board, with no signal so
// nothing is cast): while each attack goes on and after it, ordinary calls are still answered
// quickly, the service stays nearly idle, its log barely grows and no call thread waits on a
// request that has not fully arrived.

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <binder/host_test.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <testing/Programs.h>
#include <testing/timing.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace android;
using namespace std::chrono_literals;
using quenvar::testing::cpuSeconds;
using quenvar::testing::ProgramsFixture;
using quenvar::testing::readFile;
using quenvar::testing::relaxedTiming;
using quenvar::testing::scaled;
using quenvar::testing::stopProcess;
using quenvar::testing::waitUntil;

namespace {

constexpr uint32_t kStartCast = IBinder::FIRST_CALL_TRANSACTION;
constexpr uint32_t kStopCast = IBinder::FIRST_CALL_TRANSACTION + 1;
const char* const kDescriptor = "com.tevra.service.quenvar.IQuenvar";

// How quickly an ordinary call must be answered, and how busy the service may be, while under
// attack. Sanitizer runs only check that the calls are answered at all.
constexpr auto kAnswerBound = 1000ms;
constexpr double kMaxCpuShare = 0.05;
constexpr size_t kMaxLogGrowth = 3;
// CPU is measured over at least this long, so that one clock tick is not already 5 %.
constexpr auto kMeterWindow = 2000ms;

size_t lineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Runs args with stdout and stderr in files; nofile > 0 sets the descriptor limit first.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            rlim_t nofile = 0) {
    return quenvar::testing::spawn(args, out, err, [nofile] {
        if (nofile == 0) return;
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = std::min(nofile, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
    });
}

int threadCount(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

// Raises this process's descriptor limit as far as wanted and allowed; returns the limit.
rlim_t raiseOwnFdLimit(rlim_t wanted) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < wanted) {
        lim.rlim_cur = std::min(wanted, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    return lim.rlim_cur;
}

class HostileTest : public ProgramsFixture {
  protected:
    void SetUp() override { startBoard(QUENVAR_BOARD_BIN, {"--signal", "0=off"}); }

    void TearDown() override {
        for (int fd : mSockets) close(fd);
        mSockets.clear();
        for (pid_t& p : mOthers) stopProcess(p);
        ProgramsFixture::TearDown();
    }

    std::string socketPath() const { return mRoot.path() + "/dev/binder/quenvar"; }
    std::string serviceLog() const { return readFile(mDir.at("quenvar.err")); }

    // Starts the service and waits until it answers.
    void startService(rlim_t nofile = 0) {
        mService = spawn({QUENVAR_BIN}, mDir.at("quenvar.out"), mDir.at("quenvar.err"), nofile);
        ASSERT_TRUE(waitUntil(
                [&] {
                    sp<IBinder> b = host_binder_connect(String16("quenvar"));
                    return b != nullptr && b->pingBinder() == NO_ERROR;
                },
                15000ms))
                << serviceLog();
        mProxy = host_binder_connect(String16("quenvar"));
        ASSERT_NE(mProxy, nullptr);
    }

    // One call on proxy: true when it was answered with success within the bound (any time at
    // all under relaxed timing).
    static ::testing::AssertionResult answered(const sp<IBinder>& proxy, uint32_t code) {
        // On its own thread, so a call that never returns fails the test instead of hanging it;
        // such a thread ends when the service does.
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> call = done->get_future();
        std::thread([proxy, code, done] {
            Parcel data;
            data.writeInterfaceToken(String16(kDescriptor));
            Parcel reply;
            const status_t s = proxy->transact(code, data, &reply);
            done->set_value(s == NO_ERROR && reply.readInt32() == 0);
        }).detach();
        const auto started = std::chrono::steady_clock::now();
        if (call.wait_for(scaled(30000ms)) != std::future_status::ready) {
            return ::testing::AssertionFailure() << "call " << code << " never answered";
        }
        const auto took = std::chrono::steady_clock::now() - started;
        if (!call.get()) return ::testing::AssertionFailure() << "call " << code << " failed";
        if (!relaxedTiming() && took > kAnswerBound) {
            return ::testing::AssertionFailure()
                   << "call " << code << " took "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        }
        return ::testing::AssertionSuccess();
    }

    // A start and a stop, each answered in time.
    void expectStartStop(const sp<IBinder>& proxy, const char* when) {
        EXPECT_TRUE(answered(proxy, kStartCast)) << when << "\n" << serviceLog();
        EXPECT_TRUE(answered(proxy, kStopCast)) << when << "\n" << serviceLog();
    }
    void expectStartStop(const char* when) {
        expectStartStop(host_binder_connect(String16("quenvar")), when);
    }

    // What an attack cost the service: CPU share and log lines over a window.
    struct Meter {
        pid_t pid;
        std::string logPath;
        double cpu0;
        size_t lines0;
        std::chrono::steady_clock::time_point t0;
        Meter(pid_t p, std::string log)
            : pid(p),
              logPath(std::move(log)),
              cpu0(cpuSeconds(p)),
              lines0(lineCount(readFile(logPath))),
              t0(std::chrono::steady_clock::now()) {}
        double cpuShare() const {
            const double wall =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            return (cpuSeconds(pid) - cpu0) / wall;
        }
        size_t logGrowth() const { return lineCount(readFile(logPath)) - lines0; }
    };
    Meter meter() const { return Meter(mService, mDir.at("quenvar.err")); }

    void expectQuiet(const Meter& m, const char* what) {
        const double share = m.cpuShare();
        std::cout << what << ": service CPU " << share * 100 << " % of a core, log +"
                  << m.logGrowth() << " lines" << std::endl;
        if (!relaxedTiming()) {
            EXPECT_LT(share, kMaxCpuShare) << what << ": the service was busy";
        }
        EXPECT_LE(m.logGrowth(), kMaxLogGrowth) << what << "\n" << serviceLog();
    }

    // A raw connection to the service; -1 when it cannot be made at once (a full queue).
    int rawConnect(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(fd);
            return -1;
        }
        fcntl(fd, F_SETFL, 0);
        mSockets.push_back(fd);
        return fd;
    }

    void closeRaw() {
        for (int fd : mSockets) close(fd);
        mSockets.clear();
    }

    std::vector<pid_t> mOthers;
    std::vector<int> mSockets;
    sp<IBinder> mProxy;
};

// A request frame as the transport carries it.
std::vector<uint8_t> requestFrame(uint32_t code, const std::vector<uint8_t>& parcel) {
    const uint32_t header[4] = {code, 0, static_cast<uint32_t>(parcel.size()), 0};
    std::vector<uint8_t> frame(sizeof(header) + parcel.size());
    memcpy(frame.data(), header, sizeof(header));
    if (!parcel.empty()) memcpy(frame.data() + sizeof(header), parcel.data(), parcel.size());
    return frame;
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

TEST_F(HostileTest, DumpWithAHugeArgumentCountIsAnsweredAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startService());
    expectStartStop(mProxy, "before");
    const Meter m = meter();
    // An argument count of 2^31-1 followed by two stray bytes, on 20 connections at once: more
    // than the pool has threads.
    const std::vector<uint8_t> parcel{0xff, 0xff, 0xff, 0x7f, 0x01, 0x02};
    const std::vector<uint8_t> frame = requestFrame(IBinder::DUMP_TRANSACTION, parcel);
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) {
        const int fd = rawConnect(socketPath());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, frame));
        fds.push_back(fd);
    }
    for (int fd : fds) {
        timeval tv{static_cast<time_t>(scaled(10000ms).count() / 1000), 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        int32_t reply[2] = {-1, -1};
        ASSERT_EQ(recv(fd, reply, sizeof(reply), MSG_WAITALL), static_cast<ssize_t>(sizeof(reply)))
                << "every dump is answered";
        // Without a descriptor to write to, the service refuses the dump itself.
        EXPECT_NE(reply[0], UNKNOWN_TRANSACTION);
    }
    std::this_thread::sleep_for(scaled(kMeterWindow));
    expectQuiet(m, "dumps with a huge argument count");
    expectStartStop(mProxy, "after the dumps");
}

TEST_F(HostileTest, RequestsWithAWrongTokenFromManyClientsBarelyGrowTheLog) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const Meter m = meter();
    constexpr int kClients = 4;
    constexpr int kMaxPerClient = 20000;
    std::atomic<int> sent{0};
    std::atomic<int> refused{0};
    const auto until = std::chrono::steady_clock::now() + scaled(kMeterWindow);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            sp<IBinder> own = host_binder_connect(String16("quenvar"));
            for (int n = 0; n < kMaxPerClient && std::chrono::steady_clock::now() < until; ++n) {
                struct Bad {
                    const char* what;
                    void (*write)(Parcel&);
                };
                static const Bad kBad[] = {
                        {"another descriptor",
                         [](Parcel& p) { p.writeInterfaceToken(String16("not.quenvar")); }},
                        {"a wrong header",
                         [](Parcel& p) {
                             p.writeInt32(0);
                             p.writeInt32(0);
                             p.writeInt32(0x12345678);
                         }},
                };
                Parcel data;
                kBad[n % 2].write(data);
                Parcel reply;
                if (own->transact(kStartCast, data, &reply) == BAD_TYPE) ++refused;
                ++sent;
            }
        });
    }
    for (auto& t : clients) t.join();
    const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m.t0).count();
    std::cout << "wrong tokens: " << sent << " requests from " << kClients << " clients in "
              << seconds << " s, service CPU " << m.cpuShare() * 100 << " % of a core, log +"
              << m.logGrowth() << " lines" << std::endl;
    EXPECT_EQ(refused.load(), sent.load()) << "every one refused";
    EXPECT_GT(sent.load(), 100) << "enough to flood an unpaced log";
    EXPECT_LE(m.logGrowth(), kMaxLogGrowth) << serviceLog();
    expectStartStop("after the wrong tokens");
}

TEST_F(HostileTest, ASecondServiceOnTheSameRootRefusesToStart) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const Meter m = meter();
    const pid_t second = spawn({QUENVAR_BIN}, mDir.at("second.out"), mDir.at("second.err"));
    mOthers.push_back(second);
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return waitpid(second, &status, WNOHANG) == second; }, 20000ms))
            << "the second service is still running\n"
            << readFile(mDir.at("second.err"));
    mOthers.clear();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    const std::string err = readFile(mDir.at("second.err"));
    EXPECT_NE(err.find("quenvar is already served by a running process"), std::string::npos) << err;
    // The first one is untouched and still reachable under the name.
    expectQuiet(m, "a second service");
    expectStartStop("after the second service gave up");
    EXPECT_EQ(serviceLog().find("already served"), std::string::npos);

    // A socket whose process is gone is taken over.
    kill(mService, SIGKILL);
    waitpid(mService, nullptr, 0);
    mService = -1;
    ASSERT_TRUE(std::filesystem::exists(socketPath())) << "a stale socket is left behind";
    ASSERT_NO_FATAL_FAILURE(startService());
    EXPECT_NE(serviceLog().find("addService : 0"), std::string::npos) << serviceLog();
    expectStartStop("after taking over a stale socket");
}

TEST_F(HostileTest, AtTheDescriptorLimitTheServiceIdlesAndRecovers) {
    constexpr rlim_t kServiceFds = 96;
    ASSERT_GE(raiseOwnFdLimit(1024), 512u);
    ASSERT_NO_FATAL_FAILURE(startService(kServiceFds));
    expectStartStop(mProxy, "before");
    const int threadsBefore = threadCount(mService);
    const Meter m = meter();
    // Twice as many idle clients as the service has descriptors.
    size_t connected = 0;
    const auto until = std::chrono::steady_clock::now() + scaled(5000ms);
    while (connected < 2 * kServiceFds && std::chrono::steady_clock::now() < until) {
        if (rawConnect(socketPath()) >= 0) {
            ++connected;
        } else {
            std::this_thread::sleep_for(1ms);  // the queue is full for now
        }
    }
    EXPECT_EQ(connected, 2 * kServiceFds) << "clients past the limit are let go, not left waiting";
    std::this_thread::sleep_for(scaled(kMeterWindow));
    // A connection made before the attack is still served.
    Parcel data;
    Parcel reply;
    EXPECT_EQ(mProxy->transact(IBinder::PING_TRANSACTION, data, &reply), NO_ERROR);
    expectQuiet(m, "at the descriptor limit");
    EXPECT_NE(serviceLog().find("out of file descriptors"), std::string::npos) << serviceLog();
    EXPECT_LE(threadCount(mService), threadsBefore + 1);

    closeRaw();
    // Once descriptors are free again, new clients get in.
    expectStartStop("after the idle clients left");
}

TEST_F(HostileTest, QuenvarctlGivesUpOnAServiceThatDoesNotAnswer) {
    ASSERT_NO_FATAL_FAILURE(startService());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit;
        const char* err;
    };
    const std::vector<Case> cases{
            {"start", {"--timeout", "1", "start"}, 1, "no answer from quenvar within 1 s"},
            {"fraction of a second",
             {"--timeout", "0.5", "stop"},
             1,
             "no answer from quenvar within 0.5 s"},
            {"list", {"--timeout", "1", "list"}, 1, "no answer from quenvar within 1 s"},
            {"not a number",
             {"--timeout", "soon", "start"},
             2,
             "--timeout needs a number of seconds"},
            {"zero", {"--timeout", "0", "start"}, 2, "--timeout needs a number of seconds"},
            {"no value", {"--timeout"}, 2, "--timeout needs a number of seconds"},
    };
    // A service that has stopped dead: connections are accepted by the kernel, nothing answers.
    kill(mService, SIGSTOP);
    for (const auto& c : cases) {
        std::vector<std::string> args{QUENVARCTL_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto started = std::chrono::steady_clock::now();
        const pid_t pid = spawn(args, mDir.at("ctl.out"), mDir.at("ctl.err"));
        int status = 0;
        ASSERT_TRUE(waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000ms))
                << "case " << c.name;
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(WIFEXITED(status)) << "case " << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.exit) << "case " << c.name;
        const std::string err = readFile(mDir.at("ctl.err"));
        EXPECT_NE(err.find(c.err), std::string::npos) << "case " << c.name << ": " << err;
        EXPECT_LT(took, scaled(10000ms)) << "case " << c.name;
    }
    kill(mService, SIGCONT);
    expectStartStop("after the clients gave up");
    const pid_t ok = spawn({QUENVARCTL_BIN, "--timeout", "20", "start"}, mDir.at("ctl.out"),
                           mDir.at("ctl.err"));
    int status = 0;
    ASSERT_EQ(waitpid(ok, &status, 0), ok);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(mDir.at("ctl.err"));
    EXPECT_EQ(readFile(mDir.at("ctl.out")), "start: casting started\n");
}

TEST_F(HostileTest, SlowAndHalfSentRequestsStopNobody) {
    // Sixteen clients trickling a request a byte at a time, and a crowd that sends one byte and
    // nothing more.
    constexpr size_t kTricklers = 16;
    const rlim_t limit = raiseOwnFdLimit(4096);
    ASSERT_GE(limit, 256u);
    const size_t crowd = std::min<size_t>(1000, static_cast<size_t>(limit) - 128);
    ASSERT_NO_FATAL_FAILURE(startService(crowd + 256));
    expectStartStop(mProxy, "before");
    const int threadsBefore = threadCount(mService);

    const Meter m = meter();
    std::vector<int> tricklers;
    for (size_t i = 0; i < kTricklers; ++i) {
        const int fd = rawConnect(socketPath());
        ASSERT_GE(fd, 0);
        tricklers.push_back(fd);
    }
    size_t connected = 0;
    const auto until = std::chrono::steady_clock::now() + scaled(10000ms);
    while (connected < crowd && std::chrono::steady_clock::now() < until) {
        const int fd = rawConnect(socketPath());
        if (fd < 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ASSERT_EQ(send(fd, "\x01", 1, MSG_NOSIGNAL), 1);
        ++connected;
    }
    EXPECT_EQ(connected, crowd);
    std::atomic<bool> trickling{true};
    std::thread trickler([&] {
        const std::vector<uint8_t> frame = requestFrame(kStartCast, std::vector<uint8_t>(64, 0));
        for (size_t at = 0; at < frame.size() && trickling; ++at) {
            for (int fd : tricklers) send(fd, &frame[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int i = 0; i < 10 && trickling; ++i) std::this_thread::sleep_for(100ms);
        }
    });

    // While it goes on.
    std::this_thread::sleep_for(scaled(kMeterWindow));
    const double share = m.cpuShare();
    EXPECT_LE(threadCount(mService), threadsBefore + 1)
            << "no call thread waits for a request to arrive";
    expectStartStop(mProxy, "during the attack, on a connection made before");
    expectStartStop("during the attack, on a new connection");
    if (!relaxedTiming()) {
        EXPECT_LT(share, kMaxCpuShare) << "the service was busy";
    }
    std::cout << "slow clients: service CPU " << share * 100 << " % of a core" << std::endl;

    // The server lets go of them all once their time is up, and says so briefly.
    EXPECT_TRUE(waitUntil(
            [&] {
                const std::string fds = "/proc/" + std::to_string(mService) + "/fd";
                size_t open = 0;
                for (const auto& e : std::filesystem::directory_iterator(fds)) {
                    (void)e;
                    ++open;
                }
                return open < 64;
            },
            20000ms))
            << "the half-sent connections are closed";
    trickling = false;
    trickler.join();
    EXPECT_LE(m.logGrowth(), kMaxLogGrowth) << serviceLog();
    std::cout << "slow clients: log +" << m.logGrowth() << " lines" << std::endl;
    expectStartStop("after the attack");
}
