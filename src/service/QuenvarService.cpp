// Passes client calls to the cast manager under one lock and renders the state of the service and
// its pipeline as text for dumps. instantiate() registers the service first and builds the
// pipeline while still holding that lock, so early calls wait. Each call leaves its outcome in
// atomics, which dumpText() reads together with the pipeline's counters without the lock; one dump
// can therefore show values from slightly different moments. dump() gets its text from dumpFor(),
// which handles the arguments and adds dumpText().
#define LOG_TAG "QuenvarService"
#include "service/QuenvarService.h"

#include <binder/IServiceManager.h>
#include <errno.h>
#include <system/audio.h>
#include <unistd.h>
#include <utils/Log.h>
#include <utils/String16.h>

#include <string>
#include <utility>

#include "cast/TevCastManager.h"
#include "frames/DataFrameQueue.h"
#include "platform/audio_format_name.h"
#include "platform/clock.h"
#include "platform/stage_stats.h"
#include "render/Iec61937Detector.h"

using android::binder::Status;

namespace {

// Never returns null, so the result can go straight into a %s.
const char* formatName(int64_t format) {
    const char* name = android::pcm_format_name(format);
    return name != nullptr ? name : "other";
}

// Widens the counter to the exact type that %llu expects in the variadic calls below.
unsigned long long n(const android::StatCounter& c) {
    return static_cast<unsigned long long>(c.get());
}

// Both times are in microseconds: 2,500,000 apart gives 2.5 s.
double ageSeconds(int64_t thenUs, int64_t nowUs) {
    return static_cast<double>(nowUs - thenUs) / 1e6;
}

// The caller passes the current time in, so all ages in one dump count from the same moment.
void appendLastError(android::String8* out, const char* stage, const android::StatError& error,
                     int64_t nowUs) {
    std::string text;
    int64_t timeUs = 0;
    if (error.get(&text, &timeUs)) {
        out->appendFormat("  %s last error: \"%s\", %.1f s ago\n", stage, text.c_str(),
                          ageSeconds(timeUs, nowUs));
    } else {
        out->appendFormat("  %s last error: none\n", stage);
    }
}

// Which of the board's state files could not be opened: casting cannot go on without them,
// whatever the answer to the start was.
void appendStateFiles(android::String8* out, uint32_t missing) {
    using android::TevCastManager;
    if (missing == 0) {
        out->append("  state files: all open\n");
        return;
    }
    out->appendFormat("  state files: missing %s (tried again while casting)\n",
                      TevCastManager::stateFileNames(missing).c_str());
}

// A queue that the view does not have gets no line. Each pair is the present depth, then the
// bound.
void appendQueue(android::String8* out, const char* name, const DataFrameQueue* q) {
    if (q == nullptr) return;
    out->appendFormat("  queue %s: %llu / %llu frames, %llu / %llu bytes\n", name,
                      static_cast<unsigned long long>(q->depthFrames()),
                      static_cast<unsigned long long>(q->frameBound()),
                      static_cast<unsigned long long>(q->depthBytes()),
                      static_cast<unsigned long long>(q->byteBound()));
}

// Measured by the renderer before each write: what waits for the sink and what the sink holds,
// from the platform's own position calls.
void appendMeasuredLatency(android::String8* out, const android::RendererStats::Latency& lat,
                           int64_t nowUs) {
    // The values are kept in microseconds: 42500 prints as 42.5 ms.
    auto msOf = [](const android::StatValue& v) { return v.get() / 1000.0; };
    out->appendFormat(
            "  latency: %.1f ms (queue %.1f ms, sink %.1f ms), target %.1f ms (floor %.1f "
            "ms, margin %.1f ms, delay %.0f ms)\n",
            msOf(lat.totalUs), msOf(lat.queueUs), msOf(lat.sinkUs), msOf(lat.targetUs),
            msOf(lat.floorUs), msOf(lat.marginUs), msOf(lat.delayUs));
    char offset[48];
    // Zero is a valid offset, so a separate flag tells whether it is known. The value is in tenths
    // of a ppm: -123 prints as "-12.3 ppm".
    if (lat.offsetKnown.get() != 0) {
        snprintf(offset, sizeof(offset), "%+.1f ppm", lat.offsetPpmX10.get() / 10.0);
    } else {
        snprintf(offset, sizeof(offset), "not known yet");
    }
    out->appendFormat("  drift control: output clock %s, %s for %.1f s\n", offset,
                      lat.resampling.get() != 0 ? "resampled" : "passing untouched",
                      ageSeconds(lat.sinceUs.get(), nowUs));
}

// The locked stream and its latency: measured by the renderer where it knows the sink's fill,
// else estimated from the queues.
void appendStream(android::String8* out, const android::TevCastPipelineView& view, int64_t nowUs) {
    // The caller must have checked that view.reader is set; the other members may be null and are
    // tested here.
    const android::ReaderStats& r = *view.reader;
    const int64_t rate = r.lockedRate.get();
    const int64_t format = r.format.get();
    if (rate > 0) {
        out->appendFormat("  stream: locked %lld Hz, format %lld (%s), generation %llu\n",
                          static_cast<long long>(rate), static_cast<long long>(format),
                          formatName(format), n(r.streams));
    } else {
        out->appendFormat("  stream: no rate locked, generation %llu\n", n(r.streams));
    }
    // Gives 0 for formats without a fixed sample size. The estimate below requires more than 0,
    // which also keeps its division from dividing by zero.
    const size_t sampleBytes = audio_bytes_per_sample(static_cast<audio_format_t>(format));
    const android::RendererStats::Latency* lat =
            view.renderer != nullptr ? &view.renderer->latency : nullptr;
    // A measurement wins over the estimate, because it includes what the sink holds.
    if (rate > 0 && lat != nullptr && lat->known.get() != 0) {
        appendMeasuredLatency(out, *lat, nowUs);
    } else if (rate > 0 && sampleBytes > 0 && view.input != nullptr && view.output != nullptr) {
        // Stereo capture: what waits in the queues plus the period being read.
        const uint64_t queuedFrames =
                (view.input->depthBytes() + view.output->depthBytes()) / (sampleBytes * 2);
        // With 16-bit samples a stereo frame is 4 bytes, so 19200 queued bytes are 4800 frames. A
        // period of 480 makes 5280, which at 48000 Hz is 110.0 ms.
        const uint64_t frames = queuedFrames + static_cast<uint64_t>(r.periodFrames.get());
        out->appendFormat(
                "  latency: about %.1f ms (queued audio and one capture period, "
                "the sink's buffer not included)\n",
                static_cast<double>(frames) * 1000.0 / static_cast<double>(rate));
    } else {
        out->append("  latency: unknown\n");
    }
}

void appendReader(android::String8* out, const android::ReaderStats& r, int64_t nowUs) {
    out->appendFormat("  reader: periods read %llu, frames out %llu, read errors %llu\n",
                      n(r.periodsRead), n(r.framesOut), n(r.readErrors));
    // The total is summed from the three causes. Each counter is read twice, so a re-detection in
    // between can make the total differ from its parts.
    out->appendFormat(
            "  reader re-detections: %llu (signal loss %llu, full queue %llu, rate change "
            "%llu)\n",
            n(r.redetectSignalLoss) + n(r.redetectQueueFull) + n(r.redetectRateChange),
            n(r.redetectSignalLoss), n(r.redetectQueueFull), n(r.redetectRateChange));
    appendLastError(out, "reader", r.lastError, nowUs);
}

void appendProcessor(android::String8* out, const android::ProcessorStats& p, int64_t nowUs) {
    out->appendFormat("  processor: frames in %llu, frames out %llu, dropped %llu\n", n(p.framesIn),
                      n(p.framesOut), n(p.framesDropped));
    appendLastError(out, "processor", p.lastError, nowUs);
}

void appendRenderer(android::String8* out, const android::RendererStats& r, int64_t nowUs) {
    out->appendFormat(
            "  renderer: frames in %llu, frames out %llu, underruns %llu, write errors "
            "%llu\n",
            n(r.framesIn), n(r.framesOut), n(r.underruns), n(r.writeErrors));
    out->appendFormat("  renderer sink: opened %llu, failed %llu, reopened %llu\n", n(r.sinkOpens),
                      n(r.sinkOpenFailures), n(r.sinkReopens));
    // 0 stands for PCM, so a detected type is stored one higher: a stored 2 is the detector's type
    // 1.
    const int64_t bitstream = r.bitstreamType.get();
    if (bitstream == 0) {
        out->append("  input: PCM\n");
    } else {
        const char* name = Iec61937Detector::typeName(static_cast<int>(bitstream - 1));
        out->appendFormat("  input: compressed bitstream (IEC 61937, %s), %s\n",
                          name != nullptr ? name : "unknown type",
                          r.bitstreamPassThrough.get() != 0 ? "passed through" : "muted");
    }
    appendLastError(out, "renderer", r.lastError, nowUs);
    std::string why;
    int64_t whenUs = 0;
    if (r.lastSinkError.get(&why, &whenUs)) {
        out->appendFormat("  last sink error: \"%s\", %.1f s ago\n", why.c_str(),
                          ageSeconds(whenUs, nowUs));
    } else {
        out->append("  last sink error: none\n");
    }
}

const char* const kDumpUsage =
        "usage: dumpsys quenvar [-a] [-h]\n"
        "  (none), -a  the service's state: casting, the source, the stream and its latency,\n"
        "              each stage's counters and last error, the last sink error, the queues\n"
        "  -h, --help  this text\n";

}  // namespace

