#pragma once

// Threads and processes as /proc shows them: CPU time and sleeps of this process's threads by
// name (as the loopers name them, at most 15 characters).

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace quenvar::testing {

// User plus system time, in seconds, from a /proc stat line; 0 when it cannot be read.
inline double statCpuSeconds(const std::string& stat) {
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Calls fn with the /proc folder of each live thread of this process named `name`, until fn
// returns false. The main thread is left out: it bears the program's name cut to 15 characters,
// which for "TevCastRenderer_test" is the renderer's.
template <typename Fn>
void forThreadsNamed(const std::string& name, Fn fn) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return;
    const std::string mainTid = std::to_string(getpid());
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || e->d_name == mainTid) continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm == name && !fn(base)) break;
    }
    closedir(dir);
}

// User plus system time, in seconds, of every live thread of this process named `name`.
inline double threadCpuSeconds(const std::string& name) {
    double total = 0.0;
    forThreadsNamed(name, [&](const std::string& base) {
        std::string stat;
        std::getline(std::ifstream(base + "/stat"), stat);
        total += statCpuSeconds(stat);
        return true;
    });
    return total;
}

// Voluntary context switches of this process's thread with the given name, i.e. how often it
// went to sleep; -1 when there is no such thread.
inline int64_t threadSleeps(const std::string& name) {
    int64_t result = -1;
    forThreadsNamed(name, [&](const std::string& base) {
        std::ifstream status(base + "/status");
        for (std::string key; status >> key;) {
            if (key == "voluntary_ctxt_switches:") {
                status >> result;
                break;
            }
        }
        return false;
    });
    return result;
}

}  // namespace quenvar::testing
