// What the board tells: events with monotonic timestamps, bad input, the state and the JSON
// report of every command, stream and output statistic.

#include <time.h>

#include "tools/board/BoardImpl.h"

namespace quenvar::board {

namespace {

// Turns the board's shared state into JSON text and into copies of the stream statistics. Events
// are stored in the journal as finished JSON objects, and reportJson later splices them in
// unchanged beside the state, the commands and the per-stream figures. The board lock guards the
// journal and the driver state, while each stream record has a lock of its own. Functions that
// need both copy the list of shared pointers under the board lock, release it, and only then lock
// the records one at a time. addEvent and stateJsonLocked take no lock themselves: the caller must
// already hold the board lock.
constexpr size_t kMaxEvents = 100000;

// Writes one complete object from a copy of the statistics, so no lock is needed while the text is
// built.
void outputStatsJson(Json& j, const OutputStats& s) {
    j.beginObject().field("id", s.id).field("node", node_name(s.node)).field("open", s.open);
    j.field("rate", s.rate).field("channels", s.channels).field("format", s.format);
    j.field("buffer_frames", s.bufferFrames);
    j.field("frames_received", static_cast<unsigned long long>(s.framesReceived));
    j.field("frames_played", static_cast<unsigned long long>(s.framesPlayed));
    j.field("bit_exact_frames", static_cast<unsigned long long>(s.bitExactFrames));
    j.field("mismatched_frames", static_cast<unsigned long long>(s.mismatchedFrames));
    j.field("silent_frames", static_cast<unsigned long long>(s.silentFrames));
    j.field("discontinuities", static_cast<unsigned long long>(s.discontinuities));
    j.field("content", s.positionTone ? "position" : "ramp");
    // These two keys exist only for the position tone, so a reader of the report must look at
    // "content" before expecting them.
    if (s.positionTone) {
        j.field("between_frames", static_cast<unsigned long long>(s.betweenFrames));
        j.field("glitches", static_cast<unsigned long long>(s.glitches));
    }
    j.field("frames_while_muted", static_cast<unsigned long long>(s.framesWhileMuted));
    j.field("underruns", static_cast<unsigned long long>(s.underruns));
    j.field("capture_overruns", static_cast<unsigned long long>(s.captureOverruns));
    j.field("bitstream_frames_unmuted", static_cast<unsigned long long>(s.bitstreamFramesUnmuted));
    j.key("bitstream_bursts").beginObject();
    j.field("exact", static_cast<unsigned long long>(s.bitstreamBurstsExact));
    j.field("altered", static_cast<unsigned long long>(s.bitstreamBurstsAltered));
    j.field("stray_frames", static_cast<unsigned long long>(s.bitstreamStrayFrames));
    // At least one exact burst is required, so an output that carried no bursts reports false
    // rather than a hollow true. Three exact bursts with one stray frame also give false.
    j.field("bit_exact", s.bitstreamBurstsExact > 0 && s.bitstreamBurstsAltered == 0 &&
                                 s.bitstreamStrayFrames == 0);
    j.endObject();
    j.key("latency_ms").beginObject();
    j.field("frames", static_cast<unsigned long long>(s.latency.count));
    j.field("min", s.latency.minMs).field("mean", s.latency.meanMs).field("max", s.latency.maxMs);
    j.endObject();
    if (!s.wavPath.empty()) j.field("wav", s.wavPath);
    j.endObject();
}

}  // namespace

// The monotonic clock does not jump when the wall time is set, so differences between two readings
// stay meaningful. Seconds are widened before the multiplication: 12 s and 5 ns give 12000000005.
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Returns string literals, so the pointer stays valid for the whole run. The names also serve as
// keys in the "refuse" and "fail_io" objects, so changing one changes the report's layout.
const char* node_name(Node n) {
    switch (n) {
        case Node::kCapture:
            return "capture";
        case Node::kPlayback:
            return "playback";
        case Node::kAudioOut:
            return "audio_out";
    }
    return "?";
}

// Two digits per byte, high half first: 0x1f becomes "1f". The loop variable is unsigned because a
// negative char would index before the digit table.
std::string Board::Impl::hex_bytes(const std::string& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Building from c_str() stops at the first NUL, so the bytes "AB\0CD" give "AB". The report puts
// bytes_hex and length beside this text, which keep whatever followed the NUL.
std::string Board::Impl::command_text(const std::string& b) {
    return std::string(b.c_str());
}

// The caller holds the board lock. fieldsJson is a run of JSON members without the outer braces,
// such as "id":3, and is pasted in as it is, so callers must quote their own strings.
void Board::Impl::addEvent(const std::string& type, const std::string& fieldsJson) {
    // At the limit new events are dropped and the earliest ones kept.
    if (journal.events.size() >= kMaxEvents) return;
    // One reading feeds both t_ms and mono_ns, so the two describe the same instant.
    int64_t t = now_ns();
    std::string e = "{\"t_ms\":" + std::to_string(sinceStartMs(t)) +
                    ",\"mono_ns\":" + std::to_string(t) + ",\"type\":" + Json::quote(type);
    if (!fieldsJson.empty()) e += "," + fieldsJson;
    e += "}";
    journal.events.push_back(std::move(e));
}

// Takes the board lock itself, and std::mutex is not recursive, so a caller must not already hold
// it. The entry goes into the bad input list even when addEvent drops the matching event at its
// limit.
void Board::Impl::addBadInput(const std::string& socket, const std::string& what) {
    std::lock_guard<std::mutex> l(lock);
    journal.badInput.push_back(socket + ": " + what);
    addEvent("bad_input", "\"socket\":" + Json::quote(socket) + ",\"what\":" + Json::quote(what));
}

std::string Board::Impl::stateJsonLocked() const {
    Json j;
    int64_t now = now_ns();
    j.beginObject();
    j.field("root", rootDir).field("t_ms", static_cast<long long>(sinceStartMs(now)));
    const DriverState& d = driver;
    j.field("muted", d.muted).field("active_source", d.active).field("source_in_state", d.shown);
    j.field("pending_source", d.pendingSource);
    j.field("playback_state", d.files[kPlaybackState].value);
    j.field("audio_state", d.files[kAudioState].value);
    // An absent feature is reported as null, which keeps it distinct from a feature whose value is
    // 0.
    j.key("feature");
    if (d.feature == kFeatureAbsent)
        j.raw("null");
    else
        j.value(d.feature);
    j.field("card", cfg.boardCard).field("card_visible", d.cardVisible);
    j.field("capture_clock_hz", timeline.rate())
            .field("capture_busy", nodes[node_index(Node::kCapture)].busy);
    // These are the refusals still to come, not a history: consumeRefusal counts the number down
    // with each open it refuses.
    j.key("refuse").beginObject();
    for (int i = 0; i < kNodeCount; ++i)
        j.field(node_name(static_cast<Node>(i)), nodes[i].faults.refuseOpens);
    j.endObject();
    j.key("fail_io").beginObject();
    for (int i = 0; i < kNodeCount; ++i)
        j.field(node_name(static_cast<Node>(i)), nodes[i].faults.failIo);
    j.endObject();
    j.key("sources").beginArray();
    for (int i = 0; i < kSourceCount; ++i) {
        const Source& s = sources[i];
        j.beginObject().field("source", i).field("content", content_kind_name(s.content.kind));
        j.field("rate", s.content.rate).field("signal", s.signal);
        // Worked out for the same instant as t_ms above, whereas "signal" is the stored setting.
        j.field("present", effectiveSignalLocked(i, now));
        if (s.content.kind == ContentKind::kSine)
            j.field("freq", s.content.sineHz).field("level", s.content.sineLevel);
        if (s.content.kind == ContentKind::kWav) j.field("file", s.content.wavPath);
        if (s.content.kind == ContentKind::kIec61937) {
            const IecBurstShape shape = iec61937_shape(s.content);
            j.field("type", shape.type).field("period", shape.period);
            j.field("payload", shape.payloadBytes);
        }
        j.endObject();
    }
    j.endArray().endObject();
    return j.str();
}

// The state, commands and events come from one hold of the board lock, but stream figures are read
// afterwards, so they can be slightly newer than the state printed above them.
std::string Board::Impl::reportJson() const {
    std::vector<std::shared_ptr<OutputRecord>> outs;
    std::vector<std::shared_ptr<CaptureRecord>> caps;
    Json j;
    j.beginObject();
    {
        std::lock_guard<std::mutex> l(lock);
        j.key("state").raw(stateJsonLocked());
        j.key("commands").beginArray();
        for (const auto& c : driver.commands) {
            j.beginObject().field("mono_ns", static_cast<long long>(c.timeNs));
            j.field("t_ms", static_cast<long long>(sinceStartMs(c.timeNs)));
            j.field("kind", c.kind).field("text", command_text(c.bytes));
            j.field("bytes_hex", hex_bytes(c.bytes));
            j.field("length", static_cast<unsigned long>(c.bytes.size()));
            j.field("value", c.value).field("applied", c.applied).endObject();
        }
        j.endArray();
        j.key("events").beginArray();
        // Each event is already a complete JSON object and goes in raw, while the bad input
        // entries below are plain text and go in as values.
        for (const auto& e : journal.events) j.raw(e);
        j.endArray();
        j.key("bad_input").beginArray();
        for (const auto& b : journal.badInput) j.value(b);
        j.endArray();
        // The copied shared pointers keep the records alive after the board lock is released.
        outs = journal.outputs;
        caps = journal.captures;
    }
    j.key("captures").beginArray();
    for (const auto& c : caps) {
        CaptureStats s;
        {
            std::lock_guard<std::mutex> l(c->lock);
            s = c->stats;
        }
        j.beginObject().field("id", s.id).field("open", s.open).field("rate", s.rate);
        j.field("channels", s.channels).field("format", s.format);
        j.field("period_size", s.periodSize).field("period_count", s.periodCount);
        j.field("frames_delivered", static_cast<unsigned long long>(s.framesDelivered));
        j.field("overruns", static_cast<unsigned long long>(s.overruns));
        j.field("lost_periods", static_cast<unsigned long long>(s.lostPeriods)).endObject();
    }
    j.endArray();
    j.key("outputs").beginArray();
    for (const auto& o : outs) {
        OutputStats s;
        {
            std::lock_guard<std::mutex> l(o->lock);
            s = o->stats;
            // While a stream is open its overruns are derived from the board's running total: a
            // base of 4 and a total of 7 give 3. A closed stream keeps the figure stored in its
            // record.
            if (s.open) s.captureOverruns = totalOverruns - o->overrunBase;
        }
        outputStatsJson(j, s);
    }
    j.endArray().endObject();
    return j.str();
}

std::vector<OutputStats> Board::Impl::outputStats() const {
    std::vector<std::shared_ptr<OutputRecord>> outs;
    {
        std::lock_guard<std::mutex> l(lock);
        outs = journal.outputs;
    }
    std::vector<OutputStats> result;
    for (const auto& o : outs) {
        std::lock_guard<std::mutex> l(o->lock);
        result.push_back(o->stats);
        // Corrects only the copy in the result; the record itself is left as it was.
        if (o->stats.open) result.back().captureOverruns = totalOverruns - o->overrunBase;
    }
    return result;
}

// Returns one entry per output in journal order, including outputs with no new measurements, and
// starts a new window for each. A second caller would therefore see only what arrived since the
// first call.
std::vector<LatencyStats> Board::Impl::takeLatencyWindows() {
    std::vector<std::shared_ptr<OutputRecord>> outs;
    {
        std::lock_guard<std::mutex> l(lock);
        outs = journal.outputs;
    }
    std::vector<LatencyStats> result;
    for (const auto& o : outs) {
        std::lock_guard<std::mutex> l(o->lock);
        LatencyStats w = o->window;
        // Inside a window meanMs holds a running sum, so a sum of 30 over 3 frames becomes a mean
        // of 10. An empty window skips the division by zero.
        if (w.count > 0) w.meanMs /= static_cast<double>(w.count);
        result.push_back(w);
        // Reset under the same lock as the copy, so no measurement falls between two windows or is
        // counted in both.
        o->window = LatencyStats();
    }
    return result;
}

// Copies each record under its own lock, so the figures of one stream belong together, though
// different streams are read at slightly different moments.
std::vector<CaptureStats> Board::Impl::captureStats() const {
    std::vector<std::shared_ptr<CaptureRecord>> caps;
    {
        std::lock_guard<std::mutex> l(lock);
        caps = journal.captures;
    }
    std::vector<CaptureStats> result;
    for (const auto& c : caps) {
        std::lock_guard<std::mutex> l(c->lock);
        result.push_back(c->stats);
    }
    return result;
}

}  // namespace quenvar::board
