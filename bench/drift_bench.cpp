// Quality and cost of the drift control's resampler.
//
//   drift_bench sinad WAV [--hz F] [--skip S] [--block FRAMES] [--order K]
//       Fits a sine to each block of a recording (both channels) and prints the SINAD: what is
//       left after the best-fitting tone, against that tone. Within a block (default 4096
//       frames) the tone's amplitude and phase may follow a polynomial of order K (default 2,
//       0 for a plain sine), as a notch filter around the tone would allow: the slow pitch
//       changes of a resampler following a clock are wow, not noise. For a recording made by
//       `pipeline_bench --content sine --record DIR`, the 1 kHz tone at -6 dBFS.
//   drift_bench cpu [--rate HZ] [--seconds S]
//       CPU time per second of stereo audio, played in 10 ms periods through the resampler with
//       a step off 1 (resampling) and with a step of exactly 1 (the copy path).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <testing/sine_fit.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "render/Resampler.h"

namespace {

// 32-bit integer PCM of a WAV file as the board records it; false when it is not one.
bool readWav32(const char* path, uint32_t* rate, unsigned* channels, std::vector<int32_t>* out) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return false;
    std::vector<unsigned char> all;
    unsigned char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) all.insert(all.end(), buf, buf + n);
    fclose(f);
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(all[at]) | static_cast<uint32_t>(all[at + 1]) << 8 |
               static_cast<uint32_t>(all[at + 2]) << 16 | static_cast<uint32_t>(all[at + 3]) << 24;
    };
    if (all.size() < 12 || memcmp(all.data(), "RIFF", 4) || memcmp(&all[8], "WAVE", 4))
        return false;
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
            size_t end = std::min(all.size(), body + static_cast<size_t>(len));
            if (len == 0) end = all.size();  // not patched: the recorder was still writing
            out->resize((end - body) / 4);
            for (size_t i = 0; i < out->size(); ++i)
                (*out)[i] = static_cast<int32_t>(u32(body + 4 * i));
            return *channels > 0;
        }
        at = body + len + (len & 1);
    }
    return false;
}

int sinad(int argc, char** argv) {
    if (argc < 1) return 2;
    const char* path = argv[0];
    double hz = 1000, skip = 30;
    size_t block = 4096;
    int order = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--hz")) hz = atof(argv[i + 1]);
        if (!strcmp(argv[i], "--skip")) skip = atof(argv[i + 1]);
        if (!strcmp(argv[i], "--block")) block = static_cast<size_t>(atol(argv[i + 1]));
        if (!strcmp(argv[i], "--order")) order = atoi(argv[i + 1]);
    }
    uint32_t rate = 0;
    unsigned ch = 0;
    std::vector<int32_t> s;
    if (!readWav32(path, &rate, &ch, &s)) {
        fprintf(stderr, "%s: not a 32-bit PCM WAV file\n", path);
        return 1;
    }
    size_t frames = s.size() / ch;
    size_t first = static_cast<size_t>(skip * rate);
    std::vector<double> results;
    std::vector<double> lowAt;  // seconds into the recording of blocks under 100 dB
    std::vector<double> y(block);
    double omega = 2.0 * M_PI * hz / rate;
    for (size_t at = first; at + block <= frames; at += block) {
        for (unsigned c = 0; c < ch; ++c) {
            for (size_t i = 0; i < block; ++i) y[i] = s[(at + i) * ch + c];
            quenvar::SineFit fit = quenvar::fitSineNotch(y.data(), block, omega, order);
            if (fit.amplitude < 0.01 * 8388608.0) continue;  // silence: no tone to judge
            results.push_back(fit.sinadDb);
            if (fit.sinadDb < 100.0 && (lowAt.empty() || lowAt.back() != at / double(rate)))
                lowAt.push_back(at / static_cast<double>(rate));
        }
    }
    if (results.empty()) {
        fprintf(stderr, "%s: no tone after %.0f s\n", path, skip);
        return 1;
    }
    std::vector<double> sorted = results;
    std::sort(sorted.begin(), sorted.end());
    printf("%s: %u Hz, %u channels, %zu frames; %zu blocks of %zu frames from %.0f s\n", path, rate,
           ch, frames, results.size(), block, skip);
    printf("  SINAD worst %.1f dB, 1st percentile %.1f dB, median %.1f dB, best %.1f dB\n",
           sorted.front(), sorted[sorted.size() / 100], sorted[sorted.size() / 2], sorted.back());
    size_t low = static_cast<size_t>(
            std::count_if(results.begin(), results.end(), [](double d) { return d < 100.0; }));
    printf("  %zu of %zu blocks under 100 dB", low, results.size());
    for (size_t i = 0; i < lowAt.size() && i < 12; ++i)
        printf("%s%.1f s", i ? ", " : ", at ", lowAt[i]);
    printf("\n");
    return 0;
}

double threadCpuS() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

int cpu(int argc, char** argv) {
    int rate = 192000;
    double seconds = 20;
    for (int i = 0; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--rate")) rate = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[i + 1]);
    }
    const size_t period = static_cast<size_t>(rate / 100);
    std::vector<int32_t> in(period * 2);
    for (size_t i = 0; i < period; ++i)
        in[2 * i] = in[2 * i + 1] = static_cast<int32_t>(4194304.0 * sin(i * 0.1));
    std::vector<int32_t> out((period + 64) * 2);
    printf("stereo 8.24 at %d Hz, %zu-frame periods, %.0f s of audio each\n", rate, period,
           seconds);
    const struct {
        const char* name;
        double step;
    } cases[] = {{"resampling (step 1 + 100 ppm)", 1.0001},
                 {"resampling (step 1 - 300 ppm)", 0.9997},
                 {"copy path (step exactly 1)", 1.0}};
    for (const auto& c : cases) {
        Resampler rs(2);
        rs.setStep(c.step);
        size_t periods = static_cast<size_t>(seconds * 100), made = 0;
        double t0 = threadCpuS();
        for (size_t p = 0; p < periods; ++p)
            made += rs.process(in.data(), period, out.data(), out.size() / 2);
        double cpuS = threadCpuS() - t0;
        printf("  %-32s %.2f ms CPU per second of audio (%zu frames out)\n", c.name,
               cpuS * 1000.0 / seconds, made);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && !strcmp(argv[1], "sinad")) return sinad(argc - 2, argv + 2);
    if (argc >= 2 && !strcmp(argv[1], "cpu")) return cpu(argc - 2, argv + 2);
    fprintf(stderr,
            "usage: drift_bench sinad WAV [--hz F] [--skip S] [--block FRAMES] [--order K]\n"
            "       drift_bench cpu [--rate HZ] [--seconds S]\n");
    return 2;
}
