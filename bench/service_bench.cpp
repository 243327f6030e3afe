// Runs the simulated board, the service and its client as three processes and reports what the
// service itself costs while it casts: CPU per second of audio, wakeups per second of each of its
// threads and its memory, all read from /proc, with the board's latency and bit-exactness figures.
//
//   service_bench [--rates LIST] [--seconds S] [--warmup S] [--rss-every S] [--bin-dir DIR]
//                 [--drift-control 0|1] [--keep-logs DIR]
//
// --rates takes a comma-separated list (default 44100,48000,96000,192000). --rss-every prints the
// service's RSS at that interval during the measurement, for long casts. --bin-dir points at
// another build tree (its tools/board, src/service and tools/ctl), so the same bench can measure
// an older build. --drift-control sets persist.quenvar.drift_control for the service (by default
// the property is left out and the service's own default holds). --keep-logs copies the service's
// log and the board's report of each rate into DIR.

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

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::string& root) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("QUENVAR_ROOT", root.c_str(), 1);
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

struct Run {
    int exit = -1;
    std::string out;
};

Run run(const std::vector<std::string>& args, const std::string& dir, const std::string& root) {
    const std::string out = dir + "/run.out";
    const pid_t pid = spawn(args, out, dir + "/run.err", root);
    Run r;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit = WEXITSTATUS(status);
    r.out = readFile(out);
    return r;
}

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

std::vector<unsigned> parseRates(const std::string& list) {
    std::vector<unsigned> rates;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) rates.push_back(static_cast<unsigned>(std::stoul(item)));
    }
    return rates;
}

struct Options {
    std::vector<unsigned> rates{44100, 48000, 96000, 192000};
    double seconds = 30;
    double warmup = 3;
    double rssEvery = 0;
    std::string binDir = QUENVAR_BUILD_DIR;
    int driftControl = -1;  // -1: property not set
    std::string keepLogs;
};

