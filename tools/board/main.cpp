// quenvar-board: serves a simulated board under a root directory until told to stop, then
// prints its report; "quenvar-board ctl ..." talks to a running one.

#include <errno.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "tools/board/Board.h"
#include "tools/board/BoardClient.h"
#include "tools/board/Content.h"

using namespace quenvar::board;

namespace {

// Goes to stdout for --help and to stderr after wrong use. The defaults named here are only text:
// the values in force are those a fresh BoardConfig starts with, so a changed default has to be
// changed in both places.
const char* kUsage =
        "usage: quenvar-board [options]                 serve a simulated board under a root\n"
        "       quenvar-board ctl [--root DIR] COMMAND  control a running board\n"
        "\n"
        "Options:\n"
        "  --root DIR            root directory (default: $QUENVAR_ROOT); created if missing,\n"
        "                        must hold nothing but the board's own files\n"
        "  --card N              number of the board's capture card, -1 for none (default 2)\n"
        "  --card-id TEXT        the board card's id (default rockchiptevradu)\n"
        "  --card-delay-ms MS    the board's card appears this long after start (default 0)\n"
        "  --other-cards LIST    other cards as N=ID,... (default 0=rockchiphdmi,1=rockchipspdif;\n"
        "                        an empty list for none)\n"
        "  --feature V           ro.tevra.feature.quenvar: a number or 'absent' (default 1)\n"
        "  --source-in N         source selected at start (default 0)\n"
        "  --switch-delay-ms MS  a source switch shows in source_in_state this late (default 100)\n"
        "  --any-source          also switch to source numbers beyond 0..5\n"
        "  --source N=CONTENT    content of source N (0..5), see Content below (default\n"
        "                        ramp,rate=48000)\n"
        "  --signal N=on|off     signal of source N (default: on for source 0 only)\n"
        "  --idle-rate HZ        capture clock without a signal (default 48000)\n"
        "  --gap-ms MS           signal gap of a rate change (default 100)\n"
        "  --switch-gap-ms MS    signal gap after a switch to another source (default 100)\n"
        "  --playback-hold-ms MS playback_state falls this long after the outputs stop (200)\n"
        "  --playback-ppm PPM    clock offset of the ALSA playback card pcmC0D0p (default 0)\n"
        "  --audio-out-ppm PPM   clock offset of the platform audio output (default 0)\n"
        "  --direct-output FORMAT:RATES  the platform audio output's direct outputs of FORMAT\n"
        "                        (PCM_8_24_BIT), as RATE,RATE... or none; a stream at another\n"
        "                        rate fails as on the platform (AudioTrack -12). Default: the\n"
        "                        six rates 44100,48000,88200,96000,176400,192000\n"
        "  --record DIR          record each output stream to DIR/<node>-<id>.wav (raw words;\n"
        "                        keep DIR outside the root)\n"
        "  --report FILE         write the JSON report to FILE at exit (default: stdout)\n"
        "  --no-control          do not create the control socket\n"
        "  --help                this text\n"
        "\n"
        "Control commands (quenvar-board ctl ..., or lines on dev/socket/quenvar_board):\n"
        "  signal SRC on|off                     signal present or absent on a source\n"
        "  rate SRC HZ [gap|nogap]               change a source's rate, by default with a gap\n"
        "  content SRC CONTENT                   change a source's content (see Content)\n"
        "  refuse capture|playback|audio_out N   refuse the next N opens of that node\n"
        "  feature 0|1|2|absent                  rewrite the feature property\n"
        "  direct-output [FORMAT:RATES]          set (or show) the direct outputs, as the option\n"
        "  state                                 the board's state as JSON\n"
        "  report                                the full report as JSON\n"
        "  shutdown                              end the board (it prints its report)\n"
        "\n"
        "Fault injection:\n"
        "  drop capture|playback|audio_out       close that node's live streams, as a crashed\n"
        "                                        server would (an AudioTrack sees DEAD_OBJECT);\n"
        "                                        answers ok dropped=N\n"
        "  fail capture|playback|audio_out N     the next N capture reads or output writes fail\n"
        "                                        with EIO and carry no data; the stream stays "
        "open\n"
        "  corrupt SRC FRAMES                    flip one bit (0x100) of channel 0 of the frame\n"
        "                                        the capture clock makes FRAMES frames from now,\n"
        "                                        if SRC is active then; answers ok frame=INDEX\n"
        "                                        (the frame's index as the report counts them)\n"
        "\n"
        "Content (the same for --source and the content command):\n"
        "  KIND[,KEY=VALUE...]   KIND: ramp, position, sine, wav, iec61937 or none (below);\n"
        "                        KEY: rate=HZ (1..768000), freq=HZ, level=0..1 (linear, 1 is\n"
        "                        full scale), file=PATH\n"
        "                        (a WAV file; last, it takes the rest). Blanks may stand for\n"
        "                        the commas. Settings not given keep their value.\n"
        "                        e.g. sine,freq=440,level=0.25,rate=96000  wav,file=/tmp/in.wav\n"
        "                        --source also reads the earlier form ramp@HZ, none@HZ,\n"
        "                        sine:FREQ[:LEVEL][@HZ] and wav:PATH.\n"
        "  iec61937[,type=N][,period=FRAMES][,payload=BYTES]\n"
        "                        a compressed IEC 61937 bitstream: data type N (1 AC-3,\n"
        "                        11 DTS type I, ...), bursts every FRAMES frames (default: the\n"
        "                        type's period), BYTES of pseudo-random payload each (a multiple\n"
        "                        of 4; default: as many as FRAMES). Given live, the first burst\n"
        "                        starts with the next frame.\n"
        "  ramp                  every sample tells its frame and channel; the outputs count\n"
        "                        frames equal to it as bit_exact_frames, others as\n"
        "                        mismatched_frames, and a break in the sequence as a\n"
        "                        discontinuity\n"
        "  position              a slow sine on even channels and its cosine on odd ones, one\n"
        "                        turn every 131072 frames, at level (default 0.5); its phase\n"
        "                        survives resampling, so the outputs read each frame's source\n"
        "                        position from it and measure latency by it. A frame equal to\n"
        "                        the tone at a whole position is bit-exact; one between\n"
        "                        positions (resampled) counts in between_frames; frames off the\n"
        "                        tone's track that come back to it within 64 frames are one\n"
        "                        glitch (a damaged frame, e.g. by corrupt); a track that does\n"
        "                        not come back is a discontinuity (frames lost or repeated)\n"
        "\n"
        "It ends on SIGINT or SIGTERM as well, writing the report. Killed or stopped, a new board\n"
        "can serve the same root; clients keep their state-file and FIFO descriptors.\n";

// Accepts a decimal number only if it fills the whole string: "12" passes, "" and "12x" do not,
// and *out is then left alone. A number too large for long long is not refused but pinned to the
// type's limit by strtoll, so range checks are up to the caller.
bool parseLong(const char* s, long long* out) {
    char* end = nullptr;
    long long v = strtoll(s, &end, 10);
    if (!*s || *end) return false;
    *out = v;
    return true;
}

// The client side: sends one command to a running board and prints its answer. The exit status is
// 0 for success, 1 for an answer that reports an error and 2 for wrong use, so scripts can tell a
// refused command from a mistyped call.
int runCtl(int argc, char** argv) {
    std::string root;
    const char* env = getenv("QUENVAR_ROOT");
    if (env) root = env;
    int i = 2;
    // Recognised only directly after "ctl", where it overrides the environment; anywhere later it
    // would be sent as part of the command.
    if (i + 1 < argc && strcmp(argv[i], "--root") == 0) {
        root = argv[i + 1];
        i += 2;
    }
    if (i >= argc || root.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }
    std::string line;
    // Joins the remaining arguments with single blanks into one control line: the arguments rate,
    // 0, 96000 and nogap become "rate 0 96000 nogap". Quoting from the shell is lost, so an
    // argument with blanks in it arrives as several words.
    for (; i < argc; ++i) line += std::string(line.empty() ? "" : " ") + argv[i];
    std::string answer = control_request(root, line);
    printf("%s\n", answer.c_str());
    // rfind with position 0 can match only at the start, so this tests the prefix and ignores
    // "error" further on, for instance inside a JSON answer.
    return answer.rfind("error", 0) == 0 ? 1 : 0;
}

// Starts at 256, above every character code, so that no id can be mistaken for the 'h' or '?' that
// getopt_long also returns.
enum OptionId {
    kOptRoot = 256,
    kOptCard,
    kOptCardId,
    kOptCardDelay,
    kOptOtherCards,
    kOptFeature,
    kOptSourceIn,
    kOptSwitchDelay,
    kOptAnySource,
    kOptSource,
    kOptSignal,
    kOptIdleRate,
    kOptGap,
    kOptSwitchGap,
    kOptPlaybackHold,
    kOptPlaybackPpm,
    kOptAudioOutPpm,
    kOptDirectOutput,
    kOptRecord,
    kOptReport,
    kOptNoControl,
};

// The flag pointers are null, which makes getopt_long return the last column as the id. An entry
// added here also needs an id above, a case in applyOption and a line in the usage text. The
// all-zero entry ends the table and must stay last.
const option kOptions[] = {
        {"root", required_argument, nullptr, kOptRoot},
        {"card", required_argument, nullptr, kOptCard},
        {"card-id", required_argument, nullptr, kOptCardId},
        {"card-delay-ms", required_argument, nullptr, kOptCardDelay},
        {"other-cards", required_argument, nullptr, kOptOtherCards},
        {"feature", required_argument, nullptr, kOptFeature},
        {"source-in", required_argument, nullptr, kOptSourceIn},
        {"switch-delay-ms", required_argument, nullptr, kOptSwitchDelay},
        {"any-source", no_argument, nullptr, kOptAnySource},
        {"source", required_argument, nullptr, kOptSource},
        {"signal", required_argument, nullptr, kOptSignal},
        {"idle-rate", required_argument, nullptr, kOptIdleRate},
        {"gap-ms", required_argument, nullptr, kOptGap},
        {"switch-gap-ms", required_argument, nullptr, kOptSwitchGap},
        {"playback-hold-ms", required_argument, nullptr, kOptPlaybackHold},
        {"playback-ppm", required_argument, nullptr, kOptPlaybackPpm},
        {"audio-out-ppm", required_argument, nullptr, kOptAudioOutPpm},
        {"direct-output", required_argument, nullptr, kOptDirectOutput},
        {"record", required_argument, nullptr, kOptRecord},
        {"report", required_argument, nullptr, kOptReport},
        {"no-control", no_argument, nullptr, kOptNoControl},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
};

// Returns the exit status for wrong use, so that a case in applyOption can report and leave in one
// statement.
int bad(const char* opt) {
    fprintf(stderr, "quenvar-board: bad value for --%s\n\n%s", opt, kUsage);
    return 2;
}

// Replaces the whole list rather than adding to it, so an empty argument leaves no other cards.
// "0=a,1=b" gives card 0 with id "a" and card 1 with id "b"; a trailing comma is accepted, while
// an empty item before another comma is refused because it has no '='. On failure the items read
// so far stay in cfg, which does no harm as the caller then ends the program.
bool parseOtherCards(const std::string& list, BoardConfig* cfg) {
    cfg->otherCards.clear();
    size_t p = 0;
    while (p < list.size()) {
        size_t q = list.find(',', p);
        // The last item has no comma behind it and runs to the end; p then lands one past the size
        // and the loop stops.
        if (q == std::string::npos) q = list.size();
        std::string item = list.substr(p, q - p);
        size_t eq = item.find('=');
        long long card;
        // The order of the tests matters: card has a value only once parseLong has succeeded, and
        // eq can be used for substr only once it is known to be found.
        if (eq == std::string::npos || !parseLong(item.substr(0, eq).c_str(), &card) || card < 0 ||
            card > 99)
            return false;
        cfg->otherCards.push_back({static_cast<int>(card), item.substr(eq + 1)});
        p = q + 1;
    }
    return true;
}

// "N=VALUE" of --source and --signal: the source number and what follows it.
bool parseSourceValue(const char* v, long long* source, std::string* rest) {
    const std::string s = v;
    // Splits at the first '=' only, since the value may hold more of them: "2=sine,freq=440" gives
    // source 2 and "sine,freq=440".
    const size_t eq = s.find('=');
    // The range test is what lets callers use the number directly as an index into cfg->sources.
    if (eq == std::string::npos || !parseLong(s.substr(0, eq).c_str(), source) || *source < 0 ||
        *source >= kSourceCount)
        return false;
    *rest = s.substr(eq + 1);
    return true;
}

// Applies one option with its value to cfg; 0, or 2 (wrong use, said on stderr).
int applyOption(int id, const char* name, const char* v, BoardConfig* cfg,
                std::string* reportFile) {
    long long n = 0;
    // Parsed once for all the numeric options; a text option simply ignores the result. v is null
    // for options that take no argument, such as --any-source, hence the test before parsing.
    const bool isNum = v != nullptr && parseLong(v, &n);
    switch (id) {
        case kOptRoot:
            cfg->root = v;
            return 0;
        case kOptCard:
            // -1 is let through because it stands for a board without a capture card.
            if (!isNum || n < -1 || n > 99) return bad(name);
            cfg->boardCard = static_cast<int>(n);
            return 0;
        case kOptCardId:
            cfg->boardCardId = v;
            return 0;
        case kOptCardDelay:
            if (!isNum || n < 0) return bad(name);
            cfg->boardCardDelayMs = n;
            return 0;
        case kOptOtherCards:
            return parseOtherCards(v, cfg) ? 0 : bad(name);
        case kOptFeature:
            // The word is tested first, as it would fail the number test below and be reported as
            // a bad value.
            if (strcmp(v, "absent") == 0)
                cfg->featureProperty = kFeatureAbsent;
            else if (isNum && n >= 0 && n <= 1000)
                cfg->featureProperty = static_cast<int>(n);
            else
                return bad(name);
            return 0;
        case kOptSourceIn:
            // Wider than the sources that have content, so that together with --any-source a board
            // can start on a number beyond them.
            if (!isNum || n < 0 || n > 1000) return bad(name);
            cfg->initialSource = static_cast<int>(n);
            return 0;
        case kOptSwitchDelay:
            if (!isNum || n < 0) return bad(name);
            cfg->sourceSwitchDelayMs = n;
            return 0;
        case kOptAnySource:
            cfg->acceptAnySource = true;
            return 0;
        case kOptSource: {
            long long src = 0;
            std::string rest, why;
            if (!parseSourceValue(v, &src, &rest)) return bad(name);
            // Parses straight into the source's own content, so a second --source for the same
            // number works on what the first one left there. The text first passes through
            // upgrade_content_description, which is how the earlier forms such as ramp@HZ are
            // still understood.
            if (!parse_content(upgrade_content_description(rest), &cfg->sources[src].content,
                               &why)) {
                // Prints the parser's own reason in place of bad(), which could only name the
                // option and would bury the reason under the usage text.
                fprintf(stderr, "quenvar-board: --source %s: %s\n", v, why.c_str());
                return 2;
            }
            return 0;
        }
        case kOptSignal: {
            long long src = 0;
            std::string rest;
            // Only the exact words count; anything else is refused rather than taken as off.
            if (!parseSourceValue(v, &src, &rest) || (rest != "on" && rest != "off"))
                return bad(name);
            cfg->sources[src].signal = rest == "on";
            return 0;
        }
        case kOptIdleRate:
            if (!isNum || n <= 0 || n > 768000) return bad(name);
            cfg->idleRate = static_cast<uint32_t>(n);
            return 0;
        case kOptGap:
            if (!isNum || n < 0) return bad(name);
            cfg->rateGapMs = n;
            return 0;
        case kOptSwitchGap:
            if (!isNum || n < 0) return bad(name);
            cfg->switchGapMs = n;
            return 0;
        case kOptPlaybackHold:
            if (!isNum || n < 0) return bad(name);
            cfg->playbackHoldMs = n;
            return 0;
        case kOptPlaybackPpm:
        // Both clock offsets share one parser and range and differ only in the field chosen at the
        // end. They are fractional, so the integer parsed above is not used.
        case kOptAudioOutPpm: {
            char* end = nullptr;
            const double ppm = strtod(v, &end);
            // end == v means that no number was found, *end that something follows it. The limits
            // are exclusive and amount to a tenth of the nominal clock: at 48000 Hz, an offset of
            // 100 ppm is 4.8 frames per second.
            if (end == v || *end || ppm <= -100000 || ppm >= 100000) return bad(name);
            (id == kOptPlaybackPpm ? cfg->playbackPpm : cfg->audioOutPpm) = ppm;
            return 0;
        }
        case kOptDirectOutput: {
            int32_t format = 0;
            std::vector<uint32_t> rates;
            std::string why;
            if (!parse_direct_output(v, &format, &rates, &why)) {
                fprintf(stderr, "quenvar-board: --direct-output %s: %s\n", v, why.c_str());
                return 2;
            }
            // Sets the rates of this one format and leaves other formats as they are; giving the
            // option again for the same format replaces its earlier rates.
            cfg->directOutputs[format] = rates;
            return 0;
        }
        case kOptRecord:
            cfg->recordDir = v;
            return 0;
        case kOptReport:
            *reportFile = v;
            return 0;
        case kOptNoControl:
            cfg->controlSocket = false;
            return 0;
        default:
            return 2;
    }
}

}  // namespace

