#define LOG_TAG "binder"
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utils/Log.h>

#include "pool_internal.h"

namespace android {
namespace pool {

bool prepareDir(const std::string& dir) {
    const std::string parent = dir.substr(0, dir.rfind('/'));
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
        ALOGE("cannot create %s: %s", parent.c_str(), strerror(errno));
        return false;
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        ALOGE("cannot create %s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        ALOGE("%s is not a directory of this user", dir.c_str());
        return false;
    }
    if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
        ALOGE("cannot restrict %s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    return true;
}

namespace {

// True when a process accepts connections on the socket at addr; false for a socket left behind by
// a process that is gone.
bool answers(const sockaddr_un& addr) {
    int probe;
    {
        std::lock_guard<std::mutex> lock(thePool().fdLock);
        probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (probe < 0) return true;  // cannot tell: leave it alone
    const int r = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const int err = errno;
    closeFd(probe);
    // A full backlog (EAGAIN) still means someone listens there.
    return r == 0 || err == EAGAIN || err == EINPROGRESS;
}

}  // namespace

// Binds fd to addr. An existing socket is replaced only when nobody answers on it; the directory
// lock keeps two starting processes from both finding it stale and binding in turn.
Claim claimPath(int fd, const sockaddr_un& addr, const std::string& dir) {
    const std::string lockPath = dir + "/.lock";
    int lockFd;
    {
        std::lock_guard<std::mutex> lock(thePool().fdLock);
        lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (lockFd < 0 || flock(lockFd, LOCK_EX) != 0) {
        const int err = errno;
        if (lockFd >= 0) closeFd(lockFd);
        errno = err;
        return Claim::kFailed;
    }
    Claim claim = Claim::kBound;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        struct stat st {};
        if (errno != EADDRINUSE || lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            claim = Claim::kFailed;
        } else if (answers(addr)) {
            claim = Claim::kServedElsewhere;
        } else if ((unlink(addr.sun_path) != 0 && errno != ENOENT) ||
                   bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            claim = Claim::kFailed;
        }
    }
    const int err = errno;
    closeFd(lockFd);  // closing releases the lock
    errno = err;
    return claim;
}

}  // namespace pool
}  // namespace android