// If registration fails no pipeline is built, so the destructor finds mManager null and has
// nothing to stop.
bool QuenvarService::instantiate() {
    android::sp<android::IServiceManager> sm = android::defaultServiceManager();
    android::sp<QuenvarService> service = new QuenvarService(Unbuilt{});
    android::status_t status;
    {
        // A call that reaches the service before its pipeline exists waits here for it.
        android::Mutex::Autolock lock(service->mLock);
        // The false keeps isolated processes from getting the service; the flag places it among
        // the dumps of default priority.
        status = sm->addService(android::String16("quenvar"), service, false,
                                android::IServiceManager::DUMP_FLAG_PRIORITY_DEFAULT);
        ALOGD("addService : %d", status);
        // Must stay under the lock: clients can find the service once it is added, and the call
        // methods use mManager without a null check.
        if (status == android::OK) service->buildPipeline();
    }
    return status == android::OK;
}

// Builds the pipeline at once and registers nothing. No lock is needed, as no other thread can
// have the object yet.
QuenvarService::QuenvarService() : QuenvarService(Unbuilt{}) {
    buildPipeline();
}

QuenvarService::QuenvarService(Unbuilt) : mManager(nullptr) {}

// Takes no lock itself; instantiate() already holds mLock here. mBuilt must be set last, because a
// dump that sees it true uses mManager without the lock, and setting it earlier would let the dump
// meet a null or unstarted manager.
void QuenvarService::buildPipeline() {
    mManager = new android::TevCastManager();
    mManager->init();
    mManager->start();
    mBuilt = true;
}

