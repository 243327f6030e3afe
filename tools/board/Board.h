#pragma once

// The simulated board: card ids, the feature property, the board driver (command FIFO and state
// files), the capture card, the ALSA playback card and the platform audio output, all served
// under one root directory by threads of this object. Usable in-process by tests and wrapped by
// the program quenvar-board.

#include <stdint.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quenvar::board {

constexpr int kSourceCount = 6;
// featureProperty value that leaves the property out of build.prop.
constexpr int kFeatureAbsent = -1;

// kPosition: a slow sine on even channels and its cosine on odd ones, one turn every
// Board::kPositionFrames frames; the outputs read the source position from the phase, so latency
// is measured also on a stream that was resampled (where no ramp survives).
// kIec61937: a compressed bitstream as a player sends it over a digital input (Bitstream.h).
enum class ContentKind { kNone, kRamp, kSine, kWav, kPosition, kIec61937 };

struct SourceContent {
    ContentKind kind = ContentKind::kRamp;
    uint32_t rate = 48000;  // signal rate; a WAV file brings its own
    double sineHz = 1000.0;
    double sineLevel = 0.5;  // linear, 1.0 is full scale
    std::string wavPath;
    int iecType = 1;               // IEC 61937 data type (1 AC-3, 11 DTS type I, ...)
    uint32_t iecPeriod = 0;        // burst repetition period in frames; 0: the type's
    uint32_t iecPayloadBytes = 0;  // payload of each burst; 0: as many bytes as the period frames
    int64_t iecOrigin = 0;         // capture frame the first burst starts at; set by setContent
};

struct SourceConfig {
    SourceContent content;
    bool signal = false;
};

// The stream nodes a client can open.
enum class Node { kCapture, kPlayback, kAudioOut };

// Direct outputs of the platform audio output: audio_format_t -> the rates it has one at, as a
// product's audio policy lists them (a direct mixPort). Only formats the platform's mixer cannot
// take are modelled (PCM_8_24_BIT): a stream in such a format at a rate without a direct output
// is refused with ENOMEM, as the platform fails the track (the AudioTrack's NO_MEMORY). Formats
// not named open at any rate.
using DirectOutputs = std::map<int32_t, std::vector<uint32_t>>;
constexpr int32_t kFormatPcm8_24 = 4;  // AUDIO_FORMAT_PCM_8_24_BIT
// PCM_8_24_BIT at the six standard rates.
DirectOutputs default_direct_outputs();
// Reads "FORMAT:RATE,RATE..." or "FORMAT:none" (FORMAT: PCM_8_24_BIT, any case) into the format
// and its rates (empty for none). False, with *why set, when it is not that.
bool parse_direct_output(const std::string& text, int32_t* format, std::vector<uint32_t>* rates,
                         std::string* why);
// The same form back, one "FORMAT:RATES" per format, separated by blanks.
std::string direct_outputs_text(const DirectOutputs& outputs);

struct CardConfig {
    int number;
    std::string id;  // written with a trailing newline
};

struct BoardConfig {
    BoardConfig() { sources[0].signal = true; }

    std::string root;   // empty: $QUENVAR_ROOT
    int boardCard = 2;  // -1: no board card at all
    std::string boardCardId = "rockchiptevradu";
    std::vector<CardConfig> otherCards{{0, "rockchiphdmi"}, {1, "rockchipspdif"}};
    int64_t boardCardDelayMs = 0;  // the board's card and capture node appear this late
    int featureProperty = 1;       // kFeatureAbsent leaves it out
    int64_t sourceSwitchDelayMs = 100;
    bool acceptAnySource = false;  // false: only sources 0 to 5 switch
    int initialSource = 0;
    int64_t playbackHoldMs = 200;  // playback_state stays 1 this long after the output stops
    uint32_t idleRate = 48000;     // capture clock without a signal
    int64_t rateGapMs = 100;       // signal gap of a rate change "with gap"
    int64_t switchGapMs = 100;     // signal gap after a switch to another source
    double playbackPpm = 0.0;      // clock offsets of the two outputs
    double audioOutPpm = 0.0;
    DirectOutputs directOutputs = default_direct_outputs();
    std::string recordDir;  // non-empty: every output stream is recorded there as WAV
    bool controlSocket = true;
    std::array<SourceConfig, kSourceCount> sources;  // ramp at 48000; signal on source 0 only
};

struct LatencyStats {
    uint64_t count = 0;
    double minMs = 0.0;
    double meanMs = 0.0;
    double maxMs = 0.0;
};

