// The IEC 61937 detector on its own: how often PCM is taken for a bitstream (it must never be)
// over long runs of noise, ramps, sines, a music-like signal and a speech recording, and what
// detection costs per 10 ms capture period, against memcpy of the same period.
//
//   bitstream_bench [--minutes M] [--speech FILE.wav]
//
// Each signal runs M minutes (default 10) of 48 kHz stereo through the detector in 480-frame
// periods, as the renderer feeds it. The speech recording (made with espeak-ng, any rate, 16-bit)
// is repeated to length; without one that signal is skipped.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "render/Iec61937Detector.h"
#include "tools/board/Board.h"
#include "tools/board/Wav.h"

namespace {

// Each test signal goes through a detector of its own, period by period, and any suspicion or
// confirmation marks that signal as failed. main builds the list of signals, each a name with a
// function that fills one period from an absolute frame position, and run() counts what the
// detector reports. The second half times memcpy, detection on PCM and detection on a made-up
// burst stream with nsPerPeriod(). The noise signals and the burst payload draw from one random
// generator, so the order in which they run decides their data. Only the detection counts set the
// exit status, not the timings.
constexpr int kRate = 48000;
constexpr size_t kPeriod = 480;

// A 24-bit value as the processor hands it on: sign-extended 8.24.
int32_t q24(double x) {
    // Rounding and clamping happen in double, so a value beyond full scale cannot overflow the
    // cast. With this scale 1.0 gives 8388607 and -1.0 gives -8388607; -8388608 is reached only
    // from below -1.0.
    double v = std::round(x * 8388607.0);
    if (v > 8388607) v = 8388607;
    if (v < -8388608) v = -8388608;
    return static_cast<int32_t>(v);
}
// The same from a 16-bit source: the low 8 bits zero, as a data word would be.
int32_t q16(double x) {
    double v = std::round(x * 32767.0);
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    // Multiplying instead of shifting keeps negative values well defined. For 0.5: 16383.5 rounds
    // to 16384, times 256 is 4194304, half of 24-bit full scale.
    return static_cast<int32_t>(v) * 256;
}

// fill must write all kPeriod * 2 values, since run() reuses one buffer. Some of the functions
// hold references to locals of main, so a Signal must not outlive them.
struct Signal {
    std::string name;
    // Fills one period (interleaved stereo) starting at frame `at`.
    std::function<void(int64_t at, int32_t* out)> fill;
};

// Suspicions and confirmations count state changes, while heldFrames grows by whole periods.
struct Outcome {
    int64_t heldFrames = 0;
    int64_t suspicions = 0;
    int64_t confirmations = 0;
};

// A fresh detector per signal keeps the state left by one signal out of the next one's counts. The
// length is rounded up to whole periods: 10 minutes are 28,800,000 frames, or 60,000 periods.
Outcome run(const Signal& s, int64_t frames) {
    Iec61937Detector d;
    std::vector<int32_t> buf(kPeriod * 2);
    Outcome o;
    for (int64_t at = 0; at < frames; at += kPeriod) {
        s.fill(at, buf.data());
        d.feed(buf.data(), kPeriod);
        // One feed may report several changes, so the whole list is walked rather than looking at
        // the final state alone.
        for (size_t i = 0; i < d.changeCount(); ++i) {
            if (d.change(i).state == Iec61937Detector::kSuspect) ++o.suspicions;
            if (d.change(i).state == Iec61937Detector::kBitstream) ++o.confirmations;
        }
        // Sampled once after the feed: a hold still on at the period's end counts all 480 frames,
        // wherever in the period it began.
        if (d.held()) o.heldFrames += kPeriod;
    }
    return o;
}

// Tones with harmonics and decaying notes over a slow chord progression, mixed and limited.
void music(int64_t at, int32_t* out, bool sixteenBit) {
    static const double roots[] = {220.0, 174.61, 261.63, 196.0};
    for (size_t i = 0; i < kPeriod; ++i) {
        const double t = static_cast<double>(at + static_cast<int64_t>(i)) / kRate;
        // Each root lasts two seconds and the progression repeats after eight. At t = 5.3 s, 2.65
        // truncates to 2 and the root is 261.63 Hz.
        const int bar = static_cast<int>(t / 2.0) % 4;
        const double inBeat = std::fmod(t, 0.5);
        // Decays from 1 to exp(-3), about 0.05, over each half second and then jumps back to 1,
        // which gives a struck note on every beat.
        const double env = std::exp(-inBeat * 6.0);
        double l = 0, r = 0;
        for (int n = 0; n < 3; ++n) {
            // The exponents come out as 0, 4 and 7 semitones, a major triad: 220 Hz gives about
            // 220, 277.2 and 329.6 Hz.
            const double f = roots[bar] * std::pow(2.0, (n * 4 + (n == 2 ? -1 : 0)) / 12.0);
            for (int h = 1; h <= 4; ++h) {
                const double a = env * 0.12 / h;
                l += a * std::sin(2 * M_PI * f * h * t);
                // The phase offset grows with n, so the lowest note is the same in both channels
                // and the upper two differ.
                r += a * std::sin(2 * M_PI * f * h * t + 0.3 * n);
            }
        }
        l += 0.05 * std::sin(2 * M_PI * 55.0 * t) * env;  // bass
        // The left sum can reach at most about 0.80 (0.75 from the chord, 0.05 from the bass),
        // which tanh bends to about 0.66, so the clamps in q16 and q24 are not reached.
        l = std::tanh(l);
        r = std::tanh(r);
        out[2 * i] = sixteenBit ? q16(l) : q24(l);
        out[2 * i + 1] = sixteenBit ? q16(r) : q24(r);
    }
}

// The clock is read once per 256 calls so that its own cost hardly shows. The division uses the
// time really elapsed, so running past 500 ms does not skew the result. The cost of the
// std::function call is in every figure alike.
double nsPerPeriod(const std::function<void()>& f) {
    using Clock = std::chrono::steady_clock;
    int64_t calls = 0;
    const auto start = Clock::now();
    auto now = start;
    while (now - start < std::chrono::milliseconds(500)) {
        for (int k = 0; k < 256; ++k) f();
        calls += 256;
        now = Clock::now();
    }
    return std::chrono::duration<double, std::nano>(now - start).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 10;
    std::string speechPath;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--minutes") && i + 1 < argc) {
            minutes = atof(argv[++i]);
        } else if (!strcmp(argv[i], "--speech") && i + 1 < argc) {
            speechPath = argv[++i];
        } else {
            fprintf(stderr, "usage: bitstream_bench [--minutes M] [--speech FILE.wav]\n");
            return 2;
        }
    }
    const int64_t frames = static_cast<int64_t>(minutes * 60 * kRate);

    // The fixed seed makes every run with the same arguments see the same noise.
    std::mt19937 rng(12345);
    std::vector<Signal> signals{
            {"full-scale random 24-bit noise",
             [&](int64_t, int32_t* out) {
                 // The left shift drops the top byte and the signed right shift extends bit 23:
                 // 0x12800000 becomes 0x80000000, then -8388608.
                 for (size_t i = 0; i < kPeriod * 2; ++i)
                     out[i] = static_cast<int32_t>(rng() << 8) >> 8;
             }},
            {"random 16-bit noise (low byte zero)",
             [&](int64_t, int32_t* out) {
                 for (size_t i = 0; i < kPeriod * 2; ++i)
                     out[i] = static_cast<int32_t>(static_cast<int16_t>(rng())) * 256;
             }},
            {"ramp (the board's)",
             [](int64_t at, int32_t* out) {
                 for (size_t i = 0; i < kPeriod; ++i)
                     for (unsigned ch = 0; ch < 2; ++ch)
                         out[2 * i + ch] =
                                 static_cast<int32_t>(quenvar::board::Board::rampOutputWord(
                                         static_cast<uint64_t>(at) + i, ch));
             }},
            {"ramp (16-bit sawtooth)",
             [](int64_t at, int32_t* out) {
                 for (size_t i = 0; i < kPeriod; ++i) {
                     // The cast wraps every 65536 frames, about 1.37 s: frame 32767 gives 32767
                     // and frame 32768 gives -32768.
                     const auto v = static_cast<int16_t>(at + static_cast<int64_t>(i));
                     out[2 * i] = out[2 * i + 1] = v * 256;
                 }
             }},
            {"music-like, 24-bit", [](int64_t at, int32_t* out) { music(at, out, false); }},
            {"music-like, 16-bit", [](int64_t at, int32_t* out) { music(at, out, true); }},
    };
    // Levels and frequencies are paired by index, not crossed: 997 Hz at 0 dBFS, 440 Hz at -6, 12
    // kHz at -20 and 50 Hz at -60, each at two depths.
    const double levels[] = {1.0, 0.5, 0.1, 0.001};
    const double freqs[] = {997.0, 440.0, 12000.0, 50.0};
    for (int k = 0; k < 4; ++k) {
        for (int bits : {24, 16}) {
            const double level = levels[k], freq = freqs[k];
            char name[96];
            snprintf(name, sizeof(name), "sine %.0f Hz at %.0f dBFS, %d-bit", freq,
                     20 * std::log10(level), bits);
            // Captured by value, because level, freq and bits end with each turn of the loop.
            signals.push_back({name, [=](int64_t at, int32_t* out) {
                                   for (size_t i = 0; i < kPeriod; ++i) {
                                       const double t =
                                               static_cast<double>(at + static_cast<int64_t>(i)) /
                                               kRate;
                                       const double x = level * std::sin(2 * M_PI * freq * t);
                                       const double y = level * std::cos(2 * M_PI * freq * t);
                                       out[2 * i] = bits == 16 ? q16(x) : q24(x);
                                       out[2 * i + 1] = bits == 16 ? q16(y) : q24(y);
                                   }
                               }});
        }
    }
    quenvar::board::WavData speech;
    if (!speechPath.empty()) {
        std::string why;
        if (quenvar::board::wav_read(speechPath, &speech, &why) != 0) {
            fprintf(stderr, "bitstream_bench: %s: %s\n", speechPath.c_str(), why.c_str());
            return 1;
        }
        // Sample and hold to 48 kHz; the right channel a little behind the left.
        signals.push_back({"speech recording (" + speechPath + ")", [&](int64_t at, int32_t* out) {
                               const size_t n = speech.frames();
                               for (size_t i = 0; i < kPeriod; ++i) {
                                   const int64_t f = at + static_cast<int64_t>(i);
                                   // Integer scaling to the source's rate, then wrapping to repeat
                                   // the recording: at 16 kHz, output frames 3, 4 and 5 all take
                                   // source frame 1.
                                   const size_t a =
                                           static_cast<size_t>(f * speech.rate / kRate) % n;
                                   // Adding n before subtracting keeps the unsigned index from
                                   // going below zero: with n = 1000, a = 3 gives 996.
                                   const size_t b = (a + n - 7) % n;
                                   out[2 * i] = speech.samples[a * speech.channels];
                                   out[2 * i + 1] = speech.samples[b * speech.channels];
                               }
                           }});
    }

    printf("false detection: %.1f minutes of 48 kHz stereo per signal, 480-frame periods\n",
           minutes);
    int failures = 0;
    for (const auto& s : signals) {
        const Outcome o = run(s, frames);
        printf("  %-44s suspected %lld, confirmed %lld, frames held %lld\n", s.name.c_str(),
               static_cast<long long>(o.suspicions), static_cast<long long>(o.confirmations),
               static_cast<long long>(o.heldFrames));
        // Adds at most 1 per signal, however many events it had.
        failures += o.suspicions > 0 || o.confirmations > 0;
    }

    // Cost per period: PCM (the usual case) and an AC-3-like bitstream, against memcpy.
    printf("cost per 10 ms period (480 stereo frames, 3840 bytes):\n");
    std::vector<int32_t> pcm(kPeriod * 2), copy(kPeriod * 2);
    music(0, pcm.data(), false);
    std::vector<int32_t> bits(1536 * 2 * 10, 0);
    for (int b = 0; b < 10; ++b) {
        int32_t* p = &bits[static_cast<size_t>(b) * 1536 * 2];
        p[0] = static_cast<int16_t>(Iec61937Detector::kPa) * 256;
        p[1] = Iec61937Detector::kPb * 256;
        p[2] = 1 * 256;
        p[3] = 3200 * 256;
        // Completes a burst of 3072 words: four of preamble, 800 random ones and 2268 left at
        // zero.
        for (int i = 4; i < 4 + 800; ++i) p[i] = static_cast<int16_t>(rng()) * 256;
    }
    // Two detectors, so the bitstream's state cannot alter the path taken for PCM.
    Iec61937Detector dp, db;
    size_t pos = 0;
    const double memcpyNs = nsPerPeriod([&] {
        memcpy(copy.data(), pcm.data(), kPeriod * 8);
        // Tells the compiler that the copy may be read here, so it cannot drop the memcpy as
        // unused.
        asm volatile("" : : "r"(copy.data()) : "memory");
    });
    const double pcmNs = nsPerPeriod([&] { dp.feed(pcm.data(), kPeriod); });
    const double bitsNs = nsPerPeriod([&] {
        db.feed(&bits[pos * 2], kPeriod);
        // The modulus is 14880, or 31 periods, so pos runs from 0 to 14400 and a full period from
        // there stays inside the 15360 frames.
        pos = (pos + kPeriod) % (1536 * 10 - kPeriod);
    });
    printf("  memcpy of the period        %8.0f ns\n", memcpyNs);
    printf("  detection on PCM            %8.0f ns (%.2f x memcpy)\n", pcmNs, pcmNs / memcpyNs);
    printf("  detection on an AC-3 stream %8.0f ns (%.2f x memcpy)\n", bitsNs, bitsNs / memcpyNs);
    if (failures) printf("FAILED: %d signals were taken for a bitstream\n", failures);
    return failures ? 1 : 0;
}
