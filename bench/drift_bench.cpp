// Quality and cost of the drift control's resampler, against libsoxr's variable-rate mode when the
// build found libsoxr (a bench-only dependency). Run `drift_bench --help` for the commands.

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <testing/sine_fit.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render/Resampler.h"

#ifdef QUENVAR_HAVE_SOXR
#include <soxr.h>
#endif

namespace {

// Measures how cleanly and how cheaply the resampler works, with libsoxr beside it when it was
// built in. main picks a command by its first argument, and each command reads its options through
// parseOptions() and returns the exit status. sinad judges a finished recording; cpu and sweep
// drive resamplers through the Engine interface in 10 ms periods, one timing them and the other
// fitting sines to their output. compare runs both and gathers the figures from CpuResult and
// SweepSummary into one table. Without libsoxr, makeSoxr() returns null, so kHaveSoxr has to be
// checked before an engine from it is used.
const char kUsage[] =
        "usage: drift_bench COMMAND [OPTIONS]\n"
        "\n"
        "  sinad WAV [--hz F] [--skip S] [--block FRAMES] [--order K]\n"
        "      Fits a sine to each block of a recording (both channels) and prints the SINAD:\n"
        "      what is left after the best-fitting tone, against that tone. Within a block\n"
        "      (default 4096 frames) the tone's amplitude and phase may follow a polynomial of\n"
        "      order K (default 2, 0 for a plain sine), as a notch filter around the tone would\n"
        "      allow: the slow pitch changes of a resampler following a clock are wow, not noise.\n"
        "      Blocks before S seconds (default 30) are left out. Exits 1 when no block was\n"
        "      judged. For a recording of `pipeline_bench --content sine --record DIR`, the\n"
        "      1 kHz tone at -6 dBFS.\n"
        "  cpu [--rate HZ] [--seconds S] [--repeat N]\n"
        "      CPU time per second of stereo audio played in 10 ms periods: the resampler with a\n"
        "      step off 1 and with a step of exactly 1 (the copy path), and libsoxr's "
        "variable-rate\n"
        "      mode (HQ, 32-bit integer in and out) at the same step. Each engine runs N times\n"
        "      (default 5), in turn; the least is shown. Default 192000 Hz, 20 s.\n"
        "  sweep [--rate HZ] [--blocks N]\n"
        "      SINAD of the worst of N blocks (default 8) of 4096 frames for sines from 20 Hz to\n"
        "      0.45 of the rate at -6 and -60 dBFS, at steps 1 -/+ 100 ppm and 1 -/+ 2000 ppm,\n"
        "      for the resampler and libsoxr's variable-rate mode. Without --rate: 44100, 48000,\n"
        "      96000 and 192000 Hz.\n"
        "  compare [--seconds S] [--repeat N] [--blocks N]\n"
        "      cpu at 48000 and 192000 Hz and the whole sweep, in one run, with a summary.\n"
        "\n"
        "  -h, --help   this text\n"
        "\n"
        "Exit status: 0 when measured, 1 when nothing could be measured, 2 on wrong use.\n";

// Returns 2 so that callers can write `return usageError(...)`. command is null while no command
// is known yet. fmt must hold exactly one %s, which takes `what`; a caller with a fixed text
// passes "%s" as fmt.
int usageError(const char* command, const char* fmt, const char* what) {
    fprintf(stderr, "drift_bench%s%s: ", command ? " " : "", command ? command : "");
    fprintf(stderr, fmt, what);
    fprintf(stderr, "\nTry 'drift_bench --help'.\n");
    return 2;
}

// The whole string must be a number: "10x" stops early and "" converts nothing, so both fail, and
// "inf" and "nan" are turned down by isfinite. *v is written even on failure, so a caller should
// pass a scratch variable.
bool parseNumber(const char* s, double* v) {
    char* end = nullptr;
    *v = strtod(s, &end);
    return end != s && *end == '\0' && std::isfinite(*v);
}

// Parses one command's options with getopt_long. Each option takes a number; the checks say which
// values it accepts. Returns 0, 2 on wrong use (reason printed), or -1 when --help was asked.
struct NumberOption {
    const char* name;
    // Holds the default on entry and is overwritten only by a value that passed the check; min and
    // max are themselves accepted.
    double* value;
    double min;
    double max;
};

int parseOptions(const char* command, int argc, char** argv, std::vector<NumberOption> numbers,
                 std::vector<const char*>* positional) {
    std::vector<option> longs;
    // The entries go in the order of `numbers`, so the index getopt_long reports also finds the
    // NumberOption. help comes after them and is told apart by its 'h', and the zero entry ends
    // the table.
    for (const auto& n : numbers) longs.push_back({n.name, required_argument, nullptr, 0});
    longs.push_back({"help", no_argument, nullptr, 'h'});
    longs.push_back({nullptr, 0, nullptr, 0});
    // argv[0] is the command's name here, so scanning starts at 1. Clearing opterr silences
    // getopt's own messages, since usageError prints them in this program's form.
    optind = 1;
    opterr = 0;
    for (;;) {
        int index = -1;
        // The leading colon makes a missing value come back as ':' instead of '?', so the two
        // mistakes get different messages.
        int c = getopt_long(argc, argv, ":h", longs.data(), &index);
        if (c == -1) break;
        if (c == 'h') return -1;
        if (c == ':') return usageError(command, "%s needs a value", argv[optind - 1]);
        if (c == '?') return usageError(command, "unknown option %s", argv[optind - 1]);
        const NumberOption& n = numbers[static_cast<size_t>(index)];
        double v;
        if (!parseNumber(optarg, &v) || v < n.min || v > n.max) {
            std::string what = std::string("--") + n.name + " " + optarg;
            char range[96];
            // Builds a format string, not the final text: the doubled percent leaves one %s for
            // usageError to fill. `--order 3` ends up as "--order 3: wants a number from 0 to 2".
            snprintf(range, sizeof(range), "%%s: wants a number from %g to %g", n.min, n.max);
            return usageError(command, range, what.c_str());
        }
        *n.value = v;
    }
    // glibc's getopt_long by default moves other arguments behind the options, so the file name
    // may stand before or after them.
    for (int i = optind; i < argc; ++i) positional->push_back(argv[i]);
    return 0;
}

// 32-bit integer PCM of a WAV file as the board records it; false when it is not one.
bool readWav32(const char* path, uint32_t* rate, unsigned* channels, std::vector<int32_t>* out) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return false;
    std::vector<unsigned char> all;
    unsigned char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) all.insert(all.end(), buf, buf + n);
    fclose(f);
    // Puts a little-endian word together byte by byte, so neither alignment nor the host's byte
    // order matters. The casts come before the shifts because a top byte of 128 or more would not
    // fit a signed int. The caller must make sure that four bytes are there.
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(all[at]) | static_cast<uint32_t>(all[at + 1]) << 8 |
               static_cast<uint32_t>(all[at + 2]) << 16 | static_cast<uint32_t>(all[at + 3]) << 24;
    };
    if (all.size() < 12 || memcmp(all.data(), "RIFF", 4) || memcmp(&all[8], "WAVE", 4))
        return false;
    // Stays 0 until a fmt chunk is read, so a data chunk that comes first is refused.
    unsigned bits = 0;
    for (size_t at = 12; at + 8 <= all.size();) {
        uint32_t len = u32(at + 4);
        size_t body = at + 8;
        if (!memcmp(&all[at], "fmt ", 4) && body + 16 <= all.size()) {
            *channels = all[body + 2] | all[body + 3] << 8;
            *rate = u32(body + 4);
            bits = all[body + 14] | all[body + 15] << 8;
        } else if (!memcmp(&all[at], "data", 4)) {
            if (bits != 32) return false;
            // Cuts the chunk at the file's end when its header promises more than is there.
            size_t end = std::min(all.size(), body + static_cast<size_t>(len));
            if (len == 0) end = all.size();  // not patched: the recorder was still writing
            // The division drops an incomplete last sample, so the reads below stay inside the
            // chunk.
            out->resize((end - body) / 4);
            for (size_t i = 0; i < out->size(); ++i)
                (*out)[i] = static_cast<int32_t>(u32(body + 4 * i));
            return *channels > 0 && *rate > 0;
        }
        // RIFF chunks are padded to an even length: a chunk of 5 bytes takes up 6.
        at = body + len + (len & 1);
    }
    return false;
}