struct OutputStats {
    int id = 0;
    Node node = Node::kAudioOut;
    bool open = false;
    uint32_t rate = 0;
    uint32_t channels = 0;
    int32_t format = 0;  // pcm_format for the playback card, audio_format_t for the audio output
    uint32_t bufferFrames = 0;
    uint64_t framesReceived = 0;  // taken from the client
    uint64_t framesPlayed = 0;    // consumed by the output clock; the counters below cover these
    uint64_t bitExactFrames = 0;  // equal to the ramp after a correct sign extension
    uint64_t mismatchedFrames = 0;
    uint64_t silentFrames = 0;
    uint64_t discontinuities = 0;
    // The source played the position tone: bitExactFrames counts frames equal to the tone at
    // their position, betweenFrames those between positions (resampled), glitches the short
    // excursions off the tone's track that came back to it.
    bool positionTone = false;
    uint64_t betweenFrames = 0;
    uint64_t glitches = 0;
    uint64_t framesWhileMuted = 0;
    uint64_t underruns = 0;
    // When the buffer ran dry (CLOCK_MONOTONIC), for the first kUnderrunTimes underruns: what a
    // bench needs to match an underrun with what the machine did at that moment.
    static constexpr size_t kUnderrunTimes = 256;
    std::vector<int64_t> underrunNs;
    uint64_t captureOverruns = 0;  // capture overruns seen while this output was open
    LatencyStats latency;          // capture period available -> frame played
    // A PCM output: frames of an IEC 61937 source's bitstream it played while the board was not
    // muted. An IEC 61937 output: bursts that arrived whole and exact, bursts that arrived
    // altered, and non-zero frames outside any burst.
    uint64_t bitstreamFramesUnmuted = 0;
    uint64_t bitstreamBurstsExact = 0;
    uint64_t bitstreamBurstsAltered = 0;
    uint64_t bitstreamStrayFrames = 0;
    std::string wavPath;
};

struct CaptureStats {
    int id = 0;
    bool open = false;
    uint32_t rate = 0;  // as requested; the frames come at the signal's rate
    uint32_t channels = 0;
    int32_t format = 0;
    uint32_t periodSize = 0;
    uint32_t periodCount = 0;
    uint64_t framesDelivered = 0;
    uint64_t overruns = 0;     // times a reader found older periods lost
    uint64_t lostPeriods = 0;  // periods lost in those overruns
};

struct Command {
    int64_t timeNs = 0;  // CLOCK_MONOTONIC
    std::string bytes;   // exactly as written
    std::string kind;    // "SET_SOURCE_IN", "CS_MUTE" or "unknown"
    int value = 0;
    bool applied = false;
};

class Board {
  public:
    explicit Board(BoardConfig config = BoardConfig());
    ~Board();

    // Creates the root and serves it. 0, or a negative errno with error() telling why.
    int start();
    void stop();
    const std::string& error() const;
    std::string root() const;
    // Set when a control client asked the program to end ("shutdown").
    bool shutdownRequested() const;

    // Live control; each returns 0 or -EINVAL.
    int setSignal(int source, bool present);
    int setRate(int source, uint32_t rate, bool withGap = true);
    int setContent(int source, const SourceContent& content);
    int refuseOpens(Node which, int count);
    // The platform audio output's direct outputs of a format from now on: the rates it has one
    // at, none when empty (see DirectOutputs). Streams open already stay. 0 or -EINVAL.
    int setDirectOutput(int32_t format, const std::vector<uint32_t>& rates);
    DirectOutputs directOutputs() const;
    int setFeatureProperty(int value);

    // Fault injection.
    // Closes every live stream of the node, as a crashed audio server or driver would (an
    // AudioTrack on the platform output then sees DEAD_OBJECT). Returns how many were closed.
    int dropStreams(Node which);
    // The next `count` capture reads (kCapture) or output writes (kPlayback, kAudioOut) fail with
    // EIO and carry no data; the stream stays open. 0 or -EINVAL.
    int failNext(Node which, int count);
    // Flips one bit (0x100) of channel 0 of the capture frame that the clock produces
    // `framesFromNow` frames from now, while `source` is the active source. Returns that frame's
    // index (as the ramp and the report count frames), or a negative errno.
    int64_t corruptFrame(int source, int64_t framesFromNow);
    // The next output stream thread to wake sleeps `ms` first, as on a host that runs it late.
    // What its client sent meanwhile still counts from when it was sent.
    void delayOutputThread(int ms);
    // Runs one control line ("signal 0 off", "state", ...), as the control socket does.
    std::string control(const std::string& line);

