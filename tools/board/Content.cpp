// Source content: its grammar and its samples.

#include "tools/board/Content.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>

#include "tools/board/Bitstream.h"

namespace quenvar::board {

namespace {

// Turns a text description into source settings, and settings into audio samples. parse_content
// edits a copy of the caller's settings and stores it back once all its checks pass, while
// upgrade_content_description rewrites older text into the form that parser reads. content_sample
// works from a snapshot, a frame index and a channel, and keeps no state between calls, so frames
// may be asked for in any order or more than once.
constexpr double kMaxRate = 768000;
// A marked frame carries one flipped bit, so a checker of the stream must report it.
constexpr int32_t kCorruptBit = 0x100;

bool isSeparator(char c) {
    return c == ',' || c == ' ' || c == '\t';
}

// Accepts the text only if strtod consumes all of it. The empty check is needed because an empty
// string also leaves end at the terminator, and isfinite turns away "inf" and "nan", which strtod
// reads. *out is untouched on failure.
bool number(const std::string& text, double* out) {
    char* end = nullptr;
    errno = 0;
    double d = strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(d)) return false;
    *out = d;
    return true;
}

int32_t plainSample(const ContentSnapshot& c, int64_t frame, unsigned channel) {
    if (!c.signal) return 0;
    switch (c.content.kind) {
        case ContentKind::kNone:
            return 0;
        case ContentKind::kRamp:
            return Board::rampValue(static_cast<uint64_t>(frame), channel);
        case ContentKind::kSine: {
            // Keeping only the fraction of a cycle holds the argument of sin small however far the
            // frame count has run. With 440 Hz at 48000, frame 150 is 1.375 cycles, so phase is
            // 0.375.
            double phase = std::fmod(static_cast<double>(frame) * c.content.sineHz /
                                             static_cast<double>(c.content.rate),
                                     1.0);
            // 8388607 is the largest positive 24-bit value, so level 1 peaks at full scale without
            // overflow; level 0.25 peaks at 2097152 after rounding.
            return static_cast<int32_t>(
                    std::lround(c.content.sineLevel * 8388607.0 * std::sin(2.0 * M_PI * phase)));
        }
        case ContentKind::kPosition:
            return Board::positionValue(frame, channel, c.content.sineLevel);
        case ContentKind::kIec61937: {
            // A 16-bit data word in the top 16 of the 24 sample bits, the low 8 bits zero.
            const uint32_t words = iec61937_words(iec61937_shape(c.content), frame);
            // Even channels take the upper half of the pair and odd ones the lower. The signed
            // 16-bit type carries the sign into the product: 0x8000 becomes -32768, then -8388608,
            // the lowest 24-bit value.
            const auto word = static_cast<int16_t>(channel % 2 ? words & 0xFFFF : words >> 16);
            return static_cast<int32_t>(word) * 256;
        }
        case ContentKind::kWav: {
            // A missing or empty file plays as silence, which also keeps the modulo below from
            // dividing by zero.
            if (!c.wav || c.wav->frames() == 0) return 0;
            // The file loops: with 1000 frames, frame 2500 reads frame 500.
            size_t f = static_cast<size_t>(frame % static_cast<int64_t>(c.wav->frames()));
            // Samples are interleaved by channel. A channel beyond the file's own wraps round, so
            // a mono file feeds every channel.
            return c.wav->samples[f * c.wav->channels + channel % c.wav->channels];
        }
    }
    return 0;
}

}  // namespace

// These words match the kinds parse_content accepts, so a new kind has to be added in both places.
const char* content_kind_name(ContentKind kind) {
    switch (kind) {
        case ContentKind::kNone:
            return "none";
        case ContentKind::kRamp:
            return "ramp";
        case ContentKind::kSine:
            return "sine";
        case ContentKind::kWav:
            return "wav";
        case ContentKind::kPosition:
            return "position";
        case ContentKind::kIec61937:
            return "iec61937";
    }
    return "?";
}