QuenvarService::~QuenvarService() {
    if (mManager != nullptr) mManager->stop();
    mManager.clear();
}

Status QuenvarService::startCast() {
    android::Mutex::Autolock lock(mLock);
    mManager->startCast();
    // Changes only after the manager's call has returned, so a dump taken during a slow start
    // still shows the former state.
    mCasting = true;
    return Status::ok();
}

Status QuenvarService::stopCast() {
    android::Mutex::Autolock lock(mLock);
    mManager->stopCast();
    mCasting = false;
    return Status::ok();
}

// The manager's code goes back through *result with an ok status, so a refused switch reaches the
// client as a number and not as a binder error.
Status QuenvarService::setSourceIn(int32_t source, int32_t* result) {
    android::Mutex::Autolock lock(mLock);
    *result = mManager->setSourceIn(source);
    mLastRequest = source;
    mLastResult = *result;
    // Stored after the request and the result: dumpText() tests this time first, so it never shows
    // the first switch before both are in place.
    mLastSwitchUs = android::system_clock().nowUs();
    // A failed switch leaves the last confirmed source standing.
    if (*result == 0) mActiveSource = source;
    return Status::ok();
}

android::String8 QuenvarService::dumpText() {
    using android::String8;
    const int64_t nowUs = android::system_clock().nowUs();
    String8 out;
    out.append("quenvar:\n");
    // This test has to come before mManager is touched, since a dump can arrive between
    // registration and the end of the build.
    if (!mBuilt) {
        out.append("  starting\n");
        return out;
    }
    // Pointers in the view may be null; a stage that is absent has its section left out.
    const android::TevCastPipelineView view = mManager->pipelineView();
    out.appendFormat("  casting: %s\n", mCasting ? "yes" : "no");
    // Copied to a plain int, because an atomic cannot be passed through variadic arguments.
    const int active = mActiveSource;
    // The two can differ: active stays -1 until a switch through this service is confirmed, while
    // the board's value comes from the manager.
    out.appendFormat("  source: active %d, board %d\n", active, mManager->boardSourceIn());
    appendStateFiles(&out, mManager->missingStateFiles());
    const int64_t switchUs = mLastSwitchUs;
    if (switchUs != 0) {
        const int result = mLastResult;
        out.appendFormat("  last switch: to %d, %s (%d), %.1f s ago\n", mLastRequest.load(),
                         result == 0 ? "confirmed" : "not confirmed by the board", result,
                         ageSeconds(switchUs, nowUs));
    }
    if (view.reader != nullptr) {
        appendStream(&out, view, nowUs);
        appendReader(&out, *view.reader, nowUs);
    }
    if (view.processor != nullptr) appendProcessor(&out, *view.processor, nowUs);
    if (view.renderer != nullptr) appendRenderer(&out, *view.renderer, nowUs);
    appendQueue(&out, "input", view.input);
    appendQueue(&out, "output", view.output);
    return out;
}