    // State.
    bool muted() const;
    int activeSource() const;
    int sourceInState() const;  // as last written to source_in_state
    int playbackState() const;
    int audioState() const;
    bool signalPresent(int source) const;
    std::vector<Command> commands() const;
    std::vector<OutputStats> outputs() const;
    // The latency of the frames each output played since the last call, in the order of
    // outputs(); each output's window starts again empty.
    std::vector<LatencyStats> takeLatencyWindows();
    std::vector<CaptureStats> captures() const;
    std::vector<std::string> badInput() const;
    std::string stateJson() const;
    std::string reportJson() const;

    // The ramp: sample (frame, channel) is a 24-bit value from which both can be recovered; frame
    // indices repeat every kRampFrames frames. Frame indices count the capture clock's frames since
    // the board started.
    static constexpr uint32_t kRampFrames = 1u << 21;
    static constexpr uint32_t kPositionFrames = 1u << 17;
    static constexpr unsigned kRampChannels = 8;
    static int32_t rampValue(uint64_t frame, unsigned channel);  // -2^23 .. 2^23-1
    // The position tone's sample at `level`: sine on even channels, cosine on odd ones.
    static int32_t positionValue(int64_t frame, unsigned channel, double level);
    // As the capture card delivers it in S24_LE: the value's low 24 bits, top byte 0.
    static uint32_t rampCaptureWord(uint64_t frame, unsigned channel);
    // As a correct pipeline hands it to the output in 8.24: sign-extended to 32 bits.
    static uint32_t rampOutputWord(uint64_t frame, unsigned channel);
    // Recovers frame index modulo kRampFrames and the channel from the low 24 bits of a word.
    static void rampDecode(uint32_t word, uint32_t* frameResidue, unsigned* channel);

  private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;

    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;
};

// Tells, frame by frame, how output frames compare with the ramp. The boards' outputs use it;
// tests may feed it directly.
class RampMatcher {
  public:
    explicit RampMatcher(unsigned sourceChannels = 2);

    struct Result {
        bool silent = false;
        bool exact = false;
        bool discontinuity = false;
        int64_t frame = -1;  // input frame index, or -1 for a silent frame
    };
    // words: one frame of `channels` 32-bit words. newestFrame: the newest frame index the
    // capture card has produced (to place the index modulo kRampFrames), or -1 if unknown.
    Result feed(const uint32_t* words, unsigned channels, int64_t newestFrame);
    void reset() { mHaveExpected = false; }

  private:
    unsigned mSourceChannels;
    bool mHaveExpected = false;
    int64_t mExpected = 0;
};

// Tells, frame by frame, where output frames of the position tone come from. A frame that
// passed untouched equals the tone at its position word for word; a resampled one falls between
// positions. Frames off the track (in position or in level) that the tone comes back to within
// kExcursionFrames are a glitch (damaged frames); a track that does not come back is a
// discontinuity (frames lost or repeated). The outputs use it; tests may feed it directly.
class PositionMatcher {
  public:
    explicit PositionMatcher(double level = 0.5);

    static constexpr int kExcursionFrames = 64;
    // How far a frame may sit from where the track puts it, in frames, plus a drift of up to
    // kRateSlack frames per frame for a resampled stream.
    static constexpr double kTolerance = 0.25;
    static constexpr double kRateSlack = 0.005;

    struct Result {
        bool silent = false;
        bool exact = false;          // equal to the tone at a whole position
        bool glitch = false;         // the track came back after an excursion, on this frame
        bool discontinuity = false;  // the track did not come back: this frame starts a new one
        int64_t frame = -1;          // input frame index, or -1 for a silent frame
    };
    // words: one frame of `channels` (at least 2) 32-bit words. newestFrame: the newest frame
    // index the capture card has produced (to place the position), or -1 if unknown.
    Result feed(const uint32_t* words, unsigned channels, int64_t newestFrame);
    // The stream ended: an excursion still open counts as a glitch (true).
    bool finish();

    // The word channel `channel` of the tone carries at frame `frame`, sign-extended as a correct
    // pipeline hands it to the output.
    static uint32_t toneWord(int64_t frame, unsigned channel, double level);

  private:
    double mLevel;
    bool mHaveTrack = false;
    double mLast = 0.0;    // position of the last frame on the track
    double mRadius = 0.0;  // and its level
    int mAway = 0;         // frames off the track since then
};

}  // namespace quenvar::board