int benchRate(const Options& opt, unsigned rate) {
    const std::string board = opt.binDir + "/tools/board/quenvar-board";
    const std::string service = opt.binDir + "/src/service/quenvar";
    const std::string ctl = opt.binDir + "/tools/ctl/quenvarctl";

    char tmpl[] = "/tmp/quenvar-service-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    const std::string root = dir + "/root";

    const pid_t boardPid =
            spawn({board, "--root", root, "--source", "0=ramp@" + std::to_string(rate), "--report",
                   dir + "/report.json"},
                  dir + "/board.out", dir + "/board.err", root);
    auto waitFor = [](auto done, std::chrono::milliseconds limit) {
        for (auto end = Clock::now() + limit; Clock::now() < end;
             std::this_thread::sleep_for(20ms)) {
            if (done()) return true;
        }
        return done();
    };
    auto boardCtl = [&](const std::string& command) {
        return run({board, "ctl", "--root", root, command}, dir, root);
    };
    auto finish = [&](pid_t servicePid, int result) {
        if (servicePid > 0) {
            kill(servicePid, SIGTERM);
            waitpid(servicePid, nullptr, 0);
        }
        boardCtl("shutdown");
        waitpid(boardPid, nullptr, 0);
        if (!opt.keepLogs.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(opt.keepLogs, ec);
            const std::string base = opt.keepLogs + "/" + std::to_string(rate);
            std::filesystem::copy_file(dir + "/quenvar.err", base + "-service.log",
                                       std::filesystem::copy_options::overwrite_existing, ec);
            std::filesystem::copy_file(dir + "/report.json", base + "-report.json",
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        std::filesystem::remove_all(dir);
        return result;
    };
    if (!waitFor([&] { return std::filesystem::exists(root + "/dev/socket/quenvar_board"); },
                 10000ms)) {
        fprintf(stderr, "board did not come up: %s\n", readFile(dir + "/board.err").c_str());
        return finish(-1, 1);
    }
    if (opt.driftControl >= 0) {
        std::ofstream prop(root + "/system/build.prop", std::ios::app);
        prop << "persist.quenvar.drift_control=" << opt.driftControl << "\n";
    }
    const pid_t servicePid = spawn({service}, dir + "/quenvar.out", dir + "/quenvar.err", root);
    if (!waitFor([&] { return run({ctl, "start"}, dir, root).exit == 0; }, 10000ms)) {
        fprintf(stderr, "service did not take the start call\n");
        return finish(servicePid, 1);
    }
    if (!waitFor([&] { return outputStats(boardCtl("report").out).played > 0; }, 10000ms)) {
        fprintf(stderr, "no sound within 10 s\n");
        return finish(servicePid, 1);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup));

    const Latency l0 = outputStats(boardCtl("report").out);
    const Sample s0 = sample(servicePid);
    long rssMin = s0.rssKb, rssMax = s0.rssKb;
    const auto end = s0.at + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(opt.seconds));
    for (auto next = s0.at; next < end;) {
        next += opt.rssEvery > 0 ? std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(opt.rssEvery))
                                 : end - next;
        if (next > end) next = end;
        std::this_thread::sleep_until(next);
        if (opt.rssEvery > 0 && next < end) {
            const long kb = sample(servicePid).rssKb;
            rssMin = std::min(rssMin, kb);
            rssMax = std::max(rssMax, kb);
            printf("    t=%6.0fs  RSS %ld kB\n",
                   std::chrono::duration<double>(next - s0.at).count(), kb);
            fflush(stdout);
        }
    }
    const Sample s1 = sample(servicePid);
    const Latency l1 = outputStats(boardCtl("report").out);
    rssMin = std::min(rssMin, s1.rssKb);
    rssMax = std::max(rssMax, s1.rssKb);

    const double secs = std::chrono::duration<double>(s1.at - s0.at).count();
    printf("rate %u Hz, %.1f s measured after %.0f s of casting\n", rate, secs, opt.warmup);
    printf("  %-16s %10s %12s %12s\n", "thread", "CPU ms/s", "wakeups/s", "preempt/s");
    double cpuNs = 0, wakeups = 0, preempts = 0;
    for (const auto& [tid, t1] : s1.threads) {
        auto it = s0.threads.find(tid);
        const ThreadSample t0 = it != s0.threads.end() ? it->second : ThreadSample{};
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
    const double frames = l1.frames - l0.frames;
    const double mean = frames > 0 ? (l1.mean * l1.frames - l0.mean * l0.frames) / frames : 0;
    printf("  latency mean %.2f ms over the measurement, max %.2f ms over the stream\n", mean,
           l1.max);
    printf("  frames played %.0f, bit-exact %.0f, mismatched %.0f, discontinuities %.0f, "
           "underruns %.0f, capture overruns %.0f, streams %d\n",
           l1.played, l1.bitExact, l1.mismatched, l1.discontinuities, l1.underruns, l1.overruns,
           l1.streams);
    printf("  RSS %ld kB at the start, %ld kB at the end (min %ld, max %ld)\n", s0.rssKb, s1.rssKb,
           rssMin, rssMax);
    fflush(stdout);
    return finish(servicePid, 0);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    static const option opts[] = {{"rates", required_argument, nullptr, 'r'},
                                  {"seconds", required_argument, nullptr, 't'},
                                  {"warmup", required_argument, nullptr, 'w'},
                                  {"rss-every", required_argument, nullptr, 'm'},
                                  {"bin-dir", required_argument, nullptr, 'b'},
                                  {"drift-control", required_argument, nullptr, 'd'},
                                  {"keep-logs", required_argument, nullptr, 'k'},
                                  {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "r:t:w:m:b:d:k:", opts, nullptr)) != -1;) {
        switch (c) {
            case 'r':
                opt.rates = parseRates(optarg);
                break;
            case 't':
                opt.seconds = atof(optarg);
                break;
            case 'w':
                opt.warmup = atof(optarg);
                break;
            case 'm':
                opt.rssEvery = atof(optarg);
                break;
            case 'b':
                opt.binDir = optarg;
                break;
            case 'd':
                opt.driftControl = atoi(optarg) != 0 ? 1 : 0;
                break;
            case 'k':
                opt.keepLogs = optarg;
                break;
            default:
                fprintf(stderr,
                        "usage: service_bench [--rates LIST] [--seconds S] [--warmup S] "
                        "[--rss-every S] [--bin-dir DIR] [--drift-control 0|1] "
                        "[--keep-logs DIR]\n");
                return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    int failed = 0;
    for (unsigned rate : opt.rates) failed |= benchRate(opt, rate);
    return failed;
}
