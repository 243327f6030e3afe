// Runs the simulated board, the service and its client as three processes and reports what the
// service itself costs while it casts: CPU per second of audio, wakeups per second of each of its
// threads and its memory, all read from /proc, with the board's latency and bit-exactness figures.
//
//   service_bench [--rates LIST] [--seconds S] [--warmup S] [--rss-every S] [--bin-dir DIR]
//                 [--drift-control 0|1] [--delay-ms MS] [--keep-logs DIR]
//
// --rates takes a comma-separated list (default 44100,48000,96000,192000). --rss-every prints the
// service's RSS at that interval during the measurement, for long casts. --bin-dir points at
// another build tree (its tools/board, src/service and tools/ctl), so the same bench can measure
// an older build. --drift-control sets persist.quenvar.drift_control for the service (by default
// the property is left out and the service's own default holds), --delay-ms likewise
// persist.quenvar.delay_ms: a target above what the sink holds at the floor, as a margin that
// underruns raised gives. --keep-logs copies the service's log and the board's report of each rate
// into DIR.

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/BoardProgram.h"
#include "testing/Processes.h"
#include "testing/Scratch.h"

using namespace std::chrono_literals;
using quenvar::testing::BoardProgram;
using quenvar::testing::Outcome;
using quenvar::testing::readFile;
using quenvar::testing::RootVariable;
using quenvar::testing::runToEnd;
using quenvar::testing::ScratchDir;
using quenvar::testing::spawn;
using quenvar::testing::stopProcess;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUpLimit = 10s;  // for the service to register and for the first sound

// One thread of the service as /proc shows it.
struct ThreadSample {
    std::string name;
    uint64_t runNs = 0;  // schedstat: time on a CPU
    uint64_t voluntary = 0;
    uint64_t involuntary = 0;
};

struct Sample {
    Clock::time_point at;
    std::map<int, ThreadSample> threads;  // by thread id
    long rssKb = -1;
};

uint64_t statusField(const std::string& status, const std::string& key) {
    const size_t at = status.find(key + ":");
    if (at == std::string::npos) return 0;
    return std::stoull(status.substr(at + key.size() + 1));
}

Sample sample(pid_t pid) {
    Sample s;
    s.at = Clock::now();
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base + "/task", ec)) {
        const std::string dir = entry.path().string();
        ThreadSample t;
        t.name = readFile(dir + "/comm");
        while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
        std::istringstream sched(readFile(dir + "/schedstat"));
        sched >> t.runNs;
        const std::string status = readFile(dir + "/status");
        t.voluntary = statusField(status, "voluntary_ctxt_switches");
        t.involuntary = statusField(status, "nonvoluntary_ctxt_switches");
        s.threads[std::stoi(entry.path().filename().string())] = t;
    }
    const std::string status = readFile(base + "/status");
    if (status.find("VmRSS:") != std::string::npos) {
        s.rssKb = static_cast<long>(statusField(status, "VmRSS"));
    }
    return s;
}

struct Latency {
    double frames = 0;
    double mean = 0;
    double max = 0;
    double played = 0;
    double bitExact = 0;
    double mismatched = 0;
    double discontinuities = 0;
    double underruns = 0;
    double overruns = 0;
    int streams = 0;
};

double jsonNumber(const std::string& text, const std::string& key) {
    const std::regex re("\"" + key + "\": ?(-?[0-9.eE+-]+)");
    std::smatch m;
    if (!std::regex_search(text, m, re)) return 0;
    return std::stod(m[1]);
}

// The last platform output stream of the board's report.
Latency outputStats(const std::string& report) {
    Latency l;
    const size_t outputs = report.find("\"outputs\"");
    if (outputs == std::string::npos) return l;
    size_t last = std::string::npos;
    for (size_t at = report.find("\"node\"", outputs); at != std::string::npos;
         at = report.find("\"node\"", at + 1)) {
        last = at;
        ++l.streams;
    }
    if (last == std::string::npos) return l;
    const std::string stream = report.substr(last);
    l.played = jsonNumber(stream, "frames_played");
    l.bitExact = jsonNumber(stream, "bit_exact_frames");
    l.mismatched = jsonNumber(stream, "mismatched_frames");
    l.discontinuities = jsonNumber(stream, "discontinuities");
    l.underruns = jsonNumber(stream, "underruns");
    l.overruns = jsonNumber(stream, "capture_overruns");
    const size_t lat = stream.find("\"latency_ms\"");
    if (lat != std::string::npos) {
        const std::string body = stream.substr(lat);
        l.frames = jsonNumber(body, "frames");
        l.mean = jsonNumber(body, "mean");
        l.max = jsonNumber(body, "max");
    }
    return l;
}

