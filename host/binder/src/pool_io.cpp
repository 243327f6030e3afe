// Waits on the pool's sockets and moves each client through its calls. A listener event becomes a
// Connection, whose request is read piecemeal without blocking; once complete, the connection
// leaves the epoll set and goes to the call threads. It comes back through the pool's returned
// list and wakeFd, and is then watched for room for the rest of its reply or for its next request.
// Deadlines bound both waits, and listeners are paused when descriptors run out.
#define LOG_TAG "binder"
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utils/Log.h>

#include <algorithm>

#include "pool_internal.h"
#include "report.h"

namespace android {
namespace pool {

namespace {

// Bounds one listener's share of a turn: clients beyond it stay in the backlog while other
// endpoints are served.
constexpr int kAcceptsPerWake = 32;
constexpr int kEventsPerWake = 64;
// Out of descriptors with no spare to shed clients with: how long to leave the listener alone.
constexpr auto kOutOfFdsBackOff = std::chrono::milliseconds(100);

long long frameTimeoutMs() {
    return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(frameTimeout()).count());
}

// State only the I/O thread touches.
struct Io {
    // Sorted by time, so the first entry is the next to expire. Erasing one entry leaves iterators
    // to the others valid, which lets each Connection keep its own.
    std::multimap<Clock::time_point, Connection*> deadlines;
    // Listeners left alone for a while, out of descriptors.
    std::vector<std::pair<Clock::time_point, Listener*>> paused;
};

// Never deleted, so the state outlives static destruction while the I/O thread may still be
// running.
Io& io() {
    static Io* state = new Io;
    return *state;
}

// The first call wins: later partial reads do not extend the time, so a client sending one byte a
// second is still cut off when the timeout counted from its first byte ends.
void setDeadline(Connection* c) {
    if (c->timed) return;
    c->deadline = io().deadlines.emplace(Clock::now() + frameTimeout(), c);
    c->timed = true;
}

void clearDeadline(Connection* c) {
    if (!c->timed) return;
    io().deadlines.erase(c->deadline);
    c->timed = false;
}

// Frees c, so the caller must not touch it afterwards. The deadline entry goes first, as onTimers
// would otherwise follow a dangling pointer.
void closeConnection(Connection* c) {
    clearDeadline(c);
    {
        Pool& p = thePool();
        std::lock_guard<std::mutex> lock(p.fdLock);
        // Fails harmlessly for a connection that is not in the set, such as one takeBack closes
        // before watching it again.
        epoll_ctl(p.epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
    }
    delete c;
}

// Waits on c for what it needs next: room for the rest of a reply, or the next request.
bool watch(Connection* c, int op) {
    epoll_event ev{};
    // While reply bytes remain, input is not watched, so a further request stays in the socket
    // until the reply is out.
    ev.events = c->out.empty() ? EPOLLIN : EPOLLOUT;
    // The loop turns the void pointer back into an Endpoint*, so exactly that pointer type has to
    // be stored.
    ev.data.ptr = static_cast<Endpoint*>(c);
    if (epoll_ctl(thePool().epollFd, op, c->fd, &ev) == 0) return true;
    ALOGE("pid %d: cannot wait on a connection: %s", c->pid, strerror(errno));
    return false;
}

void readRequest(Connection* c) {
    using R = transport::RequestReader::Result;
    const R r = c->reader.readFrom(c->fd);
    switch (r) {
        case R::kPending:
            // The clock runs from the frame's first byte; an idle connection has none.
            if (c->reader.started()) setDeadline(c);
            return;
        case R::kComplete:
            // Must come before dispatch, since the deadline map belongs to this thread and c is
            // about to leave it.
            clearDeadline(c);
            // Out of the epoll set before the hand-over: an event arriving later would have this
            // thread use c while a call thread serves it.
            epoll_ctl(thePool().epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
            dispatch(c);
            return;
        case R::kClosed:
            break;  // the client hung up between calls
        case R::kTruncated:
            // Until all 16 header bytes are in, the size field may be only partly filled, so it is
            // not reported.
            if (c->reader.headerComplete()) {
                REPORT("pid %d: truncated request (%u bytes announced), closing the connection",
                       c->pid, c->reader.header().size);
            } else {
                REPORT("pid %d: truncated request header, closing the connection", c->pid);
            }
            break;
        case R::kTooLarge:
            REPORT("pid %d: request of %u bytes is over the %zu-byte limit, closing the connection",
                   c->pid, c->reader.header().size, transport::kMaxFrameBytes);
            break;
        case R::kTooManyFds:
            REPORT("pid %d: request with %u descriptors is over the limit of %zu, closing the "
                   "connection",
                   c->pid, c->reader.header().fds, transport::kMaxFrameFds);
            break;
    }
    closeConnection(c);
}

void onConnection(Connection* c) {
    if (!c->out.empty()) {
        if (!sendSome(c)) {
            REPORT("pid %d went away before its reply, closing the connection", c->pid);
            closeConnection(c);
            return;
        }
        // Still not all taken: EPOLLOUT stays set and the deadline keeps running from when the
        // reply was taken back.
        if (!c->out.empty()) return;
        clearDeadline(c);
        if (!watch(c, EPOLL_CTL_MOD)) {
            closeConnection(c);
            return;
        }
    }
    readRequest(c);
}

// Connections the call threads are done with.
void takeBack() {
    // The counter is drained before the list is taken. The other way round, a connection added in
    // between could lose its wake-up and sit unnoticed. The descriptor is non-blocking, so the
    // loop ends once the counter is zero.
    Pool& p = thePool();
    uint64_t count;
    while (read(p.wakeFd, &count, sizeof(count)) > 0) {
    }
    std::vector<Connection*> back;
    {
        std::lock_guard<std::mutex> lock(p.lock);
        // Swapping keeps the pool lock short; the epoll calls and closes below run without it.
        back.swap(p.returned);
    }
    for (Connection* c : back) {
        if (c->closing || !watch(c, EPOLL_CTL_ADD)) {
            closeConnection(c);
            continue;
        }
        if (!c->out.empty()) setDeadline(c);  // the client must take its reply in time
    }
}

// Out of descriptors: the first waiting client is accepted on the spare descriptor and let go, so
// the queue drains and the listener quiets down. Called with fdLock held; false when the spare
// could not be used.
bool shedClientLocked(Pool& p, Listener* l) {
    // Logged once per shortage; acceptOn clears the flag at the next successful accept.
    if (!p.outOfFds) {
        p.outOfFds = true;
        ALOGE("%s: out of file descriptors (%s); turning new clients away until some are freed",
              l->name.c_str(), strerror(errno));
    }
    if (p.spareFd < 0) return false;
    // Closing the spare frees one descriptor number for accept4, and closing the client frees it
    // again for reopening the spare.
    close(p.spareFd);
    const int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    p.spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0 && p.spareFd >= 0;
}

// An empty event mask keeps the listener registered but stops its readiness events, which would
// otherwise wake the loop constantly while clients queue. onTimers restores the mask.
void pause(Listener* l) {
    epoll_event ev{};
    ev.data.ptr = static_cast<Endpoint*>(l);
    epoll_ctl(thePool().epollFd, EPOLL_CTL_MOD, l->fd, &ev);
    io().paused.emplace_back(Clock::now() + kOutOfFdsBackOff, l);
}

// Locks are taken in the order listener, then fdLock. Both are released before the client is
// checked, because closeFd takes fdLock itself and would deadlock.
void acceptOn(Listener* l) {
    Pool& p = thePool();
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        int fd;
        sp<IBinder> binder;
        {
            std::lock_guard<std::mutex> lock(l->lock);
            if (l->fd < 0) return;
            std::lock_guard<std::mutex> fdLock(p.fdLock);
            fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if ((errno == EMFILE || errno == ENFILE) && !shedClientLocked(p, l)) pause(l);
                return;  // nobody waiting, or out of descriptors
            }
            if (p.outOfFds) {
                p.outOfFds = false;
                ALOGI("%s: descriptors free again, accepting clients", l->name.c_str());
            }
            // Taken under the listener's lock; the strong reference keeps the object alive for
            // this connection even if the listener's changes.
            binder = l->binder;
        }
        ucred cred{};
        socklen_t len = sizeof(cred);
        // The kernel recorded these credentials at connect time, so they do not depend on anything
        // the client sends.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            REPORT("%s: cannot identify a client: %s", l->name.c_str(), strerror(errno));
            closeFd(fd);
            continue;
        }
        if (cred.uid != geteuid()) {
            REPORT("%s: refused a client of uid %u", l->name.c_str(),
                   static_cast<unsigned>(cred.uid));
            closeFd(fd);
            continue;
        }
        Connection* c = new Connection;
        c->fd = fd;
        c->binder = binder;
        c->pid = cred.pid;
        c->uid = cred.uid;
        // On failure c is neither in the epoll set nor timed, so closing and deleting it is
        // enough.
        if (!watch(c, EPOLL_CTL_ADD)) {
            closeFd(fd);
            delete c;
        }
    }
}

// Drops connections whose frame is overdue; lets paused listeners try again.
void onTimers() {
    const Clock::time_point now = Clock::now();
    Io& s = io();
    // closeConnection erases the first entry through clearDeadline, which is what moves this loop
    // forward.
    while (!s.deadlines.empty() && s.deadlines.begin()->first <= now) {
        Connection* c = s.deadlines.begin()->second;
        if (c->out.empty()) {
            REPORT("pid %d: request not complete within %lld ms, closing the connection", c->pid,
                   frameTimeoutMs());
        } else {
            REPORT("pid %d: reply not taken within %lld ms, closing the connection", c->pid,
                   frameTimeoutMs());
        }
        closeConnection(c);
    }
    for (auto it = s.paused.begin(); it != s.paused.end();) {
        if (it->first > now) {
            ++it;
            continue;
        }
        Listener* l = it->second;
        {
            std::lock_guard<std::mutex> lock(l->lock);
            // A listener closed during its pause is only dropped from the list.
            if (l->fd >= 0) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.ptr = static_cast<Endpoint*>(l);
                epoll_ctl(thePool().epollFd, EPOLL_CTL_MOD, l->fd, &ev);
            }
        }
        it = s.paused.erase(it);
    }
}

