#pragma once

// A small platform audio output speaking the hwproto protocol, for tests of the host audio client
// and the AudioTrack sink that need control the board simulator does not give: refusals with a
// chosen errno, failed or cut-short write answers, a connection dropped mid-stream, a consumption
// rate of its own. Each connection has its own thread. The output buffer holds the stream's frame
// count of frames and drains at the stream's byte rate times `speed` while started; a write is
// answered once all of it is in the buffer, or at once with what was taken when a stop arrives.
// Like the board, it gives its buffer position with each answer (unless told not to), so that a
// client need not wait for the answers of writes that fit; holdAnswers() delays every answer.

#include <hwproto/hwproto.h>
#include <sys/stat.h>
#include <system/audio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/HwprotoServer.h"

namespace quenvar::testing {

class FakeAudioOut : public HwprotoServer {
  public:
    struct Event {
        int connection;
        uint32_t type;  // hwproto::MsgType
        uint32_t bytes;
    };

    FakeAudioOut() = default;
    ~FakeAudioOut() { stop(); }

    // Listens at root + kAudioOutPath. True on success.
    bool start(const std::string& root) { return listen(root + hwproto::kAudioOutPath); }

    // Fault injection; each applies to the next matching event of any connection.
    void refuseNextOpens(int count, int error = EBUSY, const char* text = "output busy") {
        std::lock_guard<std::mutex> l(mLock);
        mRefuseOpens = count;
        mRefuseError = error;
        mRefuseText = text;
    }
    // Answers the next write at once with this status, taking `taken` bytes of it.
    void failNextWrite(int status, uint32_t taken = 0) {
        std::lock_guard<std::mutex> l(mLock);
        mFailWrite = true;
        mFailStatus = status;
        mFailTaken = taken;
    }
    // Closes the connection when the next write arrives, without an answer.
    void dropOnNextWrite() {
        std::lock_guard<std::mutex> l(mLock);
        mDropWrite = true;
    }
    // Drain speed relative to the stream's rate; 0 never drains (writes past the buffer block
    // until stopped). Only ever raise it while a stream plays: a client counts on the speed its
    // last answer gave.
    void setSpeed(double speed) {
        std::lock_guard<std::mutex> l(mLock);
        mSpeed = speed;
    }
    // Whether streams opened from now on give their position with each answer (the default).
    void setPositions(bool on) {
        std::lock_guard<std::mutex> l(mLock);
        mPositions = on;
    }
    // While held, no write is answered (nor taken: the connection is not read); released, all
    // that arrived meanwhile is served in order.
    void holdAnswers(bool hold) {
        std::lock_guard<std::mutex> l(mLock);
        mHold = hold;
    }
    // Closes every connection now, without answering what is pending.
    void dropConnections() {
        std::lock_guard<std::mutex> l(mLock);
        mDropAll = true;
    }

    std::vector<hwproto::OpenRequest> opens() const {
        std::lock_guard<std::mutex> l(mLock);
        return mOpens;
    }
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> l(mLock);
        return mEvents;
    }
    size_t countEvents(uint32_t type) const {
        std::lock_guard<std::mutex> l(mLock);
        size_t n = 0;
        for (auto& e : mEvents) n += e.type == type;
        return n;
    }
    // Every byte taken into an output buffer, in arrival order (all connections).
    std::vector<uint8_t> received() const {
        std::lock_guard<std::mutex> l(mLock);
        return mReceived;
    }
    size_t receivedBytes() const {
        std::lock_guard<std::mutex> l(mLock);
        return mReceived.size();
    }
    // True while some write waits for buffer space.
    bool writePending() const { return mPending.load() > 0; }
    int connectionsClosed() const { return mClosed.load(); }
    // Write answers sent so far (all connections): once counted, a client can read it.
    int answersSent() const { return mAnswers.load(); }

  private:
    using Clock = std::chrono::steady_clock;

    void record(int conn, uint32_t type, uint32_t bytes) {
        std::lock_guard<std::mutex> l(mLock);
        mEvents.push_back(Event{conn, type, bytes});
    }

