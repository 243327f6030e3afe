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
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <utils/Log.h>
#include <utils/String8.h>

#include <chrono>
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

// A frame that has started must arrive whole within this time; a stalled peer is dropped.
constexpr int kFrameTimeoutSec = 5;
constexpr size_t kDefaultMaxThreads = 15;
// Out of descriptors with no spare to shed clients with: how long to leave the listener alone.
constexpr auto kOutOfFdsBackOff = std::chrono::milliseconds(50);

struct Endpoint {
    explicit Endpoint(bool listener) : isListener(listener) {}
    const bool isListener;
};

struct Listener : Endpoint {
    Listener() : Endpoint(true) {}
    std::mutex lock;
    int fd = -1;
    std::string path;
    std::string name;
    int dumpFlags = 0;
    sp<IBinder> binder;
};

struct Connection : Endpoint {
    Connection() : Endpoint(false) {}
    int fd = -1;
    sp<IBinder> binder;
    pid_t pid = 0;
    uid_t uid = 0;
};

struct Pool {
    std::mutex lock;
    // Orders the life of descriptor numbers: a closed connection's number can come back from
    // accept4 on another thread at once, and the kernel's ordering of the two is invisible to
    // race checkers.
    std::mutex fdLock;
    int epollFd = -1;
    std::map<std::string, Listener*> services;
    // Listeners are kept for the process's life: a thread may still hold one it was woken for.
    std::vector<std::unique_ptr<Listener>> listeners;
    size_t maxThreads = kDefaultMaxThreads;
    size_t threads = 0;
    size_t idle = 0;
    bool started = false;
    // Held open so that, out of descriptors, a waiting client can still be taken off the queue
    // and let go instead of waking every thread again and again (under fdLock).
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
        p->spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        return p;
    }();
    return *pool;
}

void loop();

// Called with the pool lock held.
void spawnLocked(Pool& p) {
    ++p.threads;
    std::thread(loop).detach();
}

void closeFd(int fd) {
    std::lock_guard<std::mutex> lock(thePool().fdLock);
    close(fd);
}

void closeConnection(Connection* c) {
    {
        Pool& p = thePool();
        std::lock_guard<std::mutex> lock(p.fdLock);
        epoll_ctl(p.epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
    }
    delete c;
}

void rearm(Connection* c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = static_cast<Endpoint*>(c);
    int r;
    {
        Pool& p = thePool();
        std::lock_guard<std::mutex> lock(p.fdLock);
        r = epoll_ctl(p.epollFd, EPOLL_CTL_MOD, c->fd, &ev);
    }
    if (r != 0) {
        ALOGE("cannot wait for the next call on a connection: %s", strerror(errno));
        closeConnection(c);
    }
}

// Out of descriptors: the first waiting client is accepted on the spare descriptor and let go, so
// the queue drains and the listener quiets down. Called with fdLock held; true when the spare could
// not be used and the caller should wait before trying again.
bool shedClientLocked(Pool& p, Listener* l) {
    if (!p.outOfFds) {
        p.outOfFds = true;
        ALOGE("%s: out of file descriptors (%s); turning new clients away until some are freed",
              l->name.c_str(), strerror(errno));
    }
    if (p.spareFd < 0) return true;
    close(p.spareFd);
    const int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    p.spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return p.spareFd < 0;
}

void acceptOn(Listener* l) {
    bool backOff = false;
    int fd;
    sp<IBinder> binder;
    {
        std::lock_guard<std::mutex> lock(l->lock);
        if (l->fd < 0) return;
        Pool& p = thePool();
        std::lock_guard<std::mutex> fdLock(p.fdLock);
        fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            backOff = shedClientLocked(p, l);
        } else if (fd >= 0 && p.outOfFds) {
            p.outOfFds = false;
            ALOGI("%s: descriptors free again, accepting clients", l->name.c_str());
        }
        binder = l->binder;
    }
    if (backOff) std::this_thread::sleep_for(kOutOfFdsBackOff);
    if (fd < 0) return;  // out of descriptors, or another thread took the client
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        ALOGE("%s: cannot identify a client: %s", l->name.c_str(), strerror(errno));
        closeFd(fd);
        return;
    }
    if (cred.uid != geteuid()) {
        ALOGE("%s: refused a client of uid %u", l->name.c_str(), static_cast<unsigned>(cred.uid));
        closeFd(fd);
        return;
    }
    timeval tv{kFrameTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    Connection* c = new Connection;
    c->fd = fd;
    c->binder = binder;
    c->pid = cred.pid;
    c->uid = cred.uid;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = static_cast<Endpoint*>(c);
    int r;
    {
        std::lock_guard<std::mutex> lock(thePool().fdLock);
        r = epoll_ctl(thePool().epollFd, EPOLL_CTL_ADD, fd, &ev);
        if (r != 0) close(fd);
    }
    if (r != 0) {
        ALOGE("%s: cannot serve a client: %s", l->name.c_str(), strerror(errno));
        delete c;
    }
}