int sinad(int argc, char** argv) {
    double hz = 1000, skip = 30, block = 4096, order = 2;
    std::vector<const char*> files;
    int r = parseOptions("sinad", argc, argv,
                         {{"hz", &hz, 1, 1e6},
                          {"skip", &skip, 0, 1e6},
                          {"block", &block, 64, 1 << 24},
                          {"order", &order, 0, 2}},
                         &files);
    // The comma expression prints the help and yields 0, so asking for help counts as success. The
    // other commands do the same.
    if (r == -1) return fputs(kUsage, stdout), 0;
    if (r != 0) return r;
    if (files.size() != 1) return usageError("sinad", "%s", "wants one WAV file");
    const char* path = files[0];
    uint32_t rate = 0;
    unsigned ch = 0;
    std::vector<int32_t> s;
    if (!readWav32(path, &rate, &ch, &s)) {
        fprintf(stderr, "%s: not a 32-bit PCM WAV file\n", path);
        return 1;
    }
    // s holds interleaved samples, so dividing by the channels gives frames and drops an
    // incomplete last one.
    const size_t frames = s.size() / ch, blockFrames = static_cast<size_t>(block);
    const double seconds = static_cast<double>(frames) / rate;
    const size_t first = static_cast<size_t>(skip * rate);
    std::vector<double> results;
    std::vector<double> lowAt;  // seconds into the recording of blocks under 100 dB
    std::vector<double> y(blockFrames);
    // Phase advance per frame in radians, as the fit expects it: 1000 Hz at 48000 Hz is about
    // 0.131.
    const double omega = 2.0 * M_PI * hz / rate;
    size_t silent = 0;
    // Only whole blocks are judged; a shorter rest at the end is left out.
    for (size_t at = first; at + blockFrames <= frames; at += blockFrames) {
        for (unsigned c = 0; c < ch; ++c) {
            for (size_t i = 0; i < blockFrames; ++i) y[i] = s[(at + i) * ch + c];
            quenvar::SineFit fit =
                    quenvar::fitSineNotch(y.data(), blockFrames, omega, static_cast<int>(order));
            // The limit is 1 % of 24-bit full scale, an amplitude of about 83886 or -40 dBFS.
            // Channels are tested separately, so one may be skipped while the other is judged.
            if (fit.amplitude < 0.01 * 8388608.0) {  // silence: no tone to judge
                ++silent;
                continue;
            }
            // One entry per block and channel: ten stereo blocks with a tone give 20 results, and
            // the block counts printed below count them that way.
            results.push_back(fit.sinadDb);
            // Both channels of a block come one after the other and compute the same time, so
            // comparing with the last entry is enough to list a block once.
            if (fit.sinadDb < 100.0 && (lowAt.empty() || lowAt.back() != at / double(rate)))
                lowAt.push_back(at / static_cast<double>(rate));
        }
    }
    if (results.empty()) {
        // Nothing was judged: no figure, and not a success.
        if (first + blockFrames > frames)
            printf("%s: SINAD not measured: the recording is %.1f s, no block of %zu frames after "
                   "%.1f s\n",
                   path, seconds, blockFrames, skip);
        else
            printf("%s: SINAD not measured: no %.0f Hz tone above -40 dBFS in %zu blocks after "
                   "%.1f s\n",
                   path, hz, silent, skip);
        return 1;
    }
    std::vector<double> sorted = results;
    std::sort(sorted.begin(), sorted.end());
    printf("%s: %u Hz, %u channels, %zu frames; %zu blocks of %zu frames from %.1f s\n", path, rate,
           ch, frames, results.size(), blockFrames, skip);
    // Sorted upwards, so the front is the worst. With 250 results the 1st percentile is index 2,
    // the third worst; with fewer than 100 it is the worst itself.
    printf("  SINAD worst %.1f dB, 1st percentile %.1f dB, median %.1f dB, best %.1f dB\n",
           sorted.front(), sorted[sorted.size() / 100], sorted[sorted.size() / 2], sorted.back());
    size_t low = static_cast<size_t>(
            std::count_if(results.begin(), results.end(), [](double d) { return d < 100.0; }));
    printf("  %zu of %zu blocks under 100 dB", low, results.size());
    // Lists the first 12 times only, while the count printed before them covers all low results.
    for (size_t i = 0; i < lowAt.size() && i < 12; ++i)
        printf("%s%.1f s", i ? ", " : ", at ", lowAt[i]);
    printf("\n");
    if (silent > 0) printf("  %zu blocks without the tone left out\n", silent);
    return 0;
}