    void serve(int fd, int conn) override {
        hwproto::OpenRequest req{};
        if (!hwproto::readFull(fd, &req, sizeof(req)) || !hwproto::validRequest(req)) {
            finish(fd);
            return;
        }
        hwproto::OpenReply reply = acceptReply(req);
        {
            std::lock_guard<std::mutex> l(mLock);
            mOpens.push_back(req);
            if (mPositions) reply.flags = hwproto::kReplyPositions;
            if (mRefuseOpens > 0) {
                mRefuseOpens--;
                reply.error = mRefuseError;
                hwproto::setText(reply, mRefuseText.c_str());
            }
        }
        hwproto::writeFull(fd, &reply, sizeof(reply));
        if (reply.error != 0) {
            finish(fd);
            return;
        }
        const size_t frameBytes =
                req.channels * audio_bytes_per_sample(static_cast<audio_format_t>(req.format));
        Stream s;
        s.positions = (reply.flags & hwproto::kReplyPositions) != 0;
        s.frameBytes = frameBytes;
        s.rate = req.rate;
        s.capacity = static_cast<double>(req.periodSize) * frameBytes;
        s.bytesPerSec = static_cast<double>(req.rate) * frameBytes;
        s.last = Clock::now();
        std::vector<uint8_t> payload;
        size_t pendingBytes = 0, pendingTaken = 0;
        bool pending = false;

        for (;;) {
            drain(s);
            if (pending) {
                size_t room = static_cast<size_t>(s.capacity - s.level);
                size_t take = std::min(room, pendingBytes - pendingTaken);
                if (take > 0) {
                    std::lock_guard<std::mutex> l(mLock);
                    mReceived.insert(mReceived.end(), payload.begin() + pendingTaken,
                                     payload.begin() + pendingTaken + take);
                    s.level += static_cast<double>(take);
                    pendingTaken += take;
                }
                if (pendingTaken == pendingBytes) {
                    pending = false;
                    mPending--;
                    if (!ack(fd, s, pendingTaken, 0)) break;
                }
            }
            // Wait for a message, or for room while a write is pending; look now and then
            // whether the answers are held or the connection is to go.
            int timeoutMs = 20;
            if (pending) {
                double speed = currentSpeed();
                timeoutMs = (s.started && speed > 0) ? 1 : 20;
            }
            bool hold;
            {
                std::lock_guard<std::mutex> l(mLock);
                if (mDropAll) break;
                hold = mHold;
            }
            if (hold) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, timeoutMs);
            if (r < 0 && errno != EINTR) break;
            if (r <= 0 || holding()) continue;
            hwproto::MsgHeader h{};
            if (!hwproto::readFull(fd, &h, sizeof(h)) || !hwproto::validHeader(h)) break;
            record(conn, h.type, h.bytes);
            if (h.type == hwproto::kWrite) {
                if (pending) break;  // one write at a time
                payload.resize(h.bytes);
                if (!hwproto::readFull(fd, payload.data(), h.bytes)) break;
                bool drop = false, fail = false;
                int status = 0;
                uint32_t taken = 0;
                {
                    std::lock_guard<std::mutex> l(mLock);
                    if (mDropWrite) {
                        mDropWrite = false;
                        drop = true;
                    } else if (mFailWrite) {
                        mFailWrite = false;
                        fail = true;
                        status = mFailStatus;
                        taken = std::min(mFailTaken, h.bytes);
                        mReceived.insert(mReceived.end(), payload.begin(), payload.begin() + taken);
                    }
                }
                if (drop) break;
                if (fail) {
                    if (!ack(fd, s, taken, status)) break;
                    continue;
                }
                pending = true;
                mPending++;
                pendingBytes = h.bytes;
                pendingTaken = 0;
            } else if (h.type == hwproto::kStart) {
                s.started = true;
                s.last = Clock::now();
            } else if (h.type == hwproto::kStop) {
                s.started = false;
                if (pending) {
                    pending = false;
                    mPending--;
                    if (!ack(fd, s, pendingTaken, 0)) break;
                }
            } else if (h.type == hwproto::kFlush) {
                s.level = 0;
            } else {
                break;
            }
        }
        if (pending) mPending--;
        finish(fd);
    }

    struct Stream {
        bool positions = false;
        size_t frameBytes = 1;
        uint32_t rate = 0;
        double capacity = 0;
        double bytesPerSec = 0;
        double level = 0;
        bool started = false;
        Clock::time_point last;
    };

    bool holding() {
        std::lock_guard<std::mutex> l(mLock);
        return mHold;
    }

    double currentSpeed() {
        std::lock_guard<std::mutex> l(mLock);
        return mSpeed;
    }

    void drain(Stream& s) {
        auto now = Clock::now();
        if (s.started) {
            double dt = std::chrono::duration<double>(now - s.last).count();
            s.level = std::max(0.0, s.level - dt * s.bytesPerSec * currentSpeed());
        }
        s.last = now;
    }

    bool ack(int fd, const Stream& s, size_t taken, int status) {
        const bool sent = sendAck(fd, s, taken, status);
        if (sent) mAnswers++;
        return sent;
    }

    bool sendAck(int fd, const Stream& s, size_t taken, int status) {
        hwproto::MsgHeader a{hwproto::kWriteAck, static_cast<uint32_t>(taken), status, 0};
        if (!s.positions) return hwproto::writeFull(fd, &a, sizeof(a));
        // The level rounded up to whole frames, as of the last drain: what a client may count on.
        hwproto::OutputPosition pos{};
        pos.timeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(s.last.time_since_epoch())
                             .count();
        size_t frames = static_cast<size_t>(std::ceil(s.level / static_cast<double>(s.frameBytes)));
        pos.bufferedBytes = static_cast<uint32_t>(frames * s.frameBytes);
        double speed = currentSpeed();
        pos.playing = s.started && speed > 0 ? 1 : 0;
        pos.framesPerSecond = static_cast<double>(s.rate) * speed;
        hwproto::MsgHeader ph{hwproto::kPosition, sizeof(pos), 0, 0};
        uint8_t m[2 * sizeof(hwproto::MsgHeader) + sizeof(pos)];
        memcpy(m, &ph, sizeof(ph));
        memcpy(m + sizeof(ph), &pos, sizeof(pos));
        memcpy(m + sizeof(ph) + sizeof(pos), &a, sizeof(a));
        return hwproto::writeFull(fd, m, sizeof(m));
    }

    void finish(int fd) {
        ::shutdown(fd, SHUT_RDWR);
        mClosed++;
    }

    mutable std::mutex mLock;
    std::vector<hwproto::OpenRequest> mOpens;
    std::vector<Event> mEvents;
    std::vector<uint8_t> mReceived;
    int mRefuseOpens = 0;
    int mRefuseError = EBUSY;
    std::string mRefuseText;
    bool mFailWrite = false;
    int mFailStatus = 0;
    uint32_t mFailTaken = 0;
    bool mDropWrite = false;
    double mSpeed = 1.0;
    bool mPositions = true;
    bool mHold = false;
    bool mDropAll = false;
    std::atomic<int> mPending{0};
    std::atomic<int> mClosed{0};
    std::atomic<int> mAnswers{0};
};

}  // namespace quenvar::testing