// Descriptors received with a frame until a parcel takes them.
struct ReceivedFds {
    std::vector<int> fds;
    ~ReceivedFds() {
        for (int fd : fds) close(fd);
    }
};

// Serves one request on c; false when the connection is done (closed already).
bool serve(Connection* c) {
    ReceivedFds received;
    transport::RequestHeader header{};
    const ssize_t got = transport::readFull(c->fd, &header, sizeof(header), &received.fds);
    if (got <= 0) {
        closeConnection(c);  // the client hung up between calls
        return false;
    }
    if (got != static_cast<ssize_t>(sizeof(header))) {
        ALOGW("pid %d: truncated request header, closing the connection", c->pid);
        closeConnection(c);
        return false;
    }
    if (header.size > transport::kMaxFrameBytes) {
        ALOGW("pid %d: request of %u bytes is over the %zu-byte limit, closing the connection",
              c->pid, header.size, transport::kMaxFrameBytes);
        closeConnection(c);
        return false;
    }
    if (header.fds > transport::kMaxFrameFds) {
        ALOGW("pid %d: request with %u descriptors is over the limit of %zu, closing the "
              "connection",
              c->pid, header.fds, transport::kMaxFrameFds);
        closeConnection(c);
        return false;
    }
    std::vector<uint8_t> bytes(header.size);
    std::vector<uint32_t> offsets(header.fds);
    const size_t offsetBytes = offsets.size() * sizeof(uint32_t);
    if ((header.size > 0 && transport::readFull(c->fd, bytes.data(), bytes.size(), &received.fds) !=
                                    static_cast<ssize_t>(header.size)) ||
        (offsetBytes > 0 &&
         transport::readFull(c->fd, offsets.data(), offsetBytes, &received.fds) !=
                 static_cast<ssize_t>(offsetBytes))) {
        ALOGW("pid %d: truncated request (%u bytes announced), closing the connection", c->pid,
              header.size);
        closeConnection(c);
        return false;
    }

    Parcel data;
    data.setData(bytes.data(), bytes.size());
    if (received.fds.size() != offsets.size() ||
        host_parcel_adopt_fds(&data, offsets, received.fds) != NO_ERROR) {
        ALOGW("pid %d: request with %zu descriptors for %u objects, closing the connection", c->pid,
              received.fds.size(), header.fds);
        closeConnection(c);
        return false;
    }
    received.fds.clear();  // the parcel owns them now

    Parcel reply;
    IPCThreadState* self = IPCThreadState::self();
    host_binder_set_calling(self, c->pid, c->uid, static_cast<int32_t>(header.flags));
    status_t status = c->binder->transact(header.code, data, &reply, header.flags);
    host_binder_set_calling(self, getpid(), getuid(), 0);

    if ((header.flags & IBinder::FLAG_ONEWAY) != 0) return true;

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
    if (!transport::writeFull(c->fd, &rh, sizeof(rh), reply.data(), size)) {
        ALOGW("pid %d went away before the reply to %u, closing the connection", c->pid,
              header.code);
        closeConnection(c);
        return false;
    }
    return true;
}

void loop() {
    Pool& p = thePool();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(p.lock);
            ++p.idle;
        }
        epoll_event ev{};
        const int n = epoll_wait(p.epollFd, &ev, 1, -1);
        {
            std::lock_guard<std::mutex> lock(p.lock);
            --p.idle;
        }
        if (n <= 0) continue;
        Endpoint* e = static_cast<Endpoint*>(ev.data.ptr);
        if (e->isListener) {
            acceptOn(static_cast<Listener*>(e));
            continue;
        }
        {
            // Keep a thread free for the next call while there is room for one.
            std::lock_guard<std::mutex> lock(p.lock);
            if (p.idle == 0 && p.threads < p.maxThreads) spawnLocked(p);
        }
        Connection* c = static_cast<Connection*>(e);
        if (serve(c)) rearm(c);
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
    spawnLocked(p);
}

void join() {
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
    loop();
}

void setMaxThreads(size_t maxThreads) {
    Pool& p = thePool();
    std::lock_guard<std::mutex> lock(p.lock);
    p.maxThreads = maxThreads > 0 ? maxThreads : 1;
}

}  // namespace pool
}  // namespace android
