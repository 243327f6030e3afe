#pragma once

// In-process server of one PCM device node, speaking hwproto, for tests of the host tinyalsa and
// of code built on it. It records every open request and every byte written, delivers capture
// data from a known pattern, and can be told to refuse opens or to answer the next message badly.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hwproto/hwproto.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <testing/timing.h>
#include <tinyalsa/host_test.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/HwprotoServer.h"
#include "testing/TempRoot.h"

namespace quenvar::testing {

class FakePcmServer : public HwprotoServer {
  public:
    // How the next open is answered badly.
    enum class OpenFault {
        kTruncatedReply,  // half an OpenReply, then close
        kBadMagic,        // a full reply with the wrong magic
        kZeroPeriod,      // accepted with a period size of 0
        kCloseAtOnce,     // close without answering
    };
    // How the next kRead / kWrite is answered badly.
    enum class MsgFault {
        kTruncatedHeader,   // 7 bytes of a header, then close
        kWrongType,         // a header of the other direction's type
        kOversized,         // kData with more bytes than asked (capture only)
        kTruncatedPayload,  // kData announcing all bytes, sending half, then close
        kStatus,            // answer with the given status and no data
        kOverrun,           // count one overrun and deliver the data normally
        kEpipe,             // status EPIPE, no data, counting an overrun/underrun
        kClose,             // close without answering
    };

    FakePcmServer(unsigned int card, unsigned int device, bool capture) : mCapture(capture) {
        char node[64];
        snprintf(node, sizeof(node), "/dev/snd/pcmC%uD%u%c", card, device, capture ? 'c' : 'p');
        mNode = node;
    }
    ~FakePcmServer() { stop(); }

    // Listens at the node under the current QUENVAR_ROOT. False when the socket cannot be made.
    bool start() { return listen(hwproto::rootPath(mNode.c_str())); }

    const std::string& node() const { return mNode; }

    // The next n opens are refused with err and text.
    void refuseOpens(int n, int err, const std::string& text) {
        std::lock_guard<std::mutex> g(mLock);
        mRefuse = n;
        mRefuseErr = err;
        mRefuseText = text;
    }
    // Refined values sent back on accepted opens; 0 keeps the requested value.
    void setRefined(uint32_t periodSize, uint32_t periodCount) {
        std::lock_guard<std::mutex> g(mLock);
        mRefinedSize = periodSize;
        mRefinedCount = periodCount;
    }
    // Largest kData payload / bytes taken per kWrite (0: all that was asked).
    void setMaxChunk(uint32_t bytes) {
        std::lock_guard<std::mutex> g(mLock);
        mMaxChunk = bytes;
    }
    void failNextOpen(OpenFault f) {
        std::lock_guard<std::mutex> g(mLock);
        mOpenFaults.push_back(f);
    }
    void failNextMessage(MsgFault f, int status = 0) {
        std::lock_guard<std::mutex> g(mLock);
        mMsgFaults.push_back({f, status});
    }

    std::vector<hwproto::OpenRequest> requests() const {
        std::lock_guard<std::mutex> g(mLock);
        return mRequests;
    }
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return waitUntil([&] { return requests().size() >= n; }, timeout);
    }
    // Connections still being served (accepted and neither refused nor hung up).
    size_t openConnections() const { return liveConnections(); }
    bool waitForOpenConnections(size_t n,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return waitUntil([&] { return openConnections() == n; }, timeout);
    }
    std::vector<uint8_t> written() const {
        std::lock_guard<std::mutex> g(mLock);
        return mWritten;
    }
    uint64_t delivered() const {
        std::lock_guard<std::mutex> g(mLock);
        return mDelivered;
    }

    // Byte number offset of the capture stream, counted over all capture connections.
    static uint8_t captureByte(uint64_t offset) {
        return static_cast<uint8_t>((offset * 131u + 7u) ^ (offset >> 8));
    }

    FakePcmServer(const FakePcmServer&) = delete;
    FakePcmServer& operator=(const FakePcmServer&) = delete;

  private:
    struct PendingFault {
        MsgFault fault;
        int status;
    };

    void serve(int fd, int) override {
        hwproto::OpenRequest req{};
        if (!recvFull(fd, &req, sizeof(req))) return;
        hwproto::OpenReply reply = acceptReply(req);
        bool haveOpenFault = false;
        OpenFault openFault{};
        {
            std::lock_guard<std::mutex> g(mLock);
            mRequests.push_back(req);
            if (!mOpenFaults.empty()) {
                haveOpenFault = true;
                openFault = mOpenFaults.front();
                mOpenFaults.pop_front();
            } else if (mRefuse > 0) {
                --mRefuse;
                reply.error = mRefuseErr;
                hwproto::setText(reply, mRefuseText.c_str());
            }
            reply.periodSize = mRefinedSize ? mRefinedSize : req.periodSize;
            reply.periodCount = mRefinedCount ? mRefinedCount : req.periodCount;
        }
        if (!hwproto::validRequest(req)) return;
        if (reply.error == 0 && !haveOpenFault && (req.kind == hwproto::kPcmCapture) != mCapture) {
            reply.error = EINVAL;
            hwproto::setText(reply, "wrong stream direction for this node");
        }
        if (haveOpenFault) {
            switch (openFault) {
                case OpenFault::kTruncatedReply:
                    hwproto::writeFull(fd, &reply, sizeof(reply) / 2);
                    return;
                case OpenFault::kBadMagic:
                    reply.magic = ~hwproto::kMagic;
                    hwproto::writeFull(fd, &reply, sizeof(reply));
                    break;
                case OpenFault::kZeroPeriod:
                    reply.periodSize = 0;
                    hwproto::writeFull(fd, &reply, sizeof(reply));
                    break;
                case OpenFault::kCloseAtOnce:
                    return;
            }
            drain(fd);
            return;
        }
        if (!hwproto::writeFull(fd, &reply, sizeof(reply)) || reply.error != 0) return;

        for (;;) {
            hwproto::MsgHeader h{};
            if (!recvFull(fd, &h, sizeof(h)) || !hwproto::validHeader(h)) return;
            std::vector<uint8_t> payload;
            if (h.type == hwproto::kWrite) {
                payload.resize(h.bytes);
                if (!recvFull(fd, payload.data(), payload.size())) return;
            }
            if (!answer(fd, h, payload)) return;
        }
    }

