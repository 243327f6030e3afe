#pragma once

// What the parts of the serving side share: the pool's state, the endpoints the I/O thread
// waits on, and the entry points of each part (call threads, I/O thread, socket claim).

#include <binder/IBinder.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport.h"

namespace android {
namespace pool {

using Clock = std::chrono::steady_clock;

// The most call threads the pool runs unless told otherwise.
constexpr size_t kDefaultMaxThreads = 15;

// A request that has begun must be complete within this time, and a reply the client does not
// take must be gone within it too; the connection is dropped otherwise. 5 s unless a test sets
// it.
Clock::duration frameTimeout();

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

Pool& thePool();
// Closes fd under the pool's descriptor lock.
void closeFd(int fd);

// Call threads (pool_calls.cpp). Called with the pool lock held.
void spawnCallThreadLocked(Pool& p);
// Queues a connection whose request is complete.
void dispatch(Connection* c);
// Sends what it can of c->out without waiting; false when the peer is gone.
bool sendSome(Connection* c);
// Serves requests until the process ends.
void callLoop();

// The I/O thread (pool_io.cpp): reads requests from every connection, so that one that trickles
// in costs no call thread, and hands the complete ones to the call threads.
void ioLoop();

// Claiming the socket path (pool_claim.cpp).
// The socket directory exists, is ours and is reachable by us only.
bool prepareDir(const std::string& dir);
enum class Claim { kBound, kServedElsewhere, kFailed };
// Binds fd to addr. An existing socket is replaced only when nobody answers on it.
Claim claimPath(int fd, const sockaddr_un& addr, const std::string& dir);

}  // namespace pool
}  // namespace android