// The whole text is a number within [min, max].
bool parseNumber(const char* text, double min, double max, double* out) {
    char* end = nullptr;
    const double v = strtod(text, &end);
    if (*text == '\0' || *end != '\0' || !(v >= min && v <= max)) return false;
    *out = v;
    return true;
}

// A comma-separated list of whole rates; false for an empty list or a wrong item.
bool parseRates(const std::string& list, std::vector<unsigned>* rates) {
    rates->clear();
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        double v = 0;
        if (!parseNumber(item.c_str(), 8000, 768000, &v) || v != static_cast<unsigned>(v))
            return false;
        rates->push_back(static_cast<unsigned>(v));
    }
    return !rates->empty();
}

struct Options {
    std::vector<unsigned> rates{44100, 48000, 96000, 192000};
    double seconds = 30;
    double warmup = 3;
    double rssEvery = 0;
    std::string binDir = QUENVAR_BUILD_DIR;
    int driftControl = -1;  // -1: property not set
    int delayMs = -1;       // likewise
    std::string keepLogs;
};

void usageText(FILE* out) {
    fprintf(out,
            "usage: service_bench [--rates LIST] [--seconds S] [--warmup S] [--rss-every S]\n"
            "                     [--bin-dir DIR] [--drift-control 0|1] [--delay-ms MS]\n"
            "                     [--keep-logs DIR]\n"
            "  --rates LIST         source rates to measure, comma-separated\n"
            "                       (default 44100,48000,96000,192000)\n"
            "  --seconds S          measurement per rate (default 30)\n"
            "  --warmup S           casting before the measurement starts (default 3)\n"
            "  --rss-every S        print the service's RSS at this interval (default: never)\n"
            "  --bin-dir DIR        build tree whose programs to run (default: this one)\n"
            "  --drift-control 0|1  persist.quenvar.drift_control for the service (default:\n"
            "                       unset)\n"
            "  --delay-ms MS        persist.quenvar.delay_ms for the service, 0 to 500\n"
            "                       (default: unset)\n"
            "  --keep-logs DIR      copy each rate's service log and board report into DIR\n"
            "  --help               this text\n"
            "Exit status: 0 every rate measured, 1 a rate could not be measured, 2 wrong use.\n");
}

// -1 to go on, or the exit status: 0 after the help, 2 for wrong use (said on stderr).
int parseOptions(int argc, char** argv, Options* opt) {
    static const option opts[] = {{"rates", required_argument, nullptr, 'r'},
                                  {"seconds", required_argument, nullptr, 't'},
                                  {"warmup", required_argument, nullptr, 'w'},
                                  {"rss-every", required_argument, nullptr, 'm'},
                                  {"bin-dir", required_argument, nullptr, 'b'},
                                  {"drift-control", required_argument, nullptr, 'd'},
                                  {"delay-ms", required_argument, nullptr, 'y'},
                                  {"keep-logs", required_argument, nullptr, 'k'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "r:t:w:m:b:d:y:k:h", opts, nullptr)) != -1;) {
        double v = 0;
        bool ok = true;
        switch (c) {
            case 'r':
                ok = parseRates(optarg, &opt->rates);
                break;
            case 't':
                ok = parseNumber(optarg, 0.1, 1e7, &opt->seconds);
                break;
            case 'w':
                ok = parseNumber(optarg, 0, 1e7, &opt->warmup);
                break;
            case 'm':
                ok = parseNumber(optarg, 0, 1e7, &opt->rssEvery);
                break;
            case 'b':
                opt->binDir = optarg;
                break;
            case 'd':
                ok = parseNumber(optarg, 0, 1, &v) && (v == 0 || v == 1);
                opt->driftControl = static_cast<int>(v);
                break;
            case 'y':
                ok = parseNumber(optarg, 0, 500, &v) && v == static_cast<int>(v);
                opt->delayMs = static_cast<int>(v);
                break;
            case 'k':
                opt->keepLogs = optarg;
                break;
            case 'h':
                usageText(stdout);
                return 0;
            default:
                usageText(stderr);
                return 2;
        }
        if (!ok) {
            fprintf(stderr, "service_bench: bad value '%s'\n", optarg);
            usageText(stderr);
            return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "service_bench: unexpected argument '%s'\n", argv[optind]);
        usageText(stderr);
        return 2;
    }
    return -1;
}

