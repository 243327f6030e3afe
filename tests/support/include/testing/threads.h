#pragma once

#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace quenvar::testing {

// Voluntary context switches of this process's thread with the given name (as the kernel keeps
// it, at most 15 characters), i.e. how often it went to sleep; -1 when there is no such thread.
inline int64_t threadSleeps(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int64_t result = -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != name) continue;
        std::ifstream status(base + "/status");
        for (std::string key; status >> key;) {
            if (key == "voluntary_ctxt_switches:") {
                status >> result;
                break;
            }
        }
        break;
    }
    closedir(dir);
    return result;
}

}  // namespace quenvar::testing