// One resampling engine as the bench drives it: stereo 8.24 in periods, a fixed step.
class Engine {
  public:
    // Engines are owned and deleted through unique_ptr<Engine>, so the destructor must be virtual.
    // An engine keeps state between calls: one stream needs one engine from start to end.
    virtual ~Engine() = default;
    // Takes all of `frames` and appends what comes out to *out (cleared first).
    virtual void process(const int32_t* in, size_t frames, std::vector<int32_t>* out) = 0;
};

class OurEngine : public Engine {
  public:
    explicit OurEngine(double step) { mRs.setStep(step); }
    void process(const int32_t* in, size_t frames, std::vector<int32_t>* out) override {
        // Sized for the largest possible output first, then cut to the frames really written.
        // Nothing old remains, because writing starts at the front. Sizes are in samples, two per
        // frame.
        out->resize(mRs.maxOutput(frames) * 2);
        out->resize(mRs.process(in, frames, out->data(), out->size() / 2) * 2);
    }

  private:
    Resampler mRs{2};
};

#ifdef QUENVAR_HAVE_SOXR
constexpr bool kHaveSoxr = true;
// Variable-rate mode, high quality, 32-bit integers in and out (8.24 samples scale exactly).
class SoxrEngine : public Engine {
  public:
    explicit SoxrEngine(double step) {
        soxr_error_t err = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_INT32_I, SOXR_INT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, SOXR_VR);
        soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        // In variable-rate mode the rates given are the largest ratio the stream may use.
        mSoxr = soxr_create(1.01, 1.0, 2, &err, &io, &q, &rt);
        // The step is input frames per output frame, and a slew length of 0 applies it at once, so
        // the whole run has one fixed ratio. The largest step used here, 1.002, lies within the
        // 1.01 given at creation.
        if (mSoxr != nullptr && err == nullptr) err = soxr_set_io_ratio(mSoxr, step, 0);
        if (err != nullptr) {
            fprintf(stderr, "libsoxr: %s\n", err);
            // Ends the whole program, as a constructor has no status to return and figures without
            // a working engine would mean nothing.
            exit(1);
        }
    }
    ~SoxrEngine() override { soxr_delete(mSoxr); }
    void process(const int32_t* in, size_t frames, std::vector<int32_t>* out) override {
        out->clear();
        size_t at = 0;
        do {
            // Room for the input still left plus 256 frames. The vector grows by that much, is cut
            // back to what was made, and the loop goes on until all the input is taken, so earlier
            // output is kept.
            const size_t room = frames - at + 256;
            const size_t had = out->size();
            out->resize(had + room * 2);
            size_t used = 0, made = 0;
            soxr_process(mSoxr, in + at * 2, frames - at, &used, out->data() + had, room, &made);
            out->resize(had + made * 2);
            at += used;
        } while (at < frames);
    }

  private:
    soxr_t mSoxr = nullptr;
};
std::unique_ptr<Engine> makeSoxr(double step) {
    return std::make_unique<SoxrEngine>(step);
}
#else
constexpr bool kHaveSoxr = false;
// Same signature as the real one, so callers compile either way.
std::unique_ptr<Engine> makeSoxr(double) {
    return nullptr;
}
#endif