// One rate's run: a fresh folder with the board's root in it, the board program and the service.
class RateRun {
  public:
    RateRun(const Options& opt, unsigned rate)
        : mOpt(opt),
          mRate(rate),
          mDir("quenvar-service-bench"),
          mRoot(mDir.at("root")),
          mVariable(mDir.ok() ? mRoot : std::string()) {}
    ~RateRun() { finish(); }

    // Step 1: the board program with the ramp at the rate, and the service's property.
    bool startBoard() {
        if (!mDir.ok()) return fail(mDir.error());
        if (!mBoard.start(mOpt.binDir + "/tools/board/quenvar-board", mRoot, mDir.at("report.json"),
                          {"--source", "0=ramp@" + std::to_string(mRate)}, mDir.at("board"))) {
            return fail("board did not come up: " + mBoard.log());
        }
        std::ofstream prop(mRoot + "/system/build.prop", std::ios::app);
        if (mOpt.driftControl >= 0)
            prop << "persist.quenvar.drift_control=" << mOpt.driftControl << "\n";
        if (mOpt.delayMs >= 0) prop << "persist.quenvar.delay_ms=" << mOpt.delayMs << "\n";
        return true;
    }

    // Step 2: the service, casting once it takes the start call, until the first sound.
    bool startCasting() {
        mService = spawn({mOpt.binDir + "/src/service/quenvar"}, mDir.at("quenvar.out"),
                         mDir.at("quenvar.err"));
        if (!waitFor([&] { return ctl({"start"}).exit == 0; }))
            return fail("service did not take the start call");
        if (!waitFor([&] { return outputStats(mBoard.ctl({"report"}).out).played > 0; }))
            return fail("no sound within " + std::to_string(kUpLimit.count()) + " s");
        return true;
    }

