#define LOG_TAG "binder"
#include "pool.h"

#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <binder/host_test.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <utils/Log.h>
#include <utils/String8.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "friends.h"
#include "transport.h"

namespace android {
namespace pool {

namespace {

using binder::Status;
using Clock = std::chrono::steady_clock;

// A request that has begun must be complete within this time, and a reply the client does not
// take must be gone within it too; the connection is dropped otherwise.
constexpr auto kFrameTimeout = std::chrono::seconds(5);
constexpr size_t kDefaultMaxThreads = 15;
// Out of descriptors with no spare to shed clients with: how long to leave the listener alone.
constexpr auto kOutOfFdsBackOff = std::chrono::milliseconds(100);
// Reports about misbehaving clients of one kind: at most one line in this time.
constexpr auto kReportEvery = std::chrono::seconds(60);
constexpr int kAcceptsPerWake = 32;
constexpr int kEventsPerWake = 64;

// The first report of a kind is logged, later ones at most once per kReportEvery with the number
// left out, so a crowd of bad clients cannot flood the log. REPORT keeps one per place it is used.
class Report {
  public:
    // True when this one may be logged; *left gets how many were not since the last.
    bool admit(unsigned* left) {
        std::lock_guard<std::mutex> lock(mLock);
        const Clock::time_point now = Clock::now();
        if (mAny && now - mLast < kReportEvery) {
            ++mLeft;
            return false;
        }
        mAny = true;
        mLast = now;
        *left = mLeft;
        mLeft = 0;
        return true;
    }

