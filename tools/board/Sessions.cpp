// The stream nodes' sockets: accepting clients, one thread per session, the open handshake
// (accept, refine or refuse), the nodes that take one stream at a time, and scripted faults.

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "tools/board/BoardImpl.h"

namespace quenvar::board {

namespace {

constexpr int kOpenTimeoutMs = 5000;  // a client that connects and says nothing is dropped
// The nodes play the card's DMA and the audio server's playback thread, which on a device run
// above the service's stage threads (-16): under load they must not be what falls behind.
constexpr int kNodeNice = -19;

std::string requestJson(const hwproto::OpenRequest& r) {
    Json j;
    j.beginObject().field("kind", r.kind).field("card", r.card).field("device", r.device);
    j.field("channels", r.channels).field("rate", r.rate).field("format", r.format);
    j.field("period_size", r.periodSize).field("period_count", r.periodCount);
    j.field("channel_mask", r.channelMask).field("flags", r.flags).field("session", r.session);
    j.endObject();
    return j.str();
}

}  // namespace

// Reads up to len bytes, waiting at most timeoutMs (< 0: for ever) for each piece. Returns the
// number of bytes read; fewer than len means EOF, an error or the timeout. It waits in poll, not
// in read: a reader blocked in read() is also woken each time the peer frees send space.
size_t read_some(int fd, void* buf, size_t len, int timeoutMs) {
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < len) {
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = read(fd, p + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

uint32_t clamp_u32(uint32_t v, uint32_t lo, uint32_t hi) {
    return std::min(std::max(v, lo), hi);
}

int Board::Impl::createCaptureNode() {
    int fd = hwproto::listenUnix(path(capture_node_path(cfg.boardCard).c_str()));
    if (fd < 0) return fd;
    nodes[node_index(Node::kCapture)].listenFd = fd;
    return 0;
}

void Board::Impl::acceptLoop() {
    while (!stopping) {
        std::vector<pollfd> fds;
        std::vector<int> which;  // Node index, or 3 for control
        fds.push_back({workers.wakeFd, POLLIN, 0});
        which.push_back(-1);
        {
            std::lock_guard<std::mutex> l(lock);
            for (int i = 0; i < 3; ++i) {
                if (nodes[i].listenFd >= 0) {
                    fds.push_back({nodes[i].listenFd, POLLIN, 0});
                    which.push_back(i);
                }
            }
        }
        if (controlFd >= 0) {
            fds.push_back({controlFd, POLLIN, 0});
            which.push_back(3);
        }
        int r = poll(fds.data(), fds.size(), 100);
        if (stopping) break;
        reapSessions(false);
        if (r <= 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            ssize_t n = read(workers.wakeFd, &v, sizeof(v));
            (void)n;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (which[i] == 3) {
                spawnSession(c, Node::kCapture, true);
            } else {
                spawnSession(c, static_cast<Node>(which[i]), false);
            }
        }
    }
}

void Board::Impl::spawnSession(int fd, Node node, bool control) {
    auto s = std::make_unique<Session>();
    s->fd = fd;
    s->node = node;
    s->control = control;
    Session* raw = s.get();
    std::lock_guard<std::mutex> l(sessions.lock);
    raw->thread = std::thread([this, raw] {
        serveSession(raw);
        shutdown(raw->fd, SHUT_RDWR);  // the peer sees the end now; the reaper closes it
        raw->done = true;
    });
    sessions.list.push_back(std::move(s));
}

// Only here is a session's descriptor closed, after its thread has ended, so stop() can never
// shut down a descriptor number that was reused.
void Board::Impl::reapSessions(bool all) {
    std::vector<std::unique_ptr<Session>> finished;
    {
        std::lock_guard<std::mutex> l(sessions.lock);
        for (auto it = sessions.list.begin(); it != sessions.list.end();) {
            if (all && !(*it)->done) shutdown((*it)->fd, SHUT_RDWR);
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = sessions.list.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : finished) {
        if (s->thread.joinable()) s->thread.join();
        close(s->fd);
    }
}

void Board::Impl::recordOpen(const char* name, const hwproto::OpenRequest& req,
                             const hwproto::OpenReply* refined, int err, const std::string& text,
                             int id) {
    Json j;
    j.field("node", name).field("id", id).key("requested").raw(requestJson(req));
    j.key("refined");
    if (refined) {
        j.beginObject().field("channels", refined->channels).field("rate", refined->rate);
        j.field("format", refined->format).field("period_size", refined->periodSize);
        j.field("period_count", refined->periodCount).endObject();
    } else {
        j.raw("null");
    }
    j.field("error", err).field("text", text);
    std::lock_guard<std::mutex> l(lock);
    addEvent("open", j.str());
}

void Board::Impl::refuse(Session* s, const char* name, const hwproto::OpenRequest& req, int err,
                         const std::string& text) {
    hwproto::OpenReply reply{};
    reply.magic = hwproto::kMagic;
    reply.error = err;
    hwproto::setText(reply, text.c_str());
    hwproto::writeFull(s->fd, &reply, sizeof(reply));
    recordOpen(name, req, nullptr, err, text, 0);
}

bool Board::Impl::readOpen(Session* s, const char* name, hwproto::OpenRequest* req) {
    size_t got = read_some(s->fd, req, sizeof(*req), kOpenTimeoutMs);
    if (got < sizeof(*req)) {
        if (!stopping)
            addBadInput(name, "truncated open request (" + std::to_string(got) + " of " +
                                      std::to_string(sizeof(*req)) + " bytes)");
        return false;
    }
    if (!hwproto::validRequest(*req)) {
        addBadInput(name, "malformed open request");
        refuse(s, name, *req, EPROTO, "malformed open request");
        return false;
    }
    return true;
}

void Board::Impl::serveSession(Session* s) {
    if (s->control) {
        serveControl(s);
        return;
    }
    // Period boundaries are slept to; the default 50 us timer slack would show in the rates.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    // Without the right to raise it (not root) the node runs at the default, as before.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kNodeNice);
    hwproto::OpenRequest req{};
    const char* name = node_name(s->node);
    if (!readOpen(s, name, &req)) return;
    if (s->node == Node::kCapture) {
        serveCapture(s, req);
    } else {
        serveOutput(s, req);
    }
}

bool Board::Impl::consumeRefusal(Node node) {
    std::lock_guard<std::mutex> l(lock);
    int& n = nodes[node_index(node)].faults.refuseOpens;
    if (n <= 0) return false;
    --n;
    return true;
}

bool Board::Impl::consumeIoFailure(Node node) {
    std::lock_guard<std::mutex> l(lock);
    int& n = nodes[node_index(node)].faults.failIo;
    if (n <= 0) return false;
    --n;
    addEvent("io_failed", "\"node\":" + Json::quote(node_name(node)));
    return true;
}

int Board::Impl::dropStreams(Node node) {
    int dropped = 0;
    {
        std::lock_guard<std::mutex> l(sessions.lock);
        for (auto& s : sessions.list) {
            if (s->control || s->node != node || s->done) continue;
            // The session still owns the descriptor: shut down, never closed, from here.
            s->dropped = true;
            shutdown(s->fd, SHUT_RDWR);
            ++dropped;
        }
    }
    std::lock_guard<std::mutex> l(lock);
    addEvent("drop", "\"node\":" + Json::quote(node_name(node)) +
                             ",\"streams\":" + std::to_string(dropped));
    return dropped;
}

bool Board::Impl::claimNode(Node node, int fd) {
    std::unique_lock<std::mutex> l(lock);
    NodeSlot& slot = nodes[node_index(node)];
    bool& busy = slot.busy;
    int holder = slot.holderFd;
    if (busy && holder >= 0) {
        // A device closed by its client is free at once, as with ALSA; the holder's session
        // may just not have seen the close yet.
        pollfd p{holder, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            nodeFreed.wait_for(l, std::chrono::seconds(2), [&] { return !busy || stopping; });
    }
    if (busy) {
        addEvent("busy", "\"node\":" + Json::quote(node_name(node)));
        return false;
    }
    busy = true;
    slot.holderFd = fd;
    return true;
}

void Board::Impl::releaseNode(Node node) {
    std::lock_guard<std::mutex> l(lock);
    nodes[node_index(node)].busy = false;
    nodes[node_index(node)].holderFd = -1;
    nodeFreed.notify_all();
}

void Board::Impl::closeSession(Session* s, const char* name, int id, const std::string& reason) {
    std::string why = stopping ? "board stopped" : s->dropped ? "dropped" : reason;
    std::lock_guard<std::mutex> l(lock);
    addEvent("close", "\"node\":" + Json::quote(name) + ",\"id\":" + std::to_string(id) +
                              ",\"reason\":" + Json::quote(why));
}

}  // namespace quenvar::board
