// Creates and holds the process-wide pool that the other parts reach through thePool, along with
// the adjustable frame timeout. The first call sets up the epoll set with the wake descriptor
// already in it.
#define LOG_TAG "binder"
#include <binder/host_test.h>
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utils/Log.h>

#include <atomic>

#include "pool_internal.h"

namespace android {
namespace pool {

namespace {
constexpr Clock::duration kDefaultFrameTimeout = std::chrono::seconds(5);
// Kept as a raw tick count in an atomic, so it can be changed while the I/O thread reads it.
std::atomic<Clock::rep> gFrameTimeout{kDefaultFrameTimeout.count()};
}  // namespace

Clock::duration frameTimeout() {
    return Clock::duration(gFrameTimeout.load());
}

Pool& thePool() {
    // Initialised once even with concurrent first callers, and never deleted.
    static Pool* pool = [] {
        Pool* p = new Pool;
        p->epollFd = epoll_create1(EPOLL_CLOEXEC);
        LOG_ALWAYS_FATAL_IF(p->epollFd < 0, "epoll_create1: %s", strerror(errno));
        p->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        LOG_ALWAYS_FATAL_IF(p->wakeFd < 0, "eventfd: %s", strerror(errno));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &p->wake;
        LOG_ALWAYS_FATAL_IF(epoll_ctl(p->epollFd, EPOLL_CTL_ADD, p->wakeFd, &ev) != 0,
                            "epoll_ctl: %s", strerror(errno));
        // Failure is tolerated: without a spare, listeners are paused instead.
        p->spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        return p;
    }();
    return *pool;
}

void closeFd(int fd) {
    std::lock_guard<std::mutex> lock(thePool().fdLock);
    close(fd);
}

}  // namespace pool

std::chrono::milliseconds host_binder_set_frame_timeout(std::chrono::milliseconds timeout) {
    // Affects only deadlines set from now on.
    const pool::Clock::duration old(pool::gFrameTimeout.exchange(
            std::chrono::duration_cast<pool::Clock::duration>(timeout).count()));
    return std::chrono::duration_cast<std::chrono::milliseconds>(old);
}

}  // namespace android