  private:
    std::mutex mLock;
    bool mAny = false;
    Clock::time_point mLast;
    unsigned mLeft = 0;
};

#define REPORT(fmt, ...)                                                          \
    do {                                                                          \
        static Report report_;                                                    \
        unsigned left_ = 0;                                                       \
        if (report_.admit(&left_)) {                                              \
            if (left_ > 0) {                                                      \
                ALOGW(fmt " (%u more like it not logged)", ##__VA_ARGS__, left_); \
            } else {                                                              \
                ALOGW(fmt, ##__VA_ARGS__);                                        \
            }                                                                     \
        }                                                                         \
    } while (0)

enum class Kind { kListener, kWake, kConnection };

struct Endpoint {
    explicit Endpoint(Kind k) : kind(k) {}
    const Kind kind;
};

struct Listener : Endpoint {
    Listener() : Endpoint(Kind::kListener) {}
    std::mutex lock;
    int fd = -1;
    std::string path;
    std::string name;
    int dumpFlags = 0;
    sp<IBinder> binder;
};

// A client connection. The I/O thread owns it, except while one call thread serves its request.
struct Connection : Endpoint {
    Connection() : Endpoint(Kind::kConnection) {}
    int fd = -1;
    sp<IBinder> binder;
    pid_t pid = 0;
    uid_t uid = 0;
    transport::RequestReader reader;
    // Reply bytes the socket has not taken yet.
    std::vector<uint8_t> out;
    size_t outSent = 0;
    // Set by the call thread: the connection is to be closed.
    bool closing = false;
    // The I/O thread's deadline for the frame in progress, if any.
    bool timed = false;
    std::multimap<Clock::time_point, Connection*>::iterator deadline;
};

struct Pool {
    std::mutex lock;
    // Orders the life of descriptor numbers: a closed descriptor's number can come back from
    // accept4 on another thread at once, and the kernel's ordering of the two is invisible to
    // race checkers.
    std::mutex fdLock;
    int epollFd = -1;
    int wakeFd = -1;
    Endpoint wake{Kind::kWake};
    std::map<std::string, Listener*> services;
    // Listeners are kept for the process's life: the I/O thread may still hold one.
    std::vector<std::unique_ptr<Listener>> listeners;
    // Complete requests waiting for a call thread, and connections call threads are done with.
    std::condition_variable work;
    std::deque<Connection*> ready;
    std::vector<Connection*> returned;
    size_t maxThreads = kDefaultMaxThreads;
    size_t threads = 0;  // call threads
    size_t idle = 0;     // call threads waiting for work
    bool started = false;
    // Held open so that, out of descriptors, a waiting client can still be taken off the queue
    // and let go instead of waking the I/O thread again and again (under fdLock).
    int spareFd = -1;
    bool outOfFds = false;
    // A name was refused because another live process serves it.
    std::string refusedName;
};

Pool& thePool() {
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
        p->spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        return p;
    }();
    return *pool;
}

void closeFd(int fd) {
    std::lock_guard<std::mutex> lock(thePool().fdLock);
    close(fd);
}

// ---- Call threads ------------------------------------------------------------------------------

void callLoop();

// Called with the pool lock held.
void spawnCallThreadLocked(Pool& p) {
    ++p.threads;
    std::thread(callLoop).detach();
}

// Queues a connection whose request is complete.
void dispatch(Connection* c) {
    Pool& p = thePool();
    std::lock_guard<std::mutex> lock(p.lock);
    p.ready.push_back(c);
    if (p.ready.size() > p.idle && p.threads < p.maxThreads) spawnCallThreadLocked(p);
    p.work.notify_one();
}

// Hands a served connection back to the I/O thread.
void giveBack(Connection* c) {
    Pool& p = thePool();
    {
        std::lock_guard<std::mutex> lock(p.lock);
        p.returned.push_back(c);
    }
    const uint64_t one = 1;
    const ssize_t n = write(p.wakeFd, &one, sizeof(one));
    (void)n;  // a full counter still wakes the I/O thread
}

// Sends what it can of c->out without waiting; false when the peer is gone.
bool sendSome(Connection* c) {
    while (c->outSent < c->out.size()) {
        const ssize_t n = send(c->fd, c->out.data() + c->outSent, c->out.size() - c->outSent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c->outSent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    c->out.clear();
    c->outSent = 0;
    return true;
}

// Runs the complete request on c and starts its reply; on a call thread.
void serve(Connection* c) {
    transport::RequestReader& r = c->reader;
    const transport::RequestHeader header = r.header();
    Parcel data;
    data.setData(r.data().data(), r.data().size());
    if (r.fds().size() != r.offsets().size() ||
        host_parcel_adopt_fds(&data, r.offsets(), r.fds()) != NO_ERROR) {
        REPORT("pid %d: request with %zu descriptors for %u objects, closing the connection",
               c->pid, r.fds().size(), header.fds);
        c->closing = true;
        return;
    }
    r.fds().clear();  // the parcel owns them now
    r.reset();

    Parcel reply;
    IPCThreadState* self = IPCThreadState::self();
    host_binder_set_calling(self, c->pid, c->uid, static_cast<int32_t>(header.flags));
    status_t status = c->binder->transact(header.code, data, &reply, header.flags);
    host_binder_set_calling(self, getpid(), getuid(), 0);
    {
        // Descriptors the request brought are closed here.
        std::lock_guard<std::mutex> lock(thePool().fdLock);
        data.freeData();
    }

    if ((header.flags & IBinder::FLAG_ONEWAY) != 0) return;

    if (status >= 0 && reply.objectsCount() > 0) {
        ALOGE("pid %d: reply to %u holds binder or descriptor objects, which cannot travel back",
              c->pid, header.code);
        status = INVALID_OPERATION;
    }
    if (status >= 0 && reply.dataSize() > transport::kMaxFrameBytes) {
        ALOGE("pid %d: reply to %u of %zu bytes is too large", c->pid, header.code,
              reply.dataSize());
        status = FAILED_TRANSACTION;
    }
    const size_t size = status < 0 ? 0 : reply.dataSize();
    const transport::ReplyHeader rh{status, static_cast<uint32_t>(size)};
    const uint8_t* head = reinterpret_cast<const uint8_t*>(&rh);
    c->out.assign(head, head + sizeof(rh));
    c->out.insert(c->out.end(), reply.data(), reply.data() + size);
    c->outSent = 0;
    if (!sendSome(c)) {
        REPORT("pid %d went away before the reply to %u, closing the connection", c->pid,
               header.code);
        c->closing = true;
    }
}

void callLoop() {
    Pool& p = thePool();
    for (;;) {
        Connection* c;
        {
            std::unique_lock<std::mutex> lock(p.lock);
            ++p.idle;
            p.work.wait(lock, [&] { return !p.ready.empty(); });
            --p.idle;
            c = p.ready.front();
            p.ready.pop_front();
        }
        serve(c);
        giveBack(c);
    }
}

// ---- The I/O thread ----------------------------------------------------------------------------

// State only the I/O thread touches.
struct Io {
    std::multimap<Clock::time_point, Connection*> deadlines;
    // Listeners left alone for a while, out of descriptors.
    std::vector<std::pair<Clock::time_point, Listener*>> paused;
};

Io& io() {
    static Io* state = new Io;
    return *state;
}

void setDeadline(Connection* c) {
    if (c->timed) return;
    c->deadline = io().deadlines.emplace(Clock::now() + kFrameTimeout, c);
    c->timed = true;
}

void clearDeadline(Connection* c) {
    if (!c->timed) return;
    io().deadlines.erase(c->deadline);
    c->timed = false;
}

void closeConnection(Connection* c) {
    clearDeadline(c);
    {
        Pool& p = thePool();
        std::lock_guard<std::mutex> lock(p.fdLock);
        epoll_ctl(p.epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
    }
    delete c;
}

// Waits on c for what it needs next: room for the rest of a reply, or the next request.
bool watch(Connection* c, int op) {
    epoll_event ev{};
    ev.events = c->out.empty() ? EPOLLIN : EPOLLOUT;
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
            clearDeadline(c);
            epoll_ctl(thePool().epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
            dispatch(c);
            return;
        case R::kClosed:
            break;  // the client hung up between calls
        case R::kTruncated:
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
    Pool& p = thePool();
    uint64_t count;
    while (read(p.wakeFd, &count, sizeof(count)) > 0) {
    }
    std::vector<Connection*> back;
    {
        std::lock_guard<std::mutex> lock(p.lock);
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
    if (!p.outOfFds) {
        p.outOfFds = true;
        ALOGE("%s: out of file descriptors (%s); turning new clients away until some are freed",
              l->name.c_str(), strerror(errno));
    }
    if (p.spareFd < 0) return false;
    close(p.spareFd);
    const int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    p.spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0 && p.spareFd >= 0;
}

void pause(Listener* l) {
    epoll_event ev{};
    ev.data.ptr = static_cast<Endpoint*>(l);
    epoll_ctl(thePool().epollFd, EPOLL_CTL_MOD, l->fd, &ev);
    io().paused.emplace_back(Clock::now() + kOutOfFdsBackOff, l);
}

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
            binder = l->binder;
        }
        ucred cred{};
        socklen_t len = sizeof(cred);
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
    while (!s.deadlines.empty() && s.deadlines.begin()->first <= now) {
        Connection* c = s.deadlines.begin()->second;
        if (c->out.empty()) {
            REPORT("pid %d: request not complete within %lld s, closing the connection", c->pid,
                   static_cast<long long>(kFrameTimeout.count()));
        } else {
            REPORT("pid %d: reply not taken within %lld s, closing the connection", c->pid,
                   static_cast<long long>(kFrameTimeout.count()));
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
    return static_cast<int>(std::max<long long>(0, left.count() + 1));
}

// Reads requests from every connection, so that one that trickles in costs no call thread, and
// hands the complete ones to the call threads.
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
        onTimers();
    }
}

// The socket directory exists, is ours and is reachable by us only.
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

enum class Claim { kBound, kServedElsewhere, kFailed };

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
}  // namespace

int32_t publish(const String16& name, const sp<IBinder>& binder, int dumpFlags) {
    if (binder == nullptr || !transport::validName(name)) return Status::EX_ILLEGAL_ARGUMENT;
    const std::string key(String8(name).string());
    if (binder->localBinder() == nullptr) {
        ALOGE("%s: only binders of this process can be published", key.c_str());
        return Status::EX_ILLEGAL_STATE;
    }
    Pool& p = thePool();
    std::lock_guard<std::mutex> lock(p.lock);
    const std::string dir = transport::socketDir();
    const std::string path = dir + "/" + transport::encodeName(name);

    auto it = p.services.find(key);
    if (it != p.services.end() && it->second->path == path) {
        // Registered again: later clients get the new binder.
        std::lock_guard<std::mutex> llock(it->second->lock);
        it->second->binder = binder;
        it->second->dumpFlags = dumpFlags;
        return Status::EX_NONE;
    }

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        ALOGE("socket path for %s is too long: %s", key.c_str(), path.c_str());
        return Status::EX_ILLEGAL_STATE;
    }
    if (!prepareDir(dir)) return Status::EX_ILLEGAL_STATE;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    int fd;
    {
        std::lock_guard<std::mutex> lock(p.fdLock);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (fd < 0) {
        ALOGE("socket: %s", strerror(errno));
        return Status::EX_ILLEGAL_STATE;
    }
    const Claim claim = claimPath(fd, addr, dir);
    if (claim == Claim::kServedElsewhere) {
        ALOGE("%s is already served by a running process at %s; not taking it over", key.c_str(),
              path.c_str());
        closeFd(fd);
        p.refusedName = key;
        return Status::EX_ILLEGAL_STATE;
    }
    if (claim == Claim::kFailed || chmod(path.c_str(), 0600) != 0 || listen(fd, 64) != 0) {
        ALOGE("cannot serve %s at %s: %s", key.c_str(), path.c_str(), strerror(errno));
        closeFd(fd);
        return Status::EX_ILLEGAL_STATE;
    }

    auto l = std::make_unique<Listener>();
    l->fd = fd;
    l->path = path;
    l->name = key;
    l->dumpFlags = dumpFlags;
    l->binder = binder;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<Endpoint*>(l.get());
    int added;
    {
        std::lock_guard<std::mutex> lock(p.fdLock);
        added = epoll_ctl(p.epollFd, EPOLL_CTL_ADD, fd, &ev);
    }
    if (added != 0) {
        ALOGE("cannot serve %s: %s", key.c_str(), strerror(errno));
        closeFd(fd);
        unlink(path.c_str());
        return Status::EX_ILLEGAL_STATE;
    }
    if (it != p.services.end()) {
        // Same name under another root: the old socket goes away.
        Listener* old = it->second;
        std::lock_guard<std::mutex> llock(old->lock);
        epoll_ctl(p.epollFd, EPOLL_CTL_DEL, old->fd, nullptr);
        close(old->fd);
        unlink(old->path.c_str());
        old->fd = -1;
        old->binder.clear();
    }
    p.services[key] = l.get();
    p.listeners.push_back(std::move(l));
    return Status::EX_NONE;
}

void withdraw(const String16& name) {
    Pool& p = thePool();
    std::lock_guard<std::mutex> lock(p.lock);
    auto it = p.services.find(String8(name).string());
    if (it == p.services.end()) return;
    Listener* l = it->second;
    std::lock_guard<std::mutex> llock(l->lock);
    {
        std::lock_guard<std::mutex> fdLock(p.fdLock);
        epoll_ctl(p.epollFd, EPOLL_CTL_DEL, l->fd, nullptr);
        close(l->fd);
    }
    unlink(l->path.c_str());
    l->fd = -1;
    l->binder.clear();
    p.services.erase(it);
}

sp<IBinder> local(const String16& name) {
    Pool& p = thePool();
    std::lock_guard<std::mutex> lock(p.lock);
    auto it = p.services.find(String8(name).string());
    if (it == p.services.end()) return nullptr;
    // Only while it is still published under the current root.
    if (it->second->path != transport::socketDir() + "/" + transport::encodeName(name)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> llock(it->second->lock);
    return it->second->binder;
}

std::map<std::string, int> localNames() {
    Pool& p = thePool();
    std::lock_guard<std::mutex> lock(p.lock);
    std::map<std::string, int> names;
    const std::string dir = transport::socketDir();
    for (const auto& [name, l] : p.services) {
        if (l->path.compare(0, dir.size() + 1, dir + "/") == 0) names[name] = l->dumpFlags;
    }
    return names;
}

void start() {
    Pool& p = thePool();
    std::lock_guard<std::mutex> lock(p.lock);
    if (p.started) return;
    p.started = true;
    std::thread(ioLoop).detach();
}

void join() {
    start();
    Pool& p = thePool();
    {
        std::lock_guard<std::mutex> lock(p.lock);
        if (p.services.empty() && !p.refusedName.empty()) {
            // Serving nothing while another process owns the name helps no client; a second
            // instance must not stay up unreachable.
            ALOGE("%s is served by another process and this one serves nothing: exiting",
                  p.refusedName.c_str());
            _exit(1);
        }
        ++p.threads;
    }
    callLoop();
}

void setMaxThreads(size_t maxThreads) {
    Pool& p = thePool();
    std::lock_guard<std::mutex> lock(p.lock);
    p.maxThreads = maxThreads > 0 ? maxThreads : 1;
}

}  // namespace pool
}  // namespace android