// Unknown arguments do not suppress the state. A help argument ends the scan wherever it stands,
// so "foo -h" returns the usage alone.
android::String8 QuenvarService::dumpFor(const android::Vector<android::String16>& args) {
    // Arguments that are named at most, each cut to this many bytes: they come from any caller.
    constexpr size_t kMaxNamed = 8;
    constexpr size_t kMaxArgBytes = 64;
    android::String8 unknown;
    size_t unknownCount = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const android::String8 arg(args[i]);
        // Built with an explicit length, so a NUL inside the argument does not cut it short and is
        // shown as '?' below.
        const std::string a(arg.string(), arg.bytes());
        if (a == "-h" || a == "--help") return android::String8(kDumpUsage);
        if (a == "-a") continue;  // everything: what a bug report asks for, and all there is
        // Counting and scanning go on past the limit, so a later -h still works. Ten unknown
        // arguments give eight names and then " ...".
        if (++unknownCount > kMaxNamed) continue;
        // On one line: control characters (a newline, say) are shown as '?'.
        std::string shown = a.substr(0, kMaxArgBytes);
        for (char& ch : shown) {
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // there, compare below 0x20 and turn into '?'.
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
        }
        unknown.append(unknownCount == 1 ? "" : " ");
        unknown.append(shown.c_str(), shown.size());
        // Tests the full length, not the shortened copy: an argument of 100 bytes shows 64 and
        // then "...".
        if (a.size() > kMaxArgBytes) unknown.append("...");
    }
    android::String8 out;
    if (unknownCount > 0) {
        out.appendFormat("quenvar: unknown argument%s: %s%s (-h for the usage)\n",
                         unknownCount == 1 ? "" : "s", unknown.string(),
                         unknownCount > kMaxNamed ? " ..." : "");
    }
    out.append(dumpText());
    return out;
}

// The whole text is built before the first write, so a slow reader does not delay the gathering of
// the state. The descriptor stays the caller's and is not closed here.
android::status_t QuenvarService::dump(int fd, const android::Vector<android::String16>& args) {
    if (fd < 0) return android::BAD_VALUE;
    const android::String8 text = dumpFor(args);
    const char* p = text.string();
    size_t left = text.bytes();
    while (left > 0) {
        const ssize_t w = write(fd, p, left);
        // An interrupted write has moved nothing, so the same bytes are tried again.
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure, as retrying it could loop forever. Errors are
        // returned as negative errno values, the form status_t uses.
        if (w <= 0) return w < 0 ? -errno : android::UNKNOWN_ERROR;
        // A pipe may take only part of the text: if 4096 of 5000 bytes go out, the next round
        // sends the remaining 904.
        p += w;
        left -= static_cast<size_t>(w);
    }
    return android::NO_ERROR;
}
