// Source content: its grammar and its samples.

#include "tools/board/Content.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>

namespace quenvar::board {

namespace {

constexpr double kMaxRate = 768000;
// A marked frame carries one flipped bit, so a checker of the stream must report it.
constexpr int32_t kCorruptBit = 0x100;

bool isSeparator(char c) {
    return c == ',' || c == ' ' || c == '\t';
}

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
            double phase = std::fmod(static_cast<double>(frame) * c.content.sineHz /
                                             static_cast<double>(c.content.rate),
                                     1.0);
            return static_cast<int32_t>(
                    std::lround(c.content.sineLevel * 8388607.0 * std::sin(2.0 * M_PI * phase)));
        }
        case ContentKind::kPosition:
            return Board::positionValue(frame, channel, c.content.sineLevel);
        case ContentKind::kWav: {
            if (!c.wav || c.wav->frames() == 0) return 0;
            size_t f = static_cast<size_t>(frame % static_cast<int64_t>(c.wav->frames()));
            return c.wav->samples[f * c.wav->channels + channel % c.wav->channels];
        }
    }
    return 0;
}

}  // namespace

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
    }
    return "?";
}

bool parse_content(const std::string& spec, SourceContent* content, std::string* why) {
    SourceContent c = *content;
    size_t p = 0;
    auto nextWord = [&]() {
        while (p < spec.size() && isSeparator(spec[p])) ++p;
        size_t q = p;
        if (spec.compare(p, 5, "file=") == 0) {
            q = spec.size();
            while (q > p && isSeparator(spec[q - 1])) --q;
        } else {
            while (q < spec.size() && !isSeparator(spec[q])) ++q;
        }
        std::string w = spec.substr(p, q - p);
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
    } else {
        *why = kind.empty() ? "no content kind" : "unknown content " + kind;
        // The command line's earlier form, e.g. sine:440:0.25@96000.
        if (kind.find_first_of(":@") != std::string::npos)
            *why += " (content is now written KIND[,KEY=VALUE...], e.g. "
                    "sine,freq=440,level=0.25,rate=96000)";
        return false;
    }
    for (std::string w = nextWord(); !w.empty(); w = nextWord()) {
        size_t eq = w.find('=');
        if (eq == std::string::npos) {
            *why = "expected key=value: " + w;
            return false;
        }
        std::string key = w.substr(0, eq), val = w.substr(eq + 1);
        double d = 0;
        bool isNum = number(val, &d);
        if (key == "rate" && isNum && d >= 1 && d <= kMaxRate && d == std::floor(d)) {
            c.rate = static_cast<uint32_t>(d);
        } else if (key == "freq" && isNum && d > 0) {
            c.sineHz = d;
        } else if (key == "level" && isNum && d >= 0 && d <= 1) {
            c.sineLevel = d;
        } else if (key == "file" && !val.empty()) {
            c.wavPath = val;
        } else {
            *why = "bad setting " + w;
            return false;
        }
    }
    if (c.kind == ContentKind::kWav && c.wavPath.empty()) {
        *why = "wav needs file=PATH";
        return false;
    }
    *content = c;
    return true;
}

std::string upgrade_content_spec(const std::string& spec) {
    std::string kind = spec.substr(0, spec.find_first_of(", \t"));
    if (kind.find_first_of(":@") == std::string::npos) return spec;
    if (spec.rfind("wav:", 0) == 0) return "wav,file=" + spec.substr(4);
    std::string body = spec, out;
    size_t at = body.find('@');
    std::string rate = at == std::string::npos ? "" : body.substr(at + 1);
    body = body.substr(0, at);
    size_t colon = body.find(':');
    out = body.substr(0, colon);
    const char* keys[] = {"freq", "level"};
    for (const char* key : keys) {
        if (colon == std::string::npos) break;
        size_t next = body.find(':', colon + 1);
        out += std::string(",") + key + "=" + body.substr(colon + 1, next - colon - 1);
        colon = next;
    }
    if (colon != std::string::npos) out += "," + body.substr(colon + 1);  // left for the parser
    if (at != std::string::npos) out += ",rate=" + rate;
    return out;
}

int32_t content_sample(const ContentSnapshot& c, int64_t frame, unsigned channel) {
    int32_t v = plainSample(c, frame, channel);
    if (channel == 0 && c.signal && !c.corruptFrames.empty() &&
        std::find(c.corruptFrames.begin(), c.corruptFrames.end(), frame) != c.corruptFrames.end())
        v ^= kCorruptBit;
    return v;
}

}  // namespace quenvar::board