void saySoxrMissing() {
    // compare can get here several times, from itself and from each measureCpu call, but the note
    // is printed once.
    static bool said = false;  // once per run
    if (kHaveSoxr || said) return;
    said = true;
    printf("libsoxr: not found when this was built (install libsoxr-dev and configure again); its "
           "comparison is skipped\n");
}

// CPU time of this thread, not wall time, so time spent waiting while other programs run is not
// charged to an engine.
double threadCpuS() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct CpuResult {
    // copy is taken at a step of exactly 1, unlike the other two. soxr stays 0 without libsoxr and
    // must not be used as a divisor then.
    double ours = 0, copy = 0, soxr = 0;  // ms CPU per second of audio at step 1.0001
};

// CPU ms per second of audio for each case, the least of `repeat` turns taken in rotation so that
// a busy spell on the machine does not fall on one engine only.
CpuResult measureCpu(int rate, double seconds, int repeat, bool print) {
    const size_t period = static_cast<size_t>(rate / 100);
    std::vector<int32_t> in(period * 2);
    // Half-scale sine, the same in both channels. This one buffer is fed as every period, since
    // only the time is of interest and the output is thrown away.
    for (size_t i = 0; i < period; ++i)
        in[2 * i] = in[2 * i + 1] = static_cast<int32_t>(4194304.0 * sin(i * 0.1));
    struct Case {
        const char* name;
        double step;
        bool soxr;
        double best;
    };
    // The results are picked by position below: 0 is ours, 2 the copy path and 3 libsoxr. A new
    // case belongs at the end, or those indices must change too. 1e9 makes the first turn's time
    // replace the start value.
    std::vector<Case> cases = {{"resampling (step 1 + 100 ppm)", 1.0001, false, 1e9},
                               {"resampling (step 1 - 300 ppm)", 0.9997, false, 1e9},
                               {"copy path (step exactly 1)", 1.0, false, 1e9}};
    if (kHaveSoxr) cases.push_back({"libsoxr VR (step 1 + 100 ppm)", 1.0001, true, 1e9});
    const size_t periods = static_cast<size_t>(seconds * 100);
    std::vector<int32_t> out;
    // Reserved ahead so that growth of the output buffer up to this size does not fall into a
    // timed run.
    out.reserve((period + 512) * 2);
    for (int turn = 0; turn < repeat; ++turn) {
        for (auto& c : cases) {
            // Each turn gets a new engine, built before the clock is read, so set-up is not part
            // of the figure.
            std::unique_ptr<Engine> e =
                    c.soxr ? makeSoxr(c.step) : std::make_unique<OurEngine>(c.step);
            double t0 = threadCpuS();
            for (size_t p = 0; p < periods; ++p) e->process(in.data(), period, &out);
            // Converts to ms per second of audio: 0.1 s of CPU for 20 s of audio is 5 ms. The
            // least is kept because disturbances mostly add time.
            c.best = std::min(c.best, (threadCpuS() - t0) * 1000.0 / seconds);
        }
    }
    CpuResult r;
    r.ours = cases[0].best;
    r.copy = cases[2].best;
    if (kHaveSoxr) r.soxr = cases[3].best;
    if (print) {
        printf("CPU, stereo 8.24 at %d Hz, %zu-frame periods, %.0f s of audio, least of %d:\n",
               rate, period, seconds, repeat);
        for (const auto& c : cases)
            printf("  %-32s %6.2f ms CPU per second of audio\n", c.name, c.best);
        if (kHaveSoxr)
            printf("  resampler / libsoxr VR: %.2f\n", r.ours / r.soxr);
        else
            saySoxrMissing();
    }
    return r;
}