    // Keeps a faulted connection open until the client hangs up, as a stuck server would.
    void drain(int fd) {
        uint8_t buf[256];
        while (waitReadable(fd) && ::recv(fd, buf, sizeof(buf), 0) > 0) {
        }
    }

    bool answer(int fd, const hwproto::MsgHeader& h, const std::vector<uint8_t>& payload) {
        bool haveFault = false;
        PendingFault pf{};
        uint32_t maxChunk;
        {
            std::lock_guard<std::mutex> g(mLock);
            if (!mMsgFaults.empty()) {
                haveFault = true;
                pf = mMsgFaults.front();
                mMsgFaults.pop_front();
            }
            maxChunk = mMaxChunk;
        }
        bool isRead = h.type == hwproto::kRead;
        if (!isRead && h.type != hwproto::kWrite) return true;  // start/stop/flush: no answer
        hwproto::MsgHeader out{isRead ? hwproto::kData : hwproto::kWriteAck, 0, 0, 0};
        if (haveFault) {
            switch (pf.fault) {
                case MsgFault::kTruncatedHeader:
                    hwproto::writeFull(fd, &out, 7);
                    return false;
                case MsgFault::kWrongType:
                    out.type = isRead ? hwproto::kWriteAck : hwproto::kData;
                    out.bytes = 0;
                    hwproto::writeFull(fd, &out, sizeof(out));
                    drain(fd);
                    return false;
                case MsgFault::kOversized: {
                    out.bytes = h.bytes + 4;
                    std::vector<uint8_t> junk(out.bytes, 0xAA);
                    hwproto::writeFull(fd, &out, sizeof(out));
                    hwproto::writeFull(fd, junk.data(), junk.size());
                    drain(fd);
                    return false;
                }
                case MsgFault::kTruncatedPayload: {
                    out.bytes = h.bytes;
                    std::vector<uint8_t> half(h.bytes / 2, 0x55);
                    hwproto::writeFull(fd, &out, sizeof(out));
                    hwproto::writeFull(fd, half.data(), half.size());
                    return false;
                }
                case MsgFault::kStatus:
                    out.status = pf.status;
                    out.overruns = xruns();
                    return hwproto::writeFull(fd, &out, sizeof(out));
                case MsgFault::kOverrun:
                    addXrun();
                    break;
                case MsgFault::kEpipe:
                    addXrun();
                    out.status = EPIPE;
                    out.overruns = xruns();
                    return hwproto::writeFull(fd, &out, sizeof(out));
                case MsgFault::kClose:
                    return false;
            }
        }
        uint32_t n = h.bytes;
        if (maxChunk != 0 && n > maxChunk) n = maxChunk;
        out.bytes = n;
        out.overruns = xruns();
        if (isRead) {
            std::vector<uint8_t> data(n);
            {
                std::lock_guard<std::mutex> g(mLock);
                for (uint32_t i = 0; i < n; ++i) data[i] = captureByte(mDelivered + i);
                mDelivered += n;
            }
            return hwproto::writeFull(fd, &out, sizeof(out)) &&
                   hwproto::writeFull(fd, data.data(), data.size());
        }
        {
            std::lock_guard<std::mutex> g(mLock);
            mWritten.insert(mWritten.end(), payload.begin(), payload.begin() + n);
        }
        return hwproto::writeFull(fd, &out, sizeof(out));
    }

    uint32_t xruns() {
        std::lock_guard<std::mutex> g(mLock);
        return mXruns;
    }
    void addXrun() {
        std::lock_guard<std::mutex> g(mLock);
        ++mXruns;
    }

    const bool mCapture;
    std::string mNode;

    mutable std::mutex mLock;
    int mRefuse = 0;
    int mRefuseErr = 0;
    std::string mRefuseText;
    uint32_t mRefinedSize = 0;
    uint32_t mRefinedCount = 0;
    uint32_t mMaxChunk = 0;
    std::deque<OpenFault> mOpenFaults;
    std::deque<PendingFault> mMsgFaults;
    std::vector<hwproto::OpenRequest> mRequests;
    std::vector<uint8_t> mWritten;
    uint64_t mDelivered = 0;
    uint32_t mXruns = 0;
};

// A test against FakePcmServer nodes: a fresh root for them, the host tinyalsa's test state
// reset, and a check at the end that the test left no PCM handle open.
class PcmServerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mRoot.ok());
        pcm_test_reset();
        mLiveAtStart = pcm_test_live_handles();
    }
    void TearDown() override {
        pcm_test_reset();
        EXPECT_EQ(pcm_test_live_handles(), mLiveAtStart) << "a PCM handle was left open";
    }

    TempRoot mRoot;
    unsigned mLiveAtStart = 0;
};

}  // namespace quenvar::testing