    // Step 3: after the warm-up, the service's threads and memory over the measurement.
    void measure() {
        std::this_thread::sleep_for(std::chrono::duration<double>(mOpt.warmup));
        mL0 = outputStats(mBoard.ctl({"report"}).out);
        mS0 = sample(mService);
        mRssMin = mRssMax = mS0.rssKb;
        const auto end = mS0.at + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(mOpt.seconds));
        for (auto next = mS0.at; next < end;) {
            next += mOpt.rssEvery > 0 ? std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(mOpt.rssEvery))
                                      : end - next;
            if (next > end) next = end;
            std::this_thread::sleep_until(next);
            if (mOpt.rssEvery > 0 && next < end) {
                const long kb = sample(mService).rssKb;
                mRssMin = std::min(mRssMin, kb);
                mRssMax = std::max(mRssMax, kb);
                printf("    t=%6.0fs  RSS %ld kB\n",
                       std::chrono::duration<double>(next - mS0.at).count(), kb);
                fflush(stdout);
            }
        }
        mS1 = sample(mService);
        mL1 = outputStats(mBoard.ctl({"report"}).out);
        mRssMin = std::min(mRssMin, mS1.rssKb);
        mRssMax = std::max(mRssMax, mS1.rssKb);
    }

    // Step 4: the figures as text.
    void report() const {
        const double secs = std::chrono::duration<double>(mS1.at - mS0.at).count();
        printf("rate %u Hz, %.1f s measured after %.0f s of casting\n", mRate, secs, mOpt.warmup);
        printThreads(secs);
        const double frames = mL1.frames - mL0.frames;
        if (frames > 0) {
            const double mean = (mL1.mean * mL1.frames - mL0.mean * mL0.frames) / frames;
            printf("  latency mean %.2f ms over the measurement, max %.2f ms over the stream\n",
                   mean, mL1.max);
        } else {
            printf("  latency: not measured (no frame was told during the measurement)\n");
        }
        printf("  frames played %.0f, bit-exact %.0f, mismatched %.0f, discontinuities %.0f, "
               "underruns %.0f, capture overruns %.0f, streams %d\n",
               mL1.played, mL1.bitExact, mL1.mismatched, mL1.discontinuities, mL1.underruns,
               mL1.overruns, mL1.streams);
        printf("  RSS %ld kB at the start, %ld kB at the end (min %ld, max %ld)\n", mS0.rssKb,
               mS1.rssKb, mRssMin, mRssMax);
        fflush(stdout);
    }

    // Step 5: the service and the board ended, the logs kept if asked, the folder removed.
    void finish() {
        if (mFinished) return;
        mFinished = true;
        stopProcess(mService);
        mBoard.stop();
        if (!mOpt.keepLogs.empty() && mDir.ok()) {
            std::error_code ec;
            std::filesystem::create_directories(mOpt.keepLogs, ec);
            const std::string base = mOpt.keepLogs + "/" + std::to_string(mRate);
            std::filesystem::copy_file(mDir.at("quenvar.err"), base + "-service.log",
                                       std::filesystem::copy_options::overwrite_existing, ec);
            std::filesystem::copy_file(mDir.at("report.json"), base + "-report.json",
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
    }

  private:
    bool fail(const std::string& why) {
        fprintf(stderr, "service_bench: rate %u: %s\n", mRate, why.c_str());
        return false;
    }
    template <typename Done>
    static bool waitFor(Done done) {
        for (auto end = Clock::now() + kUpLimit; Clock::now() < end;
             std::this_thread::sleep_for(20ms)) {
            if (done()) return true;
        }
        return done();
    }
    Outcome ctl(const std::vector<std::string>& args) const {
        std::vector<std::string> all{mOpt.binDir + "/tools/ctl/quenvarctl"};
        all.insert(all.end(), args.begin(), args.end());
        return runToEnd(all, mDir.at("ctl.out"), mDir.at("ctl.err"));
    }
    void printThreads(double secs) const {
        printf("  %-16s %10s %12s %12s\n", "thread", "CPU ms/s", "wakeups/s", "preempt/s");
        double cpuNs = 0, wakeups = 0, preempts = 0;
        for (const auto& [tid, t1] : mS1.threads) {
            auto it = mS0.threads.find(tid);
            const ThreadSample t0 = it != mS0.threads.end() ? it->second : ThreadSample{};
            const double c = static_cast<double>(t1.runNs - t0.runNs);
            const double w = static_cast<double>(t1.voluntary - t0.voluntary);
            const double p = static_cast<double>(t1.involuntary - t0.involuntary);
            cpuNs += c;
            wakeups += w;
            preempts += p;
            if (w == 0 && c == 0) continue;  // idle binder and main threads
            printf("  %-16s %10.3f %12.1f %12.1f\n", t1.name.c_str(), c / 1e6 / secs, w / secs,
                   p / secs);
        }
        printf("  %-16s %10.3f %12.1f %12.1f\n", "service", cpuNs / 1e6 / secs, wakeups / secs,
               preempts / secs);
    }

    const Options& mOpt;
    const unsigned mRate;
    ScratchDir mDir;
    const std::string mRoot;
    RootVariable mVariable;  // the service and the client inherit it
    BoardProgram mBoard;
    pid_t mService = -1;
    Latency mL0, mL1;
    Sample mS0, mS1;
    long mRssMin = -1, mRssMax = -1;
    bool mFinished = false;
};

// 0 when the rate was measured.
int benchRate(const Options& opt, unsigned rate) {
    RateRun run(opt, rate);
    if (!run.startBoard() || !run.startCasting()) return 1;
    run.measure();
    run.report();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (const int status = parseOptions(argc, argv, &opt); status >= 0) return status;
    signal(SIGPIPE, SIG_IGN);
    int failed = 0;
    for (unsigned rate : opt.rates) failed |= benchRate(opt, rate);
    return failed;
}
