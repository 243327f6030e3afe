#pragma once

// What a source plays: the one grammar for source content, shared by the command line
// (--source N=CONTENT) and the control socket (content N CONTENT), and the samples it makes.

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/board/Board.h"
#include "tools/board/Wav.h"

namespace quenvar::board {

// CONTENT := KIND { SEP KEY=VALUE }
//   KIND  := ramp | sine | wav | none | position | iec61937
//   SEP   := blanks or a comma
//   KEY   := rate (Hz, 1..768000) | freq (Hz, > 0) | level (0..1) | file (PATH, to the end)
//            | type (IEC 61937 data type, 1..31) | period (burst period in frames, 0: the
//              type's) | payload (bytes per burst, a multiple of 4, 0: the period in frames)
// Settings not given keep their current value; file= takes the rest of the text, commas and all.
// Examples: "sine,freq=440,level=0.25,rate=96000", "wav file=/tmp/a.wav", "ramp rate=44100",
// "iec61937,type=11".

// Applies a content description to *content. False with *why set when the description does not
// follow the grammar (the content is then left as it was).
bool parse_content(const std::string& description, SourceContent* content, std::string* why);
const char* content_kind_name(ContentKind kind);
// The command line's earlier form (ramp@HZ, none@HZ, sine:FREQ[:LEVEL][@HZ], wav:PATH), written
// in the grammar above; any other description comes back unchanged.
std::string upgrade_content_description(const std::string& description);

// What a capture period is generated from, copied out of the board state.
struct ContentSnapshot {
    bool signal = false;
    SourceContent content;
    std::shared_ptr<const WavData> wav;
    std::vector<int64_t> corruptFrames;  // capture frame indices delivered with a flipped bit
};

// The 24-bit sample of frame index `frame` (the capture clock's count) and channel.
int32_t content_sample(const ContentSnapshot& c, int64_t frame, unsigned channel);

}  // namespace quenvar::board
