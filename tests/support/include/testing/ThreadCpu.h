#pragma once

// CPU time that threads of this process have used, by thread name (as the looper names them).

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quenvar::testing {

// User plus system time, in seconds, of every live thread of this process named `name`.
inline double threadCpuSeconds(const std::string& name) {
    const long ticks = sysconf(_SC_CLK_TCK);
    double total = 0.0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0.0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != name) continue;
        std::string stat;
        std::getline(std::ifstream(base + "/stat"), stat);
        // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        total += static_cast<double>(utime + stime) / static_cast<double>(ticks);
    }
    closedir(dir);
    return total;
}

}  // namespace quenvar::testing