int cpu(int argc, char** argv) {
    double rate = 192000, seconds = 20, repeat = 5;
    std::vector<const char*> rest;
    int r = parseOptions("cpu", argc, argv,
                         {{"rate", &rate, 8000, 768000},
                          {"seconds", &seconds, 0.1, 3600},
                          {"repeat", &repeat, 1, 100}},
                         &rest);
    if (r == -1) return fputs(kUsage, stdout), 0;
    if (r != 0) return r;
    if (!rest.empty()) return usageError("cpu", "unexpected argument %s", rest[0]);
    measureCpu(static_cast<int>(rate), seconds, static_cast<int>(repeat), true);
    return 0;
}

// Worst block of one case: a sine at `hz` and `level` (of 24-bit full scale) played through an
// engine at a fixed step, 10 ms periods; the first quarter second of output is left out (the
// engines' start), then `blocks` blocks of 4096 frames of each channel are fitted with a plain
// sine (its frequency, amplitude, phase and offset: nothing of a beat or a wander is forgiven).
constexpr size_t kBlock = 4096;

double worstBlock(const std::vector<int32_t>& s, size_t from, size_t blocks, double omega) {
    std::vector<double> y(kBlock);
    double worst = 1e9;
    for (size_t b = 0; b < blocks; ++b) {
        for (int c = 0; c < 2; ++c) {
            const size_t at = from + b * kBlock;
            // The position is counted in frames and s in samples, hence the factor 2. The -1
            // passes through the callers' min() and so shows up as a bad figure instead of going
            // unnoticed.
            if ((at + kBlock) * 2 > s.size()) return -1;  // too short: counts as a failure
            for (size_t i = 0; i < kBlock; ++i) y[i] = s[(at + i) * 2 + c];
            worst = std::min(worst, quenvar::fitSine(y.data(), kBlock, omega).sinadDb);
        }
    }
    return worst;
}