// Runs the board in the foreground. Options are complete before the board is built, signals are
// blocked before it starts, and the report is made after it has stopped. Exit status: 0 after a
// normal end or the help, 1 if the board did not start or the report file could not be opened, 2
// for wrong use.
int main(int argc, char** argv) {
    // Has to come before getopt_long, which would take "ctl" for a stray argument and try to read
    // the client's --root as an option of the board.
    if (argc >= 2 && strcmp(argv[1], "ctl") == 0) return runCtl(argc, argv);
    BoardConfig cfg;
    std::string reportFile;
    int id = 0;
    int index = 0;
    while ((id = getopt_long(argc, argv, "h", kOptions, &index)) != -1) {
        if (id == 'h') {
            fputs(kUsage, stdout);
            return 0;
        }
        if (id == '?') {  // getopt_long has said what was wrong
            fprintf(stderr, "\n%s", kUsage);
            return 2;
        }
        // index is set only when a long option matches. The one short option and the error case
        // have returned above, so here it belongs to the option just read. Taking the name from
        // the table also gives messages the full name when the user typed an abbreviation.
        if (applyOption(id, kOptions[index].name, optarg, &cfg, &reportFile) != 0) return 2;
    }
    if (optind < argc) {
        fprintf(stderr, "quenvar-board: unexpected argument '%s'\n\n%s", argv[optind], kUsage);
        return 2;
    }

    // The board's threads inherit this mask; the signals are taken here only.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A blocked signal stays pending instead of ending the process, so a SIGTERM that arrives
    // while the board is still starting is picked up by the first sigtimedwait below and the
    // report is still written.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Without this, writing to a socket or pipe whose reader has gone would kill the whole
    // process; now the write fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);

    Board board(cfg);
    if (board.start() != 0) {
        fprintf(stderr, "quenvar-board: %s\n", board.error().c_str());
        return 1;
    }
    // Status lines go to stderr so that stdout carries nothing but the JSON report.
    fprintf(stderr, "quenvar-board: serving %s\n", board.root().c_str());
    // 100 ms, the longest a shutdown request from the control side waits to be noticed by the
    // loop.
    timespec step{0, 100000000};
    while (!board.shutdownRequested()) {
        // Returns the signal's number, or -1 when the time is up or the wait is interrupted; in
        // that case the loop looks at shutdownRequested() again. A signal ends the wait at once.
        int sig = sigtimedwait(&set, nullptr, &step);
        if (sig == SIGINT || sig == SIGTERM) break;
    }
    // Stopped before the report is taken, so the figures are those of the finished run. cfg and
    // the report path were fixed at startup and play no further part in stopping.
    board.stop();
    std::string report = board.reportJson() + "\n";
    if (reportFile.empty()) {
        fputs(report.c_str(), stdout);
    } else {
        FILE* f = fopen(reportFile.c_str(), "w");
        if (!f) {
            // The run cannot be repeated just to get its figures, so the report falls back to
            // stdout; the exit status still tells that the file was not written.
            fprintf(stderr, "quenvar-board: cannot write %s: %s\n", reportFile.c_str(),
                    strerror(errno));
            fputs(report.c_str(), stdout);
            return 1;
        }
        fputs(report.c_str(), f);
        fclose(f);
    }
    return 0;
}
