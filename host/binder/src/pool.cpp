// Publishes this process's binders as Unix sockets, one per name, and starts the threads that
// serve them. publish() claims a path, listens on it and adds it to the pool's epoll set;
// withdraw() undoes this, while local() and localNames() report what is published under the
// current socket directory. The pool's lock guards the registry, and each Listener has its own
// lock for its binder. Where several locks are needed they are taken in the order pool, listener,
// descriptor lock; another order could deadlock.
#define LOG_TAG "binder"
#include "pool.h"

#include <binder/Status.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utils/Log.h>
#include <utils/String8.h>

#include <thread>

#include "pool_internal.h"
#include "transport.h"

// The registry of the services this process publishes; the threads that serve them are in
// pool_calls.cpp and pool_io.cpp, the claim of a socket path in pool_claim.cpp.

namespace android {
namespace pool {

using binder::Status;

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
    // The path is computed anew on each call, so the same name under a changed socket directory
    // does not match here and gets a new socket below.
    if (it != p.services.end() && it->second->path == path) {
        // Registered again: later clients get the new binder.
        std::lock_guard<std::mutex> llock(it->second->lock);
        it->second->binder = binder;
        it->second->dumpFlags = dumpFlags;
        return Status::EX_NONE;
    }

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The test is >= because the terminating zero must fit too: sun_path has 108 bytes on Linux,
    // so 107 characters is the longest path.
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
        // Remembered for join(), which ends the process if nothing else is being served.
        p.refusedName = key;
        return Status::EX_ILLEGAL_STATE;
    }
    // The checks stop at the first failure, and the file is limited to its owner before this
    // listen() call.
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
    // The pointer passes through void*, so it must be read back as Endpoint*. The cast matters
    // because a base's address can differ from that of the Listener.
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
    // The map holds plain pointers while p.listeners owns the objects. Moving the unique_ptr does
    // not move the Listener, so the pointer stays valid.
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
    // The Listener is emptied but stays in p.listeners, so pointers to it do not dangle; only the
    // name is erased from the map.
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
        // The slash is part of the prefix, so a directory /run/a matches /run/a/x but not
        // /run/ab/x.
        if (l->path.compare(0, dir.size() + 1, dir + "/") == 0) names[name] = l->dumpFlags;
    }
    return names;
}

void start() {
    Pool& p = thePool();
    std::lock_guard<std::mutex> lock(p.lock);
    // Makes repeated calls harmless: only the first one creates the I/O thread.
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
            // Skips static destructors and exit handlers, which would otherwise run beside the
            // detached I/O thread.
            _exit(1);
        }
        // The joining thread counts towards the limit that dispatch() checks but is not itself
        // refused by it. The lock must be released before callLoop(), which takes it again and
        // does not return.
        ++p.threads;
    }
    callLoop();
}

void setMaxThreads(size_t maxThreads) {
    Pool& p = thePool();
    std::lock_guard<std::mutex> lock(p.lock);
    // With a limit of 0 dispatch() would never start a thread, and requests would wait forever
    // unless some thread had joined.
    p.maxThreads = maxThreads > 0 ? maxThreads : 1;
}

}  // namespace pool
}  // namespace android