std::vector<int32_t> makeSine(int rate, double hz, double level, size_t frames) {
    std::vector<int32_t> v(frames * 2);
    // At level 0.001 the amplitude is only about 8389, so rounding to whole steps is a noticeable
    // error; that is why the sweep also reports the input's own SINAD.
    const double amp = level * 8388607.0, w = 2.0 * M_PI * hz / rate;
    for (size_t i = 0; i < frames; ++i)
        v[2 * i] = v[2 * i + 1] = static_cast<int32_t>(lround(amp * sin(w * i)));
    return v;
}

double sinadThrough(const std::function<std::unique_ptr<Engine>()>& make,
                    const std::vector<int32_t>& in, int rate, double hz, double step,
                    size_t blocks) {
    // Taking a factory rather than an engine gives each measurement one with no history.
    std::unique_ptr<Engine> e = make();
    const size_t period = static_cast<size_t>(rate / 100), frames = in.size() / 2;
    std::vector<int32_t> out, chunk;
    out.reserve(in.size() + 4096);
    for (size_t at = 0; at < frames; at += period) {
        // The last piece may be shorter than a period; min keeps the read inside the input.
        e->process(&in[at * 2], std::min(period, frames - at), &chunk);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    // Each output frame moves `step` input frames ahead, so the tone's phase advance is scaled by
    // it: 1000 Hz at step 1.002 is fitted as 1002 Hz. Fitting at the old frequency would count the
    // shift as error.
    return worstBlock(out, static_cast<size_t>(rate / 4), blocks, 2.0 * M_PI * hz / rate * step);
}

struct SweepSummary {
    // Starts at 1e9 so that the first min() takes over. The figures for single frequencies start
    // at 0 and stay there when their rate is not swept.
    double oursWorst6 = 1e9, soxrWorst6 = 1e9;      // -6 dBFS, every frequency, step and rate
    double oursWorst60 = 1e9, soxrWorst60 = 1e9;    // -60 dBFS
    double inputWorst60 = 1e9;                      // the 24-bit input itself at -60 dBFS
    double ours1k[2] = {0, 0}, soxr1k[2] = {0, 0};  // at 48 and 192 kHz, step 1 + 100 ppm
    double ours15k = 0, soxr15k = 0;                // at 48 kHz, step 1 + 100 ppm
};

std::vector<double> sweepFrequencies(int rate) {
    std::vector<double> f = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 15000, 20000, 30000};
    // Points relative to the rate crowd towards the upper end of the band, where a resampler's
    // filter is tested hardest.
    for (double share : {0.3, 0.35, 0.4, 0.42, 0.44, 0.45}) f.push_back(share * rate);
    std::sort(f.begin(), f.end());
    std::vector<double> keep;
    for (double v : f)
        if (v <= 0.45 * rate + 1e-6 && (keep.empty() || v - keep.back() > 1)) keep.push_back(v);
    return keep;
}

