// Runs the requests that arrive on connections and sends their replies. dispatch() queues a
// connection and adds a thread if needed; callLoop() takes it, serve() runs the call, and
// giveBack() returns it to the I/O thread. A connection thus passes from one owner to the next and
// is used without a lock of its own, so a thread must not touch it after handing it over. The
// queues and thread counts are guarded by the pool's lock.
#define LOG_TAG "binder"
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/host_test.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utils/Log.h>

#include <thread>

#include "friends.h"
#include "pool_internal.h"
#include "report.h"

namespace android {
namespace pool {

// The caller must hold p.lock. The thread is counted before it runs, so the next dispatch()
// already sees it and cannot exceed the limit.
void spawnCallThreadLocked(Pool& p) {
    ++p.threads;
    std::thread(callLoop).detach();
}

void dispatch(Connection* c) {
    Pool& p = thePool();
    std::lock_guard<std::mutex> lock(p.lock);
    p.ready.push_back(c);
    // A woken thread stays in p.idle until it gets the lock, so the whole queue is compared. With
    // one idle thread, one queued connection starts nothing; a second arriving before it wakes
    // gives 2 > 1 and starts a thread. At the limit the connection just waits.
    if (p.ready.size() > p.idle && p.threads < p.maxThreads) spawnCallThreadLocked(p);
    p.work.notify_one();
}

namespace {

// Hands a served connection back to the I/O thread.
void giveBack(Connection* c) {
    Pool& p = thePool();
    {
        std::lock_guard<std::mutex> lock(p.lock);
        p.returned.push_back(c);
    }
    // Queued before the wake-up, so the I/O thread finds the connection when it looks.
    const uint64_t one = 1;
    const ssize_t n = write(p.wakeFd, &one, sizeof(one));
    (void)n;  // a full counter still wakes the I/O thread
}

}  // namespace

// Returns false only when the connection is broken. If 60 of 100 bytes go out and the socket is
// then full, it returns true with outSent at 60, and a later call continues from there.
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
namespace {

void serve(Connection* c) {
    transport::RequestReader& r = c->reader;
    // A copy, because the header is still needed after r.reset() below.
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
    // Restores the process's own identity, so later work on this thread does not run under the
    // caller's.
    host_binder_set_calling(self, getpid(), getuid(), 0);
    {
        // Descriptors the request brought are closed here.
        std::lock_guard<std::mutex> lock(thePool().fdLock);
        data.freeData();
    }

    // A one-way caller expects no reply, so the status is dropped too.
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
    // On failure only the header with the status is sent; whatever the call had already written to
    // the reply is left out.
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

}  // namespace

void callLoop() {
    Pool& p = thePool();
    for (;;) {
        Connection* c;
        {
            std::unique_lock<std::mutex> lock(p.lock);
            ++p.idle;
            // wait() releases the lock while sleeping, and the condition is tested again on waking
            // because another thread may have emptied the queue.
            p.work.wait(lock, [&] { return !p.ready.empty(); });
            --p.idle;
            c = p.ready.front();
            p.ready.pop_front();
        }
        // The lock is not held during the call, so other connections can be served meanwhile and
        // the binder's code may itself use the pool.
        serve(c);
        giveBack(c);
    }
}

}  // namespace pool
}  // namespace android