bool parse_content(const std::string& description, SourceContent* content, std::string* why) {
    SourceContent c = *content;
    size_t p = 0;
    // Returns the next word, or an empty one at the end of the text. A run of separators counts as
    // one, and a word starting with file= swallows everything after it except trailing separators,
    // so that setting must come last.
    auto nextWord = [&]() {
        while (p < description.size() && isSeparator(description[p])) ++p;
        size_t q = p;
        if (description.compare(p, 5, "file=") == 0) {
            q = description.size();
            while (q > p && isSeparator(description[q - 1])) --q;
        } else {
            while (q < description.size() && !isSeparator(description[q])) ++q;
        }
        std::string w = description.substr(p, q - p);
        p = q;
        return w;
    };
    std::string kind = nextWord();
    if (kind == "ramp") {
        c.kind = ContentKind::kRamp;
    } else if (kind == "sine") {
        c.kind = ContentKind::kSine;
    } else if (kind == "wav") {
        c.kind = ContentKind::kWav;
    } else if (kind == "none") {
        c.kind = ContentKind::kNone;
    } else if (kind == "position") {
        c.kind = ContentKind::kPosition;
    } else if (kind == "iec61937") {
        c.kind = ContentKind::kIec61937;
    } else {
        *why = kind.empty() ? "no content kind" : "unknown content " + kind;
        // The command line's earlier form, e.g. sine:440:0.25@96000.
        if (kind.find_first_of(":@") != std::string::npos)
            *why += " (content is now written KIND[,KEY=VALUE...], e.g. "
                    "sine,freq=440,level=0.25,rate=96000)";
        return false;
    }
    // Keys are accepted whatever the kind, and a repeated key takes its last value.
    for (std::string w = nextWord(); !w.empty(); w = nextWord()) {
        // Splitting at the first '=' lets a path contain more of them.
        size_t eq = w.find('=');
        if (eq == std::string::npos) {
            *why = "expected key=value: " + w;
            return false;
        }
        std::string key = w.substr(0, eq), val = w.substr(eq + 1);
        double d = 0;
        bool isNum = number(val, &d);
        // A value that fails its key's test drops through the whole chain and ends as a bad
        // setting, just like an unknown key.
        if (key == "rate" && isNum && d >= 1 && d <= kMaxRate && d == std::floor(d)) {
            c.rate = static_cast<uint32_t>(d);
        } else if (key == "freq" && isNum && d > 0) {
            c.sineHz = d;
        } else if (key == "level" && isNum && d >= 0 && d <= 1) {
            c.sineLevel = d;
        } else if (key == "file" && !val.empty()) {
            c.wavPath = val;
        } else if (key == "type" && isNum && d >= 1 && d <= 31 && d == std::floor(d)) {
            c.iecType = static_cast<int>(d);
        } else if (key == "period" && isNum && d >= 0 && d <= 65536 && d == std::floor(d) &&
                   (d == 0 || d >= 16)) {
            c.iecPeriod = static_cast<uint32_t>(d);
        } else if (key == "payload" && isNum && d >= 0 && d <= 65532 && d == std::floor(d) &&
                   std::fmod(d, 4) == 0 && d != 4) {
            c.iecPayloadBytes = static_cast<uint32_t>(d);
        } else {
            *why = "bad setting " + w;
            return false;
        }
    }
    // Tested after all the keys, and on the merged settings, so a bare "wav" passes if a path was
    // already set.
    if (c.kind == ContentKind::kWav && c.wavPath.empty()) {
        *why = "wav needs file=PATH";
        return false;
    }
    if (c.kind == ContentKind::kIec61937) {
        // The burst and its payload fit in the period, and Pd can count the payload.
        const IecBurstShape shape = iec61937_shape(c);
        const uint32_t asked = c.iecPayloadBytes != 0 ? c.iecPayloadBytes : shape.period;
        // For types that count Pd in bits the 16-bit limit bites sooner: 8188 bytes give 65504 and
        // pass, 8192 give 65536 and fail.
        const uint64_t pd = iec61937_pd_in_bytes(c.iecType) ? asked : uint64_t{asked} * 8;
        // The burst has 4 bytes per frame, 8 of them taken by the preamble, so a period of 1024
        // frames holds a payload of at most 4088 bytes.
        if (asked + 8 > uint64_t{shape.period} * 4 || pd > 0xFFFF) {
            *why = "iec61937: a payload of " + std::to_string(asked) +
                   " bytes does not fit a burst of " + std::to_string(shape.period) + " frames";
            return false;
        }
    }
    *content = c;
    return true;
}

std::string upgrade_content_description(const std::string& description) {
    // Only the first word is tested, so a ':' or '@' inside a file= path does not mark the text as
    // the older form.
    std::string kind = description.substr(0, description.find_first_of(", \t"));
    if (kind.find_first_of(":@") == std::string::npos) return description;
    // Handled before the split at '@', so the path keeps any ':' or '@' of its own.
    if (description.rfind("wav:", 0) == 0) return "wav,file=" + description.substr(4);
    std::string body = description, out;
    size_t at = body.find('@');
    std::string rate = at == std::string::npos ? "" : body.substr(at + 1);
    body = body.substr(0, at);
    size_t colon = body.find(':');
    out = body.substr(0, colon);
    const char* keys[] = {"freq", "level"};
    for (const char* key : keys) {
        if (colon == std::string::npos) break;
        size_t next = body.find(':', colon + 1);
        // At the last field next is npos and the count becomes huge, which substr cuts to the end
        // of the text. "sine:440:0.25@96000" ends up as "sine,freq=440,level=0.25,rate=96000".
        out += std::string(",") + key + "=" + body.substr(colon + 1, next - colon - 1);
        colon = next;
    }
    // "sine:1:2:3" becomes "sine,freq=1,level=2,3", and parse_content refuses the bare 3 for lack
    // of a '='.
    if (colon != std::string::npos) out += "," + body.substr(colon + 1);  // left for the parser
    if (at != std::string::npos) out += ",rate=" + rate;
    return out;
}

int32_t content_sample(const ContentSnapshot& c, int64_t frame, unsigned channel) {
    int32_t v = plainSample(c, frame, channel);
    // Only channel 0 is altered, and a frame listed twice is still flipped once, since the search
    // just asks whether it is present.
    if (channel == 0 && c.signal && !c.corruptFrames.empty() &&
        std::find(c.corruptFrames.begin(), c.corruptFrames.end(), frame) != c.corruptFrames.end())
        v ^= kCorruptBit;
    return v;
}

}  // namespace quenvar::board
