// Carries binder calls to another process over a socket. transact refuses what the transport
// cannot carry, takes an idle connection or opens a new one, writes the request as one frame, and
// reads the reply unless the call is one-way. A connection goes back to mIdle after a one-way
// write or a fully read reply, and is closed after a failure. mLock guards the idle list, the
// alive flag and the cached descriptor; it is not held while connecting, sending or receiving, so
// several threads can call at once on separate connections.
#define LOG_TAG "BpBinder"
#include <binder/BpBinder.h>
#include <binder/Parcel.h>
#include <binder/host_test.h>
#include <poll.h>
#include <unistd.h>
#include <utils/Log.h>

#include <vector>

#include "friends.h"
#include "transport.h"

namespace android {

BpBinder::BpBinder(const std::string& socketPath) : mPath(socketPath) {}

sp<IBinder> host_binder_proxy(const std::string& socketPath) {
    return new BpBinder(socketPath);
}

BpBinder::~BpBinder() {
    for (int fd : mIdle) close(fd);
}

const String16& BpBinder::getInterfaceDescriptor() const {
    static const String16 kEmpty;
    {
        // The lock ends with this block: transact takes mLock again through takeConnection, and a
        // std::mutex locked twice by one thread would deadlock.
        std::lock_guard<std::mutex> lock(mLock);
        if (mHaveDescriptor) return mDescriptor;
    }
    // Asked of the remote until it gives an answer; once set it never changes.
    Parcel data;
    Parcel reply;
    const status_t err = const_cast<BpBinder*>(this)->transact(INTERFACE_TRANSACTION, data, &reply);
    String16 descriptor;
    if (err == NO_ERROR) descriptor = reply.readString16();
    std::lock_guard<std::mutex> lock(mLock);
    // Another thread may have stored the answer meanwhile. Callers hold a reference to
    // mDescriptor, so it is written once and not replaced.
    if (!mHaveDescriptor && descriptor.size() > 0) {
        mDescriptor = descriptor;
        mHaveDescriptor = true;
    }
    return mHaveDescriptor ? mDescriptor : kEmpty;
}

bool BpBinder::isBinderAlive() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mAlive;
}

status_t BpBinder::pingBinder() {
    Parcel data;
    Parcel reply;
    return transact(PING_TRANSACTION, data, &reply);
}

// Writes descriptor, count and strings in the order in which BBinder::onTransact reads them.
status_t BpBinder::dump(int fd, const Vector<String16>& args) {
    Parcel data;
    Parcel reply;
    status_t err = data.writeFileDescriptor(fd);
    if (err != NO_ERROR) return err;
    data.writeInt32(static_cast<int32_t>(args.size()));
    for (size_t i = 0; i < args.size(); ++i) data.writeString16(args[i]);
    return transact(DUMP_TRANSACTION, data, &reply);
}

// Prefers the connection returned last and drops stale ones until a quiet one turns up. The result
// belongs to the caller, who must close it or give it back; a negative value means that nobody
// could be reached.
int BpBinder::takeConnection() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        while (!mIdle.empty()) {
            const int fd = mIdle.back();
            mIdle.pop_back();
            // An idle connection has nothing to read; anything else means the server let go.
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            if (poll(&p, 1, 0) == 0) return fd;
            close(fd);
        }
    }
    return transport::connectTo(mPath);
}

void BpBinder::returnConnection(int fd) {
    std::lock_guard<std::mutex> lock(mLock);
    mIdle.push_back(fd);
}

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // Checked before a connection is taken, so a refused call puts nothing on the wire. A null
    // binder is not counted, since it is plain bytes in the parcel.
    if (host_parcel_binder_count(data) > 0) {
        ALOGE("binder objects cannot be sent to %s", mPath.c_str());
        return INVALID_OPERATION;
    }
    const std::vector<std::pair<size_t, int>> fdObjects = host_parcel_fds(data);
    if (fdObjects.size() > transport::kMaxFrameFds) {
        ALOGE("%zu descriptors for %s are more than a call can carry", fdObjects.size(),
              mPath.c_str());
        return FAILED_TRANSACTION;
    }
    std::vector<uint32_t> offsets;
    std::vector<int> fds;
    for (const auto& [offset, fd] : fdObjects) {
        offsets.push_back(static_cast<uint32_t>(offset));
        fds.push_back(fd);
    }
    if (data.dataSize() > transport::kMaxFrameBytes) {
        ALOGE("transaction of %zu bytes to %s is too large", data.dataSize(), mPath.c_str());
        return FAILED_TRANSACTION;
    }
    const int fd = takeConnection();
    if (fd < 0) {
        std::lock_guard<std::mutex> lock(mLock);
        // Failing to connect clears the flag; breaking off later does not, as the next call may
        // connect afresh.
        mAlive = false;
        return DEAD_OBJECT;
    }
    const transport::RequestHeader header{code, flags, static_cast<uint32_t>(data.dataSize()),
                                          static_cast<uint32_t>(fds.size())};
    if (!transport::writeFull(fd, &header, sizeof(header), data.data(), data.dataSize(),
                              offsets.data(), offsets.size() * sizeof(uint32_t), fds)) {
        close(fd);
        return DEAD_OBJECT;
    }
    // NO_ERROR here says that the request was written, not that it was handled, and the reply
    // parcel stays untouched.
    if ((flags & FLAG_ONEWAY) != 0) {
        returnConnection(fd);
        return NO_ERROR;
    }

    transport::ReplyHeader rh{};
    if (transport::readFull(fd, &rh, sizeof(rh)) != static_cast<ssize_t>(sizeof(rh))) {
        ALOGW("%s went away during transaction %u", mPath.c_str(), code);
        close(fd);
        return DEAD_OBJECT;
    }
    // Checked before the buffer is sized, so that a wrong length cannot demand up to 4 GiB. An
    // error status comes without payload; one with bytes counts as a bad frame.
    if (rh.size > transport::kMaxFrameBytes || (rh.status < 0 && rh.size != 0)) {
        ALOGE("bad reply frame from %s (%u bytes)", mPath.c_str(), rh.size);
        close(fd);
        return FAILED_TRANSACTION;
    }
    std::vector<uint8_t> bytes(rh.size);
    if (rh.size > 0 &&
        transport::readFull(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(rh.size)) {
        ALOGW("%s went away during transaction %u", mPath.c_str(), code);
        close(fd);
        return DEAD_OBJECT;
    }
    // The frame has been read to its end, so the next call on this connection starts at a header.
    // Giving it back earlier would let two threads read from one reply.
    returnConnection(fd);

    if (reply != nullptr) {
        reply->freeData();
        if (rh.status < 0) {
            reply->setError(rh.status);
        } else {
            reply->setData(bytes.data(), bytes.size());
        }
    }
    return rh.status;
}

status_t BpBinder::linkToDeath(const sp<DeathRecipient>& /*recipient*/, void* /*cookie*/,
                               uint32_t /*flags*/) {
    // The host transport has no death notifications.
    return INVALID_OPERATION;
}

status_t BpBinder::unlinkToDeath(const wp<DeathRecipient>& /*recipient*/, void* /*cookie*/,
                                 uint32_t /*flags*/, wp<DeathRecipient>* /*outRecipient*/) {
    return INVALID_OPERATION;
}

BpBinder* BpBinder::remoteBinder() {
    return this;
}

}  // namespace android
