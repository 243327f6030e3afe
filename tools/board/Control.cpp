// The control socket: one command per line, one answer line each, from tests and from
// "quenvar-board ctl". Only the board's own user may connect: a command can make it read files.

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/board/BoardImpl.h"

namespace quenvar::board {

namespace {

// Runs text commands from a connected socket and writes back their answers. serveControl checks
// the peer, cuts the byte stream into lines and hands each to controlLine, which splits it into
// words, checks them and calls the board through owner or builds a JSON answer itself. Commands of
// one session run strictly in order, each answer being written before the next line is taken.
// Refused input is passed to addBadInput as well as answered with an "error: " text.
constexpr size_t kMaxControlLine = 4096;

}  // namespace

void Board::Impl::serveControl(Session* s) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // A failed credential lookup is refused just like a foreign uid. Root gets no exception unless
    // the board itself runs as root.
    if (getsockopt(s->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        addBadInput("control", "peer of another user refused");
        // The length is counted by hand and must change with the text, as for the long-line answer
        // below.
        hwproto::writeFull(s->fd, "error: permission denied\n", 25);
        return;
    }
    std::string buf;
    char chunk[1024];
    while (!stopping) {
        ssize_t n = read(s->fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        // End of input and read errors both leave the loop, so an unfinished last line is still
        // handled below.
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // One read may bring several commands or part of one; whatever follows the last newline
        // stays in buf for the next read.
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            // Drops the '\r' of a CRLF line end. A line left empty still goes to controlLine and
            // gets an error, so answers keep pace with lines.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string answer = controlLine(line) + "\n";
            if (!hwproto::writeFull(s->fd, answer.data(), answer.size())) return;
        }
        // Complete lines are already gone, so this measures only the unfinished one. It keeps buf
        // within 5120 bytes, the limit plus one chunk.
        if (buf.size() > kMaxControlLine) {
            addBadInput("control", "line too long");
            hwproto::writeFull(s->fd, "error: line too long\n", 21);
            return;
        }
    }
    if (!buf.empty() && !stopping) {  // a last line without its newline
        std::string answer = controlLine(buf) + "\n";
        hwproto::writeFull(s->fd, answer.data(), answer.size());
    }
}

// Returns the answer without its newline, which serveControl adds.
std::string Board::Impl::controlLine(const std::string& line) {
    std::vector<std::string> w;
    std::vector<size_t> at;  // where each word starts
    size_t p = 0;
    while (p < line.size()) {
        while (p < line.size() && isspace(static_cast<unsigned char>(line[p]))) ++p;
        size_t q = p;
        while (q < line.size() && !isspace(static_cast<unsigned char>(line[q]))) ++q;
        // Blanks at the end of the line yield no word, so w never holds an empty string.
        if (q > p) {
            w.push_back(line.substr(p, q - p));
            at.push_back(p);
        }
        p = q;
    }
    // The client gets only the reason; the record also quotes the line, cut to 80 characters.
    auto fail = [&](const std::string& why) {
        addBadInput("control", why + ": " + line.substr(0, 80));
        return "error: " + why;
    };
    // Takes a word only if all of it is a decimal integer that fits; otherwise *out keeps its
    // value.
    auto number = [](const std::string& s, long long* out) {
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0' || errno) return false;
        *out = v;
        return true;
    };
    // Checks that word i exists before reading it, so the commands below can call this ahead of
    // their own word count test.
    auto source = [&](size_t i, int* src) {
        long long v;
        if (w.size() <= i || !number(w[i], &v) || v < 0 || v >= kSourceCount) return false;
        *src = static_cast<int>(v);
        return true;
    };
    if (w.empty()) return fail("empty command");
    const std::string& cmd = w[0];
    int src;
    long long v;
    if (cmd == "help") {
        return "commands: signal SRC on|off; rate SRC HZ [gap|nogap]; content SRC "
               "KIND[,KEY=VALUE...] (KIND ramp|sine|wav|none; KEY rate|freq|level|file); "
               "refuse capture|playback|audio_out N; drop capture|playback|audio_out; fail "
               "capture|playback|audio_out N; "
               "corrupt SRC FRAMES; direct-output [FORMAT:RATE,...|FORMAT:none]; feature "
               "0|1|2|absent; state; report; shutdown";
    }
    if (cmd == "signal") {
        if (!source(1, &src) || w.size() != 3 || (w[2] != "on" && w[2] != "off"))
            return fail("usage: signal SRC on|off");
        return owner->setSignal(src, w[2] == "on") == 0 ? "ok" : fail("signal refused");
    }
    if (cmd == "rate") {
        // The order matters: the size tests come before w[2] and w[3] are read. The upper limit
        // also makes the cast to uint32_t lossless.
        if (!source(1, &src) || w.size() < 3 || w.size() > 4 || !number(w[2], &v) || v <= 0 ||
            v > 768000 || (w.size() == 4 && w[3] != "gap" && w[3] != "nogap"))
            return fail("usage: rate SRC HZ [gap|nogap]");
        bool gap = w.size() < 4 || w[3] == "gap";
        return owner->setRate(src, static_cast<uint32_t>(v), gap) == 0 ? "ok"
                                                                       : fail("rate refused");
    }
    if (cmd == "content") {
        if (!source(1, &src) || w.size() < 3) return fail("usage: content SRC CONTENT");
        SourceContent c;
        {
            // Parsing starts from the source's current settings, so "content 0 sine,level=0.5"
            // keeps its rate and frequency. The lock covers only this copy and is released before
            // setContent is called.
            std::lock_guard<std::mutex> l(lock);
            c = sources[src].content;
        }
        std::string why;
        // Passes the raw text from the third word on, not the split words, so blanks inside a file
        // path survive. In "content 1 wav file=/tmp/a b.wav" that text starts at offset 10.
        if (!parse_content(line.substr(at[2]), &c, &why)) return fail(why);
        return owner->setContent(src, c) == 0 ? "ok" : fail("content refused");
    }
    // *n is set only when the word is known, so callers must test the result before using it.
    auto node = [](const std::string& word, Node* n) {
        if (word == "capture")
            *n = Node::kCapture;
        else if (word == "playback")
            *n = Node::kPlayback;
        else if (word == "audio_out")
            *n = Node::kAudioOut;
        else
            return false;
        return true;
    };
    if (cmd == "refuse") {
        Node n;
        // The limit keeps the cast to int lossless; 0 is accepted.
        if (w.size() != 3 || !node(w[1], &n) || !number(w[2], &v) || v < 0 || v > 1000000)
            return fail("usage: refuse capture|playback|audio_out N");
        owner->refuseOpens(n, static_cast<int>(v));
        return "ok";
    }
    if (cmd == "drop") {
        Node n;
        if (w.size() != 2 || !node(w[1], &n)) return fail("usage: drop capture|playback|audio_out");
        return "ok dropped=" + std::to_string(owner->dropStreams(n));
    }
    if (cmd == "fail") {
        Node n;
        if (w.size() != 3 || !node(w[1], &n) || !number(w[2], &v) || v < 0 || v > 1000000)
            return fail("usage: fail capture|playback|audio_out N");
        owner->failNext(n, static_cast<int>(v));
        return "ok";
    }
    if (cmd == "corrupt") {
        if (!source(1, &src) || w.size() != 3 || !number(w[2], &v) || v < 0 ||
            v > (int64_t{1} << 40))
            return fail("usage: corrupt SRC FRAMES");
        int64_t frame = owner->corruptFrame(src, v);
        // A negative result means refusal; any other is the frame index reported to the client.
        if (frame < 0) return fail("corrupt refused");
        return "ok frame=" + std::to_string(frame);
    }
    if (cmd == "direct-output") {
        if (w.size() == 1) return "ok " + direct_outputs_text(owner->directOutputs());
        int32_t format = 0;
        std::vector<uint32_t> rates;
        std::string why;
        // With a wrong word count the parser never runs and why stays empty, which selects the
        // usage text over a parser message.
        if (w.size() != 2 || !parse_direct_output(w[1], &format, &rates, &why))
            return fail(why.empty() ? "usage: direct-output [FORMAT:RATE,...|FORMAT:none]" : why);
        if (owner->setDirectOutput(format, rates) != 0) return fail("direct-output refused");
        // Reads the outputs back after the change, so the answer shows the resulting set and not
        // an echo of the request.
        return "ok " + direct_outputs_text(owner->directOutputs());
    }
    if (cmd == "feature") {
        if (w.size() != 2) return fail("usage: feature 0|1|2|absent");
        int value;
        if (w[1] == "absent")
            value = kFeatureAbsent;
        else if (number(w[1], &v) && v >= 0 && v <= 1000)
            value = static_cast<int>(v);
        else
            return fail("usage: feature 0|1|2|absent");
        return owner->setFeatureProperty(value) == 0 ? "ok" : fail("feature refused");
    }
    if (cmd == "state" && w.size() == 1) {
        // stateJsonLocked is called with the lock held, while reportJson below is called without
        // it.
        std::lock_guard<std::mutex> l(lock);
        return stateJsonLocked();
    }
    if (cmd == "report" && w.size() == 1) return reportJson();
    if (cmd == "shutdown" && w.size() == 1) {
        // Only raises a flag, so this answer still goes out. The session's read loop watches
        // stopping, not this flag.
        shutdownRequested = true;
        return "ok";
    }
    // Also reached by state, report or shutdown when extra words follow, as in "state now".
    return fail("unknown command");
}

}  // namespace quenvar::board
