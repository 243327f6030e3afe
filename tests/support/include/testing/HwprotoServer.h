#pragma once

// The server side of one hwproto socket, for fakes of the nodes the board serves: it listens at
// a path, gives each connection a thread of its own, and on stop() wakes, joins and closes them
// all and removes the socket. A fake derives, answers one connection in serve(), and calls stop()
// in its own destructor (serve() must not run while the fake's members go away).

#include <fcntl.h>
#include <hwproto/hwproto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenvar::testing {

class HwprotoServer {
  public:
    HwprotoServer() = default;
    virtual ~HwprotoServer() { stop(); }

    // Listens at path, making its folders first. False when the socket cannot be made.
    bool listen(const std::string& path) {
        stop();
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        mListenFd = hwproto::listenUnix(path);
        if (mListenFd < 0) return false;
        if (::pipe2(mWake, O_CLOEXEC) < 0) {
            closeFd(mListenFd);
            return false;
        }
        mPath = path;
        mStopping = false;
        mAcceptThread = std::thread([this] { acceptLoop(); });
        return true;
    }

    // Ends every connection and joins its thread; the socket file is gone afterwards.
    void stop() {
        if (!mAcceptThread.joinable()) return;
        mStopping = true;
        char c = 'x';
        (void)!::write(mWake[1], &c, 1);
        mAcceptThread.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> g(mConnLock);
            for (int fd : mConnFds) ::shutdown(fd, SHUT_RDWR);
            threads.swap(mConnThreads);
        }
        for (auto& t : threads) t.join();
        closeFd(mListenFd);
        closeFd(mWake[0]);
        closeFd(mWake[1]);
        ::unlink(mPath.c_str());
    }

    bool listening() const { return mAcceptThread.joinable(); }
    const std::string& path() const { return mPath; }
    // Connections accepted whose serve() has not returned yet.
    size_t liveConnections() const {
        std::lock_guard<std::mutex> g(mConnLock);
        return mConnFds.size();
    }

    HwprotoServer(const HwprotoServer&) = delete;
    HwprotoServer& operator=(const HwprotoServer&) = delete;

  protected:
    // Answers one connection; the socket is closed when it returns. number counts from 1.
    virtual void serve(int fd, int number) = 0;

    bool stopping() const { return mStopping; }

    // Waits until fd is readable (or hung up); false once the server stops.
    bool waitReadable(int fd) const {
        pollfd fds[2] = {{fd, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || (fds[1].revents & POLLIN)) return false;
            if (fds[0].revents) return true;
        }
    }

    // Reads exactly len bytes; false when the server stops or the peer goes away.
    bool recvFull(int fd, void* buf, size_t len) const {
        auto* p = static_cast<uint8_t*>(buf);
        while (len > 0) {
            if (!waitReadable(fd)) return false;
            ssize_t n = ::recv(fd, p, len, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }

    // The reply that accepts req as asked.
    static hwproto::OpenReply acceptReply(const hwproto::OpenRequest& req) {
        hwproto::OpenReply reply{};
        reply.magic = hwproto::kMagic;
        reply.channels = req.channels;
        reply.rate = req.rate;
        reply.format = req.format;
        reply.periodSize = req.periodSize;
        reply.periodCount = req.periodCount;
        return reply;
    }

  private:
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    void acceptLoop() {
        int number = 0;
        while (waitReadable(mListenFd)) {
            int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> g(mConnLock);
            mConnFds.push_back(fd);
            mConnThreads.emplace_back([this, fd, n = ++number] {
                serve(fd, n);
                std::lock_guard<std::mutex> g2(mConnLock);
                mConnFds.erase(std::find(mConnFds.begin(), mConnFds.end(), fd));
                ::close(fd);
            });
        }
    }

    std::string mPath;
    int mListenFd = -1;
    int mWake[2] = {-1, -1};
    std::atomic<bool> mStopping{false};
    std::thread mAcceptThread;

    mutable std::mutex mConnLock;
    std::vector<int> mConnFds;
    std::vector<std::thread> mConnThreads;
};

}  // namespace quenvar::testing