void sweepRate(int rate, size_t blocks, SweepSummary* sum) {
    const double steps[] = {1 - 2000e-6, 1 - 100e-6, 1 + 100e-6, 1 + 2000e-6};
    const double levels[] = {0.5, 0.001};  // -6 and -60 dBFS of 24-bit full scale
    // The skipped quarter second, the blocks, and 6144 spare frames for the engine's delay and for
    // steps above 1, which give fewer frames out than in. At 48000 Hz and 8 blocks that is 50912
    // frames in, where 44768 are needed out.
    const size_t frames = static_cast<size_t>(rate / 4) + (blocks + 1) * kBlock + 2048;
    for (double level : levels) {
        printf("\n%d Hz, %s dBFS: SINAD dB of the worst of %zu blocks of %zu frames "
               "(resampler | libsoxr VR), by step - 1\n",
               rate, level > 0.1 ? "-6" : "-60", blocks, kBlock);
        printf("  %8s %7s |", "Hz", "input");
        for (double s : steps) printf(" %+6.0f", (s - 1) * 1e6);
        printf(" |");
        for (double s : steps) printf(" %+6.0f", (s - 1) * 1e6);
        printf("  ppm\n");
        for (double hz : sweepFrequencies(rate)) {
            std::vector<int32_t> in = makeSine(rate, hz, level, frames);
            // The input's own SINAD, its 24-bit rounding: what no output can beat.
            double input =
                    worstBlock(in, static_cast<size_t>(rate / 4), blocks, 2.0 * M_PI * hz / rate);
            printf("  %8.0f %7.1f |", hz, input);
            double ours[4], soxr[4];
            for (int i = 0; i < 4; ++i) {
                ours[i] = sinadThrough([&] { return std::make_unique<OurEngine>(steps[i]); }, in,
                                       rate, hz, steps[i], blocks);
                printf(" %6.1f", ours[i]);
            }
            printf(" |");
            for (int i = 0; i < 4; ++i) {
                // The 0 without libsoxr only fills the slot: it reaches the summary's minimum, but
                // those fields are printed only when kHaveSoxr is true.
                soxr[i] = kHaveSoxr ? sinadThrough([&] { return makeSoxr(steps[i]); }, in, rate, hz,
                                                   steps[i], blocks)
                                    : 0;
                if (kHaveSoxr)
                    printf(" %6.1f", soxr[i]);
                else
                    printf(" %6s", "-");
            }
            printf("\n");
            for (int i = 0; i < 4; ++i) {
                // Any limit between 0.5 and 0.001 would do to tell the two levels apart.
                if (level > 0.1) {
                    sum->oursWorst6 = std::min(sum->oursWorst6, ours[i]);
                    sum->soxrWorst6 = std::min(sum->soxrWorst6, soxr[i]);
                } else {
                    sum->oursWorst60 = std::min(sum->oursWorst60, ours[i]);
                    sum->soxrWorst60 = std::min(sum->soxrWorst60, soxr[i]);
                }
            }
            if (level < 0.1) sum->inputWorst60 = std::min(sum->inputWorst60, input);
            // The exact comparison holds because 1000 comes unchanged from the fixed list.
            if (level > 0.1 && hz == 1000 && (rate == 48000 || rate == 192000)) {
                // The comparison serves as the index: 0 for 48 kHz, 1 for 192 kHz. Entry 2 of the
                // steps is 1 + 100 ppm.
                sum->ours1k[rate == 192000] = ours[2];
                sum->soxr1k[rate == 192000] = soxr[2];
            }
            if (level > 0.1 && hz == 15000 && rate == 48000) {
                sum->ours15k = ours[2];
                sum->soxr15k = soxr[2];
            }
        }
    }
}