// Milliseconds until the next timer, or -1 for none.
int nextTimeoutMs() {
    Io& s = io();
    Clock::time_point next = Clock::time_point::max();
    if (!s.deadlines.empty()) next = s.deadlines.begin()->first;
    for (const auto& [at, l] : s.paused) next = std::min(next, at);
    if (next == Clock::time_point::max()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    // The cast rounds down, so one is added: with 2.7 ms left the wait is 3 ms, not 2, which would
    // wake too early and spin. Overdue timers give 0, as a negative value would mean waiting
    // without end.
    return static_cast<int>(std::max<long long>(0, left.count() + 1));
}

}  // namespace

void ioLoop() {
    Pool& p = thePool();
    epoll_event events[kEventsPerWake];
    for (;;) {
        const int n = epoll_wait(p.epollFd, events, kEventsPerWake, nextTimeoutMs());
        for (int i = 0; i < n; ++i) {
            Endpoint* e = static_cast<Endpoint*>(events[i].data.ptr);
            switch (e->kind) {
                case Kind::kListener:
                    acceptOn(static_cast<Listener*>(e));
                    break;
                case Kind::kWake:
                    takeBack();
                    break;
                case Kind::kConnection:
                    onConnection(static_cast<Connection*>(e));
                    break;
            }
        }
        // Runs after the whole batch, because it deletes connections and one of them could still
        // have an unhandled event in the array. It also runs when epoll_wait fails, for instance
        // on EINTR.
        onTimers();
    }
}

}  // namespace pool
}  // namespace android