int sweep(int argc, char** argv) {
    // 0 stands for "all four rates" and cannot be typed in, as the option accepts 8000 and up.
    double rate = 0, blocks = 8;
    std::vector<const char*> rest;
    int r = parseOptions("sweep", argc, argv,
                         {{"rate", &rate, 8000, 768000}, {"blocks", &blocks, 1, 1000}}, &rest);
    if (r == -1) return fputs(kUsage, stdout), 0;
    if (r != 0) return r;
    if (!rest.empty()) return usageError("sweep", "unexpected argument %s", rest[0]);
    saySoxrMissing();
    // One summary is passed through every rate, so its worst values cover the whole sweep.
    SweepSummary sum;
    std::vector<int> rates = {44100, 48000, 96000, 192000};
    if (rate > 0) rates = {static_cast<int>(rate)};
    for (int rt : rates) sweepRate(rt, static_cast<size_t>(blocks), &sum);
    printf("\nworst block over the sweep, -6 dBFS: resampler %.1f dB", sum.oursWorst6);
    if (kHaveSoxr) printf(", libsoxr VR %.1f dB", sum.soxrWorst6);
    printf("\n");
    return 0;
}

int compare(int argc, char** argv) {
    double seconds = 20, repeat = 5, blocks = 8;
    std::vector<const char*> rest;
    int r = parseOptions("compare", argc, argv,
                         {{"seconds", &seconds, 0.1, 3600},
                          {"repeat", &repeat, 1, 100},
                          {"blocks", &blocks, 1, 1000}},
                         &rest);
    if (r == -1) return fputs(kUsage, stdout), 0;
    if (r != 0) return r;
    if (!rest.empty()) return usageError("compare", "unexpected argument %s", rest[0]);
    saySoxrMissing();
    // The calls run one after the other on this thread, so the sweep's work does not disturb the
    // timings.
    CpuResult c48 = measureCpu(48000, seconds, static_cast<int>(repeat), true);
    CpuResult c192 = measureCpu(192000, seconds, static_cast<int>(repeat), true);
    SweepSummary s;
    // The rates must include 48000 and 192000, or the 1 kHz and 15 kHz columns would show their
    // start value of 0.
    for (int rt : {44100, 48000, 96000, 192000}) sweepRate(rt, static_cast<size_t>(blocks), &s);

    printf("\nsummary (stereo, 10 ms periods; CPU at step 1.0001, SINAD at step 1.0001 unless "
           "said)\n");
    printf("| engine | CPU ms per s, 48 / 192 kHz | SINAD 1 kHz, 48 / 192 kHz | SINAD 15 kHz, "
           "48 kHz | worst, sweep at -6 dBFS | worst, sweep at -60 dBFS |\n");
    printf("|---|---|---|---|---|---|\n");
    // The rows are a Markdown table; their columns must match the heading printed above.
    printf("| src/render/Resampler | %.2f / %.2f | %.1f / %.1f | %.1f | %.1f | %.1f |\n", c48.ours,
           c192.ours, s.ours1k[0], s.ours1k[1], s.ours15k, s.oursWorst6, s.oursWorst60);
    if (kHaveSoxr)
        printf("| libsoxr HQ, variable-rate | %.2f / %.2f | %.1f / %.1f | %.1f | %.1f | %.1f |\n",
               c48.soxr, c192.soxr, s.soxr1k[0], s.soxr1k[1], s.soxr15k, s.soxrWorst6,
               s.soxrWorst60);
    printf("| 24-bit input itself | | | | | %.1f |\n", s.inputWorst60);
    printf("copy path (step exactly 1): %.2f / %.2f ms per s\n", c48.copy, c192.copy);
    // Below 1 means that the resampler needs less CPU time than libsoxr.
    if (kHaveSoxr)
        printf("CPU resampler / libsoxr VR: %.2f at 48 kHz, %.2f at 192 kHz\n", c48.ours / c48.soxr,
               c192.ours / c192.soxr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usageError(nullptr, "%s", "no command given");
    const char* cmd = argv[1];
    if (!strcmp(cmd, "-h") || !strcmp(cmd, "--help")) return fputs(kUsage, stdout), 0;
    // Shifting by one makes the command's name argv[0], which parseOptions skips. Help asked for
    // after a command is handled there, not here.
    if (!strcmp(cmd, "sinad")) return sinad(argc - 1, argv + 1);
    if (!strcmp(cmd, "cpu")) return cpu(argc - 1, argv + 1);
    if (!strcmp(cmd, "sweep")) return sweep(argc - 1, argv + 1);
    if (!strcmp(cmd, "compare")) return compare(argc - 1, argv + 1);
    return usageError(nullptr, "unknown command %s", cmd);
}
